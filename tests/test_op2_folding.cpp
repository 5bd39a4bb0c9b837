// Constant folding of comparisons, bitwise and boolean operations, division and remainder,
// minimum, maximum, clamp, rounding, absolute value, bit counting, classification and rotation:
// one table of folds per operation family, over the element types, and the refusals.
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
#include "bits/il_writer_ops2.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::k;
using tamrix::test::fold;
using tamrix::test::bits;

using half = half_float::half;
using ll = long long;
using ull = unsigned long long;
using schar = signed char;
using uchar = unsigned char;
using ushort = unsigned short;

// Takes the raw 16 bits, so a table can name a pattern that no float literal pins down: 0x8000 is
// -0, 0x0001 the smallest subnormal, 0xfc01 a NaN with a chosen sign and payload.
half hb(std::uint16_t b) {
  half h;
  h.setBits(b);
  return h;
}

// Returns a factory and not a node: the operands are captured by value, and each call wraps them
// in new constants under a new N. Nothing is built until a case's check runs. A is deduced from
// the arguments, so the C++ type of each argument picks the element type under test; uchar(5) and
// 5 are different cases.
template <class N, class... A>
std::function<op_ptr()> node(A... a) {
  return [=] { return op_ptr(new N(k(a)...)); };
}

// One row of a table. The name only labels failures. The check holds the assertions, and because
// it is a function of its own, a fatal ASSERT inside it ends that row and not the whole table.
struct fold_case {
  std::string name;
  std::function<void()> check;
};

// The fold of make() must be a constant of type T with the bits of want (any NaN for a NaN
// want when any_nan).
template <class T>
fold_case expect(std::string name, std::function<op_ptr()> make, T want, bool any_nan = false) {
  // Everything is captured by value, since the row outlives this call and runs later from the
  // fixture's loop.
  return {name, [make, want, any_nan] {
            // Starts as the opposite of the wanted answer, so a fold that leaves the flag
            // untouched fails the check below.
            bool folded = false;
            op_ptr r = fold(make(), &folded);
            EXPECT_TRUE(folded);
            // The cast also checks the result's element type, which need not be that of the
            // operands: the absolute value of an int must be an unsigned constant, and a
            // comparison of floats a bool. T comes from want, so the literal's suffix in a table
            // matters: 8u and 8 ask for different constants.
            auto* c = dynamic_cast<OP_ASSIGN<T>*>(r.get());
            // Must be fatal, because c is dereferenced from here on.
            ASSERT_NE(c, nullptr) << "result of type " << typeid(*r).name();
            // Compiled for floating element types only. Going through float lets half, float and
            // double share one test: a NaN stays a NaN when narrowed, and a large double becomes
            // an infinity at worst, never a NaN.
            if constexpr (is_fold_floating_v<T>)
              if (any_nan && std::isnan(float(want))) {
                EXPECT_TRUE(std::isnan(float(c->value)));
                return;
              }
            // Bits are compared because == would accept -0 for +0 and would reject a NaN that
            // equals the wanted one exactly. The rounding table relies on this: -0.4f must give
            // -0.0f.
            EXPECT_EQ(bits(c->value), bits(want)) << c->literal();
          }};
}

// A node the host does not fold (its element type, or values that fault when they run): it
// stays, to run in the kernel.
fold_case left_to_run(std::string name, std::function<op_ptr()> make) {
  return {name, [make] {
            // Starts true, so the fold has to clear it for a node that it leaves alone.
            bool folded = true;
            // The reference is kept across the fold so that the address compared next belongs to a
            // node that is still alive. The same pointer must come back, not an equal copy.
            const op_ptr n = make();
            EXPECT_EQ(fold(n, &folded).get(), n.get());
            EXPECT_FALSE(folded);
          }};
}

