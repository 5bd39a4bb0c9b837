// The kernel prelude's software 64-bit integers against native 64-bit arithmetic, run as one
// kernel on Soft Metal over boundary and random operands.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bits/il_writer2.hpp"
#include "softmetal/softmetal.hpp"
#include "tamrix_bits/half.hpp"

namespace {

using softmetal::ref;

// One thread per operand pair (a, b): 48 results of two 32-bit words each. Division and remainder
// by zero, and of the most negative value by -1, are left out (they end the run). The floating values converted are the operands' bits read as floating
// values: NaN, infinities and values out of range among them.
const char* const check_kernel = R"KERNEL(
kernel void prelude_check(device const uint2 *in_a [[buffer(0)]], device const uint2 *in_b [[buffer(1)]],
                          device uint2 *out [[buffer(2)]], uint id [[thread_position_in_grid]],
                          uint lid [[thread_index_in_threadgroup]])
{
  uint2 wa = in_a[id];
  uint2 wb = in_b[id];
  tamrix_int64 a = tamrix_int64::from_uint2(wa);
  tamrix_int64 b = tamrix_int64::from_uint2(wb);
  tamrix_uint64 ua = tamrix_uint64::from_uint2(wa);
  tamrix_uint64 ub = tamrix_uint64::from_uint2(wb);
  device uint2 *o = out + id * 48u;
  uint sh = wb.x & 63u;
  o[0] = (a + b).to_uint2();
  o[1] = (a - b).to_uint2();
  o[2] = (a * b).to_uint2();
  if (b != 0) {
    if (a != tamrix_int64(0u, 0x80000000u) || b != tamrix_int64(-1)) {
      o[3] = (a / b).to_uint2();
      o[4] = (a % b).to_uint2();
    }
    o[5] = (ua / ub).to_uint2();
    o[6] = (ua % ub).to_uint2();
  }
  o[7] = (a << sh).to_uint2();
  o[8] = (a >> sh).to_uint2();
  o[9] = (ua >> sh).to_uint2();
  o[10] = (ua << sh).to_uint2();
  o[11] = rotate(a, static_cast<int>(sh)).to_uint2();
  o[12] = rotate(ua, sh).to_uint2();
  o[13] = make_vec<uint2>(clz(a), clz(ua));
  o[14] = make_vec<uint2>(popcount(a), popcount(ua));
  uint cs = (a < b ? 1u : 0u) | (a <= b ? 2u : 0u) | (a > b ? 4u : 0u) | (a >= b ? 8u : 0u) |
            (a == b ? 16u : 0u) | (a != b ? 32u : 0u);
  uint cu = (ua < ub ? 1u : 0u) | (ua <= ub ? 2u : 0u) | (ua > ub ? 4u : 0u) | (ua >= ub ? 8u : 0u) |
            (ua == ub ? 16u : 0u) | (ua != ub ? 32u : 0u);
  o[15] = make_vec<uint2>(cs, cu);
  o[16] = (-a).to_uint2();
  o[17] = (~a).to_uint2();
  o[18] = (a & b).to_uint2();
  o[19] = (a | b).to_uint2();
  o[20] = (a ^ b).to_uint2();
  o[21] = abs(a).to_uint2();
  o[22] = min(a, b).to_uint2();
  o[23] = max(a, b).to_uint2();
  o[24] = min(ua, ub).to_uint2();
  o[25] = max(ua, ub).to_uint2();
  o[26] = make_vec<uint2>(static_cast<uint>(static_cast<int>(a)), static_cast<uint>(ua));
  o[27] = make_vec<uint2>(static_cast<uint>(static_cast<ushort>(static_cast<short>(a))),
                          static_cast<uint>(static_cast<ushort>(ua)));
  o[28] = make_vec<uint2>(static_cast<uint>(static_cast<uchar>(static_cast<char>(a))),
                          static_cast<uint>(static_cast<uchar>(ua)));
  o[29] = make_vec<uint2>(static_cast<bool>(a) ? 1u : 0u, static_cast<bool>(ua) ? 1u : 0u);
  o[30] = make_vec<uint2>(as_type<uint>(static_cast<float>(a)), as_type<uint>(static_cast<float>(ua)));
  o[31] = make_vec<uint2>(static_cast<uint>(as_type<ushort>(static_cast<half>(a))),
                          static_cast<uint>(as_type<ushort>(static_cast<half>(ua))));
  o[32] = as_type<uint2>(static_cast<double>(a));
  o[33] = as_type<uint2>(static_cast<double>(ua));
  o[34] = tamrix_int64(as_type<int>(wb.x)).to_uint2();
  o[35] = tamrix_uint64(wb.x).to_uint2();
  o[36] = tamrix_int64(as_type<short>(static_cast<ushort>(wb.x))).to_uint2();
  o[37] = tamrix_int64(as_type<char>(static_cast<uchar>(wb.x))).to_uint2();
  float f = as_type<float>(wb.x);
  o[38] = tamrix_int64(f).to_uint2();
  o[39] = tamrix_uint64(f).to_uint2();
  half h = as_type<half>(static_cast<ushort>(wb.y));
  o[40] = tamrix_int64(h).to_uint2();
  double d = as_type<double>(wb);
  o[41] = tamrix_int64(d).to_uint2();
  o[42] = tamrix_uint64(a).to_uint2();
  o[43] = tamrix_int64(ua).to_uint2();
  o[44] = as_type<uint2>(reinterpret<double>(a));
  o[45] = reinterpret<tamrix_uint64>(a).to_uint2();
  o[46] = reinterpret<tamrix_int64>(reinterpret<int2>(b)).to_uint2();
  threadgroup uint tg[64];
  tg[lid] = id;
  thread uint2 local[2];
  local[0] = wa;
  local[1] = wb;
  thread uint2 *tp = local;
  threadgroup uint *gp = tg;
  uint2 back = *(in_a + id + tamrix_int64(-static_cast<int>(id)));
  o[47] = make_vec<uint2>(back.x ^ (*(tp + tamrix_int64(1))).y, *(gp + tamrix_int64(static_cast<int>(lid))) + make_vec<uint>(0u));
}
)KERNEL";

