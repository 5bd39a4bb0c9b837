// error: a parameter word is an unsigned 32-bit integer, and a 64-bit value would be cut: pass std::uint32_t\(n\) when the value fits
#include <cstdint>

#include "tamrix.hpp"

struct scale : tamrix::kernel<scale> {
  scale() : kernel(1) {}
  void program() override {}
};

void f(const tamrix::device& d, tamrix::buffer<float>& b) {
  scale k;
  const std::uint64_t n = 0x100000400u;
  k.run(d, {&b}, {n}).wait();  // mistake
}
