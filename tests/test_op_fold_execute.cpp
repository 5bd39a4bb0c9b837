// Folding against execution: every operation of constant operands, for every element type, is
// folded on the host and also written as kernel statements, compiled and run on Soft Metal; both
// must give the same value. Integer division and remainder by zero (and of the most negative value
// by -1) are not folded: they fault when they run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_regs.hpp"
#include "softmetal/softmetal.hpp"
#include "fold_execute.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;
using softmetal::ref;

namespace {

using tamrix::test::exec_case;
using tamrix::test::expect_folded_as_executed;
using tamrix::test::k;
using tamrix::test::run_kernel;

using half = half_float::half;
using ull = unsigned long long;
using schar = signed char;
using uchar = unsigned char;
using ushort = unsigned short;


// Appends one addition and one multiplication for each pair. A case is a name and a function that
// builds the node, so nothing is built until the case runs.
template <class T>
void add_cases(std::vector<exec_case>& cases, const char* type, std::vector<std::pair<T, T>> pairs) {
  for (const auto& [a, b] : pairs) {
    // The number is the current size of the list, which ties a failing name to the pair it came
    // from; the add and mul of one pair share it.
    const std::string suffix = std::string(" ") + type + " #" + std::to_string(cases.size());
    // The init captures copy the pair's values into the function, since it outlives the loop and
    // the vector the pair lives in.
    cases.push_back({"add" + suffix, [a = a, b = b] { return op_ptr(new OP_ADD(k(a), k(b))); }});
    cases.push_back({"mul" + suffix, [a = a, b = b] { return op_ptr(new OP_MUL(k(a), k(b))); }});
  }
}

// Counts below and above the width (taken modulo the width), as unsigned int and, for some,
// as constants of the value's own type, of int (negative too), unsigned char and the 64-bit
// types.
template <class T>
void shift_cases(std::vector<exec_case>& cases, const char* type, std::vector<T> values) {
  // Width in bits, from which the counts below are derived so that they sit on both sides of it
  // for every type.
  const unsigned w = 8 * sizeof(T);
  const auto add = [&](const std::string& name, auto make) {
    cases.push_back({name + " " + type + " #" + std::to_string(cases.size()), make});
  };
  for (T v : values) {
    // For int these are 0, 1, 17, 31, 32, 35, 65 and 255, which taken modulo 32 are 0, 1, 17, 31,
    // 0, 3, 1 and 31. For an 8-bit type 255 reduces to 7.
    for (unsigned n : {0u, 1u, w / 2 + 1, w - 1, w, w + 3, 2 * w + 1, 255u}) {
      add("shl", [v, n] { return op_ptr(new OP_SHL(k(v), k(n))); });
      add("shr", [v, n] { return op_ptr(new OP_SHR(k(v), k(n))); });
    }
    // One count below the width and one just above it, passed in other types to check that the
    // type of the count does not change the result.
    for (unsigned n : {3u, w + 1}) {
      add("shl by own type", [v, n] { return op_ptr(new OP_SHL(k(v), k(T(n)))); });
      add("shr by own type", [v, n] { return op_ptr(new OP_SHR(k(v), k(T(n)))); });
      add("shr by uchar", [v, n] { return op_ptr(new OP_SHR(k(v), k((unsigned char)n))); });
      add("shl by long long", [v, n] { return op_ptr(new OP_SHL(k(v), k((long long)n))); });
      add("shr by unsigned long long",
          [v, n] { return op_ptr(new OP_SHR(k(v), k((unsigned long long)n))); });
    }
    // Modulo the width a negative count becomes a large one: for a 32-bit value, -1 is 31 and -3
    // is 29.
    add("shl by int -1", [v] { return op_ptr(new OP_SHL(k(v), k(-1))); });
    add("shr by int -3", [v] { return op_ptr(new OP_SHR(k(v), k(-3))); });
  }
}

// Additions, multiplications and shifts. The integer pairs are chosen to wrap, the floating pairs
// to round, overflow or underflow, and the shifted values to have the top bit set in some cases
// and clear in others.
std::vector<exec_case> all_cases() {
  std::vector<exec_case> c;
  using ll = long long;
  add_cases<ll>(c, "long long",
                {{std::numeric_limits<ll>::max(), 1}, {-3, 5}, {1ll << 40, 1ll << 30},
                 {-(1ll << 62), 6}, {0x123456789abcdefll, -0x7edcba987654321ll}});
  // 65536 * 65536 is 2^32, whose low 32 bits are zero, and the maximum plus 1 wraps to the
  // minimum.
  add_cases<int>(c, "int", {{3, 4}, {std::numeric_limits<int>::max(), 1}, {65536, 65536},
                            {std::numeric_limits<int>::min(), -1}, {-7, 123456}});
  // 200 * 200 is 40000, which wraps to -25536 in a short.
  add_cases<short>(c, "short", {{32767, 1}, {200, 200}, {-300, 301}, {-32768, -1}});
  add_cases<schar>(c, "signed char", {{127, 1}, {-128, -1}, {16, 16}, {-5, 9}});
  add_cases<ull>(c, "unsigned long long",
                 {{~0ull, 2}, {1ull << 32, 1ull << 32}, {0xdeadbeefcafef00dull, 0x1234567ull}});
  // 65535 * 65537 is 2^32 - 1, the largest value that still fits, while the other pairs wrap in
  // their product or sum.
  add_cases<unsigned>(c, "unsigned int", {{~0u, 1u}, {65535u, 65537u}, {0x80000000u, 3u}});
  add_cases<ushort>(c, "unsigned short", {{65535, 1}, {65535, 65535}, {300, 300}});
  add_cases<uchar>(c, "unsigned char", {{200, 100}, {16, 17}, {255, 255}});
  // 2048 + 1 lies halfway between two half values and rounds to the even 2048; 65504 is the
  // largest finite half, so doubling it gives infinity.
  add_cases<half>(c, "half",
                  {{half(2048.0f), half(1.0f)}, {half(65504.0f), half(65504.0f)},
                   {half(1.5f), half(1.5f)}, {half(1025.0f), half(3.0f)},
                   {half(0.1f), half(-0.3f)}, {half(6.1e-5f), half(0.5f)}});
  // 16777216 is 2^24, where adding 1 is a tie that rounds back to 2^24. The opposite infinities
  // add to NaN, and 1e-30 squared is too small for a float.
  add_cases<float>(c, "float", {{16777216.0f, 1.0f}, {0.1f, 3.0f}, {1e38f, 10.0f},
                                {INFINITY, -INFINITY}, {-0.0f, 0.0f}, {1e-30f, 1e-30f}});
  // The pair of negative zeros checks the sign: their sum is -0.0 and their product is +0.0.
  add_cases<double>(c, "double", {{0.1, 0.2}, {1e308, 10.0}, {-0.0, -0.0}, {1e-200, 1e-200}});
  add_cases<bool>(c, "bool", {{true, true}, {true, false}, {false, false}});
  // Negative values show whether a right shift fills with the sign bit, which the unsigned types
  // further down must not do.
  shift_cases<ll>(c, "long long", {1, -16, std::numeric_limits<ll>::min(), 0x123456789abcll});
  shift_cases<int>(c, "int", {1, -8, std::numeric_limits<int>::min(), 0x12345678});
  shift_cases<short>(c, "short", {1, -1, -32768, 0x1234});
  shift_cases<schar>(c, "signed char", {1, -128, 0x5a});
  shift_cases<ull>(c, "unsigned long long", {1, ~0ull, 0x8000000000000000ull});
  shift_cases<unsigned>(c, "unsigned int", {1, ~0u, 0x80000001u});
  shift_cases<ushort>(c, "unsigned short", {1, 0x8000, 0xffff});
  shift_cases<uchar>(c, "unsigned char", {1, 128, 248});
  return c;
}

// Appends one case for node class N. The pack expansion makes one constant for each value in the
// order given, so the same helper serves unary, binary and ternary nodes, and mixed types such as
// a rotation's value and count.
template <class N, class... T>
void push(std::vector<exec_case>& cases, const char* op, const char* type, T... v) {
  // The values are captured by copy because the function runs after push has returned.
  cases.push_back({std::string(op) + " " + type + " #" + std::to_string(cases.size()),
                   [=] { return op_ptr(new N(k(v)...)); }});
}

// Comparisons, minimum and maximum of every pair, clamps of every triple (lo above hi too).
template <class T>
void choice_cases(std::vector<exec_case>& c, const char* type, const std::vector<T>& values) {
  for (T a : values)
    for (T b : values) {
      push<OP_EQ>(c, "eq", type, a, b);
      push<OP_NE>(c, "ne", type, a, b);
      push<OP_LT>(c, "lt", type, a, b);
      push<OP_GE>(c, "ge", type, a, b);
      // bool gets the four comparisons but no minimum, maximum or clamp.
      if constexpr (!std::is_same_v<T, bool>) {
        push<OP_MAX>(c, "max", type, a, b);
        push<OP_MIN>(c, "min", type, a, b);
        // The order is value, low bound, high bound. The triple loop makes the number of clamps
        // the cube of the number of values, so four values give 64; keep the lists short.
        for (T h : values) push<OP_CLAMP>(c, "clamp", type, a, b, h);
      }
    }
}

// Adds the integer operations to the choice cases. Which of them apply is decided at compile time
// by the signedness of T.
template <class T>
void integer_cases(std::vector<exec_case>& c, const char* type, const std::vector<T>& values) {
  choice_cases(c, type, values);
  constexpr int w = 8 * sizeof(T);
  for (T a : values) {
    for (T b : values) {
      push<OP_BITAND>(c, "and", type, a, b);
      push<OP_BITOR>(c, "or", type, a, b);
      push<OP_BITXOR>(c, "xor", type, a, b);
      // Dividing by zero, or the most negative value by -1, has no foldable result and faults when
      // run. For signed char the second case is -128 / -1, whose result 128 does not fit. T(-1) is
      // tested only for signed types, since for unsigned ones it is the maximum, a valid divisor.
      const bool traps = b == 0 || (std::is_signed_v<T> && b == T(-1) &&
                                    a == std::numeric_limits<T>::min());
      if (!traps) {
        push<OP_DIV>(c, "div", type, a, b);
        push<OP_MOD>(c, "mod", type, a, b);
      }
    }
    push<OP_BITNOT>(c, "not", type, a);
    if constexpr (std::is_signed_v<T>) push<OP_ABS>(c, "abs", type, a);
    // The counting nodes take unsigned operands here; the exports reach them from signed values
    // through conversions.
    if constexpr (std::is_unsigned_v<T>) {
      push<OP_CLZ>(c, "clz", type, a);
      push<OP_POPCOUNT>(c, "popcount", type, a);
    }
    // Rotation is tested for signed types too, with a negative count and one above the width: for
    // an 8-bit type, 11 has the same effect as 3.
    for (int n : {0, 1, -1, w - 1, w + 3}) push<OP_ROTATE>(c, "rotate", type, a, n);
    for (unsigned n : {3u, unsigned(w) + 5u}) push<OP_ROTATE>(c, "rotate by unsigned", type, a, n);
  }
}

template <class T>
void floating_cases(std::vector<exec_case>& c, const char* type, const std::vector<T>& values) {
  choice_cases(c, type, values);
  for (T a : values) {
    // No divisor is left out here, because floating division by zero gives infinity or NaN and
    // does not fault.
    for (T b : values) push<OP_DIV>(c, "div", type, a, b);
    push<OP_ABS>(c, "fabs", type, a);
    push<OP_ROUND>(c, "round", type, a);
    push<OP_CEIL>(c, "ceil", type, a);
    push<OP_FLOOR>(c, "floor", type, a);
    push<OP_ISNAN>(c, "isnan", type, a);
    push<OP_ISINF>(c, "isinf", type, a);
    push<OP_ISFINITE>(c, "isfinite", type, a);
    push<OP_ISNORMAL>(c, "isnormal", type, a);
  }
}

// The remaining operations. Each list mixes limits, zero, small values and values with the top bit
// set, or for floating types halves, signed zeros, infinities and NaN.
std::vector<exec_case> more_cases() {
  std::vector<exec_case> c;
  using ll = long long;
  integer_cases<ll>(c, "long long", {std::numeric_limits<ll>::min(), -7, 3, 0x123456789abll});
  integer_cases<int>(c, "int", {std::numeric_limits<int>::min(), -7, 0, 3});
  integer_cases<short>(c, "short", {-32768, -1, 7, 300});
  integer_cases<schar>(c, "signed char", {-128, -1, 0, 5});
  integer_cases<ull>(c, "unsigned long long", {0, 3, 0x8000000000000001ull, ~0ull});
  integer_cases<unsigned>(c, "unsigned int", {0u, 3u, 0x80000001u, ~0u});
  integer_cases<ushort>(c, "unsigned short", {0, 7, 0x8001, 0xffff});
  integer_cases<uchar>(c, "unsigned char", {0, 1, 0x81, 255});
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // 2.5 and 0.5 are ties for rounding, and 1e-40f is below the smallest normal float, so isnormal
  // must be false for it while isfinite is true.
  floating_cases<float>(c, "float", {-2.5f, 0.5f, -0.0f, fnan, INFINITY, 1e-40f});
  // 4503599627370497 is 2^52 + 1, an integer that rounding must leave alone; adding 0.5 to it and
  // taking the floor would give 2^52 + 2.
  floating_cases<double>(c, "double", {-2.5, 1.0 / 3.0, 0.0, -HUGE_VAL, 4503599627370497.0,
                                       std::numeric_limits<double>::quiet_NaN()});
  // At this size half values are 0.5 apart, so -1023.5 is close to the largest magnitude that
  // still has a fraction.
  floating_cases<half>(c, "half", {half(-1023.5f), half(0.5f), half(-0.0f), half(3.0f),
                                   half(INFINITY), half(fnan)});
  choice_cases<bool>(c, "bool", {false, true});
  for (bool a : {false, true}) {
    for (bool b : {false, true}) {
      push<OP_BOOLAND>(c, "and", "bool", a, b);
      push<OP_BOOLOR>(c, "or", "bool", a, b);
    }
    push<OP_BOOLNOT>(c, "not", "bool", a);
    // The divisor is true alone, since false would be a division by zero.
    push<OP_DIV>(c, "div", "bool", a, true);
  }
  return c;
}


// Statements whose values are not folded: hardware parameters, pointer differences,
// multiply-add, copies, constants filling a vector register.
TEST(fold_execute, other_statements_run) {
  // Declared first because it must outlive the nodes below. It is the current build device while
  // the statements are written.
  tamrix_device_impl build_device;
  build_device.backend_id = backend_metal;
  set_current_build_device(&build_device);
  reset_generation_state();
  // Register numbering restarts, so the vector register name checked below does not depend on the
  // tests that ran before.
  scalar_reg_counter.counter = 0;
  const op_ptr lid(new OP_TIDINGRP()), gid(new OP_WFID());
  // Local id times 10 plus group id: the thread with local id 3 in group 1 gives 31.
  const op_ptr ids(new OP_ADD(op_ptr(new OP_MUL(lid, k(10u))), gid));
  // A difference counted in ints: (0x1000 - 0x40) / 4 = 1008.
  const op_ptr diff(new OP_SUB(op_ptr(new OP_ASSIGN<int*>(0x1000)),
                               op_ptr(new OP_ASSIGN<int*>(0x40)), gpu_ti<long long>::info));
  const op_ptr mad(new OP_MAD(k(1.5f), k(2.0f), k(0.25f)));
  const op_ptr copy = make_op_copy(op_ptr(new OP_SHL(lid, k(2u))));
  // Constants as the lanes of one vector register.
  const op_ptr lane0 = k(7u), lane1 = k(0xfffffff0u);
  // Both constants join one group with two slots, so they are written as the x and y components of
  // a single register.
  intrusive_ptr<vec_info> group(new vec_info);
  group->slots.resize(2);
  set_vec_info(lane0.get(), group, 0);
  set_vec_info(lane1.get(), group, 1);
  std::string body;
  // Loading a node returns the name of the register that holds it and adds the statements needed
  // to the generation state, so these loads come before the state's text is collected.
  const std::string r_ids = ids->load(nullptr, true), r_diff = diff->load(nullptr, true);
  const std::string r_mad = mad->load(nullptr, true), r_copy = copy->load(nullptr, true);
  const std::string r_lane = lane1->load(nullptr, true);
  // Slot 1 is the second component, y.
  EXPECT_EQ(r_lane, "v0.y");
  // Each thread writes five uint2 elements starting at its own number times five, so the ranges of
  // the threads do not overlap.
  body = gen_state().decls.str() + gen_state().body.str() +
         "  device uint2 *o = out + (group_id * 4u + local_id) * 5u;\n"
         "  o[0] = uint2(" + r_ids + ", 0u);\n"
         "  o[1] = " + r_diff + ".to_uint2();\n"
         "  o[2] = uint2(as_type<uint>(" + r_mad + "), 0u);\n"
         "  o[3] = uint2(" + r_copy + ", 0u);\n"
         "  o[4] = uint2(" + lane0->load(nullptr, true) + ", " + r_lane + ");\n";
  // The text has been copied into body, so the state can be cleared before the kernel is compiled.
  reset_generation_state();
  set_current_build_device(nullptr);

  std::vector<std::uint64_t> got;
  bool skipped = false;
  // 40 elements: two groups of four threads with five values each.
  const bool ran = run_kernel(body, 40, got, skipped);
  // Checked before the assertion, so a build that cannot compile kernels is reported as skipped
  // and not as failed.
  if (skipped) GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
  ASSERT_TRUE(ran);
  // 1.5 * 2 + 0.25 = 3.25 is exact, so the bit patterns can be compared.
  const float mad_value = 3.25f;
  std::uint32_t mad_bits;
  std::memcpy(&mad_bits, &mad_value, 4);
  for (std::uint64_t g = 0; g < 2; ++g)
    for (std::uint64_t l = 0; l < 4; ++l) {
      // The same index formula as in the kernel text; the two must change together.
      const std::uint64_t* o = &got[(g * 4 + l) * 5];
      EXPECT_EQ(o[0], l * 10 + g);
      EXPECT_EQ(o[1], (0x1000u - 0x40u) / 4);
      EXPECT_EQ(o[2], mad_bits);
      EXPECT_EQ(o[3], l << 2);
      // The x component is the low half of the 64-bit element and y the high half, so 7 is below
      // and 0xfffffff0 above.
      EXPECT_EQ(o[4], 0xfffffff0ull << 32 | 7);
    }
}


// Every value converted to each of the twelve types, and reinterpreted as each other type of its
// width: saturation, NaN, rounding of wide integers into narrow floating types, wrapping.
template <class T>
const char* short_name() {
  // The spelling depends on the compiler. It is used in case names and has no effect on results.
  return typeid(T).name();
}
// S is the source type and T the list of targets. The two fold expressions run once per target:
// the first adds a conversion, the second a reinterpretation where the types allow one.
template <class S, class... T>
void convert_cases(std::vector<exec_case>& c, const std::vector<S>& values) {
  for (S v : values) {
    (c.push_back({std::string("convert ") + short_name<S>() + " to " + short_name<T>() + " #" +
                      std::to_string(c.size()),
                  [v] { return op_ptr(new OP_CONVERT<T>(k(v))); }}),
     ...);
    (
        [&] {
          // Reinterpretation needs equal widths and different types, and bool takes no part. A
          // float is thus reinterpreted as int and unsigned int, and a half as short and unsigned
          // short.
          if constexpr (sizeof(T) == sizeof(S) && !std::is_same_v<T, S> &&
                        !std::is_same_v<T, bool> && !std::is_same_v<S, bool>)
            c.push_back({std::string("reinterpret ") + short_name<S>() + " as " +
                             short_name<T>() + " #" + std::to_string(c.size()),
                         [v] { return op_ptr(new OP_REINTERPRET<T>(k(v))); }});
        }(),
        ...);
  }
}

template <class S>
void convert_to_all(std::vector<exec_case>& c, const std::vector<S>& values) {
  using ll = long long;
  // S itself is in the list, so converting a type to itself is covered too.
  convert_cases<S, ll, int, short, schar, ull, unsigned, ushort, uchar, half, float, double,
                bool>(c, values);
}

std::vector<exec_case> conversion_cases() {
  std::vector<exec_case> c;
  using ll = long long;
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  // 65519 and 65520 straddle the limit of half: the first rounds down to 65504, the second is the
  // tie that goes to infinity. The large values exceed the integer ranges and test saturation.
  convert_to_all<float>(c, {0.0f, -0.0f, 1.5f, -1.5f, 2.5f, 70000.5f, -70000.5f, 3e9f, -3e9f,
                            1e20f, -1e20f, nanf, INFINITY, 0.1f, 65519.0f, 65520.0f});
  // 4294967295.9 truncates to the unsigned int maximum, while 4294967296.0 is just out of range.
  // 9.3e18 and 1.9e19 exceed the signed and unsigned 64-bit maxima. The last value is 1 + 2^-24,
  // halfway between 1 and the next float.
  convert_to_all<double>(c, {-2.75, 4294967295.9, 4294967296.0, -2147483648.5, 9.3e18, -9.3e18,
                             1.9e19, 1e300, std::numeric_limits<double>::quiet_NaN(),
                             1.0000000596046448});
  convert_to_all<half>(c, {half(1.5f), half(-2.5f), half(65504.0f), half(-INFINITY),
                           half(nanf), half(6.1e-5f)});
  // 16777217 is 2^24 + 1, a tie in float that rounds to 2^24, and 2049 is a tie in half that
  // rounds to 2048.
  convert_to_all<int>(c, {-1, 0, 16777217, -70000, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max(), 2049});
  convert_to_all<unsigned>(c, {0xffffffffu, 0x80000000u, 16777219u, 65535u});
  convert_to_all<ll>(c, {-1, std::numeric_limits<ll>::min(), std::numeric_limits<ll>::max(),
                         (1ll << 53) + 1, -((1ll << 40) + 3), 0x7ffffe0000000001ll});
  // 0x8000008000000001 is one above a float tie, so it must round up. Going through double first
  // would drop that last 1 and then round the tie down to 2^63, so this value exposes double
  // rounding.
  convert_to_all<ull>(c, {~0ull, 1ull << 63, 0x8000008000000001ull, 0x10000001ull, 2049});
  convert_to_all<short>(c, {-32768, -1, 300});
  convert_to_all<ushort>(c, {65535, 2049});
  convert_to_all<schar>(c, {-128, 127, -3});
  convert_to_all<uchar>(c, {255, 7});
  convert_to_all<bool>(c, {true, false});
  // The bits of 8-byte constants as pointers.
  for (ll v : {0ll, -1ll, 0x123456789abcdef0ll})
    c.push_back({"long long as pointer #" + std::to_string(c.size()),
                 [v] { return op_ptr(new OP_REINTERPRET<int*>(k(v))); }});
  // Pointer targets are added by hand because the list of twelve types has none. The first value
  // has its top bit set, so all 64 bits must be kept.
  for (ull v : {0x8000000000000001ull, 64ull})
    c.push_back({"unsigned long long as pointer #" + std::to_string(c.size()),
                 [v] { return op_ptr(new OP_REINTERPRET<float*>(k(v))); }});
  // The bits of the double become the pointer: 1.0 is 0x3ff0000000000000, and -0.0 has just the
  // top bit set.
  for (double v : {1.0, -0.0})
    c.push_back({"double as pointer #" + std::to_string(c.size()),
                 [v] { return op_ptr(new OP_REINTERPRET<double*>(k(v))); }});
  return c;
}

TEST(fold_execute, conversions_and_reinterpretations_fold_as_they_execute) {
  expect_folded_as_executed(conversion_cases());
}

TEST(fold_execute, folded_and_executed_values_agree) { expect_folded_as_executed(all_cases()); }

TEST(fold_execute, folded_and_executed_values_agree_for_the_other_operations) {
  expect_folded_as_executed(more_cases());
}

}  // namespace

