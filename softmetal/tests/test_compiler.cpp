// The kernel compiler on its own: kernels in the library's style compiled, loaded and run thread
// by thread, checked against host reference tables.
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <utility>

#include "compiler/rewrite.hpp"
#include "compiler_support.hpp"
#include "softmetal/compiler_hooks.hpp"

using namespace softmetal_test;

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// Copies the bits instead of converting the value, so tables can name exact encodings such as
// ties, subnormals and NaN. memcpy avoids the undefined behaviour of reading through a cast
// pointer.
float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

// Conversions to int and uint saturate and turn NaN into 0. Narrower types go through int first
// and keep its low bits: 40000 becomes the short 40000 - 65536 = -25536, and 1e10 becomes INT_MAX
// and then the short -1, not 32767. For bool, anything but zero counts as 1, NaN included.
TEST_F(compiler_test, float_to_integer_conversions_follow_the_reference_table) {
  struct row {
    float x;
    int32_t i;
    uint32_t u;
    int16_t s;
    uint16_t us;
    int8_t c;
    uint8_t uc;
    uint32_t b;
  };
  const row table[] = {
      {3.9f, 3, 3, 3, 3, 3, 3, 1},
      {-3.9f, -3, 0, -3, 65533, -3, 253, 1},
      {-1.0f, -1, 0, -1, 65535, -1, 255, 1},
      {0.5f, 0, 0, 0, 0, 0, 0, 1},
      {-0.0f, 0, 0, 0, 0, 0, 0, 0},
      {200.0f, 200, 200, 200, 200, -56, 200, 1},
      {300.0f, 300, 300, 300, 300, 44, 44, 1},
      {40000.0f, 40000, 40000, -25536, 40000, 64, 64, 1},
      {70000.0f, 70000, 70000, 4464, 4464, 112, 112, 1},
      {1e10f, INT_MAX, UINT_MAX, -1, 65535, -1, 255, 1},
      {-1e10f, INT_MIN, 0, 0, 0, 0, 0, 1},
      {inf_f, INT_MAX, UINT_MAX, -1, 65535, -1, 255, 1},
      {-inf_f, INT_MIN, 0, 0, 0, 0, 0, 1},
      {nan_f, 0, 0, 0, 0, 0, 0, 1},
      {2147483520.0f, 2147483520, 2147483520u, -128, 65408, -128, 128, 1},
      {4294967040.0f, INT_MAX, 4294967040u, -1, 65535, -1, 255, 1},
      {-2147483648.0f, INT_MIN, 0, 0, 0, 0, 0, 1},
  };
  // 17 rows, run by 20 threads: the vector part loads four floats at a time, so the input is
  // padded with zeros to the next multiple of four.
  const size_t n = sizeof table / sizeof table[0];
  // Scalar casts, the same through double, and the vector casts of the same lanes.
  auto out = compile(kernel_head("conv", "device const float* gb1, device int* gb2, device int* gb3, "
                                         "device int* gb4") +
                     "float r0 = gb1[local_id];\n"
                     "double r1 = (double)(r0);\n"
                     "gb2[local_id * 7 + 0]=(int)(r0);\n"
                     "gb2[local_id * 7 + 1]=as_type<int>((uint)(r0));\n"
                     "gb2[local_id * 7 + 2]=(int)((short)(r0));\n"
                     "gb2[local_id * 7 + 3]=(int)((ushort)(r0));\n"
                     "gb2[local_id * 7 + 4]=(int)((char)(r0));\n"
                     "gb2[local_id * 7 + 5]=(int)((uchar)(r0));\n"
                     "gb2[local_id * 7 + 6]=(int)((bool)(r0));\n"
                     "gb3[local_id * 7 + 0]=(int)(r1);\n"
                     "gb3[local_id * 7 + 1]=as_type<int>((uint)(r1));\n"
                     "gb3[local_id * 7 + 2]=(int)((short)(r1));\n"
                     "gb3[local_id * 7 + 3]=(int)((ushort)(r1));\n"
                     "gb3[local_id * 7 + 4]=(int)((char)(r1));\n"
                     "gb3[local_id * 7 + 5]=(int)((uchar)(r1));\n"
                     "gb3[local_id * 7 + 6]=(int)((bool)(r1));\n"
                     "if (local_id % 4 == 0)\n{\n"
                     "float4 v0;\n"
                     "v0.xyzw = (((const device float4*)gb1)[local_id / 4]).xyzw;\n"
                     "int4 v1 = (int4)(v0);\n"
                     "uint4 v2 = (uint4)(v0.xyzw);\n"
                     "short4 v3 = (short4)(v0);\n"
                     "uchar4 v4 = (uchar4)(v0);\n"
                     "for (int r2 = 0; r2 < 4; r2++)\n{\n"
                     "gb4[(local_id + r2) * 4 + 0]=v1[r2];\n"
                     "gb4[(local_id + r2) * 4 + 1]=as_type<int>(v2[r2]);\n"
                     "gb4[(local_id + r2) * 4 + 2]=v3[r2];\n"
                     "gb4[(local_id + r2) * 4 + 3]=v4[r2];\n"
                     "}\n}\n}\n");
  ASSERT_TRUE(out.object);
  std::vector<float> in(20, 0.0f);
  for (size_t k = 0; k < n; ++k) in[k] = table[k].x;
  // The scalar and double results have seven columns per input, the vector ones four: int, uint,
  // short and uchar. In the vector part every fourth thread writes the rows of four inputs.
  std::vector<int32_t> scalar(20 * 7), dbl(20 * 7), vec(20 * 4);
  // Buffers are passed in the order gb1, gb2 and so on, followed by the number of groups and the
  // threads per group. The result is the fault text, empty when the run went well.
  ASSERT_EQ(standalone::run(*out.object->find("conv"), {in, scalar, dbl, vec}, 1, 20), "");
  for (size_t k = 0; k < n; ++k) {
    const row& r = table[k];
    SCOPED_TRACE("input " + std::to_string(r.x));
    // Every float is exact in double, so the detour through double must give the same integers,
    // saturation and NaN included.
    for (const auto* got : {&scalar, &dbl}) {
      EXPECT_EQ((*got)[k * 7 + 0], r.i);
      EXPECT_EQ(static_cast<uint32_t>((*got)[k * 7 + 1]), r.u);
      EXPECT_EQ((*got)[k * 7 + 2], r.s);
      EXPECT_EQ((*got)[k * 7 + 3], r.us);
      EXPECT_EQ((*got)[k * 7 + 4], r.c);
      EXPECT_EQ((*got)[k * 7 + 5], r.uc);
      EXPECT_EQ(static_cast<uint32_t>((*got)[k * 7 + 6]), r.b);
    }
    EXPECT_EQ(vec[k * 4 + 0], r.i);
    EXPECT_EQ(static_cast<uint32_t>(vec[k * 4 + 1]), r.u);
    EXPECT_EQ(vec[k * 4 + 2], r.s);
    EXPECT_EQ(vec[k * 4 + 3], r.uc);
  }
}

