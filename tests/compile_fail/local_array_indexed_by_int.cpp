// error: an index of a buffer or an array is an unsigned int
#include "tamrix.hpp"

void f(const tamrix::gpu<int>& k) {
  tamrix::local_array<float> partial(tamrix::local_size());
  partial[k] = 0.0f;  // mistake
}
