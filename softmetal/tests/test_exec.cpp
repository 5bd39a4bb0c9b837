// The CPU executor with hand-written launchers: thread positions, barriers, threadgroup storage,
// atomics, the yield order, faults, the watchdog and the thread limit.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "exec_kernels.hpp"

using namespace exec_test;
using softmetal::exec::make_launcher_executable;
using std::chrono::milliseconds;

namespace {

class Exec : public ::testing::Test {
 protected:
  void TearDown() override { softmetal::test::reset_exec_hooks(); }
};

// ---- thread positions ------------------------------------------------------------------------

// Buffer 0: 19 words per thread, at thread_position_in_grid linearised over the grid.
void ids_kernel(const sm_launch_args* a) {
  const sm_thread_ids* id = a->ids;
  uint32_t w = id->threads_per_threadgroup[0] * id->threadgroups_per_grid[0];
  uint32_t h = id->threads_per_threadgroup[1] * id->threadgroups_per_grid[1];
  uint32_t slot = (id->thread_position_in_grid[2] * h + id->thread_position_in_grid[1]) * w +
                  id->thread_position_in_grid[0];
  uint32_t* out = arg<uint32_t>(a, 0) + 19 * slot;
  for (int d = 0; d < 3; ++d) {
    out[0 + d] = id->thread_position_in_threadgroup[d];
    out[3 + d] = id->threadgroup_position_in_grid[d];
    out[6 + d] = id->thread_position_in_grid[d];
    out[9 + d] = id->threads_per_threadgroup[d];
    out[12 + d] = id->threadgroups_per_grid[d];
  }
  out[15] = id->thread_index_in_threadgroup;
  out[16] = id->thread_index_in_simdgroup;
  out[17] = id->simdgroup_index_in_threadgroup;
  out[18] = 1 + out[18];  // counts runs of this thread
}

TEST_F(Exec, FillsEveryBuiltInForEveryThread) {
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "fibers" : "plain loop");
    auto exe = make_launcher_executable("ids", ids_kernel, fibers);
    const grid_size groups{3, 2, 2}, threads{5, 3, 4};  // 60 threads: two SIMD groups
    const uint32_t size[3] = {15, 6, 8};
    std::vector<uint32_t> out(19 * 15 * 6 * 8, 0);
    ASSERT_EQ(run(*exe, {out.data()}, groups, threads), "");
    for (uint32_t z = 0; z < size[2]; ++z)
      for (uint32_t y = 0; y < size[1]; ++y)
        for (uint32_t x = 0; x < size[0]; ++x) {
          const uint32_t* o = &out[19 * ((z * size[1] + y) * size[0] + x)];
          const uint32_t pos[3] = {x, y, z}, tpg[3] = {5, 3, 4}, gpg[3] = {3, 2, 2};
          for (int d = 0; d < 3; ++d) {
            ASSERT_EQ(o[0 + d], pos[d] % tpg[d]);
            ASSERT_EQ(o[3 + d], pos[d] / tpg[d]);
            ASSERT_EQ(o[6 + d], pos[d]);
            ASSERT_EQ(o[9 + d], tpg[d]);
            ASSERT_EQ(o[12 + d], gpg[d]);
          }
          uint32_t index = (z % 4 * 3 + y % 3) * 5 + x % 5;
          ASSERT_EQ(o[15], index);
          ASSERT_EQ(o[16], index % 32);
          ASSERT_EQ(o[17], index / 32);
          ASSERT_EQ(o[18], 1u);
        }
  }
}

// Buffer 0: a word per thread of a one-dimensional grid, counting its runs; buffer 1: the thread
// that faults (none when out of the grid).
void count_runs_kernel(const sm_launch_args* a) {
  const uint32_t t = a->ids->thread_position_in_grid[0];
  if (t == *arg<uint32_t>(a, 1)) svc()->fault("integer division by zero");
  arg<uint32_t>(a, 0)[t] += 1;
}

