// error: a parameter word is an unsigned 32-bit integer: pass a bool as 0u or 1u
#include "tamrix.hpp"

struct choose : tamrix::kernel<choose> {
  choose() : kernel(2) {}
  void program() override {}
};

void f(const tamrix::device& d, tamrix::buffer<float>& b, bool fast) {
  choose k;
  k.run(d, {&b}, {1024u, fast}).wait();  // mistake
}