// Three places must agree with this count: the stride of 48u that the kernel steps its output by,
// the slot numbers compute fills, and the entries of result_names. A result added to one of them
// needs adding to all, at the same slot.
constexpr int results_per_pair = 48;

// What the kernel must compute, with native 64-bit integers.

struct w2 {
  // x is the low word and y the high word of a 64-bit result. Where a slot instead holds two
  // separate 32-bit results, x belongs to the signed operand and y to the unsigned one. The struct
  // is copied straight from the kernel's uint2 output, so it has to stay two words with nothing
  // between or after them.
  uint32_t x, y;
  bool operator==(const w2& o) const { return x == o.x && y == o.y; }
};
// The first conversion drops the high half, so 0x100000002 becomes {2, 1}.
inline w2 split(uint64_t v) { return {uint32_t(v), uint32_t(v >> 32)}; }
template <typename T, typename F>
T bits(F f) {
  // The copy moves sizeof t bytes, so types of different sizes would read past f or lose part of
  // it. Copying bytes also avoids reading an object through a pointer of another type, which is
  // undefined.
  static_assert(sizeof(T) == sizeof(F));
  T t;
  std::memcpy(&t, &f, sizeof t);
  return t;
}
inline uint64_t rotl(uint64_t v, unsigned s) {
  s &= 63;
  // A count of zero is kept apart because v >> 64 is undefined in C++. The mask above makes a
  // count of 64 take this path too.
  return s ? (v << s) | (v >> (64 - s)) : v;
}
// __builtin_clzll is undefined for zero, so the full width of 64 is given here.
inline unsigned clz64(uint64_t v) { return v ? unsigned(__builtin_clzll(v)) : 64u; }

