// The node factories of the scalar type descriptors: constants (the conversion table from a
// double), numeric conversion, reinterpretation, splitting into parts and joining parts, and the
// shapes of the nodes they build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"

using namespace tamrix::impl;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

using ull = unsigned long long;
using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;
using ll = long long;
using schar = signed char;
using half = half_float::half;

// Yields the address of the descriptor object of T. Descriptors are compared by this address
// throughout the tests, so an expectation such as type_info() == D<int>() holds only for the very
// same object, not for an equal one.
template <class T>
const gpu_ti_base* D() {
  return &gpu_ti<T>::info;
}

// Brackets each test with a check that the list of live op_base nodes is empty. Locals of a test
// body are destroyed before TearDown runs, so a node still listed there is held by something that
// outlives the body, for example a reference cycle.
class scalar_descriptors : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so nodes left over from an earlier test
  // are not blamed on this one.
  void SetUp() override { ASSERT_TRUE(varlist<op_base>::empty()); }
  void TearDown() override { EXPECT_TRUE(varlist<op_base>::empty()); }
};

// A value of the given type that is not a constant.
op_ptr value_of(const gpu_ti_base* t, std::int32_t scope = 0) {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(t);
  // Stays 0 for plain values; the pointer case in split_shapes passes 1 together with a pointer
  // type.
  n->pointer_scope = scope;
  return n;
}

// The bit pattern held by a scalar constant, or a failure.
std::uint64_t constant_bits(const op_ptr& n) {
  auto* c = dynamic_cast<op_assignment*>(n.get());
  // ADD_FAILURE does not return, and the ASSERT macros cannot be used in a function with a result.
  // The 0 returned next may equal the expected bits, but the test has already failed by then.
  if (c == nullptr) ADD_FAILURE() << "not a constant";
  return c ? c->raw_bits() : 0;
}

template <class T>
std::uint64_t bits(T v) {
  // Starting from zero matters because memcpy fills just sizeof(T) bytes. On a little-endian host
  // bits<int>(-2) is therefore 0x00000000FFFFFFFE, not the sign-extended 64-bit value. T must not
  // be wider than eight bytes.
  std::uint64_t u = 0;
  std::memcpy(&u, &v, sizeof(T));
  return u;
}

const double nan_v = std::numeric_limits<double>::quiet_NaN();
const double inf_v = std::numeric_limits<double>::infinity();

struct constant_case {
  const gpu_ti_base* d;
  double v;
  // Zero-extended to 64 bits, as bits() produces it; a negative narrow value must not be written
  // here as a sign-extended integer.
  std::uint64_t expected_bits;
  const char* what;
};

