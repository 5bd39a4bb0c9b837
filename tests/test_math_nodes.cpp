// Math function and power nodes: their statements, equality and known bits, their host folding
// for every name with a host value, and the folds that cannot be done.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/ops/math.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using tamrix::test::bits;
using tamrix::test::fold;
using tamrix::test::k;
using tamrix::test::reg;

using half = half_float::half;

op_ptr fn(const std::string& name, const op_ptr& x) { return op_ptr(new OP_FUNCTION(x, name)); }

// Builds a half from its bit pattern, for values that are clearer as an encoding: 0x4000 is 2, and
// 0x0401 is the number just above the smallest normal half.
half hb(std::uint16_t b) {
  half h;
  h.setBits(b);
  return h;
}

class math_nodes : public tamrix::test::statement_fixture {};

TEST_F(math_nodes, statements) {
  const op_ptr f = reg("f3", gpu_ti<float>::info), g = reg("f4", gpu_ti<float>::info);
  const op_ptr h = reg("h1", gpu_ti<half>::info), d = reg("d1", gpu_ti<double>::info);
  // The operands are registers or constants, which are written in place, so each row yields
  // exactly one statement. The reciprocal is the one function here written as a division instead
  // of a call.
  struct row {
    const char* name;
    std::function<op_ptr()> make;
    const char* statement;
  } const rows[] = {
      {"one operand", [&] { return fn("sin", f); }, "float r5 = sin( f3 );\n"},
      {"half", [&] { return fn("sqrt", h); }, "half r5 = sqrt( h1 );\n"},
      {"double", [&] { return fn("rsqrt", d); }, "double r5 = rsqrt( d1 );\n"},
      {"reciprocal", [&] { return fn("recip", d); }, "double r5 = 1/d1;\n"},
      {"cube root", [&] { return fn("cbrt", f); }, "float r5 = cbrt( f3 );\n"},
      {"two operands", [&] { return op_ptr(new OP_FUNCTION(f, g, "atan2")); },
       "float r5 = atan2( f3, f4 );\n"},
      {"constant operand", [&] { return fn("exp2", k(0.5)); },
       "double r5 = exp2( ((double)(5.000000000000000000000000000000e-01)) );\n"},
      {"power", [&] { return op_ptr(new OP_POW(f, g)); }, "float r5 = pow( f3, f4 );\n"},
      {"power of halves", [&] { return op_ptr(new OP_POW(h, k(hb(0x4000)))); },
       "half r5 = pow( h1, ((half)(2.000000000000000000000000000000e+00f)) );\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // State and counter are set again for each row. Otherwise the body would still hold the
    // statements of earlier rows, and the result register would not be r5 each time.
    reset_generation_state();
    scalar_reg_counter.counter = 5;
    const op_ptr n = r.make();
    // Loading the node writes its statement into the body and returns the register that holds the
    // result, so it must come before the body is read.
    EXPECT_EQ(n->load(nullptr, true), "r5");
    EXPECT_EQ(gen_state().body.str(), r.statement);
  }
}

TEST_F(math_nodes, type_equality_and_known_bits) {
  const op_ptr x = reg("x", gpu_ti<half>::info), y = reg("y", gpu_ti<half>::info);
  const op_ptr s = fn("sqrt", x);
  EXPECT_EQ(s->type_info(), &gpu_ti<half>::info);
  // The exponent is a float and the base a half: the power takes the type of its base.
  EXPECT_EQ(op_ptr(new OP_POW(x, reg("e", gpu_ti<float>::info)))->type_info(),
            &gpu_ti<half>::info);
  EXPECT_TRUE(s->equals(*fn("sqrt", x)));
  EXPECT_EQ(s->hash(), fn("sqrt", x)->hash());
  EXPECT_FALSE(s->equals(*fn("cbrt", x)));
  EXPECT_FALSE(s->equals(*fn("sqrt", y)));
  // Same name and same first operand, but one operand against two: the number of operands is part
  // of equality.
  EXPECT_FALSE(fn("f", x)->equals(*op_ptr(new OP_FUNCTION(x, y, "f"))));
  // Comparing with a node of another class throws instead of returning false, so the caller has to
  // make sure that both nodes are of the same class first.
  EXPECT_THROW(s->equals(*op_ptr(new OP_ADD(x, y))), std::bad_cast);
  const op_ptr p(new OP_POW(x, y));
  EXPECT_TRUE(p->equals(*op_ptr(new OP_POW(x, y))));
  EXPECT_FALSE(p->equals(*op_ptr(new OP_POW(y, x))));
  // A result has no known zero low bits, whatever its operand has.
  const op_ptr eight = k(8u);
  // 8 is binary 1000, so three low bits are known to be zero. This shows that the operand does
  // carry such knowledge, which the two checks below then find dropped.
  EXPECT_EQ(eight->calc_align_bits(), 3);
  EXPECT_EQ(fn("sqrt", eight)->calc_align_bits(), 0);
  EXPECT_EQ(op_ptr(new OP_POW(eight, eight))->calc_align_bits(), 0);
}

// ---------------------------------------------------------------------------------------------
// Folding

template <class T>
void expect_fold(const std::string& name, T x, T want) {
  // The value goes through float because a half converts to float, and the same line has to work
  // for all three types.
  SCOPED_TRACE(name + " of " + std::to_string(double(float(x))) + " (" + typeid(T).name() + ")");
  bool folded = false;
  const op_ptr r = fold(fn(name, k(x)), &folded);
  EXPECT_TRUE(folded);
  // The cast succeeds only for a constant of exactly type T, so a fold that produced the right
  // number in a wider type fails here.
  auto* c = dynamic_cast<OP_ASSIGN<T>*>(r.get());
  ASSERT_NE(c, nullptr) << typeid(*r).name();
  // A NaN has many encodings, so it is checked by kind. Other values are compared by bits, which
  // also separates -0 from +0, equal under ==.
  if (std::isnan(double(float(want))))
    EXPECT_TRUE(std::isnan(double(float(c->value))));
  else
    EXPECT_EQ(bits(c->value), bits(want)) << c->literal() << " != " << double(float(want));
}

constexpr double pi = 3.141592653589793;
constexpr double inf = std::numeric_limits<double>::infinity();

// Every name with a host value, at points where the value is known exactly.
TEST_F(math_nodes, folding_table) {
  // Apart from the NaN and the infinities, the arguments and results are exactly representable
  // even as halves, so one row serves the three types without rounding. At odd multiples of a
  // half, tanpi must give an infinity: tan of the rounded product pi * 0.5 would be a large finite
  // number. The reciprocal of -0 checks that the sign of zero survives.
  struct row {
    const char* name;
    double x;
    double want;
  } const rows[] = {
      {"sqrt", 2.25, 1.5},       {"recip", 4.0, 0.25},      {"rsqrt", 0.25, 2.0},
      {"sin", 0.0, 0.0},         {"sinpi", 0.5, 1.0},       {"sinpi", -2.5, -1.0},
      {"cos", 0.0, 1.0},         {"cospi", 1.0, -1.0},      {"cospi", 4.0, 1.0},
      {"tan", 0.0, 0.0},         {"tanpi", 0.5, -inf},      {"tanpi", -0.5, inf},
      {"tanpi", 2.5, -inf},      {"exp", 0.0, 1.0},         {"exp2", 10.0, 1024.0},
      {"log", 1.0, 0.0},         {"log2", 8.0, 3.0},        {"asin", 0.0, 0.0},
      {"asinpi", 1.0, 0.5},      {"acos", 1.0, 0.0},        {"acospi", -1.0, 1.0},
      {"atan", 0.0, 0.0},        {"atanpi", inf, 0.5},      {"sinh", 0.0, 0.0},
      {"cosh", 0.0, 1.0},        {"tanh", inf, 1.0},        {"asinh", 0.0, 0.0},
      {"acosh", 1.0, 0.0},       {"atanh", 0.0, 0.0},       {"erf", inf, 1.0},
      {"erfc", 0.0, 1.0},        {"tgamma", 5.0, 24.0},     {"sqrt", -1.0, NAN},
      {"log", 0.0, -inf},        {"recip", -0.0, -inf},
  };
  for (const row& r : rows) {
    expect_fold<double>(r.name, r.x, r.want);
    expect_fold<float>(r.name, float(r.x), float(r.want));
    expect_fold<half>(r.name, half(float(r.x)), half(float(r.want)));
  }
}

TEST_F(math_nodes, folding_precision) {
  // double: each step in double precision.
  expect_fold<double>("sin", 1.0, std::sin(1.0));
  expect_fold<double>("asinpi", 0.5, std::asin(0.5) / pi);
  expect_fold<double>("atanpi", 0.7, 0.19440011221421477);  // divided by pi, not times 1/pi
  // At a quarter no reduction is needed, so the result is simply the tangent of the scaled
  // argument.
  expect_fold<double>("tanpi", 0.25, std::tan(pi * 0.25));
  // Whole periods of 2 are removed before multiplying by pi. Without that, the rounding error of
  // pi, multiplied by 1e10, would leave a result visibly different from 0.
  expect_fold<double>("sinpi", 1e10, 0.0);  // a large even number: exactly +0
  expect_fold<double>("cospi", 1e10 + 1, -1.0);
  // 1.75 lies a quarter below the full period 2, so the sine is taken of pi * -0.25 and not of pi
  // * 1.75, whose rounding differs.
  expect_fold<double>("sinpi", 1.75, std::sin(pi * -0.25));
  // float: the double sine of the widened value, rounded (not the single-precision sine).
  const float x = 0x1.003474p-1f;
  expect_fold<float>("sin", x, float(std::sin(double(x))));
  expect_fold<float>("exp", 10.5f, float(std::exp(10.5)));
  expect_fold<float>("sqrt", 2.0f, std::sqrt(2.0f));
  // Two roundings in single precision, one for the root and one for the division; the expected
  // value repeats the same steps.
  expect_fold<float>("rsqrt", 3.0f, 1.0f / std::sqrt(3.0f));
  expect_fold<float>("recip", 3.0f, 1.0f / 3.0f);
  // half: the reciprocal square root goes through a half-rounded square root.
  const half tiny = hb(0x0401);
  // The root of 0x0401 is about 2^-7 * (1 + 2^-11), just under halfway to the next half, so it
  // rounds to 2^-7 and its reciprocal is exactly 128, or 0x5800. Rounding once at the end gives
  // 127.9375, or 0x57ff. This line confirms that the chosen input tells the two ways apart.
  EXPECT_EQ(half(1.0f / std::sqrt(float(tiny))).bits(), 0x57ff);  // the one-step value
  expect_fold<half>("rsqrt", tiny, hb(0x5800));
  expect_fold<half>("sqrt", half(2.0f), half(std::sqrt(2.0f)));
  expect_fold<half>("recip", half(3.0f), half(1.0f / 3.0f));
  expect_fold<half>("log", half(3.0f), half(float(std::log(3.0))));
}

TEST_F(math_nodes, power_folding) {
  // Takes the result type from the base, so a fold to another type fails the cast. The lambda
  // returns a value, which rules out ASSERT_NE; a missing constant returns all ones instead, so
  // the comparison at the call fails without reading through a null pointer.
  const auto fold_pow_of = [](auto a, auto b) {
    using T = decltype(a);
    bool folded = false;
    const op_ptr r = fold(op_ptr(new OP_POW(k(a), k(b))), &folded);
    EXPECT_TRUE(folded);
    auto* c = dynamic_cast<OP_ASSIGN<T>*>(r.get());
    EXPECT_NE(c, nullptr);
    return c ? bits(c->value) : ~0ull;
  };
  EXPECT_EQ(fold_pow_of(2.0, 0.5), bits(std::sqrt(2.0)));
  EXPECT_EQ(fold_pow_of(1.1, 100.0), bits(std::pow(1.1, 100.0)));
  EXPECT_EQ(fold_pow_of(0.0, -1.0), bits(inf));
  // Float powers are computed in single precision, unlike the sine and exponential above, which go
  // through double.
  EXPECT_EQ(fold_pow_of(1.1f, 100.0f), bits(::powf(1.1f, 100.0f)));
  EXPECT_EQ(fold_pow_of(3.0f, 2.0f), bits(9.0f));
  EXPECT_EQ(fold_pow_of(-2.0f, 3.0f), bits(-8.0f));
  // half: the single-precision power of the widened values, rounded to nearest even.
  EXPECT_EQ(fold_pow_of(half(1.5f), half(7.0f)), bits(half(::powf(1.5f, 7.0f))));
  EXPECT_EQ(fold_pow_of(half(2.0f), half(16.0f)), 0x7c00u);  // 65536 overflows to +inf
  // 3^7 = 2187 lies halfway between the halves 2186 and 2188: the even one.
  EXPECT_EQ(fold_pow_of(half(3.0f), half(7.0f)), bits(half(2188.0f)));
}

TEST_F(math_nodes, nothing_folds_unless_every_operand_is_constant) {
  const op_ptr x = reg("x", gpu_ti<float>::info);
  for (const op_ptr& n : {fn("sqrt", x), op_ptr(new OP_FUNCTION(k(2.0f), x, "sqrt")),
                          op_ptr(new OP_POW(k(2.0f), x)), op_ptr(new OP_POW(x, k(2.0f)))}) {
    // Starts as true so that the check proves fold wrote false; a flag left untouched would fail.
    // The nodes cover a variable in either position, since one constant operand is not enough.
    bool folded = true;
    EXPECT_EQ(fold(n, &folded).get(), n.get());
    EXPECT_FALSE(folded);
  }
}

// Constants the host has no value for stay in the kernel, which computes them; nothing is printed
// and no error is raised.
TEST_F(math_nodes, unfoldable_constants_are_left_to_run) {
  // Several reasons keep a constant in the kernel: a name without a host value (floor, ceil,
  // fract, atan2), a wrong number of operands, an element type that is not floating point, as with
  // sqrt of the int 16, and a power whose operands are integers or differ in type.
  const std::function<op_ptr()> rows[] = {
      [] { return fn("floor", k(8.5f)); },
      [] { return fn("ceil", k(8.5)); },
      [] { return fn("fract", k(100.25f)); },
      [] { return op_ptr(new OP_FUNCTION(k(half(1.0f)), k(half(2.0f)), "atan2")); },
      // A name of the table with two operands is no function of one.
      [] { return op_ptr(new OP_FUNCTION(k(6.25f), k(100.0f), "sqrt")); },
      [] { return fn("sqrt", k(16)); },
      [] { return fn("sin", k(true)); },
      [] { return fn("floor", k<unsigned char>(8)); },
      [] { return op_ptr(new OP_POW(k(2), k(3))); },
      [] { return op_ptr(new OP_POW(k(2ull), k(3ull))); },
      // An exponent constant of another type than the base's.
      [] { return op_ptr(new OP_POW(k(2.0f), k(2.0))); },
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const op_ptr n = rows[i]();
    bool folded = true;
    // Capturing starts after the node is built, so the text checked below comes from folding
    // alone.
    testing::internal::CaptureStderr();
    // The very same node comes back, not an equal copy, so the kernel still contains the operation
    // as recorded.
    EXPECT_EQ(fold(n, &folded).get(), n.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(folded);
  }
}

}  // namespace