// The groups of a large grid of small groups go to the workers in runs when no thread waits for
// another (one at a time with fibers): every group runs once, and a fault in a group far into the
// grid still ends the dispatch with its error.
TEST_F(Exec, EveryGroupOfALargeGridRunsOnce) {
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "fibers" : "plain loop");
    auto exe = make_launcher_executable("count_runs", count_runs_kernel, fibers);
    const uint32_t groups = 20000, threads = 8;
    std::vector<uint32_t> runs(groups * threads, 0);
    uint32_t none = groups * threads;
    ASSERT_EQ(run(*exe, {runs.data(), &none}, g1(groups), g1(threads)), "");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1u), std::ptrdiff_t(runs.size()));
    uint32_t late = groups * threads - 100;
    EXPECT_EQ(run(*exe, {runs.data(), &late}, g1(groups), g1(threads)), "integer division by zero");
  }
}

TEST_F(Exec, EmptyDispatchRunsNothing) {
  auto exe = make_launcher_executable("ids", ids_kernel, true);
  EXPECT_EQ(run(*exe, {nullptr}, grid_size{0, 1, 1}, g1(32)), "");
  EXPECT_EQ(run(*exe, {nullptr}, g1(4), grid_size{32, 0, 1}), "");
}

// ---- threadgroup storage and barriers --------------------------------------------------------

// Buffer 0: input words; buffer 1: one sum per group; buffer 2: word 0 counts groups whose
// threadgroup storage was disturbed. Tree reduction for power-of-two groups, else thread 0 adds
// up serially; a second allocation holds the group's own id to check storage is per group.
void reduce_kernel(const sm_launch_args* a) {
  const sm_thread_ids* id = a->ids;
  uint32_t lid = id->thread_index_in_threadgroup;
  uint32_t n = id->threads_per_threadgroup[0] * id->threads_per_threadgroup[1] *
               id->threads_per_threadgroup[2];
  uint32_t group = id->threadgroup_position_in_grid[0];
  auto* tg = static_cast<uint32_t*>(svc()->threadgroup_alloc(sizeof(uint32_t) * n, 4));
  auto* owner = static_cast<uint32_t*>(svc()->threadgroup_alloc(sizeof(uint32_t), 4));
  tg[lid] = arg<uint32_t>(a, 0)[group * n + lid];
  if (lid == 0) *owner = group;
  svc()->barrier();
  if ((n & (n - 1)) == 0) {
    for (uint32_t s = n / 2; s > 0; s >>= 1) {
      svc()->yield();
      if (lid < s) tg[lid] += tg[lid + s];
      svc()->barrier();
    }
  } else if (lid == 0) {
    for (uint32_t i = 1; i < n; ++i) {
      svc()->yield();
      tg[0] += tg[i];
    }
  }
  svc()->barrier();
  if (*owner != group) atomic_add(&arg<uint32_t>(a, 2)[0], 1);
  if (lid == 0) arg<uint32_t>(a, 1)[group] = tg[0];
}

TEST_F(Exec, ThreadgroupReductionsGiveExactSums) {
#if defined(__SANITIZE_THREAD__)
  // Every kernel thread is a fiber the thread sanitizer tracks, and it tracks only so many.
  softmetal::test::set_coresident_groups(2);
#endif
  auto exe = make_launcher_executable("reduce", reduce_kernel, true);
  const uint32_t groups = 3 * softmetal::exec::coresident_groups() + 1;
  for (grid_size threads : {g1(1), g1(32), grid_size{10, 10, 1}, g1(256), grid_size{8, 8, 16}}) {
    uint32_t n = uint32_t(threads.count());
    SCOPED_TRACE(n);
    std::vector<uint32_t> in(groups * n);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint32_t(i * 2654435761u >> 7);
    std::vector<uint32_t> sums(groups, 0);
    uint32_t disturbed = 0;
    ASSERT_EQ(run(*exe, {in.data(), sums.data(), &disturbed}, g1(groups), threads), "");
    for (uint32_t g = 0; g < groups; ++g)
      EXPECT_EQ(sums[g], std::accumulate(in.begin() + g * n, in.begin() + (g + 1) * n, 0u));
    EXPECT_EQ(disturbed, 0u);
  }
}