// Makes a bare device the current build device for each test and runs the tables. Nodes are
// created and folded inside a test's body, so they always find the device set and the generation
// state fresh.
class folding2 : public testing::Test {
 protected:
  // The backend is chosen before the device becomes current, so nothing that looks at the current
  // device sees it without one.
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    reset_generation_state();
  }
  // Undoes the setup in reverse: the state is reset while the device is still current, then the
  // pointer is cleared, because the device is a member and dies with the fixture.
  void TearDown() override {
    reset_generation_state();
    set_current_build_device(nullptr);
  }
  // The trace lasts for one pass of the loop, so a failure reports the name of its own row. Later
  // rows still run after a fatal failure in an earlier one.
  void run(const std::vector<fold_case>& cases) {
    for (const fold_case& c : cases) {
      SCOPED_TRACE(c.name);
      c.check();
    }
  }
  tamrix_device_impl device;
};

constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr double dnan = std::numeric_limits<double>::quiet_NaN();
constexpr float finf = std::numeric_limits<float>::infinity();
constexpr double dinf = std::numeric_limits<double>::infinity();

// Rows with equal bits but different types show that the element type decides: -1 < 1 holds for
// int, while the same bits as uint are the maximum and it does not. Likewise uchar 200 read as a
// signed byte would be -56 and fail >= 100. The half rows need a comparison by value, since -0 and
// +0 have different patterns yet are equal, and a NaN differs from itself although its patterns
// match.
TEST_F(folding2, comparisons) {
  run({
      expect("int 3 < 5", node<OP_LT>(3, 5), true),
      expect("int -1 < 1", node<OP_LT>(-1, 1), true),
      expect("uint max < 1", node<OP_LT>(~0u, 1u), false),
      expect("ll min >= max", node<OP_GE>(std::numeric_limits<ll>::min(), 0ll), false),
      expect("uchar 200 >= 100", node<OP_GE>(uchar(200), uchar(100)), true),
      expect("schar -1 == -1", node<OP_EQ>(schar(-1), schar(-1)), true),
      expect("short 1 != 2", node<OP_NE>(short(1), short(2)), true),
      expect("ull 5 == 6", node<OP_EQ>(5ull, 6ull), false),
      expect("float NaN == NaN", node<OP_EQ>(fnan, fnan), false),
      expect("float NaN != NaN", node<OP_NE>(fnan, fnan), true),
      expect("float NaN < 1", node<OP_LT>(fnan, 1.0f), false),
      expect("float NaN >= 1", node<OP_GE>(fnan, 1.0f), false),
      expect("double -0 == 0", node<OP_EQ>(-0.0, 0.0), true),
      expect("double -0 < 0", node<OP_LT>(-0.0, 0.0), false),
      expect("half -0 >= +0", node<OP_GE>(hb(0x8000), hb(0)), true),
      expect("half -0 == +0", node<OP_EQ>(hb(0x8000), hb(0)), true),
      expect("half NaN == NaN", node<OP_EQ>(hb(0x7e00), hb(0x7e00)), false),
      expect("half -1 < 1", node<OP_LT>(hb(0xbc00), hb(0x3c00)), true),
      expect("bool true >= false", node<OP_GE>(true, false), true),
      expect("bool false < true", node<OP_LT>(false, true), true),
  });
}

// C++ promotes narrow operands to int, so the result has to be brought back to the element type:
// ~ushort(0) is -1 as an int and must become 65535. For schar, 0x80 | 0x01 is 0x81, which is -127.
// The refusals fix the domains: bitwise nodes fold neither floating values nor this bool ^, and
// the boolean nodes shown with int operands stay.
TEST_F(folding2, bitwise_and_boolean) {
  run({
      expect("int 12 & 10", node<OP_BITAND>(12, 10), 8),
      expect("int 12 | 10", node<OP_BITOR>(12, 10), 14),
      expect("int 12 ^ 10", node<OP_BITXOR>(12, 10), 6),
      expect("schar -128 | 1", node<OP_BITOR>(schar(-128), schar(1)), schar(-127)),
      expect("ull ^", node<OP_BITXOR>(~0ull, 0xffull), ~0xffull),
      expect("~int 5", node<OP_BITNOT>(5), -6),
      expect("~ushort 0", node<OP_BITNOT>(ushort(0)), ushort(65535)),
      expect("~uchar 0", node<OP_BITNOT>(uchar(0)), uchar(255)),
      expect("~ll 0", node<OP_BITNOT>(0ll), -1ll),
      expect("true && false", node<OP_BOOLAND>(true, false), false),
      expect("true && true", node<OP_BOOLAND>(true, true), true),
      expect("false || true", node<OP_BOOLOR>(false, true), true),
      expect("false || false", node<OP_BOOLOR>(false, false), false),
      expect("!true", node<OP_BOOLNOT>(true), false),
      left_to_run("float &", node<OP_BITAND>(1.0f, 2.0f)),
      left_to_run("~double", node<OP_BITNOT>(1.0)),
      left_to_run("bool ^", node<OP_BITXOR>(true, false)),
      left_to_run("int &&", node<OP_BOOLAND>(1, 2)),
      left_to_run("!int", node<OP_BOOLNOT>(0)),
  });
}

