// Compiled kernels end to end: device, library, function, pipeline, command buffer.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "softmetal/compiler_hooks.hpp"
#include "exec/executor.hpp"
#include "softmetal/exec_hooks.hpp"

using namespace sm_test;
using softmetal::ref;

namespace {

// Fixture shared by the tests. Its helpers are public because check_work_group_functions is a free
// function template that gets the fixture by reference and calls pipeline, buffer and run on it.
class compiled_dispatch : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/softmetal-dispatch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cache_home_ = pattern;
    // Each test gets an empty cache directory of its own. The cache test counts exactly one
    // compiler run and one hit, which would not hold if a kernel built by an earlier run could be
    // found.
    setenv("XDG_CACHE_HOME", cache_home_.c_str(), 1);
    dev_ = default_device();
    ASSERT_TRUE(dev_);
    queue_ = ref<softmetal::command_queue>::adopt(dev_->new_command_queue(64));
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left the test body, so an injected minimum
    // fault or a shortened watchdog limit does not carry over into the next test.
    softmetal::test::reset_exec_hooks();
    ASSERT_EQ(std::system(("rm -rf '" + cache_home_ + "'").c_str()), 0);
  }

  // Goes from source text to library, function and pipeline; name must be the kernel's name in the
  // text. A function that returns a value cannot use ASSERT, so a failing step records an EXPECT
  // failure and yields a null or empty ref, and callers check the result with ASSERT_TRUE before
  // they dispatch.
  ref<softmetal::compute_pipeline_state> pipeline(const std::string& text, const char* name) {
    softmetal::error* err = nullptr;
    auto lib = ref<softmetal::library>::adopt(dev_->new_library_with_source(text, &err));
    // The failure reason is read into the message before err is released, and a failed library
    // returns early, so the released pointer is not passed on to the pipeline call below.
    EXPECT_TRUE(lib) << (err ? err->localized_failure_reason()->str() : std::string());
    softmetal::release(err);
    if (!lib) return nullptr;
    auto fn = ref<softmetal::function>::adopt(lib->new_function(name));
    EXPECT_TRUE(fn);
    if (!fn) return nullptr;
    auto p = ref<softmetal::compute_pipeline_state>::adopt(dev_->new_compute_pipeline_state(fn.get(), &err));
    softmetal::release(err);
    EXPECT_TRUE(p);
    return p;
  }

  // Shared storage lets a test write inputs and read results directly through contents(). Several
  // tests never clear their counters before the dispatch, so they depend on a new buffer reading
  // as zero.
  ref<softmetal::buffer> buffer(size_t bytes) {
    return ref<softmetal::buffer>::adopt(dev_->new_buffer(bytes, softmetal::resource_storage_mode_shared));
  }

  // Runs one dispatch; returns the final status.
  softmetal::command_buffer_status run(softmetal::compute_pipeline_state* p,
                                       std::initializer_list<softmetal::buffer*> buffers,
                                       uint64_t groups, uint64_t threads, std::string* error = nullptr) {
    auto cb = ref<softmetal::command_buffer>::adopt(queue_->command_buffer());
    // Groups and threads extend along x only, so the scalar group_id and local_id of the kernels
    // cover the whole range. Callers list the buffers in the order of the kernel's buffer
    // parameters.
    encode_dispatch(cb.get(), p, buffers, {groups, 1, 1}, {threads, 1, 1});
    cb->commit();
    cb->wait_until_completed();
    if (error) *error = error_text(cb.get());
    // The status is returned and not asserted here, because the division and watchdog tests expect
    // an error status.
    return cb->status();
  }

  std::string cache_home_;
  // Members are destroyed in reverse order of declaration, so the queue's reference is dropped
  // before the device's.
  ref<softmetal::device> dev_;
  ref<softmetal::command_queue> queue_;
};

// Ends with the opening brace of the kernel body: the caller appends the statements and the
// closing brace. params follows the two built-in arguments and must not end with a comma.
std::string head(const std::string& name, const std::string& params) {
  return "// Kernel: " + name + "\n\n#include \"metal_atomic\"\nusing namespace metal;\n"
         "kernel void " + name + "(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]],\n" + params + ")\n{\n";
}

// The synchronisation preamble of the library's kernels: thread 0 of every group counts itself in
// and spins on a device atomic until all groups arrived or 10000 rounds passed.
const std::string spin_kernel =
    head("tamrix_kernel", "device uint* gb0, device const uint* gb1") +
    "uint r0 = gb1[0];\n"
    "if (local_id == ((uint)(0u)))\n{\n"
    "uint r1 = atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[1], ((uint)(1u)), memory_order_relaxed);\n"
    "uint r2 = ((uint)(0u));\n"
    "bool r3 = (r2 < ((uint)(10000u))) && (r0 != atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[1], ((uint)(0u)), memory_order_relaxed));\n"
    "while (r3)\n{\n"
    "r2 = r2 + ((uint)(1u));\n"
    "r3 = (r2 < ((uint)(10000u))) && (r0 != atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[1], ((uint)(0u)), memory_order_relaxed));\n"
    "}\n"
    "uint r4 = atomic_fetch_max_explicit((device atomic_uint*)&((device uint*)gb0)[2], r2, memory_order_relaxed);\n"
    "}\n"
    "threadgroup_barrier(mem_flags::mem_device);\n"
    "}\n";

}  // namespace