// A half has 10 fraction bits where a float has 23, so 13 bits are dropped. 0x1000 in those bits
// is exactly half a step and goes to the even neighbour; 0x1001 is above it and rounds up. Results
// are compared as bits, since a value comparison would miss the sign of zero and fail on NaN.
TEST_F(compiler_test, half_conversions_round_to_nearest_even) {
  struct row {
    uint32_t float_bits;
    uint16_t half_bits;
  };
  const row table[] = {
      {0x3f800000, 0x3c00},  // 1
      {0x3f801000, 0x3c00},  // 1 + 2^-11: tie, to even
      {0x3f803000, 0x3c02},  // 1 + 3 * 2^-11: tie, to even
      {0x3f801001, 0x3c01},  // just above the tie
      {0x477fef00, 0x7bff},  // 65504 + 15
      {0x477ff000, 0x7c00},  // 65504 + 16: infinity
      {0xc77ff000, 0xfc00},
      {0x33000000, 0x0000},  // 2^-25: tie, to zero
      {0x33000001, 0x0001},  // above it: the smallest subnormal
      {0x33c00000, 0x0002},  // 1.5 * 2^-24: tie, to even
      {0x80000000, 0x8000},  // -0
      {0x7f800000, 0x7c00},  // infinity
      {0x3dcccccd, 0x2e66},  // 0.1
      {0x7fc00000, 0x7e00},  // NaN
  };
  const size_t n = sizeof table / sizeof table[0];
  // Three parts share the kernel: float to half, int to half, and half to wider types and through
  // a product. Each part writes its own stretch of 32 results, so that the offsets 32, 64 and 96
  // separate them.
  auto out = compile(kernel_head("h", "device const float* gb1, device uint* gb2, device const int* gb3, "
                                      "device const ushort* gb4, device float* gb5") +
                     "half r0 = (half)(gb1[local_id]);\n"
                     "gb2[local_id]=(uint)(as_type<ushort>(r0));\n"
                     "half r1 = (half)(gb3[local_id]);\n"
                     "gb2[32 + local_id]=(uint)(as_type<ushort>(r1));\n"
                     "half r2 = as_type<half>(gb4[local_id]);\n"
                     "gb5[local_id]=(float)(r2);\n"
                     "gb5[32 + local_id]=(float)((int)(r2));\n"
                     "gb5[64 + local_id]=(float)((ushort)(r2));\n"
                     "gb5[96 + local_id]=(float)((uint)(r2));\n"
                     "half r3 = r2 * ((half)(3.0f));\n"
                     "gb2[64 + local_id]=(uint)(as_type<ushort>(r3));\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  std::vector<float> in(32, 0.0f);
  for (size_t k = 0; k < n; ++k) in[k] = bits_to_float(table[k].float_bits);
  // From 2048 on, halves are 2 apart: 2049 is a tie and goes to 2048 (0x6800), 2051 to 2052
  // (0x6802). 65519 still rounds down to the largest half, 65504, while 65520 is the tie that
  // becomes infinity.
  const int ints[] = {2049, 2051, 65519, 65520, -3};
  const uint16_t int_halves[] = {0x6800, 0x6802, 0x7bff, 0x7c00, 0xc200};
  std::vector<int32_t> in_int(32, 0);
  for (size_t k = 0; k < 5; ++k) in_int[k] = ints[k];
  // half inputs: smallest subnormal, infinity, -1, 65504, 1/3
  const uint16_t halves[] = {0x0001, 0x7c00, 0xbc00, 0x7bff, 0x3555};
  std::vector<uint16_t> in_half(32, 0);
  for (size_t k = 0; k < 5; ++k) in_half[k] = halves[k];
  std::vector<uint32_t> res(96);
  std::vector<float> wide(128);
  ASSERT_EQ(standalone::run(*out.object->find("h"), {in, res, in_int, in_half, wide}, 1, 32), "");
  for (size_t k = 0; k < n; ++k) EXPECT_EQ(res[k], table[k].half_bits) << "float bits " << std::hex << table[k].float_bits;
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(res[32 + k], int_halves[k]) << ints[k];
  EXPECT_EQ(wide[0], std::ldexp(1.0f, -24));
  EXPECT_EQ(wide[1], inf_f);
  EXPECT_EQ(wide[2], -1.0f);
  EXPECT_EQ(wide[3], 65504.0f);
  EXPECT_EQ(wide[32 + 1], static_cast<float>(INT_MAX));  // (int) of half infinity saturates
  EXPECT_EQ(wide[64 + 2], 65535.0f);                      // (ushort) of half -1 wraps
  EXPECT_EQ(wide[96 + 2], 0.0f);                          // (uint) of half -1 clamps
  EXPECT_EQ(wide[64 + 3], 65504.0f);
  // 0x3555 is 1365/4096, and three times that is 4095/4096, halfway between the half below 1 and 1
  // itself. The tie goes to the even one, 1.
  EXPECT_EQ(res[64 + 4], 0x3c00u);  // half(1/3) * 3 rounds to 1 in half arithmetic
}

// Each expression must work at the width of its operand, not at that of int. A rotate of the uchar
// 129 by 9 turns by 9 mod 8 = 1 and gives 3, and clz of the uchar 1 is 7, not 31.
TEST_F(compiler_test, bit_functions_work_at_the_operand_width) {
  struct row {
    const char* expr;
    uint32_t expected;
  };
  const row table[] = {
      {"clz((uchar)(r0 * 0u))", 8},          {"clz((uchar)(r0))", 7},
      {"clz((uchar)(r0 * 128u))", 0},        {"clz((char)(r0))", 7},
      {"(uint)(uchar)(clz((char)(-r0)))", 0}, {"popcount((uchar)(r0 * 255u))", 8},
      {"popcount((char)(-r0))", 8},          {"rotate((uchar)(r0 * 129u), (uchar)(r0))", 3},
      {"rotate((uchar)(r0 * 129u), (uchar)(r0 * 9u))", 3},
      {"rotate((uchar)(r0 * 129u), (uchar)(r0 * 0u))", 129},
      {"clz((ushort)(r0 * 0u))", 16},        {"clz((ushort)(r0))", 15},
      {"popcount((ushort)(r0 * 65535u))", 16},
      {"rotate((ushort)(r0 * 32769u), (ushort)(r0 * 17u))", 3},
      {"clz(r0 * 0u)", 32},                  {"clz(r0)", 31},
      {"popcount(r0 * 4294967295u)", 32},    {"rotate(r0 * 2147483649u, r0 * 33u)", 3},
      {"rotate(r0 * 5u, r0 * 32u)", 5},      {"(uint)clz(-(int)(r0))", 0},
      {"(uint)popcount(-(int)(r0))", 32},    {"as_type<uint>(abs((int)(r0 * 2147483648u)))", 2147483648u},
      {"mulhi(r0 * 4294967295u, r0 * 4294967295u)", 4294967294u},
      {"(uint)mulhi(-(int)(r0), (int)(r0 * 5u))", 4294967295u},
      {"as_type<uchar4>(r0 * 67305985u).z", 3},
      {"as_type<uint>((float)(r0))", 0x3f800000},
      {"as_type<ushort2>(r0 * 0x12345678u).y", 0x1234},
  };
  // Every operand is built from r0, which is 1 at run time but read from a buffer, so the compiler
  // cannot work the results out beforehand and the functions really run.
  std::string body = "uint r0 = gb1[0];\n";
  for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k)
    body += "gb2[" + std::to_string(k) + "]=(uint)(" + table[k].expr + ");\n";
  auto out = compile(kernel_head("bits", "device const uint* gb1, device uint* gb2") + body + "}\n");
  ASSERT_TRUE(out.object);
  uint32_t one = 1;
  // The filler makes a statement that wrote nothing stand out, as no row expects this value.
  std::vector<uint32_t> res(64, 0xdeadbeef);
  ASSERT_EQ(standalone::run(*out.object->find("bits"), {&one, res}, 1, 1), "");
  for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k) EXPECT_EQ(res[k], table[k].expected) << table[k].expr;
}

// A NaN operand gives way to the other one, whichever side it is on; two NaNs give NaN. The vector
// part mixes the cases by lane: fmin of (NaN, -2, NaN, 5) and (5, NaN, NaN, -2) is (5, -2, NaN,
// -2).
TEST_F(compiler_test, fmin_fmax_return_the_operand_that_is_not_nan) {
  auto out2 = compile(kernel_head("mm", "device const float* gb1, device float* gb2") +
                      "float r0 = gb1[0];\nfloat r1 = gb1[1];\nfloat r2 = NAN;\n"
                      "gb2[0]=fmin( r2, r0 );\ngb2[1]=fmin( r0, r2 );\ngb2[2]=fmax( r2, r1 );\n"
                      "gb2[3]=fmax( r1, r2 );\ngb2[4]=fmin( r2, r2 );\ngb2[5]=fmin( r0, r1 );\n"
                      "gb2[6]=fmax( r0, r1 );\ngb2[7]=fmax( -INFINITY, r2 );\n"
                      "float4 v0 = float4(r2, r0, r2, r1);\n"
                      "float4 v1 = (float4)(r1, r2, r2, r0);\n"
                      "float4 v2;\nv2.xyzw = fmin( v0.xyzw, v1.xyzw );\n"
                      "gb2[8]=v2.x;\ngb2[9]=v2.y;\ngb2[10]=v2.z;\ngb2[11]=v2.w;\n"
                      "double r3 = fmax( (double)(r2), (double)(r1) );\ngb2[12]=(float)(r3);\n}\n");
  ASSERT_TRUE(out2.object);
  const float in[2] = {-2.0f, 5.0f};
  std::vector<float> res(16, 123.0f);
  ASSERT_EQ(standalone::run(*out2.object->find("mm"), {in, res}, 1, 1), "");
  EXPECT_EQ(res[0], -2.0f);
  EXPECT_EQ(res[1], -2.0f);
  EXPECT_EQ(res[2], 5.0f);
  EXPECT_EQ(res[3], 5.0f);
  EXPECT_TRUE(std::isnan(res[4]));
  EXPECT_EQ(res[5], -2.0f);
  EXPECT_EQ(res[6], 5.0f);
  EXPECT_EQ(res[7], -inf_f);
  EXPECT_EQ(res[8], 5.0f);
  EXPECT_EQ(res[9], -2.0f);
  EXPECT_TRUE(std::isnan(res[10]));
  EXPECT_EQ(res[11], -2.0f);
  EXPECT_EQ(res[12], 5.0f);
}

