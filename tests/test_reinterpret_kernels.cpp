// Whole kernels with conversions and reinterpretations, built with and without optimisation: both
// give the values the host computes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel_call_fixture.hpp"

namespace {

using namespace buffer_test;
using tamrix::test::kernel_code;
using var = kernel_code::var;

constexpr int type_ull = 0, type_uint = 2, type_uchar = 6, type_int = 10, type_float = 20;

// Element 2t: t read as int, times -3 plus itself, its bits as unsigned int, converted to int and
// back; element 2t + 1: the bits of t converted to float.
void bits_of_sums(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* out = c.buffer();
  var t = c.global_id();
  var i = c.keep(tamrix_4_gpu_type_convert(t, type_int));
  const int m = -3;
  var minus3 = c.keep(tamrix_4_gpu_type_assign(&m, type_int));
  var s = c.calc(kernel_code::add, c.calc(kernel_code::mul, i, minus3), i);
  var u = c.keep(tamrix_4_gpu_type_uninit(type_uint, 0));
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(&u, &s, 1), 0);
  var back = c.keep(tamrix_4_gpu_type_convert(u, type_int));
  var u2 = c.keep(tamrix_4_gpu_type_convert(back, type_uint));
  var f = c.keep(tamrix_4_gpu_type_convert(t, type_float));
  var fb = c.keep(tamrix_4_gpu_type_uninit(type_uint, 0));
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(&fb, &f, 1), 0);
  var two_t = c.calc(kernel_code::mul, t, 2u);
  c.set(c.at(out, two_t), u2);
  c.set(c.at(out, c.calc(kernel_code::add, two_t, 1u)), fb);
}

TEST_F(KernelCallTest, ConversionsAndReinterpretationsRunAsOnTheHost) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(bits_of_sums, 32, 64);
    buffer_handle out = uints(std::vector<std::uint32_t>(128, 7));
    ASSERT_EQ(call(k, {out.get()}), 0) << tamrix_4_ex_what();
    const std::vector<std::uint32_t> w = words_of(out.get());
    for (std::uint32_t t = 0; t < 64; ++t) {
      const float f = float(t);
      std::uint32_t fbits;
      std::memcpy(&fbits, &f, 4);
      EXPECT_EQ(w[2 * t], std::uint32_t(-2 * std::int32_t(t))) << t;
      EXPECT_EQ(w[2 * t + 1], fbits) << t;
    }
  }
}

// Element 3t: the bytes of v = t * 0x01000193 + 0x9e3779b9 in reverse order; elements 3t + 1 and
// 3t + 2: the high and low halves of the 64-bit value joined from v (low) and t (high).
void bytes_and_halves(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* out = c.buffer();
  var t = c.global_id();
  var v = c.calc(kernel_code::add, c.calc(kernel_code::mul, t, 0x01000193u), 0x9e3779b9u);
  std::vector<var> bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(c.keep(tamrix_4_gpu_type_uninit(type_uchar, 0)));
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(bytes.data(), &v, 1), 0);
  std::vector<var> reversed(bytes.rbegin(), bytes.rend());
  var swapped = c.keep(tamrix_4_gpu_type_uninit(type_uint, 0));
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(&swapped, reversed.data(), 4), 0);
  var pair[2] = {v, t};
  var joined = c.keep(tamrix_4_gpu_type_uninit(type_ull, 0));
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(&joined, pair, 2), 0);
  var halves[2] = {c.keep(tamrix_4_gpu_type_uninit(type_uint, 0)),
                   c.keep(tamrix_4_gpu_type_uninit(type_uint, 0))};
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(halves, &joined, 1), 0);
  var three_t = c.calc(kernel_code::mul, t, 3u);
  c.set(c.at(out, three_t), swapped);
  c.set(c.at(out, c.calc(kernel_code::add, three_t, 1u)), halves[1]);
  c.set(c.at(out, c.calc(kernel_code::add, three_t, 2u)), halves[0]);
}

TEST_F(KernelCallTest, BytesAndHalvesSplitAndJoinInMemoryOrder) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(bytes_and_halves, 32, 64);
    buffer_handle out = uints(std::vector<std::uint32_t>(192, 7));
    ASSERT_EQ(call(k, {out.get()}), 0) << tamrix_4_ex_what();
    const std::vector<std::uint32_t> w = words_of(out.get());
    for (std::uint32_t t = 0; t < 64; ++t) {
      const std::uint32_t v = t * 0x01000193u + 0x9e3779b9u;
      const std::uint32_t swapped =
          v >> 24 | (v >> 8 & 0xff00u) | (v << 8 & 0xff0000u) | v << 24;
      EXPECT_EQ(w[3 * t], swapped) << t;
      EXPECT_EQ(w[3 * t + 1], t) << t;
      EXPECT_EQ(w[3 * t + 2], v) << t;
    }
  }
}

}  // namespace