// The spin ends early only if the thread 0 of every group is running at the same time, so this
// checks that coresident_groups() groups really do run together, on each of 1000 dispatches.
TEST_F(compiled_dispatch, a_cross_group_spin_barrier_over_p_groups_passes_every_time) {
  auto p = pipeline(spin_kernel, "tamrix_kernel");
  ASSERT_TRUE(p);
  const unsigned groups = softmetal::exec::coresident_groups();
  constexpr int rounds = 1000;
  // Each dispatch owns 16 bytes, four words: word 1 counts the arrived groups and word 2 keeps the
  // longest spin of any group. Words 0 and 3 stay unused.
  auto sync = buffer(16 * rounds);
  auto count = buffer(4);
  *static_cast<uint32_t*>(count->contents()) = groups;
  // 1000 dispatches, each on its own three words, in command buffers of 100 dispatches.
  for (int batch = 0; batch < rounds / 100; ++batch) {
    auto cb = ref<softmetal::command_buffer>::adopt(queue_->command_buffer());
    auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
    enc->set_compute_pipeline_state(p.get());
    enc->set_buffer(count.get(), 0, 1);
    for (int k = 0; k < 100; ++k) {
      // Only index 0 is bound again; the pipeline and the count buffer stay set on the encoder. In
      // batch 3 with k = 7 the offset is 16 * 307 = 4912 bytes, so no dispatch sees the arrivals
      // of another.
      enc->set_buffer(sync.get(), 16 * (batch * 100 + k), 0);
      enc->dispatch_threadgroups({groups, 1, 1}, {32, 1, 1});
    }
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), softmetal::command_buffer_status::completed) << error_text(cb.get());
  }
  const auto* words = static_cast<const uint32_t*>(sync->contents());
  int timed_out = 0;
  for (int k = 0; k < rounds; ++k) {
    // The arrival count comes out right even if a spin timed out, since each group adds itself
    // before it waits. Only the round count in word 2 tells whether the groups met.
    EXPECT_EQ(words[4 * k + 1], groups);
    // The kernel leaves its loop either on a matching count or when r2 reaches 10000. A maximum
    // below 10000 therefore means that every group saw all the others arrive.
    if (words[4 * k + 2] >= 10000) ++timed_out;
  }
  EXPECT_EQ(timed_out, 0);
}

TEST_F(compiled_dispatch, more_groups_than_can_run_together_end_by_the_kernels_own_bounded_spin) {
  auto p = pipeline(spin_kernel, "tamrix_kernel");
  ASSERT_TRUE(p);
  // With one group too many, the last can start only after another has ended. The groups that run
  // first never see the full count, so they use up all 10000 rounds and then make room. The late
  // group completes the count, but the maximum in word 2 keeps the 10000.
  const unsigned groups = softmetal::exec::coresident_groups() + 1;
  auto sync = buffer(16);
  auto count = buffer(4);
  *static_cast<uint32_t*>(count->contents()) = groups;
  ASSERT_EQ(run(p.get(), {sync.get(), count.get()}, groups, 32), softmetal::command_buffer_status::completed);
  const auto* words = static_cast<const uint32_t*>(sync->contents());
  EXPECT_EQ(words[1], groups);
  EXPECT_EQ(words[2], 10000u);
}

TEST_F(compiled_dispatch, threadgroup_reductions_with_barriers_are_exact) {
  // A halving reduction over 256 threads. With r1 = 128, thread 0 adds slot 128 and thread 127
  // adds slot 255; then r1 is 64, and so on down to 1, after which slot 0 holds the sum. Within a
  // round the slots written lie below r1 and the slots read as partners at or above it, so threads
  // do not collide. The barrier after each round makes the new partial sums visible before the
  // next one reads them.
  const std::string text =
      head("reduce", "device const float* gb0, device float* gb1, device uint* gb2") +
      "threadgroup float lb0[256];\n"
      "threadgroup uint lb1[256];\n"
      "uint r0 = group_id * ((uint)(256u)) + local_id;\n"
      "lb0[local_id]=gb0[r0];\n"
      "lb1[local_id]=(uint)(gb0[r0]);\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "uint r1 = ((uint)(128u));\n"
      "for (; r1>((uint)(0u));)\n{\n"
      "if (local_id < r1)\n{\n"
      "lb0[local_id]=lb0[local_id] + lb0[local_id + r1];\n"
      "lb1[local_id]=lb1[local_id] + lb1[local_id + r1];\n"
      "}\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "r1 = r1 >> ((uint)(1u));\n"
      "}\n"
      "if (local_id == ((uint)(0u)))\n{\ngb1[group_id]=lb0[0];\ngb2[group_id]=lb1[0];\n}\n"
      "}\n";
  auto p = pipeline(text, "reduce");
  ASSERT_TRUE(p);
  constexpr unsigned groups = 37;
  auto in = buffer(groups * 256 * 4), out = buffer(groups * 4), out2 = buffer(groups * 4);
  auto* x = static_cast<float*>(in->contents());
  // The product wraps modulo 2^32 and leaves whole numbers from 0 to 999. A group sums to at most
  // 256 * 999 = 255744, well below 2^24, so float addition is exact in any order and the results
  // can be compared for equality.
  for (unsigned i = 0; i < groups * 256; ++i) x[i] = static_cast<float>((i * 2654435761u) % 1000);
  ASSERT_EQ(run(p.get(), {in.get(), out.get(), out2.get()}, groups, 256), softmetal::command_buffer_status::completed);
  for (unsigned g = 0; g < groups; ++g) {
    double sum = 0;
    for (unsigned i = 0; i < 256; ++i) sum += x[g * 256 + i];
    EXPECT_EQ(static_cast<const float*>(out->contents())[g], static_cast<float>(sum)) << g;
    EXPECT_EQ(static_cast<const uint32_t*>(out2->contents())[g], static_cast<uint32_t>(sum)) << g;
  }
}

