#pragma once
// Exchanges between the threads of a work-group, inside a program function.
//
//   shuffle(x, index, width)   x as held by the thread at the caller's block start + index; blocks
//                              are `width` consecutive local ids (width: the local size, or a
//                              power of two not above it). x is a value or a structure S<gpu>.
//   ballot(b, width)           the bit masks of b over the caller's block: one word for widths up
//                              to 32, width / 32 words for more (bit k of word i: thread
//                              block start + 32 i + k)
//   work_group_all(b), work_group_any(b)
//   work_group_reduce_{add,min,max}(x), work_group_scan_{exclusive,inclusive}_{add,min,max}(x)
//
// Every thread of the work-group must reach these calls: they meet at barriers.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix {

namespace impl {

// The sum of x over the caller's block of width threads, modulo 2^32. The width must be a power
// of two (0 and 1: x itself); the local size when it is no power of two is refused.
gpu_type<unsigned int> vote_reduce_add_uint(const gpu_type<unsigned int>& x, std::uint32_t width);
// x as held by the thread at the caller's block start + index.
gpu_type<unsigned int> shuffle_uint(const gpu_type<unsigned int>& x,
                                    const gpu_type<unsigned int>& index, std::uint32_t width);
// The prefix sum of x over the caller's block (inclusive, or exclusive with identity for the
// block's first thread). The width must be a power of two not above the local size.
gpu_type<unsigned int> vote_scan_add_uint(const gpu_type<unsigned int>& x, bool inclusive,
                                          unsigned int identity, std::uint32_t width);

template <class Tp>
gpu_type<Tp> work_group_op(errno_type (*record)(gpu_writer_base_impl*, gpu_writer_base_impl*),
                          const gpu_type<Tp>& x) {
  gpu_type<Tp> r(adopt, interface::tamrix_4_gpu_type_new_impl());
  check(record(r.handle(), x.handle()));
  return r;
}

}  // namespace impl

// A shuffled copy of x (x itself is unchanged).
template <class Tp>
gpu_type<Tp> shuffle(const gpu_type<Tp>& x, const gpu_type<unsigned int>& index,
                     unsigned int width) {
  gpu_type<Tp> r(x);
  const impl::sitem_table_base& layout = impl::member_table<gpu_type<Tp>>();
  impl::check(impl::interface::tamrix_4E_shuffle(&r, index.handle(), width, layout.entries,
                                                 layout.count));
  return r;
}
template <template <template <class> class> class Sp>
Sp<gpu> shuffle(const Sp<gpu>& x, const gpu_type<unsigned int>& index, unsigned int width) {
  Sp<gpu> r(x);
  const impl::sitem_table_base& layout = impl::member_table<Sp<gpu>>();
  impl::check(impl::interface::tamrix_4E_shuffle(&r, index.handle(), width, layout.entries,
                                                 layout.count));
  return r;
}

// The ballot words of b over the caller's block of width threads.
std::vector<gpu_type<unsigned int>> ballot(const gpu_type<bool>& b, unsigned int width);

gpu_type<bool> work_group_all(const gpu_type<bool>& b);
gpu_type<bool> work_group_any(const gpu_type<bool>& b);

// Whether the device's own vote functions are used (never: votes go through threadgroup memory).
inline bool support_vote() { return impl::interface::tamrix_4_support_vote() != 0; }

#define TAMRIX_WORK_GROUP(name)                                                       \
  template <class Tp>                                                                 \
  gpu_type<Tp> name(const gpu_type<Tp>& x) {                                          \
    return impl::work_group_op(impl::interface::tamrix_4E_##name, x);                 \
  }
TAMRIX_WORK_GROUP(work_group_reduce_add)
TAMRIX_WORK_GROUP(work_group_reduce_min)
TAMRIX_WORK_GROUP(work_group_reduce_max)
TAMRIX_WORK_GROUP(work_group_scan_exclusive_add)
TAMRIX_WORK_GROUP(work_group_scan_inclusive_add)
TAMRIX_WORK_GROUP(work_group_scan_exclusive_min)
TAMRIX_WORK_GROUP(work_group_scan_inclusive_min)
TAMRIX_WORK_GROUP(work_group_scan_exclusive_max)
TAMRIX_WORK_GROUP(work_group_scan_inclusive_max)
#undef TAMRIX_WORK_GROUP

}  // namespace tamrix