// Swizzles are used as targets and as sources, in and out of order. From (1.5, 2.5, 3.5, 4.5),
// writing v1.wz and v1.xy gives v1 = (3.5, 4.5, 2.5, 1.5); adding 10 to y makes it 14.5, and v2 =
// v1.yx is then (14.5, 3.5).
TEST_F(compiler_test, swizzles_read_and_write_vector_lanes) {
  auto out = compile(kernel_head("sw", "device const float* gb1, device float* gb2") +
                     "float4 v0;\n"
                     "v0.xyzw = (((const device float4*)gb1)[0]).xyzw;\n"
                     "float4 v1;\n"
                     "v1.wz = v0.xy;\n"
                     "v1.xy = v0.zw;\n"
                     "v1.y = v1.y + ((float)(1.000000000000000000000000000000e+01f));\n"
                     "float2 v2 = v1.yx;\n"
                     "gb2[0]=v1.x;\ngb2[1]=v1.y;\ngb2[2]=v1.z;\ngb2[3]=v1.w;\ngb2[4]=v2.x;\ngb2[5]=v2.y;\n"
                     "int3 v3 = (int3)(v1.xyz);\n"
                     "gb2[6]=(float)(v3.z * ((int)(2)));\n"
                     "uint2 v4 = as_type<uint2>(v0.xy);\n"
                     "gb2[7]=as_type<float>(v4.y);\n"
                     "float4 v5 = float4(v0.xy, v2);\n"
                     "gb2[8]=v5.w;\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const float in[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  std::vector<float> res(16, 0.0f);
  ASSERT_EQ(standalone::run(*out.object->find("sw"), {in, res}, 1, 1), "");
  EXPECT_EQ(res[0], 3.5f);
  EXPECT_EQ(res[1], 14.5f);
  EXPECT_EQ(res[2], 2.5f);
  EXPECT_EQ(res[3], 1.5f);
  EXPECT_EQ(res[4], 14.5f);
  EXPECT_EQ(res[5], 3.5f);
  EXPECT_EQ(res[6], 4.0f);  // (int)(2.5f) * 2
  EXPECT_EQ(res[7], 2.5f);
  EXPECT_EQ(res[8], 3.5f);
}

// Lanes of local vectors written one by one, in loops and branches, read back, carried across a
// barrier and updated in place, for vectors of 2, 3 and 4 lanes of float, half, int and uint.
TEST_F(compiler_test, lanes_of_local_vectors_written_one_by_one_keep_their_values) {
  // Passes 0 and 1 take the second branch, which sets v0.w to 0.5 and raises v3.x from 7 to 9;
  // passes 2 to 4 take the first and leave v0.w at 1.5 * 4 = 6. The barrier has to stand between
  // writing lb and reading the neighbour's slot, or v0.y could come from a slot not yet written.
  auto out = compile(kernel_head("ln", "device const float* gb1, device float* gb2") +
                     "threadgroup float lb[4];\n"
                     "float4 v0;\n"
                     "half3 v1;\n"
                     "int2 v2;\n"
                     "uint4 v3;\n"
                     "v3.x = 7u;\n"
                     "v2.y = 0;\n"
                     "v1.z = (half)gb1[1];\n"
                     "for (int i = 0; i < 5; i++)\n{\n"
                     "if (i > 1)\n{\n"
                     "v0.w = gb1[0] * (float)i;\n"
                     "v2.y += i;\n"
                     "}\n"
                     "if (!(i > 1))\n{\n"
                     "v0.w = 0.5f;\n"
                     "v3.x++;\n"
                     "}\n"
                     "v0.z = v0.w + 1.0f;\n"
                     "v1.z = v1.z * (half)2.0f;\n"
                     "}\n"
                     "v0.x = (float)local_id;\n"
                     "lb[local_id] = v0.x;\n"
                     "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
                     "v0.y = lb[(local_id + 1u) & 3u];\n"
                     "gb2[local_id * 8u] = v0.x;\n"
                     "gb2[local_id * 8u + 1u] = v0.y;\n"
                     "gb2[local_id * 8u + 2u] = v0.z;\n"
                     "gb2[local_id * 8u + 3u] = v0.w;\n"
                     "gb2[local_id * 8u + 4u] = (float)v1.z;\n"
                     "gb2[local_id * 8u + 5u] = (float)v2.y;\n"
                     "gb2[local_id * 8u + 6u] = (float)v3.x;\n"
                     "}\n");
  ASSERT_TRUE(out.object) << out.full_output;
  const float in[2] = {1.5f, 0.75f};
  // Each thread owns eight results and writes seven. The eighth must keep its -1, which shows that
  // no store strayed into it.
  std::vector<float> res(32, -1.0f);
  ASSERT_EQ(standalone::run(*out.object->find("ln"), {in, res}, 1, 4), "");
  for (unsigned t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(res[t * 8], float(t));
    // Thread t reads the slot of thread t + 1, and thread 3 wraps round to slot 0.
    EXPECT_EQ(res[t * 8 + 1], float((t + 1) & 3));
    EXPECT_EQ(res[t * 8 + 2], 7.0f);  // 1.5 * 4 + 1
    EXPECT_EQ(res[t * 8 + 3], 6.0f);
    EXPECT_EQ(res[t * 8 + 4], 24.0f);  // 0.75 * 2^5
    EXPECT_EQ(res[t * 8 + 5], 9.0f);   // 2 + 3 + 4
    EXPECT_EQ(res[t * 8 + 6], 9.0f);   // 7 + 2
    EXPECT_EQ(res[t * 8 + 7], -1.0f);
  }
}

// Objects of class type in device and threadgroup memory are copied as in the shading language:
// constructed from, assigned to, passed by value, used as `this` and as operands of `?:`.
TEST_F(compiler_test, class_values_copy_to_and_from_device_and_threadgroup_memory) {
  // The kernel holds a 64 bit number as two words with constructors and a carrying operator+. Each
  // run of four elements in gb1 from index 4 on is the outcome of one kind of copy, so a failing
  // index points to the address spaces involved. The default constructor has to stay trivial for
  // threadgroup storage.
  auto out = compile(
      "// Kernel: cls\n\n#include \"metal_atomic\"\nusing namespace metal;\n"
      "struct pair64 {\n"
      "  uint lo;\n  int hi;\n"
      "  pair64() = default;\n"
      "  pair64(uint l, int h) : lo(l), hi(h) {}\n"
      "  static pair64 from(uint2 v) { return pair64(v.x, as_type<int>(v.y)); }\n"
      "  uint2 words() const { return uint2(lo, as_type<uint>(hi)); }\n"
      "  bool negative() const { return hi < 0; }\n"
      "  friend pair64 operator+(pair64 a, pair64 b) {\n"
      "    pair64 r;\n    r.lo = a.lo + b.lo;\n    r.hi = a.hi + b.hi + (r.lo < b.lo ? 1 : 0);\n    return r;\n  }\n"
      "};\n"
      "kernel void cls(device pair64* gb1, device uint* gb2, uint lid [[thread_index_in_threadgroup]])\n{\n"
      "threadgroup pair64 lb0[4];\n"
      "pair64 r0 = gb1[lid];\n"                               // device -> thread
      "lb0[lid] = gb1[lid];\n"                                // device -> threadgroup
      "pair64 r1 = lb0[lid];\n"                               // threadgroup -> thread
      "gb1[4 + lid] = r0 + pair64(1u, 0);\n"                  // thread -> device
      "gb1[8 + lid] = lb0[lid];\n"                            // threadgroup -> device
      "lb0[lid] = r1 + gb1[lid];\n"                           // thread -> threadgroup, device operand
      "gb1[12 + lid] = lb0[lid];\n"
      "pair64 r2 = pair64::from(((const device uint2*)gb1)[lid]);\n"  // vector load
      "((device uint2*)gb1)[16 + lid] = r2.words();\n"                 // vector store
      "uint4 v0 = ((const device uint4*)gb1)[lid / 2u];\n"
      "gb1[20 + lid] = pair64::from((lid & 1u) != 0u ? v0.zw : v0.xy);\n"
      "device pair64& r3 = gb1[24 + lid];\n"
      "r3 = (lid & 1u) != 0u ? r0 + r1 : gb1[lid];\n"          // ?: of a value and a device object
      "threadgroup pair64* p0 = &lb0[lid];\n"
      "*p0 = gb1[lid];\n"
      "gb1[28 + lid] = *p0;\n"
      "gb2[lid] = gb1[lid].negative() ? 1u : 0u;\n"           // member function of a device object
      "}\n");
  ASSERT_TRUE(out.object);
  struct pair {
    uint32_t lo;
    int32_t hi;
  };
  // Joins the words in unsigned arithmetic, because shifting a negative high word left would be
  // undefined in older C++ standards.
  const auto value = [](const pair& p) { return int64_t(uint64_t(uint32_t(p.hi)) << 32 | p.lo); };
  // The inputs reach the edges: 0xffffffff plus 1 must carry into the high word, -5 has its sign
  // there, 0x200000001 has both words in use, and INT64_MIN doubled wraps to 0.
  const int64_t in[4] = {int64_t(0xffffffff), -5, int64_t(0x200000001), INT64_MIN};
  std::vector<pair> mem(32, pair{0xdeadbeef, 0x1234});
  for (int i = 0; i < 4; ++i) std::memcpy(&mem[i], &in[i], 8);
  uint32_t neg[4] = {9, 9, 9, 9};
  ASSERT_EQ(standalone::run(*out.object->find("cls"), {mem, neg}, 1, 4), "");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int64_t x = in[i];
    // Doubled as unsigned, since the signed product overflows for INT64_MIN; the kernel's word by
    // word addition wraps the same way.
    const int64_t twice = int64_t(uint64_t(x) * 2);
    EXPECT_EQ(value(mem[i]), x);
    EXPECT_EQ(value(mem[4 + i]), int64_t(uint64_t(x) + 1));
    EXPECT_EQ(value(mem[8 + i]), x);
    EXPECT_EQ(value(mem[12 + i]), twice);
    EXPECT_EQ(value(mem[16 + i]), x);
    // The uint4 view covers two pairs, so thread lid loads element lid / 2 and takes the upper
    // half when lid is odd. Thread 3 loads element 1 and uses zw, which is pair 3.
    EXPECT_EQ(value(mem[20 + i]), x);
    // Odd threads choose the sum r0 + r1, a value, and even ones the device object itself; both
    // arms must come to the same type.
    EXPECT_EQ(value(mem[24 + i]), (i & 1) ? twice : x);
    EXPECT_EQ(value(mem[28 + i]), x);
    EXPECT_EQ(neg[i], x < 0 ? 1u : 0u);
  }
}