TEST_F(compiled_dispatch, atomics_under_contention_count_exactly) {
  // Words of gb0: 0 is a plain fetch_add counter, 1 a counter raised through compare-exchange, 2
  // the maximum and 3 the offset minimum of the values fetch_add returned, 4 the sum of the
  // per-group counters. The first barrier keeps threads from adding to lb0 before thread 0 has
  // zeroed it, the second lets thread 0 read the final count. A failed exchange puts the current
  // value into r3, so the retry loop needs no new load.
  const std::string text =
      head("count", "device uint* gb0") +
      "threadgroup uint lb0[1];\n"
      "if (local_id == ((uint)(0u)))\n{\natomic_store_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(0u)), memory_order_relaxed);\n}\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "for (uint r0 = 0; r0 < ((uint)(100u)); r0++)\n{\n"
      "uint r1 = atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[0], ((uint)(1u)), memory_order_relaxed);\n"
      "uint r2 = atomic_fetch_add_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(1u)), memory_order_relaxed);\n"
      "uint r3 = atomic_load_explicit((device atomic_uint*)&((device uint*)gb0)[1], memory_order_relaxed);\n"
      "bool r4 = false;\n"
      "while (!r4)\n{\n"
      "r4 = atomic_compare_exchange_weak_explicit((device atomic_uint*)&((device uint*)gb0)[1], &r3, r3 + ((uint)(1u)), memory_order_relaxed, memory_order_relaxed);\n"
      "}\n"
      "uint r5 = atomic_fetch_max_explicit((device atomic_uint*)&((device uint*)gb0)[2], r1, memory_order_relaxed);\n"
      "uint r6 = atomic_fetch_min_explicit((device atomic_uint*)&((device uint*)gb0)[3], r1 + ((uint)(2147483648u)), memory_order_relaxed);\n"
      "}\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "if (local_id == ((uint)(0u)))\n{\n"
      "uint r7 = atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[4], atomic_load_explicit((threadgroup atomic_uint*)&lb0[0], memory_order_relaxed), memory_order_relaxed);\n"
      "}\n"
      "}\n";
  auto p = pipeline(text, "count");
  ASSERT_TRUE(p);
  // More than twice the number of groups that run together, so some groups start while others have
  // already finished, and threadgroup memory has to be set up anew for them.
  const unsigned groups = 2 * softmetal::exec::coresident_groups() + 1, threads = 64;
  auto b = buffer(32);
  auto* w = static_cast<uint32_t*>(b->contents());
  // The minimum needs a start value above everything the kernel offers; from zero it could never
  // change.
  w[3] = 0xffffffffu;
  ASSERT_EQ(run(p.get(), {b.get()}, groups, threads), softmetal::command_buffer_status::completed);
  // With 8 coresident groups this is 17 * 64 * 100 = 108800. Each group's own counter ends at
  // 6400, and word 4 adds these up to the same total.
  const uint32_t total = groups * threads * 100;
  EXPECT_EQ(w[0], total);
  EXPECT_EQ(w[1], total);
  EXPECT_EQ(w[2], total - 1);   // the largest value fetch_add returned
  EXPECT_EQ(w[3], 2147483648u);  // unsigned minimum: 0 + 2^31
  EXPECT_EQ(w[4], total);
}

// A weak compare-exchange fails only when the word differs from the expected value: under
// contention on device and threadgroup memory, no exchange fails with the expected value still
// in place, and every success is one increment.
TEST_F(compiled_dispatch, weak_compare_exchange_never_fails_spuriously) {
  // Each round makes one attempt on device memory and one on threadgroup memory and files the
  // outcome: words 1 and 4 count successes, 2 and 5 failures that found the expected value, 3 and
  // 6 failures that found another. Word 0 is the contended device value and word 7 the sum of the
  // threadgroup values. The values only grow, so a failure with r2 equal to r1 cannot come from a
  // change that was undone in between.
  const std::string text =
      head("cas", "device uint* gb0") +
      "threadgroup uint lb0[1];\n"
      "if (local_id == ((uint)(0u)))\n{\natomic_store_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(0u)), memory_order_relaxed);\n}\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "for (uint r0 = 0; r0 < ((uint)(200u)); r0++)\n{\n"
      "uint r1 = atomic_load_explicit((device atomic_uint*)&gb0[0], memory_order_relaxed);\n"
      "uint r2 = r1;\n"
      "bool r3 = atomic_compare_exchange_weak_explicit((device atomic_uint*)&gb0[0], &r2, r1 + 1u, memory_order_relaxed, memory_order_relaxed);\n"
      "uint r4 = atomic_fetch_add_explicit((device atomic_uint*)&gb0[r3 ? 1u : (r2 == r1 ? 2u : 3u)], 1u, memory_order_relaxed);\n"
      "uint r5 = atomic_load_explicit((threadgroup atomic_uint*)&lb0[0], memory_order_relaxed);\n"
      "uint r6 = r5;\n"
      "bool r7 = atomic_compare_exchange_weak_explicit((threadgroup atomic_uint*)&lb0[0], &r6, r5 + 1u, memory_order_relaxed, memory_order_relaxed);\n"
      "uint r8 = atomic_fetch_add_explicit((device atomic_uint*)&gb0[r7 ? 4u : (r6 == r5 ? 5u : 6u)], 1u, memory_order_relaxed);\n"
      "}\n"
      "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
      "if (local_id == ((uint)(0u)))\n{\n"
      "uint r9 = atomic_fetch_add_explicit((device atomic_uint*)&gb0[7], atomic_load_explicit((threadgroup atomic_uint*)&lb0[0], memory_order_relaxed), memory_order_relaxed);\n"
      "}\n"
      "}\n";
  auto p = pipeline(text, "cas");
  ASSERT_TRUE(p);
  const unsigned groups = softmetal::exec::coresident_groups(), threads = 64;
  auto b = buffer(32);
  auto* w = static_cast<uint32_t*>(b->contents());
  ASSERT_EQ(run(p.get(), {b.get()}, groups, threads), softmetal::command_buffer_status::completed);
  // Every attempt lands in exactly one of three words per memory kind, so successes and genuine
  // failures must add up to this number: with 8 groups, 8 * 64 * 200 = 102400.
  const uint32_t attempts = groups * threads * 200;
  EXPECT_EQ(w[0], w[1]);  // device memory: successes
  EXPECT_EQ(w[2], 0u);    // failures that found the expected value
  EXPECT_EQ(w[1] + w[3], attempts);
  EXPECT_EQ(w[7], w[4]);  // threadgroup memory, summed over the groups
  EXPECT_EQ(w[5], 0u);
  EXPECT_EQ(w[4] + w[6], attempts);
}

// The injected fault makes unsigned atomic minimum compare as signed, on device and threadgroup
// memory; signed minimum and unsigned maximum are untouched. The same pipeline runs with and
// without it: the hook works at dispatch time.
TEST_F(compiled_dispatch, the_signed_unsigned_minimum_fault_is_injected_at_dispatch_time) {
  // Zero against 4294967295 separates the two readings: unsigned, the minimum is 0; as signed,
  // 4294967295 is -1 and wins. The threadgroup result is copied to gb0[1] because the host cannot
  // read threadgroup memory.
  const std::string text =
      head("minimum", "device uint* gb0") +
      "threadgroup uint lb0[1];\n"
      "if (local_id == ((uint)(0u)))\n{\n"
      "atomic_store_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(0u)), memory_order_relaxed);\n"
      "uint r0 = atomic_fetch_min_explicit((device atomic_uint*)&gb0[0], ((uint)(4294967295u)), memory_order_relaxed);\n"
      "uint r1 = atomic_fetch_min_explicit((threadgroup atomic_uint*)&lb0[0], ((uint)(4294967295u)), memory_order_relaxed);\n"
      "gb0[1] = atomic_load_explicit((threadgroup atomic_uint*)&lb0[0], memory_order_relaxed);\n"
      "int r2 = atomic_fetch_min_explicit((device atomic_int*)&((device int*)gb0)[2], -1, memory_order_relaxed);\n"
      "uint r3 = atomic_fetch_max_explicit((device atomic_uint*)&gb0[3], ((uint)(4294967295u)), memory_order_relaxed);\n"
      "}\n"
      "}\n";
  auto p = pipeline(text, "minimum");
  ASSERT_TRUE(p);
  struct row {
    bool fault;
    uint32_t device_min, threadgroup_min;
  };
  // Off, on and off again with one pipeline: the last row shows that clearing the hook restores
  // the unsigned compare without building the kernel again.
  for (const row& c : {row{false, 0, 0}, row{true, 0xffffffffu, 0xffffffffu}, row{false, 0, 0}}) {
    SCOPED_TRACE(c.fault);
    softmetal::test::set_signed_uint_atomic_min(c.fault);
    // A new buffer for each row, because the atomics leave their results in the words they start
    // from.
    auto b = buffer(16);
    auto* w = static_cast<uint32_t*>(b->contents());
    ASSERT_EQ(run(p.get(), {b.get()}, 1, 1), softmetal::command_buffer_status::completed);
    EXPECT_EQ(w[0], c.device_min);
    EXPECT_EQ(w[1], c.threadgroup_min);
    EXPECT_EQ(w[2], 0xffffffffu);  // signed: min(0, -1) is -1 either way
    // Unsigned, the maximum of 0 and 4294967295 is the latter; a signed compare would have kept 0,
    // so this catches a fault that spreads to the maximum.
    EXPECT_EQ(w[3], 0xffffffffu);
  }
}

TEST_F(compiled_dispatch, division_by_zero_ends_the_command_buffer_and_the_process_lives_on) {
  // Only thread 7 of each group divides, so the fault strikes one thread while its neighbours run
  // normally.
  const std::string text = head("divide", "device int* gb0") +
                           "int r0 = gb0[0];\nint r1 = gb0[1];\n"
                           "if (local_id == ((uint)(7u)))\n{\ngb0[2]=r0 / r1;\n}\n}\n";
  auto p = pipeline(text, "divide");
  ASSERT_TRUE(p);
  auto b = buffer(16);
  auto* w = static_cast<int32_t*>(b->contents());
  w[0] = 42;
  w[1] = 0;
  std::string error;
  EXPECT_EQ(run(p.get(), {b.get()}, 4, 32, &error), softmetal::command_buffer_status::error);
  // The message has to name both the kernel and the cause.
  EXPECT_NE(error.find("divide"), std::string::npos) << error;
  EXPECT_NE(error.find("division by zero"), std::string::npos) << error;
  // The same pipeline, buffer and queue are used again after the error. 42 / 5 truncates to 8, and
  // all four groups store that same value.
  w[1] = 5;
  EXPECT_EQ(run(p.get(), {b.get()}, 4, 32, &error), softmetal::command_buffer_status::completed) << error;
  EXPECT_EQ(w[2], 8);
}

// Divisions inside larger expressions, where the compiler does not route them through its checked
// division: vector lanes trap in the hardware and end the command buffer all the same. (A lane
// whose result nothing uses may never be computed.)
TEST_F(compiled_dispatch, integer_division_faults_in_any_expression_end_the_command_buffer) {
  // Words 0 and 1 are the dividends, 2 and 3 the divisors, 4 picks the expression and 5 takes the
  // result. Only thread 37 of a group computes it.
  const std::string text =
      head("nested", "device int* gb0") +
      "int2 v0 = int2(gb0[0], gb0[1]);\nint2 v1 = int2(gb0[2], gb0[3]);\nint r0 = gb0[4];\n"
      "if (local_id == ((uint)(37u)))\n{\n"
      "if (r0 == 0) gb0[5] = (v0 / v1 / int2(1, 1)).x + 1;\n"
      "if (r0 == 1) gb0[5] = ((v0 % v1) * 2).y;\n"
      "if (r0 == 2) gb0[5] = int(all_lanes(v0 / v1));\n"
      "}\n}\n";
  const std::string helper = "inline int all_lanes(int2 v) { return v.x + v.y; }\n";
  // head() already opens the kernel body, so the helper function has to be spliced in ahead of the
  // signature. The search is case-sensitive and does not stop at the "Kernel:" comment on top.
  const std::string source = text.substr(0, text.find("kernel void")) + helper + text.substr(text.find("kernel void"));
  auto p = pipeline(source, "nested");
  ASSERT_TRUE(p);
  auto b = buffer(32);
  auto* w = static_cast<int32_t*>(b->contents());
  struct row {
    int32_t a0, a1, d0, d1;
    int op;
  };
  // In each row the bad lane is one whose result the chosen expression uses: x for op 0, y for op
  // 1, either for op 2. The last two rows hold the other faulting case, INT32_MIN divided by -1,
  // whose quotient 2^31 does not fit an int.
  const row faulting[] = {
      {8, 9, 0, 3, 0}, {8, 9, 2, 0, 1}, {8, 9, 4, 0, 2}, {INT32_MIN, 9, -1, 3, 0}, {8, INT32_MIN, 1, -1, 1},
  };
  for (const row& r : faulting) {
    SCOPED_TRACE(r.op);
    // The -1 in word 5 is a marker. No result of these expressions may replace it, since the fault
    // comes before the store.
    const int32_t in[6] = {r.a0, r.a1, r.d0, r.d1, r.op, -1};
    std::memcpy(w, in, sizeof in);
    std::string error;
    EXPECT_EQ(run(p.get(), {b.get()}, 4, 64, &error), softmetal::command_buffer_status::error);
    EXPECT_NE(error.find("nested"), std::string::npos) << error;
    EXPECT_NE(error.find("integer division"), std::string::npos) << error;
    EXPECT_EQ(w[5], -1);
  }
  // The process lives on, and so do the executor's workers.
  const int32_t ok[6] = {-9, 7, 2, 3, 0, -1};
  for (int op = 0; op < 3; ++op) {
    std::memcpy(w, ok, sizeof ok);
    w[4] = op;
    std::string error;
    EXPECT_EQ(run(p.get(), {b.get()}, 4, 64, &error), softmetal::command_buffer_status::completed) << error;
    // Division truncates toward zero. Op 0: -9 / 2 = -4, plus 1 is -3. Op 1: 7 % 3 = 1, doubled is
    // 2. Op 2: -4 plus 7 / 3 = 2 gives -2.
    EXPECT_EQ(w[5], op == 0 ? -3 : op == 1 ? 2 : -4 + 2);
  }
}

// The executor's SIGFPE handler takes only faults of kernel threads: any other still ends the
// process (by the signal, or through a sanitizer's handler installed before).
TEST_F(compiled_dispatch, a_division_fault_outside_kernels_still_ends_the_process) {
  auto p = pipeline(head("plain", "device int* gb0") + "gb0[local_id] = 1;\n}\n", "plain");
  ASSERT_TRUE(p);
  auto b = buffer(16);
  // The statement runs in a child process, so its death leaves the test program alive. It
  // dispatches a kernel first, so the executor has been at work before the fault, and then divides
  // on the test's own thread. The volatile operands keep the compiler from folding the division
  // away.
  EXPECT_DEATH(
      {
        run(p.get(), {b.get()}, 1, 4);
        volatile int seven = 7;
        volatile int zero = 0;
        volatile int r = seven / zero;
        (void)r;
      },
      "");
}

TEST_F(compiled_dispatch, libraries_report_compile_errors_and_reuse_the_cache) {
  softmetal::error* err = nullptr;
  // r7 is never declared, so the compiler must reject the text. The description is expected to
  // carry the compiler's message with that name, the failure reason the offending source text.
  const std::string bad = head("bad", "device float* gb0") + "gb0[0]=r7;\n}\n";
  EXPECT_EQ(dev_->new_library_with_source(bad, &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->localized_description()->str().find("error:"), std::string::npos);
  EXPECT_NE(err->localized_description()->str().find("r7"), std::string::npos);
  EXPECT_NE(err->localized_failure_reason()->str().find("=r7;"), std::string::npos);
  softmetal::release(err);

  const std::string good = head("good", "device float* gb0") + "gb0[local_id]=(float)(local_id);\n}\n";
  // Reset after the failed compile, so the counts below cover only the two builds of the good
  // kernel.
  softmetal::test::reset_compiler_stats();
  auto p1 = pipeline(good, "good");
  auto p2 = pipeline(good, "good");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 1u);
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 1u);
  auto b = buffer(64 * 4);
  // Runs the second pipeline, the one served from the cache, to show that a cached library works
  // as well as a fresh one. Thread 63 stores 63.
  ASSERT_EQ(run(p2.get(), {b.get()}, 1, 64), softmetal::command_buffer_status::completed);
  EXPECT_EQ(static_cast<const float*>(b->contents())[63], 63.0f);
}

namespace {

// The nine work-group functions of one element type over a group, as the host computes them: the
// values combined in thread order.
template <class T>
std::vector<T> work_group_reference(const std::vector<T>& x, const std::function<T(T, T)>& op,
                                    T identity, int form) {  // 0 reduce, 1 exclusive, 2 inclusive
  std::vector<T> r(x.size());
  // Each result folds the first end values. For x = 3, 5, 2 under addition, reduce gives 10 to
  // every thread, exclusive gives 0, 3, 8 and inclusive 3, 8, 10. The identity appears only for
  // thread 0 of an exclusive scan, where there is nothing to fold; otherwise the fold starts from
  // x[0] itself.
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t end = form == 0 ? x.size() : form == 1 ? i : i + 1;
    T v = end == 0 ? identity : x[0];
    for (size_t k = 1; k < end; ++k) v = op(v, x[k]);
    r[i] = v;
  }
  return r;
}

// Only a NaN differs from itself, so a NaN operand yields the other one, and two NaNs yield a NaN.
// For integer types the first two tests are never true.
template <class T>
T nan_ignoring_min(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <class T>
T nan_ignoring_max(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

// Floating-point values are compared bit by bit: a NaN then matches an identical NaN, which ==
// would deny, and 0.0 and -0.0 count as different.
template <class T>
bool same_value(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return std::memcmp(&a, &b, sizeof a) == 0;
  return a == b;
}

// The order is relied on below: index / 3 selects reduce, exclusive or inclusive, index % 3
// selects add, min or max.
const char* const work_group_functions[9] = {
    "work_group_reduce_add",         "work_group_reduce_min",         "work_group_reduce_max",
    "work_group_scan_exclusive_add", "work_group_scan_exclusive_min", "work_group_scan_exclusive_max",
    "work_group_scan_inclusive_add", "work_group_scan_inclusive_min", "work_group_scan_inclusive_max"};

}  // namespace

// Each kernel calls the nine functions on one element per thread and has no barrier or loop of its
// own: the functions meet at barriers inside, so its threads must run as fibers.
template <class T>
void check_work_group_functions(compiled_dispatch& t, const std::string& type_name,
                                const std::vector<T>& x, uint32_t threads) {
  SCOPED_TRACE(type_name + " x " + std::to_string(threads));
  std::string text = head("wg", "uint n [[threads_per_threadgroup]], device const " + type_name +
                                    "* gb0, device " + type_name + "* gb1") +
                     "uint i = group_id * n + local_id;\n" + type_name + " x = gb0[i];\n";
  // Thread i of the whole dispatch writes nine consecutive results starting at 9 * i, one for each
  // function.
  for (int f = 0; f < 9; ++f)
    text += "gb1[9 * i + " + std::to_string(f) + "] = " + work_group_functions[f] + "(x);\n";
  text += "}\n";
  auto p = t.pipeline(text, "wg");
  ASSERT_TRUE(p);
  // x.size() must be a multiple of threads; a remainder would be dropped by the division and go
  // unchecked.
  const uint32_t groups = uint32_t(x.size()) / threads;
  auto in = t.buffer(x.size() * sizeof(T)), out = t.buffer(9 * x.size() * sizeof(T));
  std::memcpy(in->contents(), x.data(), x.size() * sizeof(T));
  ASSERT_EQ(t.run(p.get(), {in.get(), out.get()}, groups, threads),
            softmetal::command_buffer_status::completed);
  const T* got = static_cast<const T*>(out->contents());
  // The cast back to T matters for signed char, where a + b is computed as int: 100 + 100 = 200
  // has to wrap to -56, as it does in the kernel's type.
  const std::function<T(T, T)> ops[3] = {[](T a, T b) { return T(a + b); }, nan_ignoring_min<T>,
                                         nan_ignoring_max<T>};
  // In the order of ops: 0 for add, then the largest value for min and the smallest for max, which
  // are the infinities where the type has them.
  const T identities[3] = {T(0), std::numeric_limits<T>::has_infinity
                                     ? std::numeric_limits<T>::infinity()
                                     : std::numeric_limits<T>::max(),
                           std::numeric_limits<T>::has_infinity
                               ? -std::numeric_limits<T>::infinity()
                               : std::numeric_limits<T>::lowest()};
  // Each group is checked against its own slice. With 96 threads, function 4 of thread 2 in group
  // 1 is found at 9 * 98 + 4 = 886. The unary plus in the message prints a signed char as a
  // number.
  for (uint32_t g = 0; g < groups; ++g) {
    const std::vector<T> part(x.begin() + g * threads, x.begin() + (g + 1) * threads);
    for (int f = 0; f < 9; ++f) {
      const std::vector<T> want = work_group_reference(part, ops[f % 3], identities[f % 3], f / 3);
      for (uint32_t i = 0; i < threads; ++i)
        ASSERT_TRUE(same_value(got[9 * (g * threads + i) + f], want[i]))
            << work_group_functions[f] << " group " << g << " thread " << i << ": "
            << +got[9 * (g * threads + i) + f] << " != " << +want[i];
    }
  }
}

TEST_F(compiled_dispatch, work_group_reductions_and_scans_combine_the_group_in_thread_order) {
  struct size_case {
    uint32_t threads, groups;
  };
  // One thread, a group that is not a whole number of SIMD groups, and a large one.
  for (const size_case s : {size_case{1, 3}, size_case{96, 3}, size_case{256, 2}}) {
    const uint32_t n = s.threads * s.groups;
    std::vector<int> ints(n);
    std::vector<uint32_t> uints(n);
    std::vector<signed char> chars(n);
    std::vector<float> floats(n);
    // ints run from -1000 to 1000. For uints the multiplication binds before the |, so every third
    // value has its top bit set. The floats are multiples of 0.75 between -18.75 and 18, which
    // binary floating point holds exactly.
    for (uint32_t i = 0; i < n; ++i) {
      ints[i] = int((i * 2654435761u) % 2001) - 1000;
      uints[i] = (i * 2654435761u) | 0x80000000u * (i % 3 == 0);  // sums wrap
      chars[i] = static_cast<signed char>((i * 37u) % 256);
      floats[i] = float(int(i % 50) - 25) * 0.75f;
    }
    // The smallest case has only three values and stays without a NaN. In the larger ones index 10
    // lies in the first group, so the later groups check sums without it.
    if (n > 10) floats[10] = NAN;  // min and max pass over it, sums take it on
    // A fatal failure inside the helper returns from the helper only, so the remaining types are
    // still checked.
    check_work_group_functions<int>(*this, "int", ints, s.threads);
    check_work_group_functions<uint32_t>(*this, "uint", uints, s.threads);
    check_work_group_functions<signed char>(*this, "char", chars, s.threads);
    check_work_group_functions<float>(*this, "float", floats, s.threads);
  }
}

namespace {

// SIMD groups in lock step. Thread `spinner` (aux[0]) of the group waits (at most aux[1] passes)
// until every other thread has counted itself in at s[0], then stores in s[1] how many have not,
// sets s[2] and its SIMD width in s[3] (with aux[2] != 0 it then leaves the kernel); every other
// thread counts itself in after the if and stores s[2] * 100 + its SIMD group's index. The threads
// of the spinner's SIMD group wait where the if ends, so s[1] is their number.
const std::string simd_width_kernel =
    "#include \"metal_atomic\"\nusing namespace metal;\n"
    "kernel void simd_width(uint lid [[thread_index_in_threadgroup]], uint n [[threads_per_threadgroup]],\n"
    "uint sg [[simdgroup_index_in_threadgroup]], uint width [[threads_per_simdgroup]],\n"
    "device uint* s, device const uint* aux, device uint* out)\n{\n"
    "if (lid == aux[0])\n{\n"
    "uint k = 0u;\n"
    "while (k < aux[1] && atomic_fetch_add_explicit((device atomic_uint*)&s[0], 0u, memory_order_relaxed) != n)\n{\n"
    "k = k + 1u;\n}\n"
    "s[1] = n - atomic_fetch_add_explicit((device atomic_uint*)&s[0], 0u, memory_order_relaxed);\n"
    "atomic_store_explicit((device atomic_uint*)&s[2], 1u, memory_order_relaxed);\n"
    "s[3] = width;\n"
    "if (aux[2] != 0u)\n{\nreturn;\n}\n"
    "}\n"
    "if (lid != aux[0])\n{\n"
    "out[lid] = atomic_load_explicit((device atomic_uint*)&s[2], memory_order_relaxed) * 100u + sg;\n"
    "}\n"
    "atomic_fetch_add_explicit((device atomic_uint*)&s[0], 1u, memory_order_relaxed);\n"
    "}\n"
    // Thread 0 waits, without a bound, for a flag that thread aux[0] sets after the if.
    "kernel void wait_for(uint lid [[thread_index_in_threadgroup]], device uint* s, device const uint* aux)\n{\n"
    "if (lid == 0u)\n{\n"
    "while (atomic_load_explicit((device atomic_uint*)&s[0], memory_order_relaxed) == 0u)\n{\n}\n"
    "}\n"
    "if (lid == aux[0])\n{\natomic_store_explicit((device atomic_uint*)&s[0], 1u, memory_order_relaxed);\n}\n"
    "atomic_fetch_add_explicit((device atomic_uint*)&s[1], 1u, memory_order_relaxed);\n"
    "}\n";

}  // namespace

TEST_F(compiled_dispatch, a_thread_spinning_in_an_if_holds_its_simd_group_and_no_other) {
  auto p = pipeline(simd_width_kernel, "simd_width");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->thread_execution_width(), 32u);
  // leaves is 1 if the spinner returns from inside the if; held is the number of threads in the
  // spinner's SIMD group, itself included.
  struct width_case {
    uint32_t threads, spinner, leaves, held;
  };
  // Groups of one SIMD group, of a part one (48: the second has 16 threads) and of many.
  for (const width_case c : {width_case{32, 0, 0, 32}, width_case{48, 0, 0, 32}, width_case{48, 40, 0, 16},
                             width_case{96, 33, 1, 32}, width_case{1024, 0, 0, 32},
                             width_case{1024, 1023, 1, 32}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, spinner " << c.spinner);
    auto s = buffer(16);
    auto aux = buffer(12);
    auto out = buffer(4 * c.threads);
    // The spinner has not counted itself while it waits, so s[0] cannot reach n and the loop runs
    // through all 2000 passes. The other SIMD groups have that long to arrive.
    const uint32_t settings[3] = {c.spinner, 2000, c.leaves};
    std::memcpy(aux->contents(), settings, sizeof settings);
    std::string error;
    ASSERT_EQ(run(p.get(), {s.get(), aux.get(), out.get()}, 1, c.threads, &error),
              softmetal::command_buffer_status::completed)
        << error;
    const auto* words = static_cast<const uint32_t*>(s->contents());
    EXPECT_EQ(words[1], c.held);
    EXPECT_EQ(words[3], 32u);
    // Everybody counted itself in once the spinner was through (the spinner too, unless it left).
    EXPECT_EQ(words[0], c.threads - c.leaves);
    // The threads held are those the kernel sees in the spinner's SIMD group.
    const auto* seen = static_cast<const uint32_t*>(out->contents());
    // Threads of the spinner's SIMD group read the flag after it was set, the others before. With
    // 48 threads and spinner 40, threads 0 to 31 store 0 and threads 32 to 47 store 101. The
    // spinner itself never writes its slot, so it is left out.
    for (uint32_t t = 0; t < c.threads; ++t)
      if (t != c.spinner)
        ASSERT_EQ(seen[t], (t / 32 == c.spinner / 32 ? 100u : 0u) + t / 32) << "thread " << t;
  }
}

TEST_F(compiled_dispatch, a_wait_for_another_simd_group_ends_and_one_for_the_own_ends_on_the_watchdog) {
  auto p = pipeline(simd_width_kernel, "wait_for");
  ASSERT_TRUE(p);
  // Keeps the two cases that can never finish short; the error text checked below quotes this
  // limit.
  softmetal::test::set_watchdog_limit(std::chrono::milliseconds(200));
  // Thread 0 waits in SIMD group 0, which holds threads 0 to 31. Wakers 32 and 63 are the ends of
  // the next SIMD group and can run on, while 1 and 31 share the waiting one.
  for (const uint32_t waker : {32u, 63u, 1u, 31u}) {
    SCOPED_TRACE(waker);
    auto s = buffer(8);
    auto aux = buffer(4);
    std::memcpy(aux->contents(), &waker, 4);
    std::string error;
    // Both groups share s, so either waker may release both waiting threads. All 2 * 64 threads
    // then count themselves in s[1], which gives the 128.
    const auto status = run(p.get(), {s.get(), aux.get()}, 2, 64, &error);
    if (waker >= 32) {
      EXPECT_EQ(status, softmetal::command_buffer_status::completed) << error;
      EXPECT_EQ(static_cast<const uint32_t*>(s->contents())[1], 128u);
    } else {
      // The waker waits where the if of its own SIMD group's spinner ends: as on a GPU, never.
      EXPECT_EQ(status, softmetal::command_buffer_status::error);
      EXPECT_NE(error.find("ran past the watchdog limit of 200 ms"), std::string::npos) << error;
    }
  }
}
