// error: a GPU condition is decided by the kernel, not by C\+\+ control flow: .* select\(c, a, b\) instead of c \? a : b
#include "tamrix.hpp"

void f(const tamrix::gpu<float>& x) {
  tamrix::gpu<float> y = x > 0.0f ? x : -x;  // mistake
  (void)y;
}
