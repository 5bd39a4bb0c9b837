#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // The library and its platform layer run threads of their own: fork-based death tests
  // must re-execute the test binary instead of forking a multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
