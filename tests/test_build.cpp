/*
 * Checks that asserts stay compiled in and that half is IEEE binary16.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "tamrix_bits/half.hpp"

TEST(Build, AssertionsAreOn) {
#ifdef NDEBUG
  FAIL() << "NDEBUG is defined: assertions must stay on in every build type";
#endif
}

TEST(Build, HalfIsBinary16) {
  half_float::half h(1.0f);
  unsigned short bits;
  static_assert(sizeof h == 2);
  std::memcpy(&bits, &h, 2);
  EXPECT_EQ(bits, 0x3c00);
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so rounding to nearest
  // overflows.
  EXPECT_EQ(float(half_float::half(65520.0f)), INFINITY);
}