TEST_F(folding2, division_and_remainder) {
  // Named with their exact types because the node's element type is deduced from them.
  const ll llmin = std::numeric_limits<ll>::min();
  const int imin = std::numeric_limits<int>::min();
  // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 /
  // 2 is -3, -7 % 3 is -1, 7 % -3 is 1. Dividing the minimum by -1 overflows for int and long
  // long, so those nodes stay. A short is divided as an int, giving 32768, which wraps back to
  // -32768, so it can be folded. Integer zero divisors stay too, while floating ones follow IEEE
  // rules. 0 / 0 accepts any NaN, as the sign of the one the host produces is not fixed.
  run({
      expect("int 7 / 2", node<OP_DIV>(7, 2), 3),
      expect("int -7 / 2", node<OP_DIV>(-7, 2), -3),
      expect("uint 7 / 2", node<OP_DIV>(7u, 2u), 3u),
      expect("uint max / 2", node<OP_DIV>(~0u, 2u), 0x7fffffffu),
      expect("short -32768 / -1", node<OP_DIV>(short(-32768), short(-1)), short(-32768)),
      expect("schar -128 / -1", node<OP_DIV>(schar(-128), schar(-1)), schar(-128)),
      left_to_run("int min / -1", node<OP_DIV>(imin, -1)),
      left_to_run("ll min / -1", node<OP_DIV>(llmin, -1ll)),
      left_to_run("int 5 / 0", node<OP_DIV>(5, 0)),
      left_to_run("ull 5 / 0", node<OP_DIV>(5ull, 0ull)),
      left_to_run("uchar 5 / 0", node<OP_DIV>(uchar(5), uchar(0))),
      expect("float 1 / 0", node<OP_DIV>(1.0f, 0.0f), finf),
      expect("float -1 / 0", node<OP_DIV>(-1.0f, 0.0f), -finf),
      expect("float 0 / 0", node<OP_DIV>(0.0f, 0.0f), fnan, true),
      expect("double 1 / 3", node<OP_DIV>(1.0, 3.0), 1.0 / 3.0),
      expect("half 1 / 3", node<OP_DIV>(half(1.0f), half(3.0f)), half(1.0f / 3.0f)),
      expect("bool true / true", node<OP_DIV>(true, true), true),
      expect("bool false / true", node<OP_DIV>(false, true), false),
      expect("int -7 % 3", node<OP_MOD>(-7, 3), -1),
      expect("int 7 % -3", node<OP_MOD>(7, -3), 1),
      expect("int -7 % -3", node<OP_MOD>(-7, -3), -1),
      expect("uint 7 % 3", node<OP_MOD>(7u, 3u), 1u),
      expect("short -7 % 3", node<OP_MOD>(short(-7), short(3)), short(-1)),
      left_to_run("int 7 % 0", node<OP_MOD>(7, 0)),
      left_to_run("ull 7 % 0", node<OP_MOD>(7ull, 0ull)),
      left_to_run("int min % -1", node<OP_MOD>(imin, -1)),
      expect("short -32768 % -1", node<OP_MOD>(short(-32768), short(-1)), short(0)),
      left_to_run("ll min % -1", node<OP_MOD>(llmin, -1ll)),
      left_to_run("float 5 % 3", node<OP_MOD>(5.0f, 3.0f)),
      left_to_run("bool %", node<OP_MOD>(true, true)),
  });
}

