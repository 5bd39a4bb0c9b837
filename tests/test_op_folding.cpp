// Constant folding: the frame (which nodes fold, which element types each folding base takes,
// the replacement) and the host arithmetic of addition, multiplication and the shifts for every
// element type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::k;
using tamrix::test::fold;
using tamrix::test::bits;

using half = half_float::half;
using ull = unsigned long long;
using schar = signed char;
using uchar = unsigned char;
using ushort = unsigned short;

// Makes an operand that has a type but no value. A node that reads it cannot be folded, so the
// tests use it wherever one operand must be unknown until the kernel runs.
op_ptr var(const gpu_ti_base& t) {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(&t);
  return n;
}

op_ptr add(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_ADD(a, b)); }
op_ptr mul(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MUL(a, b)); }
// The count goes in as an unsigned constant. Cases that need a count of another type, such as int
// -1 or a float, build OP_SHL or OP_SHR themselves.
op_ptr shl(const op_ptr& a, unsigned n) { return op_ptr(new OP_SHL(a, k(n))); }
op_ptr shr(const op_ptr& a, unsigned n) { return op_ptr(new OP_SHR(a, k(n))); }

// The result of folding n, which must be a constant of type T with the expected bits.
template <class T>
std::function<void()> expect(std::function<op_ptr()> make, T want) {
  // The node is built when the check runs, not when the table is filled, so it is made and folded
  // inside the caller's SCOPED_TRACE and a failure carries the case's name.
  return [make, want] {
    bool folded = false;
    op_ptr r = fold(make(), &folded);
    EXPECT_TRUE(folded);
    // The cast succeeds for a constant of exactly type T. An unsigned char sum that came back as
    // an int constant would give null here, even with the right value.
    auto* c = dynamic_cast<OP_ASSIGN<T>*>(r.get());
    ASSERT_NE(c, nullptr) << "result of type " << typeid(*r).name();
    if constexpr (is_fold_floating_v<T>) {
      // Two NaNs may differ in sign and payload, so for an expected NaN any NaN passes and the
      // comparison of bits is skipped. Going through float lets the same test serve half as well.
      if (std::isnan(float(want))) {
        EXPECT_TRUE(std::isnan(float(c->value))) << c->literal();
        return;
      }
    }
    // Comparing bits rather than values keeps 0.0 and -0.0 apart and allows no rounding tolerance.
    EXPECT_EQ(bits(c->value), bits(want)) << c->literal();
  };
}


struct fold_case {
  const char* name;
  std::function<void()> check;
};

// Gives each test a Metal device as the current build device and a fresh generation state, because
// building and folding nodes happens against that global state.
class folding : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    reset_generation_state();
  }
  // The current build device points at a member of this fixture, so it is cleared here, before the
  // fixture is destroyed and the pointer would dangle.
  void TearDown() override {
    reset_generation_state();
    set_current_build_device(nullptr);
  }
  tamrix_device_impl device;
};

template <class T>
constexpr T max_of = std::numeric_limits<T>::max();
// For floating types numeric_limits::min is the smallest positive normal value, not the most
// negative one. The tests use min_of with signed integers only.
template <class T>
constexpr T min_of = std::numeric_limits<T>::min();

