// Random kernels: programs of every kind of the generator (tests/support/random_program.hpp),
// recorded through the header layer in kernels of several programs each, run unoptimised and
// optimised on Soft Metal, agree bit for bit with the host interpreter. A failure prints the seed,
// the program and the kernel texts of the failing program; bench/random_kernels.cpp runs any
// number of seeds and reduces a failing one.
#include <gtest/gtest.h>

#include <string>

#include "random_kernels.hpp"

namespace tamrix::test {
namespace {

// The generator's features for the suite: everything. Switch one off here only while a fault
// that another change mends would make every run fail.
rk::features suite_features(const std::string& kind) { return rk::features_of(kind); }

struct random_kernels : testing::TestWithParam<std::string> {};

// The generator keeps the rules that make its programs valid and deterministic.
TEST_P(random_kernels, GeneratedProgramsAreValid) {
  for (const rk::features& f : {rk::features_of(GetParam()), suite_features(GetParam())}) {
    for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
      const rk::program p = rk::generate(seed, GetParam(), f);
      ASSERT_EQ(rk::check_valid(p), "") << rk::to_text(p);
    }
  }
}

// A fixed set of seeds per kind: 48 programs in kernels of 4 (the optimiser's cost grows faster
// than the kernel, a compile costs about the same for a few programs or one).
TEST_P(random_kernels, AgreeWithTheHostOptimisedAndUnoptimised) {
  const rk::features f = suite_features(GetParam());
  const device d = device::default_device();
  constexpr unsigned batches = 12, per_batch = 4;
  for (unsigned b = 0; b < batches; ++b) {
    const rk::check_result r =
        rk::check_programs(rk::make_programs(1 + b * per_batch, per_batch, GetParam(), f), d);
    EXPECT_EQ(r.failed, 0u) << r.report;
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, random_kernels, testing::ValuesIn(rk::kinds()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace tamrix::test