TEST_F(compiler_test, integer_division_faults_are_reported) {
  // gb1[2] selects which division runs, so each run meets at most one kind of fault. In the vector
  // statements the divisor is swizzled, which puts r1 under r0 and 3 under 1.
  auto out = compile(kernel_head("dv", "device const int* gb1, device int* gb2") +
                     "int r0 = gb1[0];\nint r1 = gb1[1];\nuint r2 = as_type<uint>(r1);\n"
                     "gb2[0]=r0 / ((int)(7));\n"
                     "int r3 = gb1[2];\n"
                     "if (r3 == ((int)(0)))\n{\ngb2[1]=r0 / r1;\n}\n"
                     "if (r3 == ((int)(1)))\n{\ngb2[2]=r0 % r1;\n}\n"
                     "if (r3 == ((int)(2)))\n{\ngb2[3]=as_type<int>(as_type<uint>(r0) / r2);\n}\n"
                     "int2 v0;\nv0.x = r0;\nv0.y = ((int)(1));\nint2 v1;\nv1.x = ((int)(3));\nv1.y = r1;\nint2 v2;\n"
                     "if (r3 == ((int)(3)))\n{\nv2.xy = v0.xy / v1.yx;\ngb2[4]=v2.x;\n}\n"
                     "if (r3 == ((int)(4)))\n{\nv2.xy = v0.xy % v1.yx;\ngb2[4]=v2.x;\n}\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const auto& k = *out.object->find("dv");
  struct row {
    int a, b, op;  // op 0: int /, 1: int %, 2: uint /
    const char* fault;
  };
  // INT_MIN / -1 is a fault because 2^31 does not fit in an int, and the remainder shares it. Read
  // as unsigned, the same bits are 2^31 divided by 2^32 - 1, which is simply 0.
  const row table[] = {
      {7, 0, 0, "integer division by zero"},
      {7, 0, 1, "integer division by zero"},
      {7, 0, 2, "integer division by zero"},
      {INT_MIN, -1, 0, "integer division overflow"},
      {INT_MIN, -1, 1, "integer division overflow"},
      {INT_MIN, -1, 2, ""},  // unsigned: no overflow
      {-7, 2, 0, ""},
      // Vector lanes: (r0, 1) / (r1, 3) and %.
      {7, 0, 3, "integer division by zero"},
      {7, 0, 4, "integer division by zero"},
      {INT_MIN, -1, 3, "integer division overflow"},
      {INT_MIN, -1, 4, "integer division overflow"},
      {-7, 2, 3, ""},
  };
  for (const row& r : table) {
    // Two threads meet the same fault, and the run must still return the message once.
    const int in[3] = {r.a, r.b, r.op};
    int res[5] = {};
    EXPECT_EQ(standalone::run(k, {in, res}, 1, 2), r.fault) << r.a << " op " << r.op << " " << r.b;
  }
  int res[5] = {};
  // The runs share `res`, and ops 0 to 2 each fill a slot of their own. Ops 3 and 4 both write
  // slot 4, so the remainder of the last run is what stays there.
  for (int op = 0; op < 5; ++op) {
    const int in[3] = {-7, 2, op};
    ASSERT_EQ(standalone::run(k, {in, res}, 1, 1), "");
  }
  EXPECT_EQ(res[1], -3);
  EXPECT_EQ(res[2], -1);
  // As unsigned, -7 is 4294967289, and half of that is 2147483644, far from the signed answer -3.
  EXPECT_EQ(res[3], static_cast<int>((0u - 7u) / 2u));
  EXPECT_EQ(res[4], -1);  // the last statement run: (-7, 1) % (2, 3)
}

// Unsigned division by a divisor declared const (the lanes forms declare the group's values so)
// goes through the divisor's reciprocal: quotient and remainder stay exact at the edges of the
// range (dividends at and next to multiples of the divisor, the largest values, divisors of one
// and of 2^31 and above) and a zero divisor is still the run's fault.
TEST_F(compiler_test, unsigned_division_by_a_fixed_divisor_is_exact) {
  // r0 numbers the threads across all groups, 64 to a group. Thread r0 takes its dividend and
  // divisor from elements 2 * r0 and 2 * r0 + 1 and leaves quotient and remainder in the same
  // places. The `const` on r2 is what selects the reciprocal path, so it must not be dropped.
  auto out = compile(kernel_head("dq", "device const uint* gb1, device uint* gb2") +
                     "uint r0 = group_id * ((uint)(64u)) + local_id;\n"
                     "uint r1 = gb1[((uint)(2u)) * r0];\n"
                     "const uint r2 = gb1[((uint)(2u)) * r0 + ((uint)(1u))];\n"
                     "uint r3 = r1 / r2;\n"
                     "uint r4 = r1 % r2;\n"
                     "gb2[((uint)(2u)) * r0]=r3;\n"
                     "gb2[((uint)(2u)) * r0 + ((uint)(1u))]=r4;\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const auto& k = *out.object->find("dq");
  std::vector<uint32_t> pairs;
  const auto add = [&](uint32_t a, uint32_t b) {
    pairs.push_back(a);
    pairs.push_back(b);
  };
  const uint32_t top = 0xFFFFFFFFu;
  const uint32_t divisors[] = {1u, 2u, 3u, 7u, 10u, 255u, 65535u, 65536u, 65537u, 641u, 6700417u,
                               0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, top};
  for (uint32_t b : divisors) {
    // For b = 10 this is 4294967290. The dividends just below it and at it differ by one in the
    // quotient, which is where an inexact reciprocal would show first.
    const uint32_t last = top / b * b;  // the largest multiple of b
    // Some of these wrap for large divisors, as b + 1 does for the largest value. That is
    // harmless: the result is just another dividend, and the host computes the expected values
    // from the same pair.
    for (uint32_t a : {0u, 1u, b - 1u, b, b + 1u, 2u * b - 1u, last - b, last - 1u, last, top - 1u, top})
      add(a, b);
  }
  // Multiples of the divisor at which a reciprocal in double falls one short.
  for (const auto& [a, b] : {std::pair{2408482450u, 9377u}, {1411833045u, 1996935u}, {3014636826u, 841u},
                             {1704038400u, 495360u}, {3200542805u, 107u}})
    add(a, b);
  // The state of a xorshift generator; it must not be zero, as zero would yield zero for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull;  // a fixed sequence: the same cases every run
  const auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Tops the list up to 4096 pairs, enough for 64 groups of 64 threads.
  while (pairs.size() < 2u * 64u * 64u) {
    // The top five bits give a shift of 0 to 31, so small divisors turn up as well as large ones.
    // A divisor shifted down to 0 is replaced by 1, because one zero would make the whole run a
    // fault.
    const uint64_t r = next();
    // Divisors of every size: the low word shifted by a random count.
    const uint32_t b = uint32_t(r) >> (r >> 59);
    add(uint32_t(r >> 32), b == 0 ? 1u : b);
  }
  // Rounds up to whole groups, and the next line pads with 1 / 1. Every thread of a group divides,
  // so unpadded places would read past the list or divide by zero. With 4096 pairs the groups come
  // out even.
  const unsigned n = unsigned(pairs.size() / 2), groups = (n + 63u) / 64u;
  pairs.resize(2u * 64u * groups, 1u);
  std::vector<uint32_t> res(pairs.size());
  ASSERT_EQ(standalone::run(k, {pairs, res}, groups, 64), "");
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t a = pairs[2 * i], b = pairs[2 * i + 1];
    ASSERT_EQ(res[2 * i], a / b) << a << " / " << b;
    ASSERT_EQ(res[2 * i + 1], a % b) << a << " % " << b;
  }
  // All 64 threads divide 5 by 5 except thread 17, whose divisor is element 2 * 17 + 1. A single
  // zero among the group's lanes must be enough to report the fault.
  pairs.assign(2u * 64u, 5u);
  pairs[2 * 17 + 1] = 0;
  res.assign(pairs.size(), 0);
  EXPECT_EQ(standalone::run(k, {pairs, res}, 1, 64), "integer division by zero");
}

// Shift statements take the count modulo the width of the shifted value's type, scalars and
// vector lanes alike (narrow values shift in int and keep their low bits); a count read from
// memory changes nothing.
TEST_F(compiler_test, shift_counts_work_modulo_the_width) {
  // One count r0 is applied to int, uint, uchar and short values and to vector lanes. The swizzled
  // v1.yx gives lane x the count r0 + 1 and lane y the count r0, so lanes that were mixed up would
  // show.
  auto out = compile(kernel_head("sh", "device const uint* gb1, device int* gb2") +
                     "uint r0 = gb1[0];\n"
                     "int r1 = as_type<int>(gb1[1]);\n"
                     "uchar r2 = (uchar)(gb1[1]);\n"
                     "short r3 = (short)(gb1[1]);\n"
                     "uint r4 = as_type<uint>(r1) << r0;\n"
                     "int r5 = r1 >> r0;\n"
                     "uchar r6 = r2 << r0;\n"
                     "short r7 = r3 >> r0;\n"
                     "uchar r8 = r2 >> r0;\n"
                     "int2 v0;\nv0.x = r1;\nv0.y = ((int)(3));\n"
                     "uint2 v1;\nv1.x = r0;\nv1.y = r0 + ((uint)(1u));\n"
                     "int2 v2;\nv2.xy = v0.xy << v1.yx;\n"
                     "uchar2 v3;\nv3.x = r2;\nv3.y = r2;\n"
                     "uchar2 v4;\nv4.xy = v3.xy >> v1.xy;\n"
                     "gb2[0]=as_type<int>(r4);\ngb2[1]=r5;\ngb2[2]=(int)(r6);\ngb2[3]=(int)(r7);\n"
                     "gb2[4]=(int)(r8);\ngb2[5]=v2.x;\ngb2[6]=v2.y;\ngb2[7]=(int)(v4.x);\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const auto& k = *out.object->find("sh");
  // The counts lie at and around 8, 16 and 32, where the widths part: 8 leaves a uchar unshifted
  // but moves a short by 8. The largest value also makes r0 + 1 wrap to 0, which agrees with (n +
  // 1) % 32.
  for (uint32_t n : {0u, 1u, 5u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 40u, 255u, 0xffffffffu}) {
    SCOPED_TRACE(n);
    // The top bit makes the int negative, so a right shift must bring in sign bits. The low byte
    // is 0x96, whose own top bit is set, though as a uchar it must shift in zeros.
    const uint32_t in[2] = {n, 0x80000096u};
    int res[8] = {};
    ASSERT_EQ(standalone::run(k, {in, res}, 1, 1), "");
    const int32_t v = int32_t(in[1]);
    const uint8_t c = uint8_t(in[1]);
    const int16_t h = int16_t(in[1]);
    EXPECT_EQ(uint32_t(res[0]), uint32_t(v) << (n % 32));
    EXPECT_EQ(res[1], v >> (n % 32));
    // For n = 9 the byte 0x96 moves by 1 to 0x12c, and the cast back keeps 0x2c.
    EXPECT_EQ(res[2], int(uint8_t(c << (n % 8))));
    EXPECT_EQ(res[3], int(int16_t(h >> (n % 16))));
    EXPECT_EQ(res[4], int(uint8_t(c >> (n % 8))));
    EXPECT_EQ(uint32_t(res[5]), uint32_t(v) << ((n + 1) % 32));
    EXPECT_EQ(res[6], int(3u << (n % 32)));
    EXPECT_EQ(res[7], int(uint8_t(c >> (n % 8))));
  }
}

// Vector lanes narrower than int divide in int as scalars of their type do: the most negative
// value divided by -1 gives itself; int lanes still fault.
TEST_F(compiler_test, narrow_vector_lanes_divide_as_scalars) {
  // The first two inputs are short dividends and the next two their divisors; the fifth is a char
  // dividend that is divided by the third. Dividing in int makes -32768 / -1 the representable
  // 32768, and storing it as a short gives -32768 again, with remainder 0.
  auto out = compile(kernel_head("nd", "device const int* gb1, device int* gb2") +
                     "short2 v0;\nv0.x = (short)(gb1[0]);\nv0.y = (short)(gb1[1]);\n"
                     "short2 v1;\nv1.x = (short)(gb1[2]);\nv1.y = (short)(gb1[3]);\n"
                     "short2 v2;\nv2.xy = v0.xy / v1.xy;\n"
                     "short2 v3;\nv3.xy = v0.xy % v1.xy;\n"
                     "char2 v4;\nv4.x = (char)(gb1[4]);\nv4.y = (char)(gb1[1]);\n"
                     "char2 v6;\nv6.x = (char)(gb1[2]);\nv6.y = (char)(gb1[3]);\n"
                     "char2 v5;\nv5.xy = v4.xy / v6.xy;\n"
                     "gb2[0]=(int)(v2.x);\ngb2[1]=(int)(v2.y);\ngb2[2]=(int)(v3.x);\n"
                     "gb2[3]=(int)(v5.x);\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const auto& k = *out.object->find("nd");
  const int in[5] = {-32768, 7, -1, 2, -128};
  int res[4] = {};
  ASSERT_EQ(standalone::run(k, {in, res}, 1, 1), "");
  EXPECT_EQ(res[0], -32768);
  EXPECT_EQ(res[1], 3);
  EXPECT_EQ(res[2], 0);
  EXPECT_EQ(res[3], -128);
  // The third value is the divisor of the x lanes, so a zero there must still fault, although
  // narrow lanes cannot overflow.
  const int zero[5] = {1, 7, 0, 2, 1};
  EXPECT_EQ(standalone::run(k, {zero, res}, 1, 1), "integer division by zero");
}

// Half arithmetic rounds every operation to half: a * b + c rounds the product before the sum,
// in scalars and vector lanes. (1 + 2^-10) * (1 + 2^-7) + 1: 0x4004, not the fused 0x4005.
TEST_F(compiler_test, half_operations_round_to_half_one_by_one) {
  // The exact product is 1 + 9 * 2^-10 + 2^-17, and rounding it to half drops the last term.
  // Adding 1 gives a tie that goes to the even 0x4004. A fused operation would keep the small
  // term, land above the tie and give 0x4005.
  auto out = compile(kernel_head("hm", "device const half* gb1, device half* gb2") +
                     "half r0 = gb1[0];\nhalf r1 = gb1[1];\nhalf r2 = gb1[2];\n"
                     "half r3 = r0 * r1 + r2;\n"
                     "half2 v0;\nv0.x = r0;\nv0.y = r2;\nhalf2 v1;\nv1.x = r1;\nv1.y = r1;\n"
                     "half2 v2;\nv2.xy = v0.xy * v1.xy + v0.yx;\n"
                     "gb2[0]=r3;\ngb2[1]=v2.x;\ngb2[2]=v2.y;\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  const auto& k = *out.object->find("hm");
  // The bit patterns of 1 + 2^-10, 1 + 2^-7 and 1. Results are compared as bits, because right and
  // wrong differ only in the last place.
  const uint16_t in[3] = {0x3c01, 0x3c08, 0x3c00};
  uint16_t res[3] = {};
  ASSERT_EQ(standalone::run(k, {in, res}, 1, 1), "");
  EXPECT_EQ(res[0], 0x4004);
  EXPECT_EQ(res[1], 0x4004);
  EXPECT_EQ(res[2], 0x4004);  // 1 * (1 + 2^-7) + (1 + 2^-10): 2 + 4.5 * 2^-9, to even
}

// A half classified while registers are short: with the processor's native half instructions,
// clang 14 compared a spilled 1.0h the wrong way round in isnormal (65504 <= |x| for
// |x| <= 65504), so every thread skipped its copy. Each thread copies element 4 id + 17 to
// 4 id + 16.
TEST_F(compiler_test, halves_are_classified_right_under_register_pressure) {
  // For all 16 threads r2 is at most 15 - 64 = -49, so r3 is true, r4 and r5 are 1.0 and isnormal
  // must say yes. The loop over r9 yields nothing that is used later; it belongs to the shape of
  // code that brings the spill about, so it should not be tidied away.
  auto out = compile(kernel_head("hc", "device uint* gb0, device int* gb1") +
                     "uint r0 = group_id << ((uint)(3u));\nuint r1 = r0 + local_id;\n"
                     "int r2 = as_type<int>(r0) + as_type<int>(local_id) + ((int)(-64));\n"
                     "bool r3 = r2 < ((int)(-6));\nhalf r4 = (half)(r3);\nhalf r5 = floor( r4 );\n"
                     "bool r6 = isnormal( r5 );\n"
                     "gb0[r1]=((uint)(64u));\n"
                     "uint r7 = r1 << ((uint)(2u));\ndevice int* r8 = gb1 + (r7 + ((uint)(17u)));\n"
                     "int r9 = ((int)(-1));\nfor (; r9<((int)(7));)\n{\nint r10 = r9 + ((int)(2));\nr9 = r10;\n}\n"
                     "gb1[r1]=((int)(0));\n"
                     "if (r6)\n{\nint r11 = *r8;\ngb1[r7 + ((uint)(16u))]=r11;\n}\n"
                     "}\n");
  ASSERT_TRUE(out.object);
  std::vector<uint32_t> marks(16);
  // The highest element read is 4 * 15 + 17 = 77. The zeros written by gb1[r1] reach elements 0 to
  // 15 and the copies start at 16, so neither disturbs the other or the sources at 4 id + 17.
  std::vector<int> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = int(1000 + i);
  ASSERT_EQ(standalone::run(*out.object->find("hc"), {marks, data}, 2, 8), "");
  for (int t = 0; t < 16; ++t) EXPECT_EQ(data[4 * t + 16], 1000 + 4 * t + 17) << "thread " << t;
}

TEST_F(compiler_test, launcher_maps_builtins_buffers_and_group_storage) {
  // Parameters come in mixed order, with built-in values in scalar, vector and narrow types
  // between the buffers. Thread 3 of each group reports for the group, after a barrier that lets
  // the slots of lb0 and lb1 be filled first.
  auto out = compile(
      "// Kernel: lay\n\nusing namespace metal;\n"
      "kernel void lay(device uint* out [[buffer(3)]], uint3 gid [[thread_position_in_grid]],\n"
      "  ushort lid [[thread_index_in_threadgroup]], uint2 tpg [[threads_per_threadgroup]],\n"
      "  device const uint* in, uint ng [[threadgroups_per_grid]], constant uint& n [[buffer(4)]],\n"
      "  uint grid [[threads_per_grid]])\n{\n"
      "threadgroup uint lb0[4];\n"
      "threadgroup float lb1;\n"
      "lb0[lid] = in[0] + gid.x;\n"
      "if (lid == 0) lb1 = 0.5f;\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "uint r0 = 0;\n"
      "for (uint r1 = 0; r1 < n; r1++) r0 += r1;\n"
      "if (lid == 3)\n{\n"
      "out[gid.x / 4] = lb0[0] + lb0[1] + lb0[2] + lb0[3] + (uint)(lb1 * 4.0f);\n"
      "out[8 + gid.x / 4] = tpg.x * 100 + ng * 10 + tpg.y + grid * 1000 + r0 * 10000;\n"
      "}\n}\n");
  ASSERT_TRUE(out.object);
  const auto* k = out.object->find("lay");
  ASSERT_NE(k, nullptr);
  // The barrier makes threads of a group wait for one another in mid-kernel, and the loop adds
  // yield points; either needs threads that can be suspended.
  EXPECT_TRUE(k->needs_fibers);
  uint32_t in = 10, n = 4;
  std::vector<uint32_t> res(16, 0);
  // A counter shared by all runs, so it has to be cleared before a run whose yields are counted.
  standalone::yields = 0;
  // Without an attribute a buffer takes its position among the buffers: `in` is buffer 1.
  ASSERT_EQ(standalone::run(*k, {nullptr, &in, nullptr, res, &n}, 2, 4), "");
  // Each of the four threads adds in[0] = 10 to its grid position: 40 plus 0 to 3 for the first
  // group, 40 plus 4 to 7 for the second. The final 2 is lb1 * 4, with lb1 set by thread 0 to 0.5.
  EXPECT_EQ(res[0], 40u + 0 + 1 + 2 + 3 + 2);
  EXPECT_EQ(res[1], 40u + 4 + 5 + 6 + 7 + 2);
  // The decimal places keep the values apart: 4 threads per group in x give 400, 2 groups give 20,
  // the y size gives 1, the grid of 8 gives 8000 and the loop sum 0 + 1 + 2 + 3 gives 60000.
  EXPECT_EQ(res[8], 400u + 20 + 1 + 8000 + 60000);
  EXPECT_EQ(standalone::yields, 8u * 4);  // one yield point per loop iteration
}

TEST_F(compiler_test, kernels_without_loops_or_barriers_may_run_without_fibers) {
  // Two kernels in one text, so the flag must be worked out for each kernel by itself. The second
  // has a loop but no barrier, which is already enough to need fibers.
  auto out = compile(kernel_head("plain", "device float* gb1") + "gb1[local_id]=(float)(local_id);\n}\n" +
                     "kernel void second(device float* gb1)\n{\nwhile (gb1[0] > 1.0f)\n{\ngb1[0] *= 0.5f;\n}\n}\n");
  ASSERT_TRUE(out.object);
  ASSERT_EQ(out.object->kernels().size(), 2u);
  EXPECT_FALSE(out.object->find("plain")->needs_fibers);
  EXPECT_TRUE(out.object->find("second")->needs_fibers);
  EXPECT_EQ(out.object->find("absent"), nullptr);
}

TEST_F(compiler_test, a_compile_error_gives_its_diagnostics) {
  const std::string text = kernel_head("bad", "device float* gb1") + "float r0 = gb1[0];\nr9 = r0;\n}\n";
  auto out = softmetal::compiler::compile(text, standalone::services());
  EXPECT_FALSE(out.object);
  EXPECT_NE(out.first_diagnostic.find("program_source:10:"), std::string::npos) << out.first_diagnostic;
  EXPECT_NE(out.first_diagnostic.find("error:"), std::string::npos) << out.first_diagnostic;
  EXPECT_NE(out.first_diagnostic.find("r9"), std::string::npos) << out.first_diagnostic;
  // The first diagnostic is an excerpt of the full output, which in addition quotes the source
  // line.
  EXPECT_NE(out.full_output.find(out.first_diagnostic), std::string::npos);
  EXPECT_NE(out.full_output.find("r9 = r0;"), std::string::npos) << out.full_output;
}

TEST_F(compiler_test, a_function_without_definition_is_a_compile_error) {
  // The declaration lets the call pass the syntax and type checks, so the missing body can show
  // only when symbols are resolved. It must surface as a compile result that names the function,
  // not later when the kernel is loaded or run.
  const std::string text = "float helper(float x);\n" + kernel_head("undef", "device float* gb1") +
                           "gb1[0]=helper(gb1[1]);\n}\n";
  auto out = softmetal::compiler::compile(text, standalone::services());
  EXPECT_FALSE(out.object);
  EXPECT_NE(out.full_output.find("helper"), std::string::npos) << out.full_output;
  EXPECT_NE(out.first_diagnostic.find("undefined reference"), std::string::npos) << out.first_diagnostic;
}

TEST_F(compiler_test, the_second_compile_of_a_text_is_a_cache_hit) {
  const std::string text = kernel_head("c", "device float* gb1") + "gb1[local_id]=((float)(2.0f));\n}\n";
  // The counters run on across tests, so they start from zero here. One compiler run and no hit is
  // right only if this text is not in the cache yet; another test with the same text and the same
  // cache would upset it.
  softmetal::test::reset_compiler_stats();
  ASSERT_TRUE(compile(text).object);
  EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 1u);
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 0u);
  auto again = compile(text);
  ASSERT_TRUE(again.object);
  EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 1u);
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 1u);
  // Running the second object shows that what comes out of the cache is a working kernel and not
  // just a counted hit.
  float x = 0;
  EXPECT_EQ(standalone::run(*again.object->find("c"), {&x}, 1, 1), "");
  EXPECT_EQ(x, 2.0f);

  struct stat st {};
  const std::string dir = cache_home_ + "/softmetal";
  // lstat does not follow a symbolic link, so a link in place of the directory would fail the next
  // check. Mode 0700 leaves access to the owner alone, which matters for a place that code is
  // loaded from.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every kernel header is part of the cache key: a changed header never loads a stale object.
TEST(compiler_cache_key, covers_every_file_of_the_kernel_header_directory) {
  // Compares the compiler's own list with the directory in the source tree. Adding, renaming or
  // removing a header without updating the list fails here, before a changed header could go
  // unnoticed by the cache key.
  const std::filesystem::path dir = SOFTMETAL_SOURCE_KERNEL_INCLUDE;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Sorting makes the comparison stable and also
  // requires the compiler's list to be in sorted order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(softmetal::compiler::kernel_header_names(), files);
  // Names a few headers outright, so that a wrong or empty directory cannot pass just because both
  // lists agree.
  for (const char* h : {"metal_stdlib", "metal_atomic", "metal_texture", "softmetal_abi.h", "softmetal_pixel.h"})
    EXPECT_NE(std::find(files.begin(), files.end(), h), files.end()) << h;
}

TEST(compiler_rewrite, conversion_casts_become_the_conversion_template) {
  struct row {
    const char* in;
    const char* out;
  };
  // A cast or constructor with one operand becomes convert, one with several becomes make, and
  // pointer casts become bounded pointers. The operand ends where a cast's would: (uint)r5.x + 1
  // converts r5.x and leaves the + 1 outside. sizeof, calls, unknown type names, conversion
  // operators, strings and comments must come through unchanged.
  const row table[] = {
      {"x = (int)(r0);", "x = ::metal::__sm::convert<int>((r0));"},
      {"x = ((float)(5.0e-01f));", "x = (::metal::__sm::convert<float>((5.0e-01f)));"},
      {"x = (uint)r5.x + 1;", "x = ::metal::__sm::convert<uint>(r5.x) + 1;"},
      {"x = (float4)(v1.xyzw);", "x = ::metal::__sm::convert<float4>((v1.xyzw));"},
      {"x = (float2)(a, b);", "x = ::metal::__sm::make<float2>(a, b);"},
      {"x = (float)(int)(y);", "x = ::metal::__sm::convert<float>(::metal::__sm::convert<int>((y)));"},
      {"x = (unsigned int)-y;", "x = ::metal::__sm::convert<unsigned int>(-y);"},
      {"x = a * (uint)as_type<int>(b) / c;", "x = a * ::metal::__sm::convert<uint>(as_type<int>(b)) / c;"},
      {"x = uint2(a, b) + float(c);", "x = ::metal::__sm::make<uint2>(a, b) + ::metal::__sm::convert<float>(c);"},
      {"x = (const device float4*)gb1;", "x = (::metal::__sm::ptr<const device float4>)gb1;"},
      {"x = (device atomic_uint*)&p[1];", "x = (::metal::__sm::ptr<device atomic_uint>)::metal::__sm::address_of(p, 1);"},
      {"x = sizeof(float) + f(a)(b);", "x = sizeof(float) + f(a)(b);"},
      {"x = (tamrix_int64)(y);", "x = (tamrix_int64)(y);"},
      {"operator float() const;", "operator float() const;"},
      {"x = \"(int)(y)\"; // (int)(y)", "x = \"(int)(y)\"; // (int)(y)"},
  };
  for (const row& r : table) {
    // The statement stands on a line of its own inside a function, and the search includes both
    // line breaks, so extra text before or after the expected result counts as a failure.
    const auto rw = softmetal::compiler::rewrite_source(std::string("void f() {\n") + r.in + "\n}\n");
    EXPECT_NE(rw.text.find(std::string("\n") + r.out + "\n"), std::string::npos) << r.in << "\n" << rw.text;
  }
}

// Every memory access of a text is bounded: pointer types carry their object's bounds, arrays
// are bounded objects, stores and element addresses go through the checked forms, and the
// launcher binds buffers with their lengths.
TEST(compiler_rewrite, accesses_are_bounded_by_their_objects) {
  // One text with each form of access: array parameters, buffers with and without an index, group
  // and private arrays, pointers, casts and compound stores. The lane store v[1] and the sizeof
  // are counterexamples: a local vector is no memory object with bounds, and sizeof reads nothing,
  // so both must stay as they are.
  const auto rw = softmetal::compiler::rewrite_source(
      "void h(thread ushort u[4], device const float* f);\n"
      "kernel void k(device float* gb1, device uint* gb2 [[buffer(3)]], constant uint& n [[buffer(4)]])\n{\n"
      "threadgroup uint lb[32];\n"
      "float a[8];\n"
      "float4 v;\n"
      "device float* p = gb1 + 1;\n"
      "threadgroup uint* q = &lb[n];\n"
      "p[n] = 2.0f;\n"
      "*p += 3.0f;\n"
      "((device uint2*)gb2)[n] = v.xy;\n"
      "a[n] = 1.0f;\n"
      "v[1] = 2.0f;\n"
      "uint x = sizeof(float) * n;\n"
      "size_t z = reinterpret_cast<size_t>(p);\n"
      "}\n");
  const std::string ptr = "::metal::__sm::ptr<";
  // The fragments are looked up independently, so their order is not checked. gb1 has no attribute
  // and takes binding 0, the others keep 3 and 4. The kernel's info record sums the private arrays
  // first, here float[8], and the group storage second, here uint[32].
  for (const std::string& line : std::vector<std::string>{
           "void h(" + ptr + "thread ushort> u, " + ptr + "device const float> f);",
           "kernel void k(" + ptr + "device float> gb1, " + ptr + "device uint> gb2",
           "const auto lb = ::metal::__sm::group_array<threadgroup uint[32]>(__softmetal_services->"
           "threadgroup_alloc(sizeof(uint[32]), alignof(uint[32])), &__softmetal_object_0);",
           "::metal::__sm::private_array<float[8]> a; a.__object = &__softmetal_object_1;",
           "\nfloat4 v;\n",
           ptr + "device float> p = gb1 + 1;",
           ptr + "threadgroup uint> q = ::metal::__sm::address_of(lb, n);",
           "::metal::__sm::store_at(p, n) = 2.0f;",
           "::metal::__sm::store_ref(p) += 3.0f;",
           "::metal::__sm::store_at(((" + ptr + "device uint2>)gb2), n) = v.xy;",
           "::metal::__sm::store_at(a, n) = 1.0f;",
           "\nv[1] = 2.0f;\n",
           "\nuint x = sizeof(float) * n;\n",
           "size_t z = ::metal::__sm::reinterpret_value<size_t>(p);",
           "k(::metal::__sm::bind_buffer<device float>(__sm_args, 0), ::metal::__sm::bind_buffer<device uint>("
           "__sm_args, 3), ::metal::__sm::bind_reference<constant uint>(__sm_args, 4)",
           "__softmetal_info_k = {0ul + sizeof(float[8]), 0ul + sizeof(uint[32])};"})
    EXPECT_NE(rw.text.find(line), std::string::npos) << line << "\n" << rw.text;
  // For measurements only: the text as it was, with plain pointers.
  const auto plain = softmetal::compiler::rewrite_source("kernel void k(device float* gb1)\n{\ngb1[0] = 1.0f;\n}\n", false);
  EXPECT_NE(plain.text.find("kernel void k(device float* gb1"), std::string::npos) << plain.text;
  EXPECT_NE(plain.text.find("\ngb1[0] = 1.0f;\n"), std::string::npos) << plain.text;
}

// Division and shift statements call the checked division and the modulo-width shifts of the
// kernel header; other forms and code outside kernels stay as written.
TEST(compiler_rewrite, division_and_shift_statements_of_kernels_go_through_the_header) {
  // One row describes a pair of related operators: the first is tried on vector lanes and in a
  // chain, the second on a scalar with casts on both sides. `cast` is the scalar type that goes
  // with the pair.
  struct row {
    const char* op;
    const char* call;  // for "/" or "<<"
    const char* other_op;
    const char* other_call;
    const char* cast;
  };
  const row table[] = {{"/", "divide", "%", "remainder", "int"},
                       {"<<", "shift_left", ">>", "shift_right", "uint"}};
  for (const row& r : table) {
    SCOPED_TRACE(r.op);
    const std::string op = r.op, other = r.other_op, cast = r.cast;
    // Four uses, of which two are to be rewritten: the vector statement and the declaration with
    // two cast operands. The helper function lies outside the kernel, and the chain a / b / c is
    // not a single operation on two operands, so both are left alone.
    const auto rw = softmetal::compiler::rewrite_source(
        "inline int h(int a, int b) { return a " + op + " b; }\n"
        "kernel void k(device int* gb1)\n{\n"
        "v1.xy = v2.xy " + op + " v3.yx;\n" +
        cast + " r5 = (" + cast + ")(r3) " + other + " ((" + cast + ")(7));\n"
        "r7 = a " + op + " b " + op + " c;\n"
        "}\n");
    EXPECT_NE(rw.text.find("inline int h(int a, int b) { return a " + op + " b; }"), std::string::npos)
        << rw.text;
    // The operator itself turns into the comma and the blanks around it stay, which explains the
    // space before the comma in the expected text.
    EXPECT_NE(rw.text.find("v1.xy = ::metal::__sm::" + std::string(r.call) + "(v2.xy , v3.yx);"),
              std::string::npos)
        << rw.text;
    // The casts are rewritten inside the new call as well, so both rewrites have to work on the
    // same statement without getting in each other's way.
    EXPECT_NE(rw.text.find(cast + " r5 = ::metal::__sm::" + r.other_call + "(::metal::__sm::convert<" +
                           cast + ">((r3)) , (::metal::__sm::convert<" + cast + ">((7))));"),
              std::string::npos)
        << rw.text;
    EXPECT_NE(rw.text.find("r7 = a " + op + " b " + op + " c;"), std::string::npos) << rw.text;
  }
}

// The single lanes of a local vector that nothing names whole become elements of its storage;
// a vector named whole, by several lanes at once or by an index, one whose name is declared again
// in its scope, a parameter and a lane under sizeof keep their form.
TEST(compiler_rewrite, single_lanes_of_local_vectors_become_elements_of_their_storage) {
  // v0, v2, v3 and v6 qualify, and v2 does so although it is initialised as a whole. The others
  // each break one condition: v1 is stored whole, v4 is written as .xy, v5 is indexed and v7 is
  // declared again in an inner block. One such use is enough to keep every lane of that vector as
  // written.
  const auto rw = softmetal::compiler::rewrite_source(
      "inline float h(float4 p) { p.x = 1.0f; return p.x; }\n"
      "kernel void k(device float* gb1, device float4* gb2)\n{\n"
      "float4 v0;\n"
      "v0.w = 1.0f;\n"
      "v0.x = v0.w + 2.0f;\n"
      "gb1[0] = v0.x;\n"
      "float4 v1;\n"
      "v1.x = 3.0f;\n"
      "gb2[0] = v1;\n"
      "int2 v2 = int2(1, 2), v3;\n"
      "v3.y = v2.x;\n"
      "float2 v4;\n"
      "v4.xy = float2(1.0f);\n"
      "v4.x = 2.0f;\n"
      "float4 v5;\n"
      "v5[1] = 4.0f;\n"
      "v5.y = 5.0f;\n"
      "half3 v6;\n"
      "v6.b += 1.0f;\n"
      "float4 v7;\n"
      "v7.r = 1.0f;\n"
      "{ int v7 = 2; gb1[1] = v7; }\n"
      "gb1[2] = v7.r;\n"
      "uint s = sizeof(v0.x);\n"
      "}\n");
  // Lane letters become indices, x to 0 and w to 3. Colour names count the same way, so v6.b is
  // lane 2.
  const std::string lane = "::metal::__sm::lane_of<";
  for (const std::string& line : std::vector<std::string>{
           "inline float h(float4 p) { p.x = 1.0f; return p.x; }",
           "\n" + lane + "3>(v0) = 1.0f;\n",
           "\n" + lane + "0>(v0) = " + lane + "3>(v0) + 2.0f;\n",
           "::metal::__sm::store_at(gb1, 0) = " + lane + "0>(v0);",
           "\nv1.x = 3.0f;\n",
           "\n" + lane + "1>(v3) = " + lane + "0>(v2);\n",
           "\nv4.x = 2.0f;\n",
           "\nv5.y = 5.0f;\n",
           "\n" + lane + "2>(v6) += 1.0f;\n",
           "\nv7.r = 1.0f;\n",
           "= v7.r;\n",
           "\nuint s = sizeof(v0.x);\n"})
    EXPECT_NE(rw.text.find(line), std::string::npos) << line << "\n" << rw.text;
}

TEST(compiler_rewrite, loops_in_kernels_get_yield_points_and_lines_stay) {
  // Covers for, while and do loops, an empty body and a body without braces. The helper's endless
  // loop lies outside the kernel and must get no yield point.
  const std::string text =
      "inline void helper() { for (;;) { } }\n"
      "kernel void k(device uint* gb1)\n{\n"
      "for (; r1<r2;)\n{\nr1 = r1 + 1;\n}\n"
      "while (r3)\n{\n}\n"
      "do { x(); } while (y);\n"
      "while (z);\n"
      "for (int i = 0; i < 3; ++i) a += i;\n"
      "}\n";
  const auto rw = softmetal::compiler::rewrite_source(text);
  const std::string y = "__softmetal_loop_top(__softmetal_due);";
  size_t count = 0;
  for (size_t p = rw.text.find(y); p != std::string::npos; p = rw.text.find(y, p + 1)) ++count;
  // One for each of the five loops in the kernel. The `while (y)` that closes the do loop is not a
  // loop of its own; taking it for one would make six and break the statement.
  EXPECT_EQ(count, 5u) << rw.text;
  EXPECT_NE(rw.text.find("do { " + y + " x(); } while (y);"), std::string::npos) << rw.text;
  // An empty body has no room for a call, so the semicolon is replaced by a braced block.
  EXPECT_NE(rw.text.find("while (z){ " + y + " }"), std::string::npos) << rw.text;
  EXPECT_NE(rw.text.find("inline void helper() { for (;;) { } }"), std::string::npos) << rw.text;
  // The counter starts at 1, so the first loop pass already reaches the executor.
  EXPECT_NE(rw.text.find("{ unsigned __softmetal_due = 1;"), std::string::npos) << rw.text;
  // The launchers are appended behind this marker and would spoil the count, so only the part
  // before it is compared. That part may have two line breaks more than the input, no matter how
  // many loops were changed.
  const std::string body = rw.text.substr(0, rw.text.find("#line 1 \"softmetal_launchers\""));
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), std::count(text.begin(), text.end(), '\n') + 2);
  ASSERT_EQ(rw.kernels.size(), 1u);
  EXPECT_EQ(rw.kernels[0].name, "k");
  EXPECT_TRUE(rw.kernels[0].lanes);
}

