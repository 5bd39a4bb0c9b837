// The compiled parts of the layer's reinterpretations.
#include "tamrix_bits/reinterpret.hpp"

#include <assert.h>

namespace tamrix::impl {

void reinterpret_vec1(gpu_writer_base_impl* dst, gpu_writer_base_impl* src) {
  // The export takes arrays of handles, so the addresses of the two parameters serve as arrays of
  // one element.
  check(interface::tamrix_4E_reinterpret_gpuvec(&dst, &src, 1));
}

void reinterpret_vec2(gpu_writer_base_impl* dst, gpu_writer_base_impl* low,
                      gpu_writer_base_impl* high) {
  // The array order fixes the significance: low word 5 and high word 1 join to 1 * 4294967296 + 5
  // = 4294967301.
  gpu_writer_base_impl* src[2] = {low, high};
  check(interface::tamrix_4E_reinterpret_gpuvec(&dst, src, 2));
}

gpu_writer_base_impl* uint_element_reinterpret(gpu_writer_base_impl* const* values,
                                               std::size_t i) {
  gpu_type<unsigned int> t;
  interface::tamrix_4_gpu_type_copyassign(t.handle(), values[i]);
  gpu_type<unsigned int> u;
  reinterpret_vec1(u.handle(), t.handle());
  gpu_type<unsigned int> r;
  interface::tamrix_4_gpu_type_copyassign(r.handle(), u.handle());
  // release() gives the handle up from r, so it outlives this function's locals.
  return r.release();
}

gpu_type<unsigned long long> ulong_from_uint_pair(const gpu_type<unsigned int>& low,
                                                  const gpu_type<unsigned int>& high) {
  gpu_type<unsigned long long> r;
  reinterpret_vec2(r.handle(), low.handle(), high.handle());
  return r;
}

// A 64-bit parameter takes two consecutive words: n = 4 reads words 4 and 5, so the next parameter
// starts at word 6.
gpu_type<unsigned long long> read_param_ulong(std::int32_t n) {
  gpu_type<unsigned int> low(adopt, interface::tamrix_4_gpu_type_new_impl());
  gpu_type<unsigned int> high(adopt, interface::tamrix_4_gpu_type_new_impl());
  interface::tamrix_4_fk_read_param(low.handle(), n);
  interface::tamrix_4_fk_read_param(high.handle(), n + 1);
  return ulong_from_uint_pair(low, high);
}

void reinterpret_switch3(std::vector<checknan<unsigned int>>& to,
                         const std::vector<checknan<unsigned int>>& from) {
  using FROM = checknan<unsigned int>;
  using TO = checknan<unsigned int>;
  to.resize(from.size() * sizeof(FROM) / sizeof(TO));
  // FROM and TO are the same type here, so the sizes agree. With a TO twice as large, three
  // elements would round down to one and the byte counts would differ.
  if (from.size() * sizeof(FROM) != to.size() * sizeof(TO))
    __assert_fail("from.size() * gettype<FROM>::size == to.size() * gettype<TO>::size",
                  "lib/tamrix_bits/reinterpret", 198, "reinterpret_switch3");
  for (std::size_t i = 0; i < from.size(); ++i) {
    const FROM s(from[i]);
    TO r;
    unsigned int bits = 0;
    // read_pair reports the state, so an uninitialised element is handled here and the conversion
    // to unsigned int below runs only for the others.
    if (s.read_pair(bits) == init_uninitialized) {
      r = TO();  // uninitialised bits are not carried over: zero bits
    } else {
      r = static_cast<unsigned int>(s);
    }
    to[i] = r;
  }
}

}  // namespace tamrix::impl