// Floating values to 64-bit integers: truncation toward zero, saturating, NaN giving 0.
inline int64_t trunc64(double d) {
  // NaN is the one value unequal to itself. It has to leave first, since it fails both range
  // comparisons below and would reach a cast that is undefined for it.
  if (d != d) return 0;
  // The bound is 2^63, which a double holds exactly; INT64_MAX is not representable and would
  // round up to it. Anything from 2^63 upward is outside the range of the cast.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}
inline uint64_t utrunc64(double d) {
  // Values between -1 and 0 would truncate to 0 anyway, so returning 0 for all negatives serves
  // both truncation and saturation. Negative zero is not below 0 and passes on to the cast, which
  // also gives 0.
  if (d != d || d < 0) return 0;
  // This is 2^64, one more than UINT64_MAX, which a double cannot hold exactly.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(d);
}

// Fills the 48 slots for one operand pair in the order the kernel writes them. a0 is the first
// operand a of the whole run rather than of this pair, needed for the pointer check in the last
// slot. lid has no effect on any expected value, because each thread reads back the threadgroup
// element it wrote itself.
inline void compute(uint64_t ua, uint64_t ub, uint32_t id, uint32_t lid, uint64_t a0, w2* o) {
  int64_t a = int64_t(ua), b = int64_t(ub);
  // The low six bits of b keep the count within 0 to 63, as C++ shifts of a 64-bit value require.
  // For b = 0xffff the count is 63, for b = 0x10000 it is 0.
  unsigned sh = uint32_t(ub) & 63u;
  // Sum, difference and product are taken on the unsigned values: their low 64 bits equal those of
  // the signed operation, and wrapping is defined, whereas signed overflow is not.
  o[0] = split(ua + ub);
  o[1] = split(ua - ub);
  o[2] = split(ua * ub);
  // The conditions mirror the kernel's, so both sides leave the same slots unwritten. Those slots
  // are still compared afterwards: want holds zeros there, and the output buffer has to as well.
  if (ub != 0) {
    // The quotient of INT64_MIN and -1 would be 2^63, which does not fit. Just the signed pair is
    // skipped; the unsigned division of the same bits is ordinary, with quotient 0 and remainder
    // 0x8000000000000000.
    if (a != INT64_MIN || b != -1) {
      o[3] = split(uint64_t(a / b));
      o[4] = split(uint64_t(a % b));
    }
    o[5] = split(ua / ub);
    o[6] = split(ua % ub);
  }
  o[7] = split(ua << sh);
  // The signed shift copies the sign bit in. For a = 0x8000000000000000 and a count of 63 it gives
  // all ones, while the unsigned shift in the next slot gives 1.
  o[8] = split(uint64_t(a >> sh));
  o[9] = split(ua >> sh);
  o[10] = split(ua << sh);
  // Rotation moves bits without regard to sign, so the signed and the unsigned form share one
  // expected value.
  o[11] = split(rotl(ua, sh));
  o[12] = split(rotl(ua, sh));
  o[13] = {clz64(ua), clz64(ua)};
  o[14] = {unsigned(__builtin_popcountll(ua)), unsigned(__builtin_popcountll(ua))};
  // Packs six comparisons into one word, so an operator that contradicts the others shows up as a
  // wrong bit. For 1 and 2 the word is 1 + 2 + 32 = 35, for equal values 2 + 8 + 16 = 26.
  auto cmp = [](auto x, auto y) {
    return (x < y ? 1u : 0u) | (x <= y ? 2u : 0u) | (x > y ? 4u : 0u) | (x >= y ? 8u : 0u) |
           (x == y ? 16u : 0u) | (x != y ? 32u : 0u);
  };
  // The same bits can order differently by sign: with a all ones and b = 1 the signed word is 35
  // (-1 is less) and the unsigned word is 4 + 8 + 32 = 44.
  o[15] = {cmp(a, b), cmp(ua, ub)};
  // Subtracting from unsigned zero wraps, so the most negative value maps to itself without signed
  // overflow.
  o[16] = split(0 - ua);
  o[17] = split(~ua);
  o[18] = split(ua & ub);
  o[19] = split(ua | ub);
  o[20] = split(ua ^ ub);
  // The absolute value of 0x8000000000000000 is expected to be the same bits, as 2^63 has no
  // signed 64-bit form.
  o[21] = split(a < 0 ? 0 - ua : ua);
  o[22] = split(uint64_t(a < b ? a : b));
  o[23] = split(uint64_t(a < b ? b : a));
  o[24] = split(ua < ub ? ua : ub);
  o[25] = split(ua < ub ? ub : ua);
  o[26] = {uint32_t(ua), uint32_t(ua)};
  // The kernel passes the short through ushort before widening it, so no sign is extended: low
  // bits 0xffff are expected as 0x0000ffff in both words. The char results in the next slot work
  // alike.
  o[27] = {uint32_t(uint16_t(ua)), uint32_t(uint16_t(ua))};
  o[28] = {uint32_t(uint8_t(ua)), uint32_t(uint8_t(ua))};
  o[29] = {ua != 0 ? 1u : 0u, ua != 0 ? 1u : 0u};
  // Each conversion goes from the 64-bit integer to float in one step. Going through double first
  // could round twice and differ in the last bit.
  o[30] = {bits<uint32_t>(float(a)), bits<uint32_t>(float(ua))};
  // The detour through float does not change the result: integers up to 2^24 are exact in float,
  // and larger ones lie far above 65504, the largest finite half, either way.
  o[31] = {half_float::half(float(a)).bits(), half_float::half(float(ua)).bits()};
  // A double has 53 significant bits, so large operands round here too. All ones becomes -1.0 when
  // signed and 2^64 when unsigned.
  o[32] = split(bits<uint64_t>(double(a)));
  o[33] = split(bits<uint64_t>(double(ua)));
  // From here to slot 41 the source is b, cut to the width each conversion needs: the low word for
  // integers and float, the low half of the high word for half, and all 64 bits for double.
  uint32_t bx = uint32_t(ub), by = uint32_t(ub >> 32);
  // Widening an int extends its sign, so 0x80000000 becomes 0xffffffff80000000. The uint in the
  // next slot fills with zeros and stays 0x80000000.
  o[34] = split(uint64_t(int64_t(int32_t(bx))));
  o[35] = split(uint64_t(bx));
  // The cut to 16 bits comes before the sign extension: a low word of 0x0001ffff is expected as
  // -1. The next slot does the same with 8 bits.
  o[36] = split(uint64_t(int64_t(int16_t(uint16_t(bx)))));
  o[37] = split(uint64_t(int64_t(int8_t(uint8_t(bx)))));
  float f = bits<float>(bx);
  // Widening float to double is exact, so the double versions of the truncation serve for float
  // and half as well.
  o[38] = split(uint64_t(trunc64(f)));
  o[39] = split(utrunc64(f));
  half_float::half h;
  h.setBits(uint16_t(by));
  float hf = float(h);
  o[40] = split(uint64_t(trunc64(hf)));
  double d = bits<double>(ub);
  o[41] = split(uint64_t(trunc64(d)));
  // Slots 42 to 46 change the type and must leave every bit alone, so the operand itself is
  // expected.
  o[42] = split(ua);
  o[43] = split(ua);
  o[44] = split(ua);
  o[45] = split(ua);
  o[46] = split(ub);
  // The kernel reaches the first element of in_a by adding id and then a 64-bit offset of -id, and
  // b through a thread pointer moved by 1. XOR puts both reads in one word, and the second word is
  // the id read back through a threadgroup pointer.
  o[47] = {uint32_t(a0) ^ by, id};
  (void)lid;
}

// Returns the first operands and appends the matching second ones to the caller's vector, which
// must be empty on entry for the two to line up by index. The boundary pairs are never cut: 21
// values give 441 pairs, so a smaller count still returns 441.
std::vector<std::uint64_t> operands(std::mt19937_64& rng, std::size_t count,
                                    std::vector<std::uint64_t>& second) {
  // The values sit on both sides of the 16-bit, 32-bit and sign-bit edges, where carries, borrows
  // and sign handling between the two words change.
  const std::uint64_t boundary[] = {0,
                                    1,
                                    2,
                                    3,
                                    0xffff,
                                    0x10000,
                                    0x7fffffff,
                                    0x80000000,
                                    0xffffffffull,
                                    0x100000000ull,
                                    0x1ffffffffull,
                                    0x800000000000ull,
                                    0x123456789abcdefull,
                                    0x7fffffff80000000ull,
                                    0xffff0000ffff0000ull,
                                    0x0000ffff0000ffffull,
                                    0x7fffffffffffffffull,
                                    0x8000000000000000ull,
                                    0x8000000000000001ull,
                                    0xfffffffffffffffeull,
                                    0xffffffffffffffffull};
  std::vector<std::uint64_t> first;
  // Pairs every value with every other and itself, in both orders. That includes zero divisors and
  // the most negative value with -1, which the kernel and compute both skip for division.
  for (auto x : boundary)
    for (auto y : boundary) {
      first.push_back(x);
      second.push_back(y);
    }
  // Random values of every magnitude, both signs, and divisors of one to four 16-bit digits.
  auto random = [&]() -> std::uint64_t {
    // The value is drawn before the case is chosen, so each call uses the generator in a fixed
    // order and a given seed yields the same operands again.
    const std::uint64_t v = rng();
    switch (rng() % 6) {
      case 0:
        // A shift of 0 to 63 spreads the values over all bit lengths; unshifted random words would
        // nearly all be close to 64 bits long.
        return v >> (rng() % 64);
      case 1:
        return std::uint64_t(0) - (v >> (rng() % 64));
      case 2:
        return v & 0xffffffffull;
      case 3:
        // Keeps the first and third 16-bit digits and clears the second and fourth, which gives
        // operands with zero digits in between.
        return v & 0xffff0000ffffull;
      // Two of the six outcomes, 4 and 5, land here, so about a third of the values keep all their
      // bits.
      default:
        return v;
    }
  };
  // One value goes to each vector per round, so the pairs stay aligned.
  while (first.size() < count) {
    first.push_back(random());
    second.push_back(random());
  }
  return first;
}

// Indexed by result slot when a mismatch is reported, so the order has to follow the kernel's.
// With too few entries the array would still compile, its tail being null pointers.
const char* const result_names[results_per_pair] = {"a+b",
                                                    "a-b",
                                                    "a*b",
                                                    "a/b signed",
                                                    "a%b signed",
                                                    "a/b unsigned",
                                                    "a%b unsigned",
                                                    "a<<s signed",
                                                    "a>>s signed",
                                                    "a>>s unsigned",
                                                    "a<<s unsigned",
                                                    "rotate signed",
                                                    "rotate unsigned",
                                                    "clz",
                                                    "popcount",
                                                    "comparisons",
                                                    "-a",
                                                    "~a",
                                                    "a&b",
                                                    "a|b",
                                                    "a^b",
                                                    "abs",
                                                    "min signed",
                                                    "max signed",
                                                    "min unsigned",
                                                    "max unsigned",
                                                    "to int/uint",
                                                    "to short/ushort",
                                                    "to char/uchar",
                                                    "to bool",
                                                    "to float",
                                                    "to half",
                                                    "to double signed",
                                                    "to double unsigned",
                                                    "from int",
                                                    "from uint",
                                                    "from short",
                                                    "from char",
                                                    "from float signed",
                                                    "from float unsigned",
                                                    "from half",
                                                    "from double",
                                                    "signed to unsigned",
                                                    "unsigned to signed",
                                                    "reinterpret to double",
                                                    "reinterpret pair to pair",
                                                    "reinterpret int2 to pair",
                                                    "pointer offsets"};

TEST(kernel_prelude, software_64_bit_integers_match_native_ones) {
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(device);
  // The prelude goes in front because the kernel uses the 64-bit types it defines, and Metal
  // source needs them declared before use.
  const std::string source = std::string(tamrix::impl::metal_prelude()) + check_kernel;
  softmetal::error* error = nullptr;
  auto library = ref<softmetal::library>::adopt(device->new_library_with_source(source, &error));
  // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
  // one.
  const auto text = [](const softmetal::string* s) { return s ? s->str() : std::string(); };
  // Both texts are copied out before the error is released, since the assertion below prints them
  // after that.
  const std::string description = error ? text(error->localized_description()) : "";
  const std::string reason = error ? text(error->localized_failure_reason()) : "";
  softmetal::release(error);
  ASSERT_TRUE(library) << description << "\n" << reason;
  auto function = ref<softmetal::function>::adopt(library->new_function("prelude_check"));
  ASSERT_TRUE(function);
  auto pipeline = ref<softmetal::compute_pipeline_state>::adopt(
      device->new_compute_pipeline_state(function.get(), nullptr));
  ASSERT_TRUE(pipeline);

  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937_64 rng(20261212);
  std::vector<std::uint64_t> b_values;
  // Of the 4096 pairs, 441 are boundary pairs and the other 3655 are random.
  const std::vector<std::uint64_t> a_values = operands(rng, 4096, b_values);
  const std::size_t n = a_values.size();
  // The dispatch counts whole groups of 64 threads, so n / 64 would drop the pairs of an
  // incomplete last group.
  ASSERT_EQ(n % 64, 0u);
  // Eight bytes for each two-word result: 4096 * 48 * 8 = 1572864.
  const std::uint64_t out_bytes = n * results_per_pair * 8;
  auto a_buf =
      ref<softmetal::buffer>::adopt(device->new_buffer(n * 8, softmetal::resource_options{}));
  auto b_buf =
      ref<softmetal::buffer>::adopt(device->new_buffer(n * 8, softmetal::resource_options{}));
  auto out_buf =
      ref<softmetal::buffer>::adopt(device->new_buffer(out_bytes, softmetal::resource_options{}));
  ASSERT_TRUE(a_buf && b_buf && out_buf);
  std::memcpy(a_buf->contents(), a_values.data(), n * 8);  // little endian: (lo, hi) words
  std::memcpy(b_buf->contents(), b_values.data(), n * 8);

  auto queue = ref<softmetal::command_queue>::adopt(device->new_command_queue(4));
  auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(pipeline.get());
  // The last argument is the index in the kernel's [[buffer(n)]] attribute, so these three calls
  // follow its parameter list.
  enc->set_buffer(a_buf.get(), 0, 0);
  enc->set_buffer(b_buf.get(), 0, 1);
  enc->set_buffer(out_buf.get(), 0, 2);
  // The first size counts threadgroups, not threads: 64 groups of 64 give the ids 0 to 4095, one
  // for each pair.
  enc->dispatch_threadgroups({n / 64, 1, 1}, {64, 1, 1});
  enc->end_encoding();
  cb->commit();
  // The results may be read from the buffer's memory only once the run has ended.
  cb->wait_until_completed();
  // A run that ended in a fault stops the test here, so partial output is not reported as
  // arithmetic mismatches.
  ASSERT_EQ(cb->status(), softmetal::command_buffer_status::completed);

  std::vector<w2> got(n * results_per_pair), want(n * results_per_pair);
  std::memcpy(got.data(), out_buf->contents(), out_bytes);
  int mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // In a one-dimensional grid with groups of 64, thread i has index i % 64 within its group.
    compute(a_values[i], b_values[i], std::uint32_t(i), std::uint32_t(i % 64), a_values[0],
            &want[i * results_per_pair]);
    for (int k = 0; k < results_per_pair; ++k) {
      const w2& g = got[i * results_per_pair + k];
      const w2& w = want[i * results_per_pair + k];
      if (g == w) continue;
      // Every mismatch is counted but only the first 20 are described, so one broken operation
      // does not flood the log. The words are printed high first and without leading zeros: 0x1:2
      // stands for 0x100000002.
      if (++mismatches <= 20)
        ADD_FAILURE() << result_names[k] << " of a=0x" << std::hex << a_values[i] << " b=0x"
                      << b_values[i] << ": got 0x" << g.y << ":" << g.x << " want 0x" << w.y << ":"
                      << w.x;
    }
  }
  // Gives the total, including mismatches past those described.
  EXPECT_EQ(mismatches, 0);
}