TEST_F(scalar_descriptors, constant_table) {
  // Types narrower than int are reached in two steps: saturate to int, then keep the low bits. So
  // 1e10 as uchar becomes 0x7FFFFFFF and then 0xFF = 255, and 200 as signed char is 0xC8 = -56.
  // The wider integers saturate directly, which is why -1 gives 255 for uchar but 0 for uint. In
  // the tie rows, 1 + 3 * 2^-11 lies halfway between the halves 0x3C01 and 0x3C02, and the even
  // pattern 0x3C02 wins.
  const constant_case cases[] = {
      {D<uchar>(), -1.0, 255, "-1 as uchar wraps through int"},
      {D<uint>(), -1.0, 0, "-1 as uint saturates at 0"},
      {D<ull>(), -1.0, 0, "-1 as ull saturates at 0"},
      {D<int>(), 2.9, 2, "truncation toward zero"},
      {D<int>(), -2.9, bits<int>(-2), "truncation toward zero, negative"},
      {D<int>(), 1e10, bits<int>(2147483647), "int saturates high"},
      {D<int>(), -1e10, bits<int>(-2147483647 - 1), "int saturates low"},
      {D<uint>(), 1e10, 4294967295u, "uint saturates high"},
      {D<uint>(), 4294967295.0, 4294967295u, "uint max exact"},
      {D<ull>(), 1e30, ~0ull, "ull saturates high"},
      {D<ull>(), 18446744073709549568.0, 18446744073709549568ull, "largest double below 2^64"},
      {D<ll>(), 1e30, bits<ll>(std::numeric_limits<ll>::max()), "ll saturates high"},
      {D<ll>(), -1e30, bits<ll>(std::numeric_limits<ll>::min()), "ll saturates low"},
      {D<ll>(), -5.5, bits<ll>(-5), "ll truncates"},
      {D<ushort>(), 70000.0, 70000 & 0xFFFF, "ushort keeps the low 16 bits"},
      {D<ushort>(), -1.0, 0xFFFF, "ushort of -1"},
      {D<short>(), 40000.0, bits<short>(-25536), "short keeps the low 16 bits"},
      {D<schar>(), 200.0, bits<schar>(-56), "signed char keeps the low 8 bits"},
      {D<uchar>(), 1e10, 255, "saturated int, low 8 bits"},
      {D<uchar>(), 256.0, 0, "uchar of 256"},
      {D<int>(), nan_v, 0, "NaN as int"},
      {D<uint>(), nan_v, 0, "NaN as uint"},
      {D<ull>(), nan_v, 0, "NaN as ull"},
      {D<ll>(), nan_v, 0, "NaN as ll"},
      {D<uchar>(), nan_v, 0, "NaN as uchar"},
      {D<short>(), nan_v, 0, "NaN as short"},
      {D<int>(), inf_v, bits<int>(2147483647), "infinity as int"},
      {D<uint>(), -inf_v, 0, "minus infinity as uint"},
      {D<bool>(), 0.0, 0, "0 as bool"},
      {D<bool>(), -0.0, 0, "-0 as bool"},
      {D<bool>(), 0.25, 1, "0.25 as bool"},
      {D<bool>(), nan_v, 1, "NaN as bool is true"},
      {D<double>(), 0.1, bits(0.1), "double unchanged"},
      {D<float>(), 0.1, bits(0.1f), "float nearest"},
      {D<float>(), 1.0 + std::ldexp(1.0, -24), bits(1.0f), "float ties to even (down)"},
      {D<float>(), 1.0 + 3 * std::ldexp(1.0, -24), bits(1.0f + std::ldexp(1.0f, -22)),
       "float ties to even (up)"},
      {D<half>(), 1.0, 0x3C00, "half 1"},
      {D<half>(), -2.0, 0xC000, "half -2"},
      {D<half>(), 65504.0, 0x7BFF, "largest half"},
      {D<half>(), 65519.0, 0x7BFF, "below the midpoint rounds to 65504"},
      {D<half>(), 65520.0, 0x7C00, "the midpoint rounds to even: infinity"},
      {D<half>(), 1.0 + std::ldexp(1.0, -11), 0x3C00, "half ties to even (down)"},
      {D<half>(), 1.0 + 3 * std::ldexp(1.0, -11), 0x3C02, "half ties to even (up)"},
  };
  // Only non-fatal checks are used, so one wrong row does not hide the rows after it; the text in
  // what identifies the row.
  for (const constant_case& c : cases) {
    op_ptr n = c.d->create_constant(c.v);
    EXPECT_EQ(n->type_info(), c.d) << c.what;
    EXPECT_EQ(constant_bits(n), c.expected_bits) << c.what;
    // A constant is a leaf: its value sits in the node itself, not behind an operand.
    EXPECT_TRUE(n->ops.empty()) << c.what;
  }
}

TEST_F(scalar_descriptors, constant_classes_and_debug_flavour) {
  op_ptr a = gpu_ti<checknan<int>>::info.create_constant(7.0);
  // Has to be fatal, since the next line dereferences the result of the same cast.
  ASSERT_NE(dynamic_cast<OP_ASSIGN<int>*>(a.get()), nullptr);
  EXPECT_EQ(dynamic_cast<OP_ASSIGN<int>*>(a.get())->value, 7);
  EXPECT_EQ(a->type_info(), D<int>());  // the plain type
  op_ptr b = D<half>()->create_constant(0.5);
  ASSERT_NE(dynamic_cast<OP_ASSIGN<half>*>(b.get()), nullptr);
  // For a constant the name list holds the literal text of the value, here a single entry.
  EXPECT_EQ(b->name_list, std::vector<std::string>{"0.5"});
  // Two calls give two nodes.
  EXPECT_NE(D<int>()->create_constant(1.0), D<int>()->create_constant(1.0));
}

TEST_F(scalar_descriptors, convert) {
  op_ptr x = value_of(D<int>());
  // Marks the operand so that the calc_checknan() expectation below can tell a conversion that
  // drops the mark from one that merely had none to pass on.
  x->checknan_flag = true;
  op_ptr c = D<float>()->create_convert(x);
  ASSERT_NE(dynamic_cast<OP_CONVERT<float>*>(c.get()), nullptr);
  EXPECT_EQ(c->type_info(), D<float>());
  ASSERT_EQ(c->ops.size(), 1u);
  EXPECT_EQ(c->ops[0].get(), x.get());
  EXPECT_FALSE(c->calc_checknan());  // a conversion does not pass the mark on

  // The checknan descriptor must yield OP_CONVERT<uint> and the plain uint descriptor, so later
  // code never meets a node typed with the debug flavour.
  op_ptr d = gpu_ti<checknan<uint>>::info.create_convert(x);
  ASSERT_NE(dynamic_cast<OP_CONVERT<uint>*>(d.get()), nullptr);
  EXPECT_EQ(d->type_info(), D<uint>());
}