TEST_F(folding2, minimum_maximum_clamp) {
  // A NaN operand loses to a number, and only two NaNs give a NaN. The clamp rows match min(max(x,
  // low), high), and the order shows when the bounds are swapped: clamp(5, 7, 3) goes to 7 and
  // then 3, whereas taking the minimum first would end at 7. The same order explains the NaN rows:
  // clamp(NaN, 0, 1) becomes 0 at the maximum and stays 0.
  run({
      expect("int max(-1, 1)", node<OP_MAX>(-1, 1), 1),
      expect("uint max", node<OP_MAX>(~0u, 1u), ~0u),
      expect("uint min", node<OP_MIN>(~0u, 1u), 1u),
      expect("bool max", node<OP_MAX>(false, true), true),
      expect("bool min", node<OP_MIN>(false, true), false),
      expect("float fmax(NaN, 1)", node<OP_MAX>(fnan, 1.0f), 1.0f),
      expect("float fmax(1, NaN)", node<OP_MAX>(1.0f, fnan), 1.0f),
      expect("float fmin(NaN, 1)", node<OP_MIN>(fnan, 1.0f), 1.0f),
      expect("double fmin(2, NaN)", node<OP_MIN>(2.0, dnan), 2.0),
      expect("double fmax(NaN, NaN)", node<OP_MAX>(dnan, dnan), dnan, true),
      expect("half fmax(NaN, 1)", node<OP_MAX>(hb(0x7e00), hb(0x3c00)), hb(0x3c00)),
      expect("half fmax(-1, 1)", node<OP_MAX>(hb(0xbc00), hb(0x3c00)), hb(0x3c00)),
      expect("half fmin(-1, 1)", node<OP_MIN>(hb(0xbc00), hb(0x3c00)), hb(0xbc00)),
      expect("int clamp(5, 3, 7)", node<OP_CLAMP>(5, 3, 7), 5),
      expect("int clamp(8, 3, 7)", node<OP_CLAMP>(8, 3, 7), 7),
      expect("int clamp(5, 7, 3)", node<OP_CLAMP>(5, 7, 3), 3),
      expect("uint clamp(1, 7, 3)", node<OP_CLAMP>(1u, 7u, 3u), 3u),
      expect("int clamp(8, 7, 3)", node<OP_CLAMP>(8, 7, 3), 3),
      expect("uchar clamp(1, 2, 9)", node<OP_CLAMP>(uchar(1), uchar(2), uchar(9)), uchar(2)),
      expect("float clamp(NaN, 0, 1)", node<OP_CLAMP>(fnan, 0.0f, 1.0f), 0.0f),
      expect("float clamp(2, NaN, 1)", node<OP_CLAMP>(2.0f, fnan, 1.0f), 1.0f),
      expect("float clamp(0.5, 0, NaN)", node<OP_CLAMP>(0.5f, 0.0f, fnan), 0.5f),
      expect("double clamp(-3, -1, 1)", node<OP_CLAMP>(-3.0, -1.0, 1.0), -1.0),
  });
}