// The prelude's 64-bit values as kernels keep them in memory: read from and written to device and
// threadgroup buffers whole, through vector loads and stores, and used where they lie.
const char* const copy_kernel = R"KERNEL(
using namespace metal;
kernel void prelude_copies(device tamrix_int64 *p [[buffer(0)]], device tamrix_uint64 *q [[buffer(1)]],
                           uint i [[thread_position_in_grid]], uint lid [[thread_index_in_threadgroup]])
{
  threadgroup tamrix_int64 lb[64];
  tamrix_int64 x = p[i];
  p[i + 64] = x + tamrix_int64(1);
  lb[lid] = p[i];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  tamrix_int64 y = lb[63u - lid];
  p[i + 128] = lb[lid] * tamrix_int64(3);
  p[i + 192] = y;
  p[i + 256] = max(p[i], y);
  p[i + 320] = x.is_negative() ? -p[i] : p[i];
  q[i] = tamrix_uint64(p[i]) >> 1u;
  q[i + 64] = tamrix_uint64::from_uint2(((const device uint2*)p)[i]);
  uint4 w = ((const device uint4*)p)[i / 2u];
  q[i + 128] = tamrix_uint64::from_uint2((i & 1u) != 0u ? w.zw : w.xy);
  ((device uint2*)q)[i + 192] = y.to_uint2();
  threadgroup tamrix_int64 *t = lb + tamrix_int64(lid);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  *t = -x;
  q[i + 256] = tamrix_uint64(*t);
}
)KERNEL";

