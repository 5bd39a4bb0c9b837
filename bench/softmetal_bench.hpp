/*
 * Kernel text goes through a library and a function to become a pipeline, which the dispatch
 * helper encodes into a new command buffer on each run. Every object created on the way is held by
 * an adopting ref, so the temporaries go at scope end. The dispatch helper returns only after its
 * work has completed, so successive runs do not overlap.
 */
#pragma once
// What the Soft Metal benchmarks share: the threads this process may use, a pipeline made of a
// kernel text, and a dispatch run to its end. Failures end the program with a message.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "softmetal/softmetal.hpp"

namespace softmetal_bench {

using softmetal::ref;

// Counts the CPUs in the affinity mask, not those of the machine: a process pinned to 4 of 16 CPUs
// gets 4.
inline unsigned usable_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

inline ref<softmetal::compute_pipeline_state> make_pipeline(softmetal::device* dev, const std::string& text, const char* name) {
  softmetal::error* err = nullptr;
  auto lib = ref<softmetal::library>::adopt(dev->new_library_with_source(text, &err));
  if (!lib) {
    std::fprintf(stderr, "compile failed: %s\n", err ? err->localized_failure_reason()->utf8() : "");
    std::exit(1);
  }
  auto fn = ref<softmetal::function>::adopt(lib->new_function(name));
  auto p = ref<softmetal::compute_pipeline_state>::adopt(dev->new_compute_pipeline_state(fn.get(), &err));
  if (!p) {
    std::fprintf(stderr, "pipeline failed\n");
    std::exit(1);
  }
  return p;
}

// groups counts threadgroups, not threads: 8 groups of 256 threads start 2048 threads in all, laid
// out along one dimension.
inline void dispatch(softmetal::command_queue* q, softmetal::compute_pipeline_state* p,
              std::vector<softmetal::buffer*> buffers, uint64_t groups, uint64_t threads) {
  auto cb = ref<softmetal::command_buffer>::adopt(q->command_buffer());
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p);
  std::vector<uint64_t> offsets(buffers.size(), 0);
  // The range is a start and a count, so buffers[i] lands at index i, read from offset 0; the
  // vector must follow the kernel's argument order.
  if (!buffers.empty()) enc->set_buffers(buffers.data(), offsets.data(), {0, buffers.size()});
  enc->dispatch_threadgroups({groups, 1, 1}, {threads, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  // The status is final only after the wait above; read earlier, it could still show work in
  // progress.
  if (cb->status() != softmetal::command_buffer_status::completed) {
    std::fprintf(stderr, "dispatch failed: %s\n", cb->error() ? cb->error()->localized_description()->utf8() : "");
    std::exit(1);
  }
}

}  // namespace softmetal_bench