// Every thread's k-th allocation is the same storage; different calls are different storage.
void alloc_kernel(const sm_launch_args* a) {
  uint32_t lid = a->ids->thread_index_in_threadgroup;
  uint32_t group = a->ids->threadgroup_position_in_grid[0];
  auto* first = static_cast<uint64_t*>(svc()->threadgroup_alloc(24, 8));
  auto* second = static_cast<uint64_t*>(svc()->threadgroup_alloc(4096, 256));
  uintptr_t* out = arg<uintptr_t>(a, 0) + 2 * (group * 64 + lid);
  out[0] = reinterpret_cast<uintptr_t>(first);
  out[1] = reinterpret_cast<uintptr_t>(second);
}

TEST_F(Exec, KthThreadgroupAllocationIsSharedByTheGroup) {
  auto exe = make_launcher_executable("alloc", alloc_kernel, true);
  std::vector<uintptr_t> out(2 * 64 * 2);
  ASSERT_EQ(run(*exe, {out.data()}, g1(2), g1(64)), "");
  for (uint32_t g = 0; g < 2; ++g) {
    uintptr_t first = out[2 * g * 64], second = out[2 * g * 64 + 1];
    EXPECT_NE(first, second);
    EXPECT_EQ(first % 8, 0u);
    EXPECT_EQ(second % 256, 0u);
    EXPECT_TRUE(second >= first + 24 || second + 4096 <= first);
    for (uint32_t t = 0; t < 64; ++t) {
      EXPECT_EQ(out[2 * (g * 64 + t)], first);
      EXPECT_EQ(out[2 * (g * 64 + t) + 1], second);
    }
  }
}

// Buffer 0: per thread, the scratch address, the index and thread count the thread sees, and the
// value of its right neighbour (wrapping) read after a barrier.
void scratch_kernel(const sm_launch_args* a) {
  const sm_thread_ids* mine = svc()->thread_ids();
  const uint32_t lid = mine->thread_index_in_threadgroup;
  const uint32_t n = mine->threads_per_threadgroup[0];
  auto* s = static_cast<uint32_t*>(svc()->group_scratch(4 * n));
  s[lid] = 1000 * a->ids->threadgroup_position_in_grid[0] + lid;
  svc()->barrier();
  uint64_t* out = arg<uint64_t>(a, 0) + 4 * (a->ids->threadgroup_position_in_grid[0] * n + lid);
  out[0] = reinterpret_cast<uintptr_t>(s);
  out[1] = mine == a->ids ? lid : UINT32_MAX;
  out[2] = n;
  out[3] = s[(lid + 1) % n];
  svc()->barrier();
}

TEST_F(Exec, GroupScratchIsSharedByTheGroupAndThreadIdsAreTheCallersOwn) {
  auto exe = make_launcher_executable("scratch", scratch_kernel, true);
  const uint32_t n = 48;  // not a whole number of SIMD groups
  std::vector<uint64_t> out(4 * 3 * n);
  ASSERT_EQ(run(*exe, {out.data()}, g1(3), g1(n)), "");
  for (uint32_t g = 0; g < 3; ++g)
    for (uint32_t t = 0; t < n; ++t) {
      const uint64_t* o = &out[4 * (g * n + t)];
      EXPECT_EQ(o[0], out[4 * g * n]);
      EXPECT_EQ(o[1], t);
      EXPECT_EQ(o[2], n);
      EXPECT_EQ(o[3], 1000 * g + (t + 1) % n);
    }
}

TEST_F(Exec, GroupScratchBeyondSixteenBytesPerThreadIsAFault) {
  auto exe = make_launcher_executable("wide_scratch", [](const sm_launch_args* a) {
    svc()->group_scratch(16 * a->ids->threads_per_threadgroup[0] + 1);
  }, true);
  EXPECT_EQ(run(*exe, {}, g1(2), g1(8)),
            "a work-group function on a value wider than 16 "
            "bytes");
  auto fits = make_launcher_executable("fitting_scratch", [](const sm_launch_args* a) {
    auto* s = static_cast<unsigned char*>(svc()->group_scratch(16 * a->ids->threads_per_threadgroup[0]));
    s[16 * a->ids->thread_index_in_threadgroup + 15] = 1;
  }, true);
  EXPECT_EQ(run(*fits, {}, g1(2), g1(8)), "");
}

// ---- atomics ---------------------------------------------------------------------------------