TEST_F(scalar_descriptors, reinterpret) {
  op_ptr i = value_of(D<int>());
  op_ptr b = value_of(D<bool>());
  // Set before the node is built; the reinterpretation has no mark of its own and reports that of
  // its operand.
  i->checknan_flag = true;

  op_ptr f = D<float>()->create_reinterpret(i);
  ASSERT_NE(dynamic_cast<OP_REINTERPRET<float>*>(f.get()), nullptr);
  EXPECT_EQ(f->type_info(), D<float>());
  EXPECT_EQ(f->ops[0].get(), i.get());
  EXPECT_TRUE(f->calc_checknan());  // a reinterpretation passes the mark on

  // A bool reads as 0 or 1, not as its bits.
  op_ptr fb = D<float>()->create_reinterpret(b);
  // With true as input the conversion gives 1.0f, whereas reinterpreting the bit pattern 1 would
  // give a tiny denormal number.
  EXPECT_NE(dynamic_cast<OP_CONVERT<float>*>(fb.get()), nullptr);
  // Anything reads as a bool by conversion.
  op_ptr bu = D<bool>()->create_reinterpret(value_of(D<uchar>()));
  EXPECT_NE(dynamic_cast<OP_CONVERT<bool>*>(bu.get()), nullptr);
  EXPECT_EQ(bu->type_info(), D<bool>());
  // The debug flavour builds the plain type's node.
  op_ptr ci = gpu_ti<checknan<uint>>::info.create_reinterpret(i);
  EXPECT_NE(dynamic_cast<OP_REINTERPRET<uint>*>(ci.get()), nullptr);
}

// Expects parts[i] to be an OP_SPLIT<T,N> of x at position i + first.
template <class T, int N>
void expect_splits(const op_vector& parts, std::size_t from, std::size_t count, op_base* x,
                   Tuint first = 0) {
  // The index into parts is offset by from, the expected position by first. They differ for the
  // upper bytes of a double: parts 4 to 7 have positions 0 to 3. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  for (std::size_t i = 0; i < count; ++i) {
    auto* s = dynamic_cast<OP_SPLIT<T, N>*>(parts.at(from + i).get());
    ASSERT_NE(s, nullptr) << "part " << from + i;
    EXPECT_EQ(s->pos, first + i);
    EXPECT_EQ(s->type_info(), D<T>());
    ASSERT_EQ(s->ops.size(), 1u);
    EXPECT_EQ(s->ops[0].get(), x);
  }
}