TEST_F(folding2, rounding_and_absolute_value) {
  // The largest float below 0.5 catches rounding done as floor(x + 0.5): the sum is a tie that
  // rounds up to 1.0f, which would give 1 instead of 0.
  const float below_half = std::nextafter(0.5f, 0.0f);
  // Doubles of this size are spaced 1 apart, so the value is already an integer. Adding 0.5 to it
  // would round to 2^52 + 2, so it must come back unchanged.
  const double big = 4503599627370497.0;  // 2^52 + 1
  // Ties go away from zero, 2.5 to 3 and -2.5 to -3, and a result of zero keeps the operand's
  // sign. The half value 1023.5 rounds up to 1024, where the carry runs into the exponent.
  // Absolute values of signed integers are unsigned, so the int minimum has the exact result
  // 2147483648. For a half NaN only the sign bit is cleared: 0xfe01 becomes 0x7e01.
  run({
      expect("round 2.5f", node<OP_ROUND>(2.5f), 3.0f),
      expect("round -2.5f", node<OP_ROUND>(-2.5f), -3.0f),
      expect("round 0.5f", node<OP_ROUND>(0.5f), 1.0f),
      expect("round -0.5f", node<OP_ROUND>(-0.5f), -1.0f),
      expect("round -0.4f", node<OP_ROUND>(-0.4f), -0.0f),
      expect("round below 0.5", node<OP_ROUND>(below_half), 0.0f),
      expect("ceil -0.5f", node<OP_CEIL>(-0.5f), -0.0f),
      expect("ceil 0.2f", node<OP_CEIL>(0.2f), 1.0f),
      expect("floor 0.5f", node<OP_FLOOR>(0.5f), 0.0f),
      expect("floor -0.2f", node<OP_FLOOR>(-0.2f), -1.0f),
      expect("round 2^52 + 1", node<OP_ROUND>(big), big),
      expect("ceil -inf", node<OP_CEIL>(-dinf), -dinf),
      // half: (round, ceil, floor)
      expect("half round 0.5", node<OP_ROUND>(hb(0x3800)), hb(0x3c00)),
      expect("half ceil 0.5", node<OP_CEIL>(hb(0x3800)), hb(0x3c00)),
      expect("half floor 0.5", node<OP_FLOOR>(hb(0x3800)), hb(0x0000)),
      expect("half round -0.5", node<OP_ROUND>(hb(0xb800)), hb(0xbc00)),
      expect("half ceil -0.5", node<OP_CEIL>(hb(0xb800)), hb(0x8000)),
      expect("half floor -0.5", node<OP_FLOOR>(hb(0xb800)), hb(0xbc00)),
      expect("half round +sub", node<OP_ROUND>(hb(0x0001)), hb(0x0000)),
      expect("half ceil +sub", node<OP_CEIL>(hb(0x0001)), hb(0x3c00)),
      expect("half floor +sub", node<OP_FLOOR>(hb(0x0001)), hb(0x0000)),
      expect("half round -sub", node<OP_ROUND>(hb(0x8001)), hb(0x8000)),
      expect("half ceil -sub", node<OP_CEIL>(hb(0x8001)), hb(0x8000)),
      expect("half floor -sub", node<OP_FLOOR>(hb(0x8001)), hb(0xbc00)),
      expect("half round 1023.5", node<OP_ROUND>(half(1023.5f)), half(1024.0f)),
      expect("half ceil 1023.5", node<OP_CEIL>(half(1023.5f)), half(1024.0f)),
      expect("half floor 1023.5", node<OP_FLOOR>(half(1023.5f)), half(1023.0f)),
      expect("half round -1023.5", node<OP_ROUND>(half(-1023.5f)), half(-1024.0f)),
      expect("half ceil -1023.5", node<OP_CEIL>(half(-1023.5f)), half(-1023.0f)),
      expect("half floor -1023.5", node<OP_FLOOR>(half(-1023.5f)), half(-1024.0f)),
      expect("half round 2.5", node<OP_ROUND>(half(2.5f)), half(3.0f)),
      expect("half floor 2.5", node<OP_FLOOR>(half(2.5f)), half(2.0f)),
      expect("half signalling NaN kept", node<OP_ROUND>(hb(0xfc01)), hb(0xfc01)),
      expect("half -inf kept", node<OP_FLOOR>(hb(0xfc00)), hb(0xfc00)),
      left_to_run("round int", node<OP_ROUND>(3)),
      left_to_run("ceil bool", node<OP_CEIL>(true)),
      left_to_run("floor uchar", node<OP_FLOOR>(uchar(1))),
      expect("abs int min", node<OP_ABS>(std::numeric_limits<int>::min()), 2147483648u),
      expect("abs schar -128", node<OP_ABS>(schar(-128)), uchar(128)),
      expect("abs short -5", node<OP_ABS>(short(-5)), ushort(5)),
      expect("abs ll -1", node<OP_ABS>(-1ll), 1ull),
      expect("abs uint", node<OP_ABS>(7u), 7u),
      expect("fabs -0f", node<OP_ABS>(-0.0f), 0.0f),
      expect("fabs -inf", node<OP_ABS>(-dinf), dinf),
      expect("fabs half -NaN", node<OP_ABS>(hb(0xfe01)), hb(0x7e01)),
      left_to_run("abs bool", node<OP_ABS>(true)),
  });
}

