// Host numbers as operands of GPU values: a host integer becomes a constant of the GPU value's
// type only when the type holds it exactly, wherever it enters (operators, assignment, math,
// atomics, range bounds); the values of mixed comparisons; the type of a range's variable.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "recording_fixture.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using ull = unsigned long long;
using half_float::half;

// Records inside one plain block.
using operands = block_fixture;

// The text of the EX::syntax that recording f throws, or "" when it records.
std::string refusal(const std::function<void()>& f) {
  // Only EX::syntax counts as a refusal. Any other exception leaves through here and fails the
  // calling test instead of being compared as text.
  try {
    f();
  } catch (const impl::EX::syntax& e) {
    return e.what();
  }
  return "";
}

// Builds the whole expected message, which the tests compare in full, so a change to the library's
// wording has to be made here too. The number is passed as text because the message shows it in
// decimal, whatever host type carried it.
std::string not_a_value(const std::string& number, const std::string& type) {
  return "error: the host number " + number + " is not a value of " + type +
         ", the type of the GPU value it meets; write a host number of that type, or convert "
         "the GPU value first (e.g. convert<long long>(x)).";
}

// x == v of a GPU value x of type T.
template <class T, class U>
std::function<void()> compare(U v) {
  // The lambda keeps v in its host type U and creates the GPU value only when called. Building a
  // table of these therefore records nothing; the recording, and a possible throw, happen inside
  // refusal().
  return [v] {
    const gpu_type<T> x;
    (void)(x == v);
  };
}

TEST_F(operands, AHostIntegerIsAcceptedExactlyWhenTheTypeHoldsIt) {
  struct row {
    const char* number;  // as the refusal names it
    const char* type;
    std::function<void()> record;
    bool holds;
  };
  // Integer types are probed at their limits and one step beyond. For floating types the
  // significant bits decide: float has 24, so 16777217 (2^24 + 1) is refused while the even
  // 16777218 fits, and LLONG_MIN fits as a power of two while ULLONG_MAX would need 64 bits.
  // Likewise double stops at 2^53 and half at 2048 for consecutive integers; 65504 is the largest
  // finite half, so 65536 is out of range.
  const row rows[] = {
      {"2147483647", "int", compare<int>(2147483647u), true},
      {"2147483648", "int", compare<int>(2147483648u), false},
      {"3000000000", "int", compare<int>(3000000000u), false},
      {"-2147483648", "int", compare<int>(-2147483648ll), true},
      {"-2147483649", "int", compare<int>(-2147483649ll), false},
      {"4294967295", "unsigned int", compare<unsigned int>(4294967295ull), true},
      {"4294967296", "unsigned int", compare<unsigned int>(4294967296ull), false},
      {"0", "unsigned int", compare<unsigned int>(0), true},
      {"-1", "unsigned int", compare<unsigned int>(-1), false},
      {"255", "unsigned char", compare<unsigned char>(255), true},
      {"256", "unsigned char", compare<unsigned char>(256), false},
      {"300", "unsigned char", compare<unsigned char>(300), false},
      {"-128", "signed char", compare<signed char>(-128), true},
      {"-129", "signed char", compare<signed char>(-129), false},
      {"127", "signed char", compare<signed char>(127), true},
      {"128", "signed char", compare<signed char>(128), false},
      {"32767", "short", compare<short>(32767), true},
      {"32768", "short", compare<short>(32768), false},
      {"65535", "unsigned short", compare<unsigned short>(65535), true},
      {"65536", "unsigned short", compare<unsigned short>(65536), false},
      {"9223372036854775807", "long long", compare<long long>(9223372036854775807ull), true},
      {"9223372036854775808", "long long", compare<long long>(9223372036854775808ull), false},
      {"-9223372036854775808", "long long", compare<long long>(LLONG_MIN), true},
      {"18446744073709551615", "unsigned long long", compare<ull>(ULLONG_MAX), true},
      {"-1", "unsigned long long", compare<ull>(-1ll), false},
      {"1", "bool", compare<bool>(1), true},
      {"2", "bool", compare<bool>(2), false},
      {"16777216", "float", compare<float>(16777216), true},
      {"16777217", "float", compare<float>(16777217), false},
      {"-16777217", "float", compare<float>(-16777217), false},
      {"16777218", "float", compare<float>(16777218), true},
      {"-9223372036854775808", "float", compare<float>(LLONG_MIN), true},
      {"18446744073709551615", "float", compare<float>(ULLONG_MAX), false},
      {"9007199254740992", "double", compare<double>(1ll << 53), true},
      {"9007199254740993", "double", compare<double>((1ll << 53) + 1), false},
      {"2048", "half", compare<half>(2048), true},
      {"2049", "half", compare<half>(2049), false},
      {"65504", "half", compare<half>(65504), true},
      {"65536", "half", compare<half>(65536), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.number) + " as " + r.type);
    // An accepted row must give the empty string, so for those rows number and type serve only the
    // trace.
    EXPECT_EQ(refusal(r.record), r.holds ? "" : not_a_value(r.number, r.type));
  }
}

