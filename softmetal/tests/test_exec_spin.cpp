// Co-resident groups: the synchronisation preamble's cross-group spin must pass every time over
// P groups, also when the process has only two CPUs, and must run out (not hang) over more.
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "exec_kernels.hpp"

using namespace exec_test;

namespace {

class ExecSpin : public ::testing::Test {
 protected:
  void TearDown() override { softmetal::test::reset_exec_hooks(); }
};

TEST_F(ExecSpin, CrossGroupSpinOverPGroupsPasses1000TimesInARow) {
  EXPECT_EQ(spin_barrier_rounds(softmetal::exec::coresident_groups(), 1000), "");
}

TEST_F(ExecSpin, MoreThanPGroupsRunOutOfTheirOwnBoundedSpin) {
  auto exe = softmetal::exec::make_launcher_executable("sync", spin_barrier_kernel, true);
  const unsigned p = softmetal::exec::coresident_groups();
  for (unsigned groups : {p + 1, 2 * p + 1}) {
    uint32_t s[3] = {0, 0, 0};
    ASSERT_EQ(run(*exe, {s}, g1(groups), g1(64)), "");
    EXPECT_EQ(s[1], groups);
    EXPECT_EQ(s[2], spin_limit);
  }
}

TEST_F(ExecSpin, FewerCoresidentGroupsThanHardwareThreads) {
  softmetal::test::set_coresident_groups(3);
  EXPECT_EQ(softmetal::exec::coresident_groups(), 3u);
  EXPECT_EQ(spin_barrier_rounds(3, 100), "");
  auto exe = softmetal::exec::make_launcher_executable("sync", spin_barrier_kernel, true);
  uint32_t s[3] = {0, 0, 0};
  ASSERT_EQ(run(*exe, {s}, g1(4), g1(64)), "");
  EXPECT_EQ(s[2], spin_limit);
}

// In a fresh process (threadsafe death tests re-execute the binary) pinned to two CPUs before
// the worker threads exist: with P from the hardware threads (then 2) and with P = 8 on the two
// CPUs.
void pinned_rounds(unsigned p) {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(2);
  int picked = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++picked;
  if (picked < 2 || sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
  softmetal::test::set_coresident_groups(p);
  unsigned groups = softmetal::exec::coresident_groups();
  if (p == 0 && groups != 2) {
    std::fprintf(stderr, "P is %u on two CPUs\n", groups);
    _exit(1);
  }
  std::string error = spin_barrier_rounds(groups, 1000);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    _exit(1);
  }
  _exit(0);
}

TEST_F(ExecSpin, CrossGroupSpinOnTwoCpus) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(pinned_rounds(0), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExecSpin, CrossGroupSpinOnTwoCpusWithEightGroups) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(pinned_rounds(8), ::testing::ExitedWithCode(0), "");
}

}  // namespace
