// error: GPU values of different types: convert one of them first
#include "tamrix.hpp"

void f(const tamrix::gpu<int>& i, const tamrix::gpu<float>& x) {
  const tamrix::gpu<bool> below = i <= x;  // mistake
  (void)below;
}
