// Every integer of at most 32 bits is a parameter word as it is: constants, signed variables
// (their bits), narrower types and enumerators, without a narrowing diagnostic from either
// compiler; so is a list of std::uint32_t a helper passes on.
#include <cstdint>
#include <initializer_list>

#include "tamrix.hpp"

struct words : tamrix::kernel<words> {
  words() : kernel(6) {}
  void program() override {}
};

enum mode { plain, blended };

tamrix::future pass_on(words& k, const tamrix::device& d, tamrix::buffer<float>& b,
                       std::initializer_list<std::uint32_t> params) {
  return k.run(d, {&b}, params);
}

void f(const tamrix::device& d, tamrix::buffer<float>& b, int offset, std::uint16_t width,
       char tag, std::uint32_t n) {
  words k;
  k.run(d, {&b}, {1024, -1, offset, width, tag, blended}).wait();
  k.run(d, {&b}, {n, 0u, std::uint32_t(-5), std::int8_t(-3), 'x', plain}).wait();
  pass_on(k, d, b, {n, 1, 2, 3, 4, 5}).wait();
}
