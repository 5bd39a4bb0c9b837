#pragma once
// The bits of kernel values read as other types: one value as another of its width, and two
// 32-bit words joined into one 64-bit value (the first word least significant); on the host,
// vectors of tracked elements taken over with their states.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tamrix_bits/checknan.hpp"
#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"

namespace tamrix::impl {

// dst takes the bits of src as its own type (a bool is converted, 0 or 1).
void reinterpret_vec1(gpu_writer_base_impl* dst, gpu_writer_base_impl* src);
// dst takes the bits of the two values, low first, as its own type of twice their width.
void reinterpret_vec2(gpu_writer_base_impl* dst, gpu_writer_base_impl* low,
                      gpu_writer_base_impl* high);

// The bits of values[i] as a new unsigned int value (a handle the caller owns).
gpu_writer_base_impl* uint_element_reinterpret(gpu_writer_base_impl* const* values,
                                               std::size_t i);

// The 64-bit value whose low word is low and whose high word is high.
gpu_type<unsigned long long> ulong_from_uint_pair(const gpu_type<unsigned int>& low,
                                                  const gpu_type<unsigned int>& high);
// Kernel parameter words n (low) and n + 1 (high) as one 64-bit value, inside a program function.
gpu_type<unsigned long long> read_param_ulong(std::int32_t n);

// ---------------------------------------------------------------------------------------------
// Host vectors of tracked elements.

// to takes as many elements as from, each initialised with the bits of its source element
// when that is initialised, else uninitialised with zero bits.
void reinterpret_switch3(std::vector<checknan<unsigned int>>& to,
                         const std::vector<checknan<unsigned int>>& from);

// Destroys the elements of v from the last to the first, then frees its storage.
template <class Tp>
void destroy_tracked(std::vector<checknan<Tp>>& v) noexcept {
  while (!v.empty()) v.pop_back();
  std::vector<checknan<Tp>>().swap(v);
}

// A vector of tracked elements that destroys them the last first when it ends.
template <class Tp>
struct tracked_vector : std::vector<checknan<Tp>> {
  tracked_vector() = default;
  tracked_vector(const tracked_vector&) = delete;
  tracked_vector& operator=(const tracked_vector&) = delete;
  ~tracked_vector() { destroy_tracked<Tp>(*this); }
};

}  // namespace tamrix::impl

namespace tamrix {

// The bits of x read as a value of Tp, a scalar type of x's width: reinterpret<float>(param(0)) is
// the float whose bits the call passed as parameter word 0.
template <class Tp, class Up>
gpu_type<Tp> reinterpret(const gpu_type<Up>& x) {
  static_assert(impl::is_gpu_scalar_v<Tp> && impl::is_gpu_scalar_v<Up> &&
                    sizeof(Tp) == sizeof(Up) && !std::is_same_v<Tp, bool> &&
                    !std::is_same_v<Up, bool>,
                "reinterpret reads the bits of a value as another scalar type of its width "
                "(not bool), e.g. reinterpret<float>(u) of an unsigned int u");
  gpu_type<Tp> r;
  impl::reinterpret_vec1(r.handle(), x.handle());
  return r;
}

}  // namespace tamrix
