// The value exports: records made from host bytes for all twelve scalar types and the 24
// pointer types, uninitialised values, conversions, copy-assignment, deletion, and the checks
// of type indices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"
#include "recording_fixture.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

using half = half_float::half;
using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

class value_exports : public tamrix::test::block_fixture {};

// The constant of a record made from the bytes of v, checked against v.
template <class T>
void expect_scalar_constant(int index, T v) {
  SCOPED_TRACE(index);
  // The export gets an untyped pointer and learns the type from the index alone, so T has to be
  // the type that the index stands for.
  record_ptr r(tamrix_4_gpu_type_assign(&v, index));
  ASSERT_TRUE(r);
  auto* c = dynamic_cast<OP_ASSIGN<T>*>(r->value.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type_info(), type_index_table[index]);
  // Compares the bytes and not the values, so a rounding or a changed sign bit in a floating-point
  // constant would be noticed.
  EXPECT_EQ(std::memcmp(&c->value, &v, sizeof(T)), 0);
  EXPECT_TRUE(c->ops.empty());
}

TEST_F(value_exports, constants_of_the_twelve_scalar_types) {
  // The plain scalar types have the even indices from 0 to 22. The odd index after each is its
  // checknan form, as 3 is for unsigned int at 2.
  expect_scalar_constant<unsigned long long>(0, 0xFEDCBA9876543210ull);
  expect_scalar_constant<unsigned int>(2, 0xDEADBEEFu);
  expect_scalar_constant<unsigned short>(4, 0xBEEF);
  expect_scalar_constant<unsigned char>(6, 0xAB);
  expect_scalar_constant<long long>(8, -1234567890123ll);
  expect_scalar_constant<int>(10, -123456);
  expect_scalar_constant<short>(12, -1234);
  expect_scalar_constant<signed char>(14, -12);
  expect_scalar_constant<bool>(16, true);
  expect_scalar_constant<double>(18, -0.1);
  expect_scalar_constant<float>(20, 1.5f);
  expect_scalar_constant<half>(22, half(-2.5f));
}

TEST_F(value_exports, a_host_bool_is_a_byte_compared_with_zero) {
  // Copying a byte such as 2 or 0x80 straight into a bool would give an invalid bool. The
  // comparison with zero turns every nonzero byte into true, with raw bits 1.
  for (unsigned char byte : {0, 1, 2, 0x80, 0xFF}) {
    record_ptr r(tamrix_4_gpu_type_assign(&byte, 16));
    auto* c = dynamic_cast<OP_ASSIGN<bool>*>(r->value.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, byte != 0) << int(byte);
    EXPECT_EQ(c->raw_bits(), byte != 0 ? 1u : 0u) << int(byte);
  }
}

TEST_F(value_exports, constants_of_the_pointer_types) {
  const std::uint64_t bits = 0x0000123456789AB0ull;
  for (int index = 24; index < 48; ++index) {
    SCOPED_TRACE(index);
    record_ptr r(tamrix_4_gpu_type_assign(&bits, index));
    op_base* n = r->value.get();
    // The loop has no static type for each index, so it reads the bits through the common
    // op_assignment interface.
    auto* c = dynamic_cast<op_assignment*>(n);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(n->type_info(), type_index_table[index]);
    EXPECT_EQ(c->raw_bits(), bits);
    EXPECT_EQ(n->pointer_scope, 2);
  }
  // Two of them by class.
  record_ptr b(tamrix_4_gpu_type_assign(&bits, 40));
  // A pointer type's index is 24 more than that of its element type: 40 is 24 + 16, a pointer to
  // bool, and 47 is 24 + 23, a pointer to checknan<half>.
  EXPECT_NE(dynamic_cast<OP_ASSIGN<bool*>*>(b->value.get()), nullptr);
  record_ptr h(tamrix_4_gpu_type_assign(&bits, 47));
  EXPECT_NE(dynamic_cast<OP_ASSIGN<checknan<half>*>*>(h->value.get()), nullptr);
}

