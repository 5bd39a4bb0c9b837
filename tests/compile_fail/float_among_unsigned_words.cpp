// error: a parameter word is an unsigned 32-bit integer: pass a float as its bits
#include "tamrix.hpp"

struct axpy : tamrix::kernel<axpy> {
  axpy() : kernel(2) {}
  void program() override {}
};

void f(const tamrix::device& d, tamrix::buffer<float>& b) {
  axpy k;
  const float alpha = 32412.5f;
  k.run(d, {&b}, {1024u, alpha}).wait();  // mistake
}
