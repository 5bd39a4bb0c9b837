#pragma once
// Runs compiled kernels without the executor: every thread of a dispatch one after another on the
// calling thread (a kernel run as lanes once per group), with a small services table (barriers do nothing, faults jump back).
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "compiler/compiler.hpp"

namespace softmetal_test {

struct standalone {
  static inline unsigned yields = 0;
  static inline uint32_t yield_every = 1;  // what yield returns: the passes until the next call
  static inline unsigned barriers = 0;
  static inline std::string fault;
  static inline sigjmp_buf jump;
  static inline std::vector<std::vector<unsigned char>> group_storage;
  static inline size_t alloc_index = 0;

  static void barrier() { ++barriers; }
  static uint32_t yield() {
    ++yields;
    return yield_every;
  }
  static void* threadgroup_alloc(size_t size, size_t) {
    if (alloc_index >= group_storage.size()) group_storage.emplace_back(size + 64, 0xcd);
    return group_storage[alloc_index++].data();
  }
  static void fault_entry(const char* what) {
    fault = what;
    siglongjmp(jump, 1);
  }
  // An access outside its object: noted (the first one), and the thread runs on with a sink.
  static void* access_fault(uint32_t access, const sm_object* object, int64_t element, uint64_t size) {
    static unsigned char sink[1024];
    if (fault.empty())
      fault = std::string(access == SM_ACCESS_STORE ? "store" : "load") + " outside object " +
              std::to_string(object ? object->kind : 9) + "/" + std::to_string(object ? object->index : 0) +
              " at index " + std::to_string(element);
    std::memset(sink, 0, size < sizeof sink ? size : sizeof sink);
    return sink;
  }
  static inline std::vector<unsigned char> lane_values;
  static void* lane_storage(size_t size) {
    // 64 bytes of room for the alignment the kernel expects.
    if (lane_values.size() < size + 64) lane_values.assign(size + 64, 0xcd);
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(lane_values.data()) + 63) & ~uintptr_t(63));
  }
  static void converge() {}
  static inline uint64_t taken[SM_TAKE_SLOTS] = {};  // the counters of take, 0 at the start of every run
  static uint64_t take(uint32_t slot, uint64_t count) {
    if (slot >= SM_TAKE_SLOTS) fault_entry("take of a counter the run does not have");
    return (taken[slot] += count) - count;
  }
  static const sm_services* services() {
    static const sm_services table = {barrier, yield,   threadgroup_alloc, fault_entry,
                                      nullptr, nullptr, nullptr,           access_fault,
                                      nullptr, lane_storage, converge,     take};
    return &table;
  }

  // A buffer of a run: its memory and length (no padding behind it).
  struct region {
    void* data = nullptr;
    uint64_t bytes = 0;
    region(decltype(nullptr)) {}
    template <class T>
    region(std::vector<T>& v) : data(v.data()), bytes(v.size() * sizeof(T)) {}
    template <class T, size_t N>
    region(T (&a)[N]) : data(const_cast<void*>(static_cast<const void*>(a))), bytes(sizeof a) {}
    template <class P, std::enable_if_t<std::is_pointer_v<std::remove_reference_t<P>>, int> = 0>
    region(P&& one) : data(const_cast<void*>(static_cast<const void*>(one))), bytes(sizeof(*one)) {}
  };

  // One thread; false if it faulted.
  static __attribute__((noinline)) bool launch_one(const softmetal::compiler::kernel_entry& k,
                                                   const sm_launch_args& args) {
    if (sigsetjmp(jump, 0) != 0) return false;
    k.launch(&args);
    return true;
  }

  // Runs every thread of `groups` x `threads` (1-D). Returns the fault text, empty if none.
  static std::string run(const softmetal::compiler::kernel_entry& k, std::vector<region> regions,
                         unsigned groups, unsigned threads) {
    fault.clear();
    std::fill(std::begin(taken), std::end(taken), 0);
    regions.resize(31, nullptr);
    std::vector<void*> buffers;
    std::vector<uint64_t> lengths;
    for (const region& r : regions) {
      buffers.push_back(r.data);
      lengths.push_back(r.bytes);
    }
    for (unsigned g = 0; g < groups; ++g) {
      group_storage.clear();
      // A kernel run as lanes runs the whole group from its first thread.
      for (unsigned t = 0; t < (k.lanes ? 1u : threads); ++t) {
        sm_thread_ids ids{};
        ids.thread_position_in_threadgroup[0] = t;
        ids.threadgroup_position_in_grid[0] = g;
        ids.thread_position_in_grid[0] = g * threads + t;
        ids.threads_per_threadgroup[0] = threads;
        ids.threads_per_threadgroup[1] = ids.threads_per_threadgroup[2] = 1;
        ids.threadgroups_per_grid[0] = groups;
        ids.threadgroups_per_grid[1] = ids.threadgroups_per_grid[2] = 1;
        ids.thread_index_in_threadgroup = t;
        ids.thread_index_in_simdgroup = t % 32;
        ids.simdgroup_index_in_threadgroup = t / 32;
        sm_launch_args args{buffers.data(), nullptr, &ids, lengths.data(), lengths.data()};
        alloc_index = 0;
        if (!launch_one(k, args) || !fault.empty()) return fault;
      }
    }
    return {};
  }
};

// Every test uses a shader cache of its own.
class compiler_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/softmetal-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cache_home_ = pattern;
    setenv("XDG_CACHE_HOME", cache_home_.c_str(), 1);
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + cache_home_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  softmetal::compiler::compile_output compile(const std::string& text) {
    auto out = softmetal::compiler::compile(text, standalone::services());
    EXPECT_TRUE(out.object) << out.full_output;
    return out;
  }

  std::string cache_home_;
};

// The head every kernel text of the library starts with.
inline std::string kernel_head(const std::string& name, const std::string& params) {
  return "// Kernel: " + name + "\n\n#include \"metal_atomic\"\nusing namespace metal;\n"
         "kernel void " + name + "(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]],\n" + params + ")\n{\n";
}

}  // namespace softmetal_test
