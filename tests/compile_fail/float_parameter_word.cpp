// error: a parameter word is an unsigned 32-bit integer: pass a float as its bits
#include "tamrix.hpp"

struct scale : tamrix::kernel<scale> {
  scale() : kernel(1) {}
  void program() override {}
};

void f(const tamrix::device& d, tamrix::buffer<float>& b) {
  scale k;
  const float alpha = 32412.5f;
  k.run(d, {&b}, {alpha}).wait();  // mistake
}