// A kernel counts its loop passes itself and calls the executor only when a yield point is due:
// after as many passes as the last call said.
TEST_F(compiler_test, loop_passes_call_the_executor_only_when_a_yield_point_is_due) {
  // Each thread makes 8 outer and 16 inner passes, 24 in all. Every r1 is added twice, so the sum
  // is 2 * (0 + 1 + ... + 7) = 56, whatever the yield interval.
  auto out = compile(kernel_head("k", "device uint* gb1") +
                     "uint r0 = 0;\nfor (uint r1 = 0; r1 < 8u; r1++)\n{\nfor (uint r2 = 0; r2 < 2u; r2++) r0 += r1;\n}\n"
                     "gb1[local_id] = r0;\n}\n");
  ASSERT_TRUE(out.object);
  ASSERT_TRUE(out.object->find("k")->lanes);  // one count for the group's 4 threads
  struct due {
    uint32_t every;
    unsigned calls;  // 96 passes (24 per thread: 8 outer, 16 inner), the first one calls
  };
  // The number of calls is 96 divided by the interval, rounded up: 96 / 5 = 19.2 gives 20. The
  // interval of 100 is the row that shows a single count for the group, because four separate
  // counts would each make their first call and give 4.
  for (const due& d : {due{1, 96}, due{3, 32}, due{5, 20}, due{100, 1}}) {
    SCOPED_TRACE(d.every);
    standalone::yields = 0;
    standalone::yield_every = d.every;
    std::vector<uint32_t> res(4, 0);
    ASSERT_EQ(standalone::run(*out.object->find("k"), {res}, 1, 4), "");
    EXPECT_EQ(res, std::vector<uint32_t>(4, 56u));
    EXPECT_EQ(standalone::yields, d.calls);
  }
  // The interval is shared by all runs. It goes back to 1 because other tests count one yield per
  // loop pass.
  standalone::yield_every = 1;
}