namespace {

// Rounding, absolute value and classification of all 65,536 half patterns: the nodes' statements
// over a register h run in one kernel that loops over every pattern, against the host folds.
TEST(fold_execute, every_half_pattern) {
  tamrix_device_impl build_device;
  build_device.backend_id = backend_metal;
  set_current_build_device(&build_device);
  reset_generation_state();
  scalar_reg_counter.counter = 0;
  // Numbers the operations 0 to 7. The kernel text and the host folds both use it, so an
  // operation's number means the same in regs, folded and got. 0 to 3 give a half and 4 to 7 a
  // bool.
  const auto make = [](int op, const op_ptr& h) -> op_ptr {
    switch (op) {
      case 0: return op_ptr(new OP_ROUND(h));
      case 1: return op_ptr(new OP_CEIL(h));
      case 2: return op_ptr(new OP_FLOOR(h));
      case 3: return op_ptr(new OP_ABS(h));
      case 4: return op_ptr(new OP_ISNAN(h));
      case 5: return op_ptr(new OP_ISINF(h));
      case 6: return op_ptr(new OP_ISFINITE(h));
      default: return op_ptr(new OP_ISNORMAL(h));
    }
  };
  std::string regs[8];
  {
    // Stands for a variable the kernel text declares itself: it has the register name h and counts
    // as already emitted, so the nodes' statements refer to h.
    op_ptr h(new OP_UNINITIALIZED());
    h->set_type_info(&gpu_ti<half>::info);
    h->set_regstr("h");
    h->emitted = true;
    for (int op = 0; op < 8; ++op) regs[op] = make(op, h)->load(nullptr, true);
  }
  // Eight threads, two groups of four, each start at their own number and step by 8, so together
  // they visit each pattern once: pattern 13 belongs to group 1, local id 1. Element p packs the
  // four half results 16 bits apart, and element 65536 + p packs the four bool results into bits 0
  // to 3.
  const std::string body =
      "  for (uint p = group_id * 4u + local_id; p < 65536u; p += 8u) {\n"
      "    half h = as_type<half>((ushort)p);\n" +
      gen_state().decls.str() + gen_state().body.str() +
      "    out[p] = uint2((uint)as_type<ushort>(" + regs[0] + ") | ((uint)as_type<ushort>(" +
      regs[1] + ") << 16), (uint)as_type<ushort>(" + regs[2] + ") | ((uint)as_type<ushort>(" +
      regs[3] + ") << 16));\n"
      "    out[65536u + p] = uint2((uint)" + regs[4] + " | ((uint)" + regs[5] + " << 1) | ((uint)" +
      regs[6] + " << 2) | ((uint)" + regs[7] + " << 3), 0u);\n"
      "  }\n";
  reset_generation_state();

  std::vector<std::uint64_t> executed;
  bool skipped = false;
  const bool ran = run_kernel(body, 2 * 65536, executed, skipped);
  if (skipped) {
    // Skipping returns from the test, so the pointer to the local build device has to be cleared
    // first.
    set_current_build_device(nullptr);
    GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
  }
  ASSERT_TRUE(ran);
  int failures = 0;
  // Stops after about 20 differences, since one wrong rule could otherwise report thousands of
  // patterns.
  for (std::uint32_t p = 0; p < 65536 && failures < 20; ++p) {
    half hv;
    // Sets the pattern directly; a conversion from a number could not produce each NaN pattern.
    hv.setBits(std::uint16_t(p));
    std::uint16_t folded[8];
    for (int op = 0; op < 8; ++op) {
      const op_ptr n = make(op, k(hv));
      // A user of n is needed because folding puts the constant in place of n in the nodes that
      // use it; the result is then read through user->ops[0].
      const op_ptr user = make_op_copy(n);
      // Folding is asked of the operand's type and not the result's: the classifications yield
      // bool but compute on a half.
      EXPECT_TRUE(n->ops[0]->type_info()->compute_constant(*n));
      // The cast throws if the operand was not replaced by a constant.
      folded[op] = std::uint16_t(dynamic_cast<op_assignment&>(*user->ops[0].get()).raw_bits());
    }
    const std::uint64_t a = executed[p], b = executed[65536 + p];
    // Unpacks in the order the kernel packed: 16-bit quarters for operations 0 to 3, single bits
    // for 4 to 7.
    const std::uint16_t got[8] = {std::uint16_t(a), std::uint16_t(a >> 16), std::uint16_t(a >> 32),
                                  std::uint16_t(a >> 48), std::uint16_t(b & 1),
                                  std::uint16_t(b >> 1 & 1), std::uint16_t(b >> 2 & 1),
                                  std::uint16_t(b >> 3 & 1)};
    // With the sign removed, 0x7c00 is infinity and anything above it is a NaN.
    const bool nan = (p & 0x7fff) > 0x7c00;
    for (int op = 0; op < 8; ++op) {
      // A NaN result is any NaN: execution goes through single precision.
      const bool same = op < 4 && nan ? (got[op] & 0x7fff) > 0x7c00 : got[op] == folded[op];
      if (!same) {
        ++failures;
        ADD_FAILURE() << "pattern 0x" << std::hex << p << " operation " << op << ": folded 0x"
                      << folded[op] << ", executed 0x" << got[op];
      }
    }
  }
  set_current_build_device(nullptr);
}

}  // namespace