// Buffer 0: word 0 one global counter, words 1.. one counter per group; every thread adds 1
// `rounds` times to both.
void count_kernel(const sm_launch_args* a) {
  uint32_t* c = arg<uint32_t>(a, 0);
  uint32_t rounds = arg<uint32_t>(a, 1)[0];
  uint32_t group = a->ids->threadgroup_position_in_grid[0];
  for (uint32_t i = 0; i < rounds; ++i) {
    svc()->yield();
    atomic_add(&c[0], 1);
    atomic_add(&c[1 + group], 1);
  }
}

TEST_F(Exec, AtomicsUnderContentionCountExactly) {
  auto exe = make_launcher_executable("count", count_kernel, true);
  const uint32_t groups = 2 * softmetal::exec::coresident_groups() + 3, threads = 96;
  uint32_t rounds = 300;
  std::vector<uint32_t> counts(1 + groups, 0);
  ASSERT_EQ(run(*exe, {counts.data(), &rounds}, g1(groups), g1(threads)), "");
  EXPECT_EQ(counts[0], groups * threads * rounds);
  for (uint32_t g = 0; g < groups; ++g) EXPECT_EQ(counts[1 + g], threads * rounds);
}

// ---- scheduling ------------------------------------------------------------------------------

// Buffer 0: word 0 a sequence counter, then one record (thread index) per loop pass, in the
// order the passes ran.
void order_kernel(const sm_launch_args* a) {
  uint32_t* log = arg<uint32_t>(a, 0);
  uint32_t due = 1;
  for (int k = 0; k < 4; ++k) {
    loop_top(due);
    log[1 + atomic_add(&log[0], 1)] = a->ids->thread_index_in_threadgroup;
  }
}

TEST_F(Exec, YieldPointsSwitchToTheNextThreadOfTheSimdGroup) {
  // Interval 1: the SIMD group's threads take turns pass by pass, as in lock step; the second
  // SIMD group starts when the first has finished.
  softmetal::test::set_yield_interval(1);
  auto exe = make_launcher_executable("order", order_kernel, true);
  std::vector<uint32_t> log(1 + 64 * 4);
  ASSERT_EQ(run(*exe, {log.data()}, g1(1), g1(64)), "");
  std::vector<uint32_t> expected;
  for (uint32_t simd = 0; simd < 2; ++simd)
    for (int k = 0; k < 4; ++k)
      for (uint32_t t = 0; t < 32; ++t) expected.push_back(simd * 32 + t);
  EXPECT_EQ(std::vector<uint32_t>(log.begin() + 1, log.end()), expected);

  // Interval 2: a thread passes two yield points per turn (a thread's first yield point counts
  // as one of its turn's two).
  softmetal::test::set_yield_interval(2);
  std::fill(log.begin(), log.end(), 0);
  ASSERT_EQ(run(*exe, {log.data()}, g1(1), g1(32)), "");
  expected.clear();
  for (uint32_t t = 0; t < 32; ++t) expected.push_back(t);
  for (uint32_t t = 0; t < 32; ++t) expected.insert(expected.end(), {t, t});
  for (uint32_t t = 0; t < 32; ++t) expected.push_back(t);
  EXPECT_EQ(std::vector<uint32_t>(log.begin() + 1, log.begin() + 1 + 128), expected);
}

// Threads 0..31 wait on a threadgroup flag that thread 32 (the second SIMD group) sets.
void simd_wait_kernel(const sm_launch_args* a) {
  auto* flag = static_cast<uint32_t*>(svc()->threadgroup_alloc(4, 4));
  uint32_t lid = a->ids->thread_index_in_threadgroup;
  if (lid == 0) __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
  svc()->barrier();
  if (lid < 32) {
    while (__atomic_load_n(flag, __ATOMIC_SEQ_CST) == 0) svc()->yield();
  } else if (lid == 32) {
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
  }
  svc()->barrier();
  atomic_add(arg<uint32_t>(a, 0), 1);
}

TEST_F(Exec, ASimdGroupWaitingForAnotherLetsItRun) {
  auto exe = make_launcher_executable("simd_wait", simd_wait_kernel, true);
  uint32_t done = 0;
  ASSERT_EQ(run(*exe, {&done}, g1(3), g1(64)), "");
  EXPECT_EQ(done, 3u * 64);
}