TEST_F(compiler_test, threads_compiling_the_same_text_at_once_all_get_working_objects) {
  const std::string text = kernel_head("par", "device float* gb1") + "gb1[local_id]=((float)(5.0f));\n}\n";
  softmetal::test::reset_compiler_stats();
  // Sized before the threads start, so each writes a slot of its own and no lock is needed; the
  // joins make the slots readable here.
  std::vector<std::shared_ptr<softmetal::compiler::kernel_object>> objects(4);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < objects.size(); ++k)
    threads.emplace_back([&, k] { objects[k] = softmetal::compiler::compile(text, standalone::services()).object; });
  for (auto& t : threads) t.join();
  for (const auto& o : objects) {
    ASSERT_TRUE(o);
    float x = 0;
    EXPECT_EQ(standalone::run(*o->find("par"), {&x}, 1, 1), "");
    EXPECT_EQ(x, 5.0f);
  }
  const auto stats = softmetal::test::compiler_stats();
  // How the four requests split depends on timing: a late thread may find the object of an earlier
  // one in the cache. What must hold is that each is counted exactly once, as a run or as a hit.
  EXPECT_EQ(stats.compiler_runs + stats.cache_hits, 4u);
  ASSERT_TRUE(compile(text).object);
  // Once the threads are done the object is in the cache, so one more compile must be a hit and
  // nothing else.
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, stats.cache_hits + 1);
}