TEST_F(operands, EveryWayInOfAHostNumberTakesTheSameRule) {
  struct row {
    const char* what;
    std::function<void()> record;
  };
  using gi = gpu_type<int>;
  using gu = gpu_type<unsigned int>;
  // Rows meeting an int use 3000000000u and the others use -1, so every row has a number its type
  // cannot hold. The shift row stands out: its left side is int, yet the accepted texts name -1
  // only with unsigned int, so the count is checked against unsigned int and not against the
  // shifted value's type.
  const row rows[] = {
      {"comparison", [] { (void)(gi() < 3000000000u); }},
      {"comparison, host number first", [] { (void)(3000000000u >= gi()); }},
      {"subtraction", [] { (void)(gu() - (-1)); }},
      {"compound assignment", [] { gu x; x += -1; }},
      {"assignment", [] { gi x; x = 3000000000u; }},
      {"initialisation", [] { const gu x = -1; (void)x; }},
      {"shift count", [] { (void)(gi() << -1); }},
      {"min", [] { (void)min(gu(), -1); }},
      {"max, host number first", [] { (void)max(-1, gu()); }},
      {"clamp", [] { (void)clamp(gu(), -1, 5); }},
      {"atomic", [] { gu x; (void)atomic_add(x, -1); }},
      {"range bound", [] { for (auto& i : range(gu(), -1)) (void)i; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string text = refusal(r.record);
    // Either message will do, as the rows don't say which one they expect. An operand that was
    // wrongly accepted gives "", which matches neither.
    EXPECT_TRUE(text == not_a_value("3000000000", "int") ||
                text == not_a_value("-1", "unsigned int"))
        << text;
  }
  // Here 1.5f is a valid float, so the refusal has to come from the integer in the middle.
  EXPECT_EQ(refusal([] { (void)fma(gpu_type<float>(), 16777217, 1.5f); }),
            not_a_value("16777217", "float"));
}

// The loop variable takes the type of a GPU bound, else the common type of the host numbers.
template <class F, class B>
using variable_of = typename decltype(range(std::declval<F>(), std::declval<B>()))::iterator;
// Compares the exact type of the dereferenced iterator, including the reference that lets loops
// bind auto&. All of it is unevaluated, so no GPU value is recorded at compile time.
template <class F, class B, class T>
constexpr bool counts_in =
    std::is_same_v<decltype(*std::declval<variable_of<F, B>>()), gpu_type<T>&>;
static_assert(counts_in<int, unsigned int, unsigned int>);
static_assert(counts_in<unsigned int, int, unsigned int>);
static_assert(counts_in<int, int, int>);
static_assert(counts_in<int, short, int>);
// Host bounds of type long or std::size_t give a variable of the long long family, so these two
// results differ from the plain C++ common type where that is long or unsigned long.
static_assert(counts_in<int, std::size_t, ull>);
static_assert(counts_in<int, long, long long>);
static_assert(counts_in<int, gpu_type<unsigned int>, unsigned int>);
// A GPU bound wins even over promotion: int with unsigned short would have the common type int,
// but the variable stays unsigned short.
static_assert(counts_in<int, gpu_type<unsigned short>, unsigned short>);
static_assert(counts_in<gpu_type<int>, unsigned int, int>);
static_assert(counts_in<gpu_type<unsigned int>&, int, unsigned int>);
static_assert(counts_in<float, int, float>);

// Mixed operands compare and compute values: the host number keeps its value, so -1 < 1u holds
// and a long long below 3000000000u is below it.
struct mixed_operands : kernel<mixed_operands> {
  mixed_operands() : kernel(1) {}
  void program() override {
    // The declaration order is the argument order of run(): out comes first, then in.
    buffer_arg<int> out;
    buffer_arg<int> in;  // -1, 5
    const gpu_type<int> minus_one = in[0u];
    const gpu_type<long long> five = convert<long long>(in[1u]);
    const gpu_type<float> f = convert<float>(in[1u]);
    // Plain C++ would convert -1 to 4294967295 and get false; here the expected result is 1.
    out[0u] = convert<int>(minus_one < 1u);
    // Squeezed into an int, 3000000000u would become -1294967296 and the comparison would be
    // false.
    out[1u] = convert<int>(five < 3000000000u);
    // 5 * 16777216 = 83886080 is 5 * 2^24, exact in float, so testing for equality is sound.
    out[2u] = convert<int>(f * 16777216 == 83886080.0f);
    // 5 + 250 reaches 255, the largest unsigned char, without wrapping, and both host numbers are
    // values of that type.
    out[3u] = convert<int>(convert<unsigned char>(five) + 250 == 255u);
    gpu_type<unsigned int> sum = 0;
    // With the parameter 10 the loop adds 0 to 9, giving 45.
    for (auto& i : range(0, param(0))) sum += i;
    out[4u] = convert<int>(sum);
  }
};

TEST(operand_values, MixedOperandsKeepTheValuesOfTheirHostNumbers) {
  device d = device::default_device();
  mixed_operands k;
  k.set_local_size(d, 1);
  // One thread is enough, since the kernel writes fixed elements that do not depend on a thread
  // id.
  k.set_global_size(d, 1);
  buffer<int> out(d, 5), in(d, std::vector<int>{-1, 5});
  k.run(d, {&out, &in}, {10}).wait();
  EXPECT_EQ(out.to_vector(), (std::vector<int>{1, 1, 1, 1, 45}));
}

}  // namespace
}  // namespace tamrix::test
