// The node factories of the pointer descriptors: reinterpretation into pointers (memory space of
// a pointer operand, global otherwise), splitting through unsigned long long and joining parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"

using namespace tamrix::impl;

namespace {

using ull = unsigned long long;

// SetUp's fatal assertion skips the body when nodes are already listed. TearDown runs after the
// body's locals are gone, so a node that a test leaves alive fails that same test.
class pointer_descriptors : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(varlist<op_base>::empty()); }
  void TearDown() override { EXPECT_TRUE(varlist<op_base>::empty()); }
};

// Makes a bare operand with only a type and a pointer scope, which is all these tests set before
// handing it to the factories.
op_ptr value_of(const gpu_ti_base* t, std::int32_t scope = 0) {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(t);
  n->pointer_scope = scope;
  return n;
}

// Tests the node's dynamic type; a null node gives false.
template <class T>
bool is(const op_ptr& n) {
  return dynamic_cast<T*>(n.get()) != nullptr;
}

TEST_F(pointer_descriptors, reinterpretation_keeps_the_space_of_a_pointer_and_is_global_else) {
  const gpu_ti_base* fp = &gpu_ti<float*>::info;
  struct row {
    const gpu_ti_base* from;
    std::int32_t scope;
    // Equals scope only when from is a pointer type. The double row sets scope 1 and still expects
    // 2, so the scope of a non-pointer operand is ignored.
    std::int32_t expected_scope;
  } rows[] = {{&gpu_ti<int*>::info, 1, 1},
              {&gpu_ti<int*>::info, 0, 0},
              {&gpu_ti<double>::info, 1, 2},
              {&gpu_ti<ull>::info, 0, 2},
              {gpu_ti<bool>::info.checknan_type(), 0, 2}};
  for (const row& r : rows) {
    op_ptr x = value_of(r.from, r.scope);
    op_ptr p = fp->create_reinterpret(x);
    ASSERT_TRUE(is<OP_REINTERPRET<float*>>(p));
    EXPECT_EQ(p->type_info(), fp);
    EXPECT_EQ(p->pointer_scope, r.expected_scope);
    EXPECT_EQ(p->ops[0].get(), x.get());
  }
}

TEST_F(pointer_descriptors, reinterpretation_of_bool_is_an_internal_error) {
  // The operand is created inside the death statement, so it exists only in the child process and
  // the parent's node list stays empty.
  EXPECT_DEATH(gpu_ti<float*>::info.create_reinterpret(value_of(&gpu_ti<bool>::info)),
               "TAMRIX: Internal error.");
}

TEST_F(pointer_descriptors, splits_go_through_unsigned_long_long) {
  const gpu_ti_base* ip = &gpu_ti<int*>::info;
  // Narrower than 8 bytes: no parts.
  EXPECT_TRUE(ip->create_split(value_of(&gpu_ti<unsigned int>::info)).empty());
  // 8 bytes: one reinterpretation.
  op_ptr d = value_of(&gpu_ti<double>::info);
  op_vector parts = ip->create_split(d);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(is<OP_REINTERPRET<int*>>(parts[0]));
  // The double is the direct operand, with no unsigned long long step between.
  EXPECT_EQ(parts[0]->ops[0].get(), d.get());
  // A pointer loses its space on the way through its bits.
  op_ptr lp = value_of(&gpu_ti<float*>::info, 1);
  parts = ip->create_split(lp);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(is<OP_REINTERPRET<int*>>(parts[0]));
  // The outer reinterpretation sees an unsigned long long, not a pointer, so scope 1 of the source
  // becomes 2.
  EXPECT_EQ(parts[0]->pointer_scope, 2);
  const op_ptr bits = parts[0]->ops[0].get();
  EXPECT_TRUE(is<OP_REINTERPRET<ull>>(bits));
  EXPECT_EQ(bits->ops[0].get(), lp.get());
}

TEST_F(pointer_descriptors, parts_join_as_unsigned_long_long_into_a_global_pointer) {
  const gpu_ti_base* ip = &gpu_ti<int*>::info;
  op_ptr p = ip->create_combine({value_of(&gpu_ti<unsigned int>::info),
                                 value_of(&gpu_ti<unsigned int>::info)});
  ASSERT_TRUE(is<OP_REINTERPRET<int*>>(p));
  EXPECT_EQ(p->pointer_scope, 2);
  EXPECT_EQ(p->ops[0]->type_info(), &gpu_ti<ull>::info);
  // Both 4-byte halves stay operands of the one 8-byte node that the pointer is reinterpreted
  // from.
  EXPECT_EQ(p->ops[0]->ops.size(), 2u);

  op_ptr d = value_of(&gpu_ti<double>::info);
  // A single 8-byte part needs no joining but still passes through unsigned long long, giving two
  // nested reinterpretations where create_split makes one for a double.
  p = ip->create_combine({d});
  ASSERT_TRUE(is<OP_REINTERPRET<int*>>(p));
  EXPECT_TRUE(is<OP_REINTERPRET<ull>>(p->ops[0].get()));
  EXPECT_EQ(p->ops[0]->ops[0].get(), d.get());
}

}  // namespace
