#pragma once
// Small helpers shared by the tests of the operation classes.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bits/il_writer_ops.hpp"
#include "tamrix_bits/half.hpp"

namespace tamrix::test {

// A constant node of type T.
template <class T>
impl::op_ptr k(T v) {
  return impl::op_ptr(new impl::OP_ASSIGN<T>(v));
}

// Folds n as the optimiser does (through its first operand's type) and returns what its user
// reads afterwards.
inline impl::op_ptr fold(const impl::op_ptr& n, bool* folded = nullptr) {
  impl::op_ptr user = impl::make_op_copy(n);
  const bool r = n->ops[0]->type_info()->compute_constant(*n);
  if (folded) *folded = r;
  return user->ops[0].ptr;
}

// The bits of a host value, zero-extended.
template <class T>
std::uint64_t bits(T v) {
  if constexpr (std::is_same_v<T, half_float::half>) {
    return v.bits();
  } else {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
  }
}

}  // namespace tamrix::test