// The number of parts is the width of the value divided by the width of the part type, such as 8 /
// 2 = 4 for ull into ushort. Checking operands by address also proves that the parts share one
// source node instead of each having its own.
TEST_F(scalar_descriptors, split_shapes) {
  {
    op_ptr x = value_of(D<uint>());
    op_vector p = D<uchar>()->create_split(x);
    ASSERT_EQ(p.size(), 4u);
    expect_splits<uchar, 4>(p, 0, 4, x.get());
  }
  {
    op_ptr x = value_of(D<ll>());
    op_vector p = D<int>()->create_split(x);
    ASSERT_EQ(p.size(), 2u);
    expect_splits<int, 2>(p, 0, 2, x.get());
  }
  {
    op_ptr x = value_of(D<ull>());
    op_vector p = D<ushort>()->create_split(x);
    ASSERT_EQ(p.size(), 4u);
    expect_splits<ushort, 4>(p, 0, 4, x.get());
  }
  {
    // Eight bytes into bytes: through the two uint halves, low half first.
    op_ptr x = value_of(D<double>());
    op_vector p = D<uchar>()->create_split(x);
    ASSERT_EQ(p.size(), 8u);
    // Byte k is part k % 4 of half k / 4, so byte 5 is position 1 of the high half. The raw
    // pointers stay valid because the parts in p own their operands; p must outlive them.
    op_base* low = p[0]->ops[0].get();
    op_base* high = p[4]->ops[0].get();
    expect_splits<uchar, 4>(p, 0, 4, low);
    expect_splits<uchar, 4>(p, 4, 4, high);
    for (op_base* h : {low, high}) {
      auto* s = dynamic_cast<OP_SPLIT<uint, 2>*>(h);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->ops[0].get(), x.get());
      // Position 0 is the low word; swapping the two would reverse the word order of the value.
      EXPECT_EQ(s->pos, h == low ? 0u : 1u);
    }
  }
  {
    // A pointer splits as its bits read as an unsigned long long.
    op_ptr x = value_of(&gpu_ti<float*>::info, 1);
    op_vector p = D<uint>()->create_split(x);
    ASSERT_EQ(p.size(), 2u);
    // This local hides the bits() template within the block. Both parts must refer to this one
    // reinterpretation node, which expect_splits checks by address.
    op_base* bits = p[0]->ops[0].get();
    EXPECT_NE(dynamic_cast<OP_REINTERPRET<ull>*>(bits), nullptr);
    EXPECT_EQ(bits->ops[0].get(), x.get());
    expect_splits<uint, 2>(p, 0, 2, bits);
  }
  {
    // Narrower than the part type: nothing. Same width: one reinterpretation.
    EXPECT_TRUE(D<uint>()->create_split(value_of(D<ushort>())).empty());
    op_vector p = D<float>()->create_split(value_of(D<int>()));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(dynamic_cast<OP_REINTERPRET<float>*>(p[0].get()), nullptr);
  }
  {
    // bool parts: conversions of the byte parts.
    op_ptr x = value_of(D<short>());
    op_vector p = D<bool>()->create_split(x);
    ASSERT_EQ(p.size(), 2u);
    // Each bool part is two nodes deep: the conversion on top, the byte split below it, and the
    // short as the operand of the split.
    for (Tuint i = 0; i < 2; ++i) {
      ASSERT_NE(dynamic_cast<OP_CONVERT<bool>*>(p[i].get()), nullptr);
      auto* s = dynamic_cast<OP_SPLIT<uchar, 2>*>(p[i]->ops[0].get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->pos, i);
      EXPECT_EQ(s->ops[0].get(), x.get());
    }
  }
  {
    // The debug flavour splits like its plain type; parts carry the mark of the value.
    op_ptr x = value_of(D<uint>());
    x->checknan_flag = true;
    op_vector p = gpu_ti<checknan<ushort>>::info.create_split(x);
    ASSERT_EQ(p.size(), 2u);
    expect_splits<ushort, 2>(p, 0, 2, x.get());
    // The mark is set on x alone, so a split has to derive it from its operand.
    EXPECT_TRUE(p[1]->calc_checknan());
  }
}

// The part behind operand i of a combine.
op_base* part_of(const op_ptr& combine, std::size_t i) {
  // Strips at most one copy, so that callers can compare the result by address with the part they
  // passed in. The pointer returned is not owning; the combine keeps the node alive.
  op_base* n = combine->ops.at(i).get();
  // A combine may hold its parts through copies of its own.
  if (auto* copy = dynamic_cast<OP_COPY*>(n)) return copy->ops[0].get();
  return n;
}

