#pragma once
// Small helpers shared by the tests of the operation classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "tamrix_bits/half.hpp"

namespace tamrix::test {

// A constant node of type T.
template <class T>
impl::op_ptr k(T v) {
  return impl::op_ptr(new impl::OP_ASSIGN<T>(v));
}

// Tests of single statements: a build device of the Metal backend, an empty generation state and
// scalar registers numbered from r5.
class statement_fixture : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = impl::backend_metal;
    impl::set_current_build_device(&device);
    impl::reset_generation_state();
    impl::scalar_reg_counter.counter = 5;
  }
  void TearDown() override {
    impl::reset_generation_state();
    impl::set_current_build_device(nullptr);
  }
  impl::tamrix_device_impl device;
};

// A value of type t that is already in the register of the given name.
inline impl::op_ptr reg(const std::string& name,
                        const impl::gpu_ti_base& t = impl::gpu_ti<int>::info) {
  impl::op_ptr n(new impl::OP_UNINITIALIZED());
  n->set_type_info(&t);
  n->set_regstr(name);
  n->emitted = true;
  return n;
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
