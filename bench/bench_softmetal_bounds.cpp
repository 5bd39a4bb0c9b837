// What the bounds checks of Soft Metal kernels cost: the same kernel texts compiled with checked
// memory accesses and without (the compiler's test hook), run side by side in one process, each
// run of one timed next to a run of the other (in turns, which goes first). Kernels in the library's style: a grid-stride
// y = a*x + y over 2^26 floats, and a gather y[i] = x[idx[i]] over 2^26 random indices.
// Prints min and median times and the ratios checked / unchecked; run by hand:
//   build/bench/bench_softmetal_bounds [runs]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "softmetal/compiler_hooks.hpp"
#include "softmetal/softmetal.hpp"
#include "softmetal_bench.hpp"

using softmetal::ref;
using clock_type = std::chrono::steady_clock;

namespace {

std::string head(const char* name) {
  return std::string("// Kernel: ") + name + "\n\n#include \"metal_atomic\"\nusing namespace metal;\n"
         "kernel void " + name + "(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]],\n"
         "uint groups [[threadgroups_per_grid]], uint size [[threads_per_threadgroup]],\n"
         "device const uint* gb0, device const float* gb1, device float* gb2, device const uint* gb3)\n{\n";
}

// gb0: n, a (as bits); gb1: x; gb2: y; gb3: indices.
const std::string saxpy = head("saxpy") +
                          "uint r0 = gb0[((uint)(0u))];\n"
                          "float r1 = as_type<float>(gb0[((uint)(1u))]);\n"
                          "uint r2 = group_id * size + local_id;\n"
                          "uint r3 = groups * size;\n"
                          "for (; r2<r0;)\n{\n"
                          "float r4 = gb1[r2];\n"
                          "float r5 = gb2[r2];\n"
                          "gb2[r2]=r1 * r4 + r5;\n"
                          "r2 = r2 + r3;\n"
                          "}\n}\n";

const std::string gather = head("gather") +
                           "uint r0 = gb0[((uint)(0u))];\n"
                           "uint r2 = group_id * size + local_id;\n"
                           "uint r3 = groups * size;\n"
                           "for (; r2<r0;)\n{\n"
                           "uint r4 = gb3[r2];\n"
                           "float r5 = gb1[r4];\n"
                           "gb2[r2]=r5;\n"
                           "r2 = r2 + r3;\n"
                           "}\n}\n";

ref<softmetal::compute_pipeline_state> make_pipeline(softmetal::device* dev, const std::string& text,
                                                     const char* name, bool checked) {
  softmetal::test::set_unchecked_memory_access(!checked);
  auto p = softmetal_bench::make_pipeline(dev, text, name);
  softmetal::test::set_unchecked_memory_access(false);
  return p;
}

double run_ms(softmetal::command_queue* q, softmetal::compute_pipeline_state* p,
              std::vector<softmetal::buffer*> buffers, uint64_t groups, uint64_t threads) {
  const auto t0 = clock_type::now();
  softmetal_bench::dispatch(q, p, std::move(buffers), groups, threads);
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void report(const char* what, std::vector<double> unchecked, std::vector<double> checked) {
  std::sort(unchecked.begin(), unchecked.end());
  std::sort(checked.begin(), checked.end());
  const size_t m = unchecked.size() / 2;
  std::printf("%-8s unchecked min %8.1f ms median %8.1f ms | checked min %8.1f ms median %8.1f ms | "
              "ratio min %.3f median %.3f\n",
              what, unchecked[0], unchecked[m], checked[0], checked[m], checked[0] / unchecked[0],
              checked[m] / unchecked[m]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char cache[] = "/tmp/softmetal-bench-XXXXXX";
  if (!mkdtemp(cache)) return 1;
  setenv("XDG_CACHE_HOME", cache, 1);
  auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  auto queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(64));
  const unsigned p = softmetal_bench::usable_threads();
  const uint32_t n = 1u << 26;
  const uint64_t groups = p, threads = 64;
  std::printf("Bounds checks of Soft Metal kernels: %u hardware threads, %llu groups of %llu threads, "
              "%u elements, %d runs each\n",
              p, static_cast<unsigned long long>(groups), static_cast<unsigned long long>(threads), n, runs);

  auto make = [&](uint64_t bytes) {
    return ref<softmetal::buffer>::adopt(dev->new_buffer(bytes, softmetal::resource_storage_mode_shared));
  };
  auto control = make(8), x = make(uint64_t(n) * 4), y = make(uint64_t(n) * 4), idx = make(uint64_t(n) * 4);
  const float a = 1.0001f;
  uint32_t words[2] = {n, 0};
  std::memcpy(&words[1], &a, 4);
  std::memcpy(control->contents(), words, sizeof words);
  auto* xs = static_cast<float*>(x->contents());
  auto* is = static_cast<uint32_t*>(idx->contents());
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < n; ++i) {
    xs[i] = float(i % 1000) * 0.001f;
    is[i] = rng() % n;
  }
  std::vector<softmetal::buffer*> bound = {control.get(), x.get(), y.get(), idx.get()};

  for (const auto& k : {std::make_pair(&saxpy, "saxpy"), std::make_pair(&gather, "gather")}) {
    auto checked = make_pipeline(dev.get(), *k.first, k.second, true);
    auto unchecked = make_pipeline(dev.get(), *k.first, k.second, false);
    run_ms(queue.get(), unchecked.get(), bound, groups, threads);  // warm the memory
    std::vector<double> tu, tc;
    // Each pair of runs starts with the other kind than the pair before.
    for (int r = 0; r < runs; ++r) {
      if (r % 2) tc.push_back(run_ms(queue.get(), checked.get(), bound, groups, threads));
      tu.push_back(run_ms(queue.get(), unchecked.get(), bound, groups, threads));
      if (r % 2 == 0) tc.push_back(run_ms(queue.get(), checked.get(), bound, groups, threads));
    }
    report(k.second, tu, tc);
  }
  std::system(("rm -rf '" + std::string(cache) + "'").c_str());
  return 0;
}