TEST_F(scalar_descriptors, combine_shapes) {
  {
    op_vector parts{value_of(D<ushort>()), value_of(D<ushort>())};
    // Only the second part is marked, so the combine must look at more than its first operand to
    // report the mark.
    parts[1]->checknan_flag = true;
    op_ptr c = D<uint>()->create_combine(parts);
    ASSERT_NE((dynamic_cast<OP_COMBINE<uint, 2>*>(c.get())), nullptr);
    EXPECT_EQ(c->type_info(), D<uint>());
    ASSERT_EQ(c->ops.size(), 2u);
    EXPECT_EQ(part_of(c, 0), parts[0].get());
    EXPECT_EQ(part_of(c, 1), parts[1].get());
    EXPECT_TRUE(c->calc_checknan());
  }
  {
    // Four bool parts are first converted to bytes.
    op_vector parts;
    for (int i = 0; i < 4; ++i) parts.push_back(value_of(D<bool>()));
    op_ptr c = D<uint>()->create_combine(parts);
    ASSERT_NE((dynamic_cast<OP_COMBINE<uint, 4>*>(c.get())), nullptr);
    for (std::size_t i = 0; i < 4; ++i) {
      op_base* p = part_of(c, i);
      // Fatal because p is dereferenced right below. The operand of the conversion must be the
      // original bool node, in the original order.
      ASSERT_NE(dynamic_cast<OP_CONVERT<uchar>*>(p), nullptr);
      EXPECT_EQ(p->type_info(), D<uchar>());
      EXPECT_EQ(p->ops[0].get(), parts[i].get());
    }
  }
  {
    // One part: a reinterpretation.
    op_ptr c = D<float>()->create_combine({value_of(D<uint>())});
    EXPECT_NE(dynamic_cast<OP_REINTERPRET<float>*>(c.get()), nullptr);
  }
  {
    // Eight bytes: two uint combines joined into one eight-byte value.
    op_vector parts;
    for (int i = 0; i < 8; ++i) parts.push_back(value_of(D<uchar>()));
    // Part 4 * h + i ends up as operand i of word h: parts[6] is operand 2 of the high word. This
    // is the mirror image of splitting a double into bytes.
    op_ptr c = D<double>()->create_combine(parts);
    ASSERT_NE((dynamic_cast<OP_COMBINE<double, 2>*>(c.get())), nullptr);
    for (std::size_t h = 0; h < 2; ++h) {
      op_base* half_word = part_of(c, h);
      ASSERT_NE((dynamic_cast<OP_COMBINE<uint, 4>*>(half_word)), nullptr);
      for (std::size_t i = 0; i < 4; ++i) {
        op_base* p = half_word->ops[i].get();
        // The same unwrapping as in part_of, repeated because that helper takes an op_ptr and
        // half_word is a raw pointer.
        if (auto* copy = dynamic_cast<OP_COPY*>(p)) p = copy->ops[0].get();
        EXPECT_EQ(p, parts[4 * h + i].get());
      }
    }
  }
  {
    // The bool descriptor joins exactly one part, by conversion.
    op_ptr c = D<bool>()->create_combine({value_of(D<uchar>())});
    EXPECT_NE(dynamic_cast<OP_CONVERT<bool>*>(c.get()), nullptr);
  }
}

TEST_F(scalar_descriptors, combine_refuses_other_part_counts) {
  // Builds n separate value nodes of type t, so that only the number and width of the parts vary
  // between the cases.
  auto parts = [](int n, const gpu_ti_base* t) {
    op_vector v;
    for (int i = 0; i < n; ++i) v.push_back(value_of(t));
    return v;
  };
  // EXPECT_EXIT runs the statement in a child process and matches its stderr. The abort therefore
  // leaves neither nodes nor a dead process behind in the parent, and TearDown still finds the
  // list empty.
  EXPECT_EXIT(D<uint>()->create_combine({}), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
  EXPECT_EXIT(D<uint>()->create_combine(parts(3, D<uchar>())), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
  // Five bytes are neither one full-width part nor an even share of the eight-byte result.
  EXPECT_EXIT(D<ull>()->create_combine(parts(5, D<uchar>())), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
  EXPECT_EXIT(D<bool>()->create_combine(parts(2, D<uchar>())), KilledBySignal(SIGABRT),
              HasSubstr("b.size() == 1"));
  // The count of eight is accepted for an eight-byte result, but only with one-byte parts. Eight
  // ushorts would be 16 bytes, so the width check stops them, with a different message from the
  // cases refused by count.
  EXPECT_EXIT(D<ull>()->create_combine(parts(8, D<ushort>())), KilledBySignal(SIGABRT),
              HasSubstr("b[0]->width() == 1"));
}

TEST_F(scalar_descriptors, folding_dispatch_selects_the_overload_of_the_type) {
  // Overrides just two of the overloads and gives them different results, so both the recorded
  // name and the returned value show which one the descriptor called.
  struct probe : OP_UNINITIALIZED {
    std::string seen;
    // The comma expression records the name first and then yields true as the result.
    bool compute_constant(int) override { return seen = "int", true; }
    bool compute_constant(half_float::half) override { return seen = "half", false; }
  };
  probe* p = new probe();
  // Takes ownership of the probe, while p stays usable for reading seen. Without it the node would
  // remain in the list and fail TearDown.
  op_ptr hold(p);
  EXPECT_TRUE(gpu_ti<int>::info.compute_constant(*p));
  EXPECT_EQ(p->seen, "int");
  // The checknan flavour must reach the overload of the plain type, half, and hand its false
  // through.
  EXPECT_FALSE(gpu_ti<checknan<half>>::info.compute_constant(*p));
  EXPECT_EQ(p->seen, "half");
  // The probe has no float overload, so the call ends in the inherited one, which reports that
  // nothing was folded.
  EXPECT_FALSE(gpu_ti<float>::info.compute_constant(*p));
}

}  // namespace