TEST_F(folding2, bit_counting) {
  // The count is an unsigned int whatever the operand, and it refers to the operand's own width.
  // Counting after promotion to int would give 31 for clz of uchar 1 instead of 7, and 32 for the
  // popcount of schar -1 instead of 8. A zero operand has a defined answer, the full width.
  run({
      expect("clz uchar 0", node<OP_CLZ>(uchar(0)), 8u),
      expect("clz ushort 0", node<OP_CLZ>(ushort(0)), 16u),
      expect("clz uint 0", node<OP_CLZ>(0u), 32u),
      expect("clz ull 0", node<OP_CLZ>(0ull), 64u),
      expect("clz uchar 1", node<OP_CLZ>(uchar(1)), 7u),
      expect("clz uint 1", node<OP_CLZ>(1u), 31u),
      expect("clz uint 2^31", node<OP_CLZ>(0x80000000u), 0u),
      expect("clz ull 1", node<OP_CLZ>(1ull), 63u),
      expect("clz short -1", node<OP_CLZ>(short(-1)), 0u),
      expect("clz schar 1", node<OP_CLZ>(schar(1)), 7u),
      expect("popcount ull max", node<OP_POPCOUNT>(~0ull), 64u),
      expect("popcount uchar 255", node<OP_POPCOUNT>(uchar(255)), 8u),
      expect("popcount schar -1", node<OP_POPCOUNT>(schar(-1)), 8u),
      expect("popcount int 0", node<OP_POPCOUNT>(0), 0u),
      left_to_run("clz float", node<OP_CLZ>(1.0f)),
      left_to_run("popcount bool", node<OP_POPCOUNT>(true)),
  });
}

TEST_F(folding2, classification) {
  // The largest subnormals, one step below the smallest normal value, so the isnormal rows test
  // both sides of that border.
  const float fsub_max = std::nextafter(std::numeric_limits<float>::min(), 0.0f);
  const double dsub_max = std::nextafter(std::numeric_limits<double>::min(), 0.0);
  // The half rows sit on the borders of the format: 0x03ff is the largest subnormal, 0x0400 the
  // smallest normal, 0x7bff the largest finite value, 0x7c00 infinity and 0x7c01 the first NaN.
  // Patterns with the top bit set check that the sign is ignored.
  run({
      expect("isnan float NaN", node<OP_ISNAN>(fnan), true),
      expect("isnan float inf", node<OP_ISNAN>(finf), false),
      expect("isnan float 0", node<OP_ISNAN>(0.0f), false),
      expect("isinf double -inf", node<OP_ISINF>(-dinf), true),
      expect("isinf double max", node<OP_ISINF>(std::numeric_limits<double>::max()), false),
      expect("isinf double NaN", node<OP_ISINF>(dnan), false),
      expect("isfinite float -0", node<OP_ISFINITE>(-0.0f), true),
      expect("isfinite float denorm", node<OP_ISFINITE>(std::numeric_limits<float>::denorm_min()),
             true),
      expect("isfinite float inf", node<OP_ISFINITE>(finf), false),
      expect("isfinite float NaN", node<OP_ISFINITE>(fnan), false),
      expect("isnormal double 2^-1022", node<OP_ISNORMAL>(std::numeric_limits<double>::min()),
             true),
      expect("isnormal double subnormal", node<OP_ISNORMAL>(dsub_max), false),
      expect("isnormal double -0", node<OP_ISNORMAL>(-0.0), false),
      expect("isnormal double max", node<OP_ISNORMAL>(std::numeric_limits<double>::max()), true),
      expect("isnormal double inf", node<OP_ISNORMAL>(dinf), false),
      expect("isnormal float 2^-126", node<OP_ISNORMAL>(std::numeric_limits<float>::min()), true),
      expect("isnormal float subnormal", node<OP_ISNORMAL>(fsub_max), false),
      expect("half isinf 0xfc00", node<OP_ISINF>(hb(0xfc00)), true),
      expect("half isfinite 0x7c00", node<OP_ISFINITE>(hb(0x7c00)), false),
      expect("half isnan 0x7c00", node<OP_ISNAN>(hb(0x7c00)), false),
      expect("half isnan 0x7c01", node<OP_ISNAN>(hb(0x7c01)), true),
      expect("half isnan 0xffff", node<OP_ISNAN>(hb(0xffff)), true),
      expect("half isnormal 0x03ff", node<OP_ISNORMAL>(hb(0x03ff)), false),
      expect("half isfinite 0x0001", node<OP_ISFINITE>(hb(0x0001)), true),
      expect("half isnormal 0x0400", node<OP_ISNORMAL>(hb(0x0400)), true),
      expect("half isnormal 0x7bff", node<OP_ISNORMAL>(hb(0x7bff)), true),
      expect("half isnormal 0x8000", node<OP_ISNORMAL>(hb(0x8000)), false),
      left_to_run("isnan int", node<OP_ISNAN>(1)),
      left_to_run("isinf bool", node<OP_ISINF>(false)),
  });
}