TEST_F(compiler_test, floating_functions_exist_for_half_float_double_and_vectors) {
  const char* const unary[] = {"fabs", "floor", "ceil",  "round", "trunc", "rint", "sqrt", "rsqrt",
                               "sin",  "cos",   "tan",   "asin",  "acos",  "atan", "sinh", "cosh",
                               "tanh", "asinh", "acosh", "atanh", "exp",   "exp2", "log",  "log2",
                               "cbrt", "rcbrt"};
  const char* const binary[] = {"pow", "powr", "fmin", "fmax"};
  const char* const types[] = {"float", "half", "double", "float4", "half2"};
  // Builds one long kernel that calls every function with every type, so a missing overload fails
  // the compilation. The sums in gb1[1] are there to give the calls a use and are not checked, as
  // acosh of 0.5, for example, is NaN.
  std::string text;
  for (const char* t : types) {
    const std::string a = std::string("a") + t;
    // A type name ending in a digit is a vector; its result needs a lane before it can be cast to
    // float. `float4` gives the variable afloat4 and the suffix .x.
    const std::string lane = std::isdigit(static_cast<unsigned char>(t[std::strlen(t) - 1])) ? ".x" : "";
    text += std::string(t) + " " + a + " = (" + t + ")(gb1[0]);\n";
    for (const char* f : unary) text += "gb1[1] += (float)(" + std::string(f) + "( " + a + " )" + lane + ");\n";
    for (const char* f : binary) text += "gb1[1] += (float)(" + std::string(f) + "( " + a + ", " + a + " )" + lane + ");\n";
    for (const char* f : {"fma", "clamp"})
      text += "gb1[1] += (float)(" + std::string(f) + "( " + a + ", " + a + ", " + a + " )" + lane + ");\n";
  }
  text += "half r0 = (half)(gb1[2]);\nfloat r1 = (float)(gb1[2]);\ndouble r2 = (double)(gb1[2]);\n"
          "gb1[3]=(float)(isnan(r0)) + (float)(isinf(r1)) * 2.0f + (float)(isfinite(r2)) * 4.0f + "
          "(float)(isnormal(r0)) * 8.0f + (float)(signbit(-r1)) * 16.0f;\n"
          "gb1[4]=rsqrt(((float)(4.0f))) + rcbrt((double)(8.0)) + (float)(powr(((half)(2.0f)), ((half)(3.0f))));\n";
  auto out = compile(kernel_head("fn", "device float* gb1") + text + "}\n");
  ASSERT_TRUE(out.object);
  float buf[8] = {0.5f, 0.0f, 1.0f, 0, 0, 0, 0, 0};
  ASSERT_EQ(standalone::run(*out.object->find("fn"), {buf}, 1, 1), "");
  EXPECT_FALSE(std::isnan(buf[0]));
  // The input is 1.0, and each test has a weight of its own: isnan and isinf give 0, isfinite 4,
  // isnormal 8 and signbit of -1 gives 16. The sum of 28 tells which one went wrong.
  EXPECT_EQ(buf[3], 4.0f + 8.0f + 16.0f);
  // rsqrt(4) and rcbrt(8) are 0.5 each, in float and double, and powr(2, 3) is 8 in half.
  EXPECT_EQ(buf[4], 0.5f + 0.5f + 8.0f);
}