TEST_F(value_exports, debug_scalar_types_have_no_constants) {
  float v = 1.5f;
  // 21 is the checknan form of float at 20. The call aborts, so it runs in a child process and the
  // test goes on.
  EXPECT_EXIT(tamrix_4_gpu_type_assign(&v, 21), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
}

TEST_F(value_exports, type_indices_are_checked) {
  int v = 0;
  // 48 is the first index past the end, and the -1 below tests the other side of the range.
  EXPECT_EXIT(tamrix_4_gpu_type_assign(&v, 48), KilledBySignal(SIGABRT),
              HasSubstr("error: type index 48 is not one of 0 to 47."));
  EXPECT_EXIT(tamrix_4_gpu_type_uninit(-1, 0), KilledBySignal(SIGABRT),
              HasSubstr("error: type index -1 is not one of 0 to 47."));
  record_ptr r(tamrix_4_gpu_type_assign(&v, 10));
  // The record is valid, so the abort can only come from the index.
  EXPECT_EXIT(tamrix_4_gpu_type_convert(r.get(), 1000), KilledBySignal(SIGABRT),
              HasSubstr("error: type index 1000 is not one of 0 to 47."));
}

TEST_F(value_exports, uninitialised_values) {
  // Index 26 is 24 + 2, a pointer to unsigned int. Being a pointer, it keeps the scope 1 that is
  // passed in.
  record_ptr p(tamrix_4_gpu_type_uninit(26, 1));
  op_base* n = p->value.get();
  EXPECT_NE(dynamic_cast<OP_UNINITIALIZED*>(n), nullptr);
  EXPECT_EQ(n->type_info(), &gpu_ti<unsigned int*>::info);
  EXPECT_EQ(n->pointer_scope, 1);
  EXPECT_THAT(n->name_list, ElementsAre("uninitialized"));
  EXPECT_FALSE(n->checknan_flag);

  record_ptr d(tamrix_4_gpu_type_uninit(3, 1));
  EXPECT_EQ(d->value->type_info(), &gpu_ti<checknan<unsigned int>>::info);
  EXPECT_EQ(d->value->pointer_scope, 0);  // the scope only applies to pointers
}

TEST_F(value_exports, conversion) {
  int v = 7;
  record_ptr i(tamrix_4_gpu_type_assign(&v, 10));
  // Holds the node itself, so the checks after the conversion can compare identities.
  op_ptr source = i->value.node();
  // The conversion builds a new record whose single operand is the source's own node, not a copy
  // of it.
  record_ptr f(tamrix_4_gpu_type_convert(i.get(), 20));
  auto* c = dynamic_cast<OP_CONVERT<float>*>(f->value.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type_info(), &gpu_ti<float>::info);
  ASSERT_EQ(c->ops.size(), 1u);
  EXPECT_EQ(c->ops[0].get(), source.get());
  EXPECT_EQ(i->value.get(), source.get());  // the source is unchanged
  EXPECT_NE(f->id, i->id);

  // A debug scalar and, below, a pointer type are valid indices but not valid targets for a
  // conversion from int.
  EXPECT_EXIT(tamrix_4_gpu_type_convert(i.get(), 21), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
  EXPECT_EXIT(tamrix_4_gpu_type_convert(i.get(), 26), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
}

TEST_F(value_exports, copy_assignment) {
  int a = 1, b = 2;
  record_ptr dst(tamrix_4_gpu_type_assign(&a, 10));
  record_ptr src(tamrix_4_gpu_type_assign(&b, 10));
  // Keeps the old node alive across the assignment. If it were freed, the new node could get the
  // same address and the check that they differ would mean nothing.
  op_ptr old = dst->value.node();
  // The target does not share the source's node; it gets a new OP_COPY node with the source's node
  // as operand.
  tamrix_4_gpu_type_copyassign(dst.get(), src.get());
  op_base* n = dst->value.get();
  EXPECT_NE(dynamic_cast<OP_COPY*>(n), nullptr);
  EXPECT_EQ(n->ops[0].get(), src->value.get());
  EXPECT_NE(n, old.get());
  EXPECT_EQ(dst->loop(), nullptr);

  // Into a record without value.
  record_ptr fresh(tamrix_4_gpu_type_new_impl());
  // A record without a value has no old node to replace, and the assignment must still give it
  // one.
  tamrix_4_gpu_type_copyassign(fresh.get(), src.get());
  ASSERT_TRUE(fresh->value);
  EXPECT_EQ(fresh->value->ops[0].get(), src->value.get());
}

TEST_F(value_exports, deleting_after_the_mutex_is_gone_still_deletes) {
  record_ptr r(tamrix_4_gpu_type_new_impl());
  // The flag is shared by the whole process, so the old value is saved and put back after the
  // deletion.
  const bool alive = global_mutex_alive;
  global_mutex_alive = false;
  // Kept only to compare addresses; the object must not be read through it after the deletion.
  gpu_writer_base_impl* const gone = r.get();
  // release() passes ownership to the export. Otherwise the unique_ptr would delete the record a
  // second time.
  tamrix_4_delete_gpu_writer_base_impl(r.release());
  global_mutex_alive = alive;
  // The block's own flag records stay; the deleted record is no longer registered.
  bool found = false;
  // A destructor that had not run would leave the record in the registry, where this walk would
  // find its address.
  varlist<gpu_writer_base_impl>::for_each_oldest_first(
      [&](gpu_writer_base_impl* x) { found = found || x == gone; });
  EXPECT_FALSE(found);
}

}  // namespace