// Treats p as six blocks of 64 values and q as five, each block filled by a different way of
// loading or storing. The first block of p is the input; the checks at the end name a block by its
// offset.
TEST(kernel_prelude, values_copy_to_and_from_device_and_threadgroup_memory) {
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(device);
  const std::string source = std::string(tamrix::impl::metal_prelude()) + copy_kernel;
  softmetal::error* error = nullptr;
  auto library = ref<softmetal::library>::adopt(device->new_library_with_source(source, &error));
  // Either the error or its reason may be null, and the text has to be copied before the release
  // below.
  const std::string reason =
      error && error->localized_failure_reason() ? error->localized_failure_reason()->str() : "";
  softmetal::release(error);
  ASSERT_TRUE(library) << reason;
  auto function = ref<softmetal::function>::adopt(library->new_function("prelude_copies"));
  ASSERT_TRUE(function);
  auto pipeline = ref<softmetal::compute_pipeline_state>::adopt(
      device->new_compute_pipeline_state(function.get(), nullptr));
  ASSERT_TRUE(pipeline);

  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> unused;
  std::vector<std::uint64_t> in = operands(rng, 64, unused);
  in.resize(64);
  auto p_buf = ref<softmetal::buffer>::adopt(device->new_buffer(6 * 64 * 8, softmetal::resource_options{}));
  auto q_buf = ref<softmetal::buffer>::adopt(device->new_buffer(5 * 64 * 8, softmetal::resource_options{}));
  ASSERT_TRUE(p_buf && q_buf);
  std::memcpy(p_buf->contents(), in.data(), 64 * 8);  // little endian: (lo, hi) words

  auto queue = ref<softmetal::command_queue>::adopt(device->new_command_queue(4));
  auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(pipeline.get());
  enc->set_buffer(p_buf.get(), 0, 0);
  enc->set_buffer(q_buf.get(), 0, 1);
  // A single group of 64 threads, so that all of them share one threadgroup array and the index
  // within the group equals the position in the grid.
  enc->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), softmetal::command_buffer_status::completed);

  std::vector<std::uint64_t> p(6 * 64), q(5 * 64);
  std::memcpy(p.data(), p_buf->contents(), p.size() * 8);
  std::memcpy(q.data(), q_buf->contents(), q.size() * 8);
  for (std::size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    // Each thread reads the element that its mirror thread stored, so thread 0 gets the value of
    // thread 63. That makes y depend on the barrier between the store and the load.
    const std::uint64_t x = in[i], y = in[63 - i];
    const std::int64_t sx = static_cast<std::int64_t>(x), sy = static_cast<std::int64_t>(y);
    // The kernel only reads this block, so a change here means a store went to the wrong place.
    EXPECT_EQ(p[i], x);
    EXPECT_EQ(p[i + 64], x + 1);
    // Unsigned arithmetic wraps modulo 2^64, giving the bits the signed product must have.
    EXPECT_EQ(p[i + 128], x * 3);
    EXPECT_EQ(p[i + 192], y);
    EXPECT_EQ(p[i + 256], static_cast<std::uint64_t>(sx < sy ? sy : sx));
    EXPECT_EQ(p[i + 320], sx < 0 ? 0 - x : x);
    EXPECT_EQ(q[i], x >> 1);
    EXPECT_EQ(q[i + 64], x);
    // One uint4 covers two neighbouring values, so threads 4 and 5 both load vector 2; the even
    // one takes xy and the odd one zw.
    EXPECT_EQ(q[i + 128], x);
    EXPECT_EQ(q[i + 192], y);
    // The value passes through a threadgroup pointer formed with a 64-bit offset. The kernel's
    // second barrier matters here: it keeps this overwrite from reaching an element before the
    // mirror thread has read it.
    EXPECT_EQ(q[i + 256], 0 - x);
  }
}

}  // namespace