// Thread 0 spins a while in an if, then stores 1 in word 0 and leaves the if normally (mode 0), by
// ending (1) or through a barrier inside it (2). The other threads of its SIMD group wait where
// the if ends, so each sees the store (word 1 counts them, word 2 those that did not).
void converge_kernel(const sm_launch_args* a) {
  uint32_t* w = arg<uint32_t>(a, 0);
  const uint32_t mode = arg<uint32_t>(a, 1)[0];
  const uint32_t lid = a->ids->thread_index_in_threadgroup;
  if (lid == 0) {
    for (int k = 0; k < 300; ++k) svc()->yield();
    __atomic_store_n(&w[0], 1, __ATOMIC_SEQ_CST);
    if (mode == 1) return;
    if (mode == 2) svc()->barrier();
  }
  svc()->converge();
  if (lid != 0 && lid < 32) atomic_add(&w[__atomic_load_n(&w[0], __ATOMIC_SEQ_CST) == 1 ? 1 : 2], 1);
  if (mode == 2 && lid != 0) svc()->barrier();
}

TEST_F(Exec, TheSimdGroupOfAThreadSpinningInAnIfWaitsWhereTheIfEnds) {
  auto exe = make_launcher_executable("converge", converge_kernel, true);
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    uint32_t words[3] = {0, 0, 0};
    ASSERT_EQ(run(*exe, {words, &mode}, g1(1), g1(64)), "");
    EXPECT_EQ(words[1], 31u);
    EXPECT_EQ(words[2], 0u);
  }
}

// ---- faults, watchdog, thread limit ----------------------------------------------------------

// Thread 5 of group 2 faults; the other groups either wait at a barrier behind a spinning thread
// or spin in every thread, forever (until the dispatch is abandoned).
void fault_kernel(const sm_launch_args* a) {
  uint32_t lid = a->ids->thread_index_in_threadgroup;
  uint32_t group = a->ids->threadgroup_position_in_grid[0];
  uint32_t* stop = arg<uint32_t>(a, 0);
  if (group == 2 && lid == 5) {
    for (int i = 0; i < 3; ++i) svc()->yield();
    svc()->fault("integer division by zero");
  }
  if (group % 2 == 0 && lid != 0) svc()->barrier();
  while (__atomic_load_n(stop, __ATOMIC_SEQ_CST) == 0) svc()->yield();
}

void plain_fault_kernel(const sm_launch_args* a) {
  if (a->ids->thread_position_in_grid[0] == 77) svc()->fault("integer division by zero");
  atomic_add(arg<uint32_t>(a, 0), 1);
}

TEST_F(Exec, FaultEndsTheDispatchWithAnErrorAndThePoolLivesOn) {
  // Group 2 must be co-resident with the spinning groups 0 and 1, whatever the machine's size.
  softmetal::test::set_coresident_groups(4);
  auto exe = make_launcher_executable("divide", fault_kernel, true);
  uint32_t stop = 0;
  const std::string expected = "integer division by zero";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run(*exe, {&stop}, g1(softmetal::exec::coresident_groups() + 4), g1(64)), expected);

  auto plain = make_launcher_executable("divide_plain", plain_fault_kernel, false);
  uint32_t count = 0;
  EXPECT_EQ(run(*plain, {&count}, g1(4), g1(32)),
            "integer division by zero");

  // Later dispatches run normally.
  EXPECT_EQ(spin_barrier_rounds(softmetal::exec::coresident_groups(), 5), "");
  count = 0;
  auto counter = make_launcher_executable("count_plain", [](const sm_launch_args* a) {
    atomic_add(arg<uint32_t>(a, 0), 1);
  }, false);
  EXPECT_EQ(run(*counter, {&count}, g1(40), g1(32)), "");
  EXPECT_EQ(count, 40u * 32);
}

TEST_F(Exec, WatchdogEndsARunawayDispatch) {
  softmetal::test::set_watchdog_limit(milliseconds(100));
  auto exe = make_launcher_executable("forever", [](const sm_launch_args* a) {
    // Groups 0 and 1: every thread spins; the others: thread 0 spins alone, the rest wait.
    if (a->ids->threadgroup_position_in_grid[0] > 1 && a->ids->thread_index_in_threadgroup != 0)
      svc()->barrier();
    while (__atomic_load_n(arg<uint32_t>(a, 0), __ATOMIC_SEQ_CST) == 0) svc()->yield();
  }, true);
  uint32_t stop = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(*exe, {&stop}, g1(4), g1(64)),
            "ran past the watchdog limit of 100 ms");