TEST_F(folding2, rotation) {
  // The count is taken modulo the width, and a negative one turns right: 0x81 by -1 gives 0xc0,
  // and a 64-bit 1 by 65 gives 2. Signed values rotate as plain bits, so schar -128 (0x80) by 1 is
  // 1. The count's type is independent of the value's, as the last rows show.
  run({
      expect("uchar 0x81 rotl 1", node<OP_ROTATE>(uchar(0x81), 1), uchar(3)),
      expect("uchar 0x81 rotl -1", node<OP_ROTATE>(uchar(0x81), -1), uchar(0xc0)),
      expect("uchar 0x81 rotl 8", node<OP_ROTATE>(uchar(0x81), 8), uchar(0x81)),
      expect("ull 1 rotl 65", node<OP_ROTATE>(1ull, 65), 2ull),
      expect("schar -128 rotl 1", node<OP_ROTATE>(schar(-128), 1), schar(1)),
      expect("uint rotl 4", node<OP_ROTATE>(0x12345678u, 4), 0x23456781u),
      expect("ushort rotl -4", node<OP_ROTATE>(ushort(0x1234), -4), ushort(0x4123)),
      left_to_run("float rotation", node<OP_ROTATE>(1.0f, 1)),
      expect("uint rotl by uint 33", node<OP_ROTATE>(1u, 33u), 2u),
      expect("uchar rotl by ll -1", node<OP_ROTATE>(uchar(0x81), -1ll), uchar(0xc0)),
  });
}

// The rounding of every half pattern against single precision (exact for halves).
TEST_F(folding2, half_rounding_of_every_pattern) {
  // The counter is wider than the pattern, since a 16-bit one would wrap to 0 and never reach
  // 0x10000.
  for (std::uint32_t p = 0; p < 0x10000; ++p) {
    const half h = hb(std::uint16_t(p));
    const float f = float(h);
    // The second argument selects the rounding: 0 is round, 1 ceil and 2 floor, as the comparisons
    // below require. Before :: the lookup passes over functions, so the imported function fold
    // does not get in the way.
    const std::uint16_t r = fold::half_round_bits(std::uint16_t(p), 0);
    const std::uint16_t c = fold::half_round_bits(std::uint16_t(p), 1);
    const std::uint16_t d = fold::half_round_bits(std::uint16_t(p), 2);
    // A NaN must come back with its exact pattern, payload included. It is compared with p itself,
    // because a trip through float may turn a signalling NaN into a quiet one.
    if (std::isnan(f)) {
      ASSERT_EQ(r, p);
      ASSERT_EQ(c, p);
      ASSERT_EQ(d, p);
      continue;
    }
    // Converting back to half loses nothing: integers up to 2048 are exact in a half, and larger
    // halves are integers already. Comparing bits makes the sign of a zero count. The fatal form
    // stops at the first wrong pattern instead of reporting thousands.
    ASSERT_EQ(r, half(std::round(f)).bits()) << std::hex << p;
    ASSERT_EQ(c, half(std::ceil(f)).bits()) << std::hex << p;
    ASSERT_EQ(d, half(std::floor(f)).bits()) << std::hex << p;
  }
}

}  // namespace
