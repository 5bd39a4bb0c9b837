// A dispatch of a few groups against workers of its pool that do not get to run: the thread that
// dispatches takes the groups up itself and returns without waiting for them.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec_kernels.hpp"

using namespace exec_test;

namespace {

std::atomic<int> held{0};
std::atomic<bool> let_go{false};

// Keeps the interrupted worker thread here until let_go.
void hold(int) {
  held.fetch_add(1);
  const timespec pause{0, 1000000};
  while (!let_go.load()) nanosleep(&pause, nullptr);
  held.fetch_sub(1);
}

// The thread ids of the executor's worker threads.
std::vector<pid_t> worker_threads() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "softmetal-work") out.push_back(pid_t(std::stol(e->d_name)));
  }
  closedir(tasks);
  return out;
}

// Buffer 0: one word per group, counting the group's runs.
void count_groups(const sm_launch_args* a) {
  if (a->ids->thread_index_in_threadgroup == 0)
    atomic_add(arg<uint32_t>(a, 0) + a->ids->threadgroup_position_in_grid[0], 1);
}

TEST(ExecWakeup, AFewGroupsDoNotWaitForWorkersThatDoNotRun) {
  softmetal::test::set_coresident_groups(4);
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "fibers" : "plain loop");
    auto exe = softmetal::exec::make_launcher_executable("count", count_groups, fibers);
    // A first dispatch that every worker of the pool takes part in starts the pool's threads.
    std::vector<uint32_t> counts(4, 0);
    ASSERT_EQ(run(*exe, {counts.data()}, g1(4), g1(32)), "");
    ASSERT_EQ(counts, std::vector<uint32_t>(4, 1));

    struct sigaction action {};
    action.sa_handler = hold;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGRTMIN + 3, &action, &previous), 0);
    let_go = false;
    // A worker names itself once it runs, which may come after the dispatch it was started for.
    std::vector<pid_t> workers = worker_threads();
    for (const auto named = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         workers.size() < 3 && std::chrono::steady_clock::now() < named; workers = worker_threads())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(workers.size(), 3u);
    for (pid_t t : workers) syscall(SYS_tgkill, getpid(), t, SIGRTMIN + 3);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held.load() < int(workers.size()) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(held.load(), int(workers.size()));

    // Two groups, two participants: the second participant is held.
    std::vector<uint32_t> two(2, 0);
    std::atomic<bool> done{false};
    std::string error;
    std::thread dispatcher([&] {
      error = run(*exe, {two.data()}, g1(2), g1(32));
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool in_time = done;
    let_go = true;
    dispatcher.join();
    while (held.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sigaction(SIGRTMIN + 3, &previous, nullptr);
    EXPECT_TRUE(in_time) << "the dispatch waited for a worker that could not run";
    EXPECT_EQ(error, "");
    EXPECT_EQ(two, std::vector<uint32_t>(2, 1));
  }
  softmetal::test::reset_exec_hooks();
}

}  // namespace