// Integer sums wrap at the width of the element type, not at the width of int to which C++
// promotes small types: unsigned char 200 + 100 is 300, and 300 - 256 gives 44. Signed types wrap
// the same way, so max + 1 is min. A bool sum is true when either side is, since 1 + 1 converts
// back to true.
TEST_F(folding, addition_of_every_type) {
  // Halves from 2048 to 4096 are 2 apart, so 2049 is a tie between 2048 and 2050 and goes to 2048,
  // whose last mantissa bit is even. 65504 is the largest finite half, so doubling it gives
  // infinity.
  const half h2048(2048.0f), h1(1.0f), hmax(65504.0f);
  const fold_case cases[] = {
      {"long long max + 1",
       expect<long long>([] { return add(k(max_of<long long>), k(1ll)); }, min_of<long long>)},
      {"int 3 + 4", expect<int>([] { return add(k(3), k(4)); }, 7)},
      {"int max + 1", expect<int>([] { return add(k(max_of<int>), k(1)); }, min_of<int>)},
      {"short max + 1",
       expect<short>([] { return add(k<short>(32767), k<short>(1)); }, short(-32768))},
      {"signed char max + 1",
       expect<schar>([] { return add(k<schar>(127), k<schar>(1)); }, schar(-128))},
      {"ull max + 2", expect<ull>([] { return add(k(~0ull), k(2ull)); }, 1ull)},
      {"uint max + 1", expect<unsigned>([] { return add(k(~0u), k(1u)); }, 0u)},
      {"ushort max + 1",
       expect<ushort>([] { return add(k<ushort>(65535), k<ushort>(1)); }, ushort(0))},
      {"uchar 200 + 100",
       expect<uchar>([] { return add(k<uchar>(200), k<uchar>(100)); }, uchar(44))},
      {"half 2048 + 1 rounds to even",
       expect<half>([=] { return add(k(h2048), k(h1)); }, h2048)},
      {"half max + max overflows",
       expect<half>([=] { return add(k(hmax), k(hmax)); }, half(INFINITY))},
      {"float 2^24 + 1 stays single",
       expect<float>([] { return add(k(16777216.0f), k(1.0f)); }, 16777216.0f)},
      {"double 0.1 + 0.2", expect<double>([] { return add(k(0.1), k(0.2)); }, 0.1 + 0.2)},
      {"double inf + -inf", expect<double>([] { return add(k(HUGE_VAL), k(-HUGE_VAL)); },
                                           std::numeric_limits<double>::quiet_NaN())},
      {"bool true + true", expect<bool>([] { return add(k(true), k(true)); }, true)},
      {"bool false + true", expect<bool>([] { return add(k(false), k(true)); }, true)},
      {"bool false + false", expect<bool>([] { return add(k(false), k(false)); }, false)},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Products keep the low bits of the element type. Short 200 * 200 is 40000, and 40000 - 65536
// gives -25536. Unsigned short 65535 * 65535 is 4294836225, which does not even fit the int that
// C++ promotes to, yet its low 16 bits must come out as 1. Likewise int min * -1 has no int result
// and wraps back to int min.
TEST_F(folding, multiplication_of_every_type) {
  const fold_case cases[] = {
      {"long long 2^62 * 4",
       expect<long long>([] { return mul(k(1ll << 62), k(4ll)); }, 0ll)},
      {"long long -3 * 5", expect<long long>([] { return mul(k(-3ll), k(5ll)); }, -15ll)},
      {"int 65536 * 65536", expect<int>([] { return mul(k(65536), k(65536)); }, 0)},
      {"int min * -1", expect<int>([] { return mul(k(min_of<int>), k(-1)); }, min_of<int>)},
      {"short 200 * 200",
       expect<short>([] { return mul(k<short>(200), k<short>(200)); }, short(-25536))},
      {"signed char -128 * -1",
       expect<schar>([] { return mul(k<schar>(-128), k<schar>(-1)); }, schar(-128))},
      {"ull 2^32 * 2^32", expect<ull>([] { return mul(k(1ull << 32), k(1ull << 32)); }, 0ull)},
      {"uint 65535 * 65537",
       expect<unsigned>([] { return mul(k(65535u), k(65537u)); }, 4294967295u)},
      {"ushort 65535 * 65535",
       expect<ushort>([] { return mul(k<ushort>(65535), k<ushort>(65535)); }, ushort(1))},
      {"uchar 16 * 17", expect<uchar>([] { return mul(k<uchar>(16), k<uchar>(17)); }, uchar(16))},
      {"half 1.5 * 1.5",
       expect<half>([] { return mul(k(half(1.5f)), k(half(1.5f))); }, half(2.25f))},
      {"half 256 * 256 overflows",
       expect<half>([] { return mul(k(half(256.0f)), k(half(256.0f))); }, half(INFINITY))},
      {"half 1025 * 3 rounds to even",  // 3075 lies between 3074 and 3076
       expect<half>([] { return mul(k(half(1025.0f)), k(half(3.0f))); }, half(3076.0f))},
      {"float 0.1 * 3", expect<float>([] { return mul(k(0.1f), k(3.0f)); }, 0.1f * 3.0f)},
      {"double 0.1 * 3", expect<double>([] { return mul(k(0.1), k(3.0)); }, 0.1 * 3.0)},
      {"bool true * true", expect<bool>([] { return mul(k(true), k(true)); }, true)},
      {"bool true * false", expect<bool>([] { return mul(k(true), k(false)); }, false)},
      {"bool false * false", expect<bool>([] { return mul(k(false), k(false)); }, false)},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// The count is taken modulo the width of the shifted type, not of int: short by 20 shifts by 4, so
// -32768 becomes -2048, and signed char by 33 shifts by 1, so 64 becomes 32. A count of -1 has all
// low bits set and shifts a 32-bit value by 31. Right shifts of signed types copy the sign bit,
// hence -16 >> 2 is -4, while unsigned types are filled with zeros.
TEST_F(folding, shifts_of_every_integer_type) {
  testing::internal::CaptureStderr();  // counts at least the width are reported (elsewhere)
  const fold_case cases[] = {
      {"long long 1 << 63", expect<long long>([] { return shl(k(1ll), 63); }, min_of<long long>)},
      {"long long -16 >> 2", expect<long long>([] { return shr(k(-16ll), 2); }, -4ll)},
      {"long long -1 >> 64 wraps", expect<long long>([] { return shr(k(-2ll), 64); }, -2ll)},
      {"int 1 << 31", expect<int>([] { return shl(k(1), 31); }, min_of<int>)},
      {"int -8 >> 1", expect<int>([] { return shr(k(-8), 1); }, -4)},
      {"int 5 << 33", expect<int>([] { return shl(k(5), 33); }, 10)},
      {"short -1 << 15", expect<short>([] { return shl(k<short>(-1), 15); }, short(-32768))},
      {"short -32768 >> 20 (by 4)",
       expect<short>([] { return shr(k<short>(-32768), 20); }, short(-2048))},
      {"short 1 << 16 (by 0)", expect<short>([] { return shl(k<short>(1), 16); }, short(1))},
      {"signed char -128 >> 9 (by 1)",
       expect<schar>([] { return shr(k<schar>(-128), 9); }, schar(-64))},
      {"signed char 64 >> 33 (by 1)",
       expect<schar>([] { return shr(k<schar>(64), 33); }, schar(32))},
      {"ull 1 << 64", expect<ull>([] { return shl(k(1ull), 64); }, 1ull)},
      {"ull 2^63 >> 63", expect<ull>([] { return shr(k(1ull << 63), 63); }, 1ull)},
      {"uint 1 << 32", expect<unsigned>([] { return shl(k(1u), 32); }, 1u)},
      {"uint 1 << (uint)-1",
       expect<unsigned>([] { return shl(k(1u), 0xffffffffu); }, 0x80000000u)},
      {"uint max >> 31", expect<unsigned>([] { return shr(k(~0u), 31); }, 1u)},
      {"ushort 0x8000 >> 15",
       expect<ushort>([] { return shr(k<ushort>(0x8000), 15); }, ushort(1))},
      {"ushort 0xffff >> 16 (by 0)",
       expect<ushort>([] { return shr(k<ushort>(0xffff), 16); }, ushort(0xffff))},
      {"uchar 1 << 33 (by 1)", expect<uchar>([] { return shl(k<uchar>(1), 33); }, uchar(2))},
      {"uchar 1 << 9 (by 1)", expect<uchar>([] { return shl(k<uchar>(1), 9); }, uchar(2))},
      {"uchar 248 >> 1", expect<uchar>([] { return shr(k<uchar>(248), 1); }, uchar(124))},
      {"uchar 128 >> 9 (by 1)", expect<uchar>([] { return shr(k<uchar>(128), 9); }, uchar(64))},
      // Counts of other integer types.
      {"int 5 << (int)2", expect<int>([] { return op_ptr(new OP_SHL(k(5), k(2))); }, 20)},
      {"int 1 << (int)-1",
       expect<int>([] { return op_ptr(new OP_SHL(k(1), k(-1))); }, min_of<int>)},
      {"ll -64 >> (ll)3", expect<long long>([] { return op_ptr(new OP_SHR(k(-64ll), k(3ll))); }, -8ll)},
      {"ushort 3 << (uchar)17",
       expect<ushort>([] { return op_ptr(new OP_SHL(k<ushort>(3), k<uchar>(17))); }, ushort(6))},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  // Ends the capture begun above and drops the text. The two calls must stay paired, because
  // googletest allows one stderr capture at a time.
  testing::internal::GetCapturedStderr();
}

// Element types outside a folding base's set, with every operand constant: the node stays, to
// run in the kernel.
TEST_F(folding, other_element_types_are_left_to_run) {
  for (const op_ptr& n : {shl(k(1.0f), 1), shr(k(half(2.0f)), 1), shl(k(1.0), 1), shr(k(true), 0)}) {
    SCOPED_TRACE(n->ops[0]->type_info()->type_name());
    // Starts as the opposite of what is expected, so the check below also fails if fold leaves the
    // flag unwritten.
    bool folded = true;
    EXPECT_EQ(fold(n, &folded).get(), n.get());
    EXPECT_FALSE(folded);
  }
}

TEST_F(folding, nothing_happens_unless_every_operand_is_constant) {
  const op_ptr x = var(gpu_ti<int>::info);
  const op_ptr f = var(gpu_ti<float>::info);
  // Covers an unknown left operand, an unknown right operand, the same unknown on both sides, and
  // a constant shifted by an unknown count. One constant operand is not enough, whichever side it
  // is on.
  for (const op_ptr& n : {add(x, k(1)), add(k(1), x), mul(x, x), shl(x, 3), shl(f, 1),
                          op_ptr(new OP_SHL(k(1), var(gpu_ti<unsigned int>::info)))}) {
    bool folded = true;
    const op_ptr r = fold(n, &folded);
    EXPECT_FALSE(folded);
    EXPECT_EQ(r.get(), n.get());
  }
  // Nodes without folding base.
  const op_ptr p(new OP_ASSIGN<int*>(64)), q(new OP_ASSIGN<int*>(128));
  // These nodes are asked directly instead of through a type's compute_constant. They answer false
  // although all their operands are constants, so having constant operands alone does not make a
  // node foldable.
  const op_ptr sub(new OP_SUB(p, q, gpu_ti<long long>::info));
  EXPECT_FALSE(sub->compute_constant(0ll));
  EXPECT_FALSE(make_op_copy(k(1))->compute_constant(0));
  EXPECT_FALSE(op_ptr(new OP_MAD(k(1), k(2), k(3)))->compute_constant(0));
}

// Constants of mixed types: the sum of an int constant and a pointer constant or an unsigned
// one, a shift by a floating count. Not folded; the kernel computes them as written.
TEST_F(folding, operands_of_another_type_are_left_to_run) {
  for (const op_ptr& n : {add(k(1), op_ptr(new OP_ASSIGN<int*>(64))), add(k(1), k(2u)),
                          op_ptr(new OP_SHL(k(1), k(2.0f))), op_ptr(new OP_SHR(k(1u), k(half(1.0f))))}) {
    bool folded = true;
    EXPECT_EQ(fold(n, &folded).get(), n.get());
    EXPECT_FALSE(folded);
  }
}

TEST_F(folding, the_constant_takes_over_users_and_names) {
  const op_ptr n = add(k(3), k(4));
  add_name(n.get(), "sum");
  // Both users must exist before the fold, since what is tested is that their operand links move
  // from n to the new constant. One reads n alone, the other reads it next to an unknown.
  const op_ptr user1 = make_op_copy(n), user2 = add(n, var(gpu_ti<int>::info));
  EXPECT_TRUE(gpu_ti<int>::info.compute_constant(*n));
  auto* c = dynamic_cast<OP_ASSIGN<int>*>(user1->ops[0].get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 7);
  // Both users share a single constant, not one copy each.
  EXPECT_EQ(user2->ops[0].get(), c);
  // The constant's own literal comes first and the names given to the folded node follow it, so
  // the user's name "sum" survives the replacement.
  EXPECT_EQ(c->name_list, (std::vector<std::string>{"7", "sum"}));
  // With its users moved over, nothing reads n any more. It stays alive here through the test's
  // own pointer.
  EXPECT_FALSE(n->refs_op.linked());
  EXPECT_EQ(n->ops.size(), 2u);  // the folded node keeps its operands
  EXPECT_EQ(c->load(nullptr, true), "((int)(7))");
}

// A result of the operand's type is a constant of the node's own type when that is another
// integer type of the same width (the absolute value of a signed integer is unsigned).
TEST_F(folding, the_result_takes_the_node_type) {
  const op_ptr n = add(k(-1), k(0));
  // The operands stay int, so the sum is computed as int and gives -1. Only the resulting constant
  // takes the node's type, with the same 32 bits: 0xffffffff.
  n->set_type_info(&gpu_ti<unsigned int>::info);
  const op_ptr r = fold(n);
  auto* c = dynamic_cast<OP_ASSIGN<unsigned int>*>(r.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 0xffffffffu);
}

TEST_F(folding, a_chain_folds_from_the_leaves) {
  const op_ptr inner = mul(k(6), k(7));
  const op_ptr outer = add(inner, k(-2));
  const op_ptr user = make_op_copy(outer);
  // Refused at first because the operand inner is still a multiplication. Folding inner puts the
  // constant 42 in its place among outer's operands, after which the same call on outer succeeds
  // with 42 + -2 = 40. Folding therefore has to go from the operands to their users.
  EXPECT_FALSE(gpu_ti<int>::info.compute_constant(*outer));
  EXPECT_TRUE(gpu_ti<int>::info.compute_constant(*inner));
  EXPECT_TRUE(gpu_ti<int>::info.compute_constant(*outer));
  EXPECT_EQ(dynamic_cast<OP_ASSIGN<int>&>(*user->ops[0].get()).value, 40);
}

}  // namespace
