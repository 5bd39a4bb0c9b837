// Random kernels: programs of every kind of the generator, optimised and unoptimised on Soft
// Metal, agree bit for bit with the host interpreter.
#include <gtest/gtest.h>

#include <string>

#include "random_kernels.hpp"

namespace tamrix::test {
namespace {

struct random_kernels : testing::TestWithParam<std::string> {};

// The generator keeps the rules that make its programs valid and deterministic.
TEST_P(random_kernels, GeneratedProgramsAreValid) {
  const rk::features f = rk::features_of(GetParam());
  for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
    const rk::program p = rk::generate(seed, GetParam(), f);
    const std::string why = rk::check_valid(p);
    ASSERT_EQ(why, "") << rk::to_text(p);
  }
}

TEST_P(random_kernels, AgreeWithTheHost) {
  const rk::features f = rk::features_of(GetParam());
  const device d = device::default_device();
  const rk::check_result r = rk::check_programs(rk::make_programs(1, 16, GetParam(), f), d);
  EXPECT_EQ(r.failed, 0u) << r.report;
}

INSTANTIATE_TEST_SUITE_P(kinds, random_kernels, testing::ValuesIn(rk::kinds()));

}  // namespace
}  // namespace tamrix::test