TEST_F(compiler_test, atomic_functions_return_old_values_and_compare_unsigned_as_unsigned) {
  // Each operation works on its own word of gb1[0] to gb1[5], or on group storage, and puts the
  // returned old value at index 8 or above, so the new and the old value can be checked apart.
  // Buffers are reached through pointer casts to atomic types, as the rewriting must support them.
  auto out = compile(
      kernel_head("at", "device uint* gb1, device float* gb2") +
      "threadgroup uint lb0[2];\n"
      "atomic_store_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(7u)), memory_order_relaxed);\n"
      "gb1[8]=atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb1)[0], ((uint)(5u)), memory_order_relaxed);\n"
      "gb1[9]=atomic_fetch_max_explicit((device atomic_uint*)&((device uint*)gb1)[1], ((uint)(2147483648u)), memory_order_relaxed);\n"
      "gb1[10]=as_type<uint>(atomic_fetch_max_explicit((device atomic_int*)&((device uint*)gb1)[2], ((int)(-5)), memory_order_relaxed));\n"
      "gb1[11]=atomic_fetch_min_explicit((device atomic_uint*)&((device uint*)gb1)[3], ((uint)(4294967295u)), memory_order_relaxed);\n"
      "gb1[12]=atomic_exchange_explicit((device atomic_uint*)&((device uint*)gb1)[4], ((uint)(9u)), memory_order_relaxed);\n"
      "uint r0 = ((uint)(1u));\n"
      "bool r1 = atomic_compare_exchange_weak_explicit((device atomic_uint*)&((device uint*)gb1)[5], &r0, ((uint)(3u)), memory_order_relaxed, memory_order_relaxed);\n"
      "gb1[13]=r0 + ((uint)(r1)) * ((uint)(100u));\n"
      "gb1[14]=atomic_fetch_xor_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(3u)), memory_order_relaxed);\n"
      "gb1[15]=atomic_load_explicit((threadgroup atomic_uint*)&lb0[0], memory_order_relaxed);\n"
      "gb2[1]=atomic_fetch_add_explicit((device atomic_float*)&((device float*)gb2)[0], ((float)(1.5f)), memory_order_relaxed);\n"
      "}\n");
  ASSERT_TRUE(out.object);
  // The six starting values match the operations in order; the remaining words are zero until the
  // kernel stores the old values there.
  uint32_t w[16] = {10, 1, 3, 2147483648u, 4, 6};
  float f[2] = {2.0f, 0.0f};
  ASSERT_EQ(standalone::run(*out.object->find("at"), {w, f}, 1, 1), "");
  EXPECT_EQ(w[0], 15u);
  EXPECT_EQ(w[8], 10u);
  // As signed numbers 2^31 would be the smallest value and the word would keep its 1, so this
  // result shows an unsigned comparison.
  EXPECT_EQ(w[1], 2147483648u);  // unsigned max
  EXPECT_EQ(w[9], 1u);
  EXPECT_EQ(w[2], 3u);  // signed max: -5 < 3
  EXPECT_EQ(w[3], 2147483648u);  // unsigned min keeps 2^31 against 2^32 - 1
  EXPECT_EQ(w[12], 4u);
  EXPECT_EQ(w[4], 9u);
  // The word holds 6 while 1 is expected, so the exchange fails for certain, although the weak
  // form may also fail without cause. r0 then becomes 6 and the flag adds nothing; a success would
  // have given 1 + 100 = 101.
  EXPECT_EQ(w[13], 6u);  // failed exchange: expected receives the value, no success flag
  EXPECT_EQ(w[5], 6u);
  EXPECT_EQ(w[14], 7u);
  // The group word was set to 7, the xor with 3 returned that 7 and left 4 behind.
  EXPECT_EQ(w[15], 4u);
  EXPECT_EQ(f[0], 3.5f);
  EXPECT_EQ(f[1], 2.0f);
}
