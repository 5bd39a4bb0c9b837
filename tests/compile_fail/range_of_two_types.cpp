// error: range: from and bound are GPU values of different types; convert one of them first
#include "tamrix.hpp"

void f(const tamrix::gpu<int>& a, const tamrix::gpu<unsigned int>& n) {
  for (auto& i : tamrix::range(a, n)) (void)i;
}
