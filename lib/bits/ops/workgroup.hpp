// Work-group reductions and scans.
//
// Each is one node over one value, written as a call of the backend's work-group function of its
// name ("work_group_reduce_add(x)" and so on); the library computes nothing of the collective
// itself. A reduction combines the value of every thread of the work-group and gives every thread
// the result; an inclusive scan combines the values of the threads up to and including the
// thread, an exclusive one those before it (the first thread gets the identity). The nodes stay
// in the block they were recorded in, so that every thread of the group reaches them.
//
// Over a constant, a reduction folds (a sum is the constant times the local size, a minimum or
// maximum the constant itself), the sum scans become the constant times the thread's local id
// (+ 1 for the inclusive one), and the inclusive minimum and maximum a copy of the constant. The
// exclusive minimum and maximum keep their call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

// The common part: the function's name and the one operand, whose type the node takes.
class op_vote : public op_pure, public op_ce_default {
 public:
  explicit op_vote(std::string name) : name(std::move(name)) {}

  std::int32_t calc_align_bits() override;
  void calc() override;

  const std::string name;
};

// The local size of the kernel being built, for the folders.
std::uint32_t vote_local_size();

// The sum of the constant c over the local size L, in T: integers wrap to T's width, half is
// computed in float and rounded once, bool is the truth of the sum (c itself, L being at least 1).
template <class T>
T reduce_add_value(T c, std::uint32_t L) {
  if constexpr (std::is_same_v<T, bool>) {
    return L != 0 && c;
  } else if constexpr (std::is_same_v<T, half_float::half>) {
    return half_float::half(float(c) * float(L));
  } else if constexpr (std::is_floating_point_v<T>) {
    return c * T(L);
  } else {
    using U = std::make_unsigned_t<T>;
    return T(U(std::uint64_t(U(c)) * L));
  }
}

class OP_REDUCE_ADD : public op_vote, public op_compute_constant<OP_REDUCE_ADD, 1> {
 public:
  explicit OP_REDUCE_ADD(const op_ptr& x) : op_base(x), op_vote("work_group_reduce_add") {}
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    return reduce_add_value(v[0], vote_local_size());
  }
};

class OP_REDUCE_MIN : public op_vote, public op_compute_constant<OP_REDUCE_MIN, 1> {
 public:
  explicit OP_REDUCE_MIN(const op_ptr& x) : op_base(x), op_vote("work_group_reduce_min") {}
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    return v[0];
  }
};

class OP_REDUCE_MAX : public op_vote, public op_compute_constant<OP_REDUCE_MAX, 1> {
 public:
  explicit OP_REDUCE_MAX(const op_ptr& x) : op_base(x), op_vote("work_group_reduce_max") {}
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    return v[0];
  }
};

class OP_SCAN_EXCLUSIVE_ADD : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_EXCLUSIVE_ADD(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_exclusive_add") {}
  void optimize_self() override;
};

class OP_SCAN_INCLUSIVE_ADD : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_INCLUSIVE_ADD(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_inclusive_add") {}
  void optimize_self() override;
};

// The first thread gets the largest value of the type: no low bit is known.
class OP_SCAN_EXCLUSIVE_MIN : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_EXCLUSIVE_MIN(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_exclusive_min") {}
  std::int32_t calc_align_bits() override { return 0; }
};

class OP_SCAN_INCLUSIVE_MIN : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_INCLUSIVE_MIN(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_inclusive_min") {}
  void optimize_self() override;
};

// The first thread gets the smallest value of the type: 0 for unsigned types.
class OP_SCAN_EXCLUSIVE_MAX : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_EXCLUSIVE_MAX(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_exclusive_max") {}
  std::int32_t calc_align_bits() override;
};

class OP_SCAN_INCLUSIVE_MAX : public op_vote, public virtual op_no_compute_constant {
 public:
  explicit OP_SCAN_INCLUSIVE_MAX(const op_ptr& x)
      : op_base(x), op_vote("work_group_scan_inclusive_max") {}
  void optimize_self() override;
};

namespace interface {
extern "C" {
// result := the reduction or scan of value's value over the work-group (read through value's
// memory reference when it is one). Nothing else is checked: a backend without the work-group
// functions refuses the kernel when it compiles.
errno_type tamrix_4E_work_group_reduce_add(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_reduce_min(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_reduce_max(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_exclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_exclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_exclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