#if defined(__SANITIZE_THREAD__)
  // Every fiber switch synchronises ThreadSanitizer's clocks: the spinning threads reach their
  // checks of the failed dispatch many times slower.
  const auto bound = std::chrono::seconds(30);
#else
  const auto bound = std::chrono::seconds(5);
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  softmetal::test::reset_exec_hooks();
  EXPECT_EQ(spin_barrier_rounds(softmetal::exec::coresident_groups(), 5), "");
}

TEST_F(Exec, ThreadsPerGroupBeyondThePipelineLimitAreRefused) {
  uint32_t count = 0;
  auto exe = make_launcher_executable("wide", [](const sm_launch_args* a) {
    atomic_add(arg<uint32_t>(a, 0), 1);
  }, true);
  EXPECT_EQ(exe->max_total_threads_per_threadgroup(), 1024u);
  EXPECT_EQ(exe->thread_execution_width(), 32u);
  EXPECT_EQ(run(*exe, {&count}, g1(2), grid_size{16, 16, 5}),
            "1280 threads per threadgroup exceed the pipeline's maximum of 1024");
  softmetal::test::set_pipeline_thread_limit(64);
  EXPECT_EQ(exe->max_total_threads_per_threadgroup(), 64u);
  EXPECT_EQ(run(*exe, {&count}, g1(2), g1(65)),
            "65 threads per threadgroup exceed the pipeline's maximum of 64");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(run(*exe, {&count}, g1(2), g1(64)), "");
  EXPECT_EQ(count, 128u);
}

TEST_F(Exec, BarrierInAKernelRunWithoutFibersIsAFault) {
  auto exe = make_launcher_executable("plain_barrier", [](const sm_launch_args*) {
    svc()->barrier();
  }, false);
  EXPECT_EQ(run(*exe, {}, g1(2), g1(1)), "");
  EXPECT_EQ(run(*exe, {}, g1(2), g1(2)),
            "threadgroup barrier in a kernel run without "
            "fibers");
}

}  // namespace

namespace {

TEST_F(Exec, AnExceptionFromALauncherEndsTheDispatch) {
  auto exe = make_launcher_executable("throws", [](const sm_launch_args* a) {
    if (a->ids->thread_index_in_threadgroup == 3) throw std::runtime_error("bad kernel");
    svc()->barrier();
  }, true);
  EXPECT_EQ(run(*exe, {}, g1(3), g1(8)), "bad kernel");
  EXPECT_EQ(spin_barrier_rounds(softmetal::exec::coresident_groups(), 3), "");
}

}  // namespace

namespace {

// A kernel thread that overflows its stack stops at the guard region below it rather than
// writing over the stack of another kernel thread; its dispatch ends with the fault, the other
// threads of the group and later dispatches run on.
__attribute__((noinline)) int deep(int n) {
  volatile char frame[4096];
  frame[0] = char(n);
  frame[4095] = char(n);
  return n == 0 ? frame[0] : deep(n - 1) + frame[4095];
}

TEST_F(Exec, StackOverflowEndsTheDispatchAndThePoolLivesOn) {
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "fibers" : "plain loop");
    auto exe = make_launcher_executable("deep", [](const sm_launch_args* a) {
      if (a->ids->thread_position_in_grid[0] == 1) arg<int>(a, 0)[0] = deep(100000);
      atomic_add(arg<uint32_t>(a, 1), 1);
    }, fibers);
    int out = 7;
    uint32_t count = 0;
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(run(*exe, {&out, &count}, g1(1), g1(4)),
                "stack overflow of a kernel thread (deep calls or large private arrays)");
    EXPECT_EQ(out, 7);
    auto counter = make_launcher_executable("count", [](const sm_launch_args* a) {
      atomic_add(arg<uint32_t>(a, 0), 1);
    }, fibers);
    count = 0;
    EXPECT_EQ(run(*counter, {&count}, g1(8), g1(32)), "");
    EXPECT_EQ(count, 8u * 32);
  }
}

}  // namespace
