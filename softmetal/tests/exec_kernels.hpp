#pragma once
// Hand-written launchers for the executor tests: what the kernel compiler generates, written in
// C++ (a yield at the top of every loop body, barriers through the services table).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/executor.hpp"
#include "softmetal/exec_hooks.hpp"

namespace exec_test {

using softmetal::detail::dispatch_resources;
using softmetal::detail::executable;
using softmetal::detail::grid_size;

inline const sm_services* svc() { return softmetal::exec::services(); }

template <class T>
T* arg(const sm_launch_args* a, int i) {
  return static_cast<T*>(a->buffers[i]);
}

inline uint32_t atomic_add(uint32_t* p, uint32_t v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

inline void atomic_max(uint32_t* p, uint32_t v) {
  uint32_t old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (old < v && !__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST)) {
  }
}

// The top of a loop pass as the kernel compiler writes it: the executor is called only when the
// countdown `due` (1 before the first pass) runs out, and says when the next call is due.
inline void loop_top(uint32_t& due) {
  if (--due == 0) due = svc()->yield();
}

// The synchronisation preamble as generated kernels carry it. Buffer 0: S[0] unused, S[1] the
// arrival counter, S[2] the largest spin count. Thread 0 of every group counts itself in and
// spins until all groups arrived or `spin_limit` passes went by; the group then meets at a
// barrier.
constexpr uint32_t spin_limit = 10000;

inline void spin_barrier_kernel(const sm_launch_args* a) {
  uint32_t* s = arg<uint32_t>(a, 0);
  const sm_thread_ids* id = a->ids;
  uint32_t groups = id->threadgroups_per_grid[0] * id->threadgroups_per_grid[1] *
                    id->threadgroups_per_grid[2];
  if (id->thread_index_in_threadgroup == 0) {
    atomic_add(&s[1], 1);
    uint32_t k = 0;
    bool flag = k < spin_limit && groups != atomic_add(&s[1], 0);
    while (flag) {
      svc()->yield();
      k = k + 1;
      flag = k < spin_limit && groups != atomic_add(&s[1], 0);
    }
    atomic_max(&s[2], k);
  }
  svc()->barrier();
}

// Runs one dispatch of `exe` over host buffers.
inline std::string run(executable& exe, std::vector<void*> buffers, grid_size groups,
                       grid_size threads) {
  dispatch_resources res;
  for (size_t i = 0; i < buffers.size(); ++i) res.buffers[i] = buffers[i];
  return exe.run(res, groups, threads);
}

inline grid_size g1(uint32_t n) { return grid_size{n, 1, 1}; }

// Runs the spin barrier over `groups` groups `times` times; returns the first failure or "".
inline std::string spin_barrier_rounds(unsigned groups, int times, uint32_t threads = 64) {
  auto exe = softmetal::exec::make_launcher_executable("sync", spin_barrier_kernel, true);
  for (int i = 0; i < times; ++i) {
    uint32_t s[3] = {0, 0, 0};
    std::string error = run(*exe, {s}, g1(groups), g1(threads));
    if (!error.empty()) return "round " + std::to_string(i) + ": " + error;
    if (s[1] != groups || s[2] >= spin_limit)
      return "round " + std::to_string(i) + ": arrivals " + std::to_string(s[1]) +
             ", largest spin " + std::to_string(s[2]);
  }
  return {};
}

}  // namespace exec_test
