// Whole kernels on Soft Metal: recorded, built, called with buffers and parameter words, run, and
// their results, gathered words and bindings checked; call refusals; run functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/kernel.hpp"
#include "kernel_call_fixture.hpp"
#include "kernel_code.hpp"
#include "softmetal/exec_hooks.hpp"
#include "softmetal/test_hooks.hpp"

namespace {

using namespace buffer_test;
using tamrix::test::kernel_code;
using var = kernel_code::var;
using testing::HasSubstr;

// y[i] = a * x[i] + y[i] for i < n, each thread stepping by the global size.
void axpy(std::int32_t* base) {
  kernel_code c(base, 2);
  resource_impl* x = c.buffer();
  resource_impl* y = c.buffer();
  var a = c.param(0), n = c.param(1);
  var i = c.global_id();
  c.count(i, n, c.u(kernel_code::size(3)), [&] {
    var yi = c.at(y, i);
    c.set(yi, c.calc(kernel_code::add, c.calc(kernel_code::mul, a, c.at(x, i)), yi));
  });
}

TEST_F(KernelCallTest, AxpyWithAGridStrideLoop) {
  constexpr std::uint32_t n = 1000, a = 3;
  std::vector<std::uint32_t> x(n + 24), y(n + 24);
  for (std::uint32_t i = 0; i < x.size(); ++i) {
    x[i] = i * 7 + 1;
    y[i] = 1000000 + i;
  }
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    // 4 groups of 32 threads: every thread visits about 8 elements.
    kernel_impl* k = make_kernel(axpy, 32, 128, 2);
    buffer_handle bx = uints(x), by = uints(y);
    ASSERT_EQ(call(k, {bx.get(), by.get()}, {a, n}), 0) << tamrix_4_ex_what();
    const std::vector<std::uint32_t> result = words_of(by.get());
    for (std::uint32_t i = 0; i < result.size(); ++i)
      ASSERT_EQ(result[i], i < n ? a * x[i] + y[i] : y[i]) << i;
    EXPECT_EQ(words_of(bx.get()), x);
  }
}

// Per thread t: for k < t % 7: k % 3 == 0 adds 2k, == 1 adds 7, else acc ^= t; then while
// acc < 50: acc = acc * 2 + 1.
std::uint32_t branches_reference(std::uint32_t t) {
  std::uint32_t acc = 0;
  for (std::uint32_t k = 0; k < t % 7; ++k) {
    if (k % 3 == 0)
      acc += 2 * k;
    else if (k % 3 == 1)
      acc += 7;
    else
      acc ^= t;
  }
  while (acc < 50) acc = acc * 2 + 1;
  return acc;
}

void branches(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* out = c.buffer();
  var t = c.global_id();
  var acc = c.u(0);
  var k = c.u(0);
  c.count(k, c.calc(kernel_code::mod, t, 7), c.u(1), [&] {
    var r = c.calc(kernel_code::mod, k, 3);
    var r0 = c.calc(kernel_code::eq, r, 0);
    var r1 = c.calc(kernel_code::eq, r, 1);
    c.when(r0, [&] { c.set(acc, c.calc(kernel_code::add, acc, c.calc(kernel_code::mul, k, 2))); });
    c.otherwise_when(r1, [&] { c.set(acc, c.calc(kernel_code::add, acc, 7)); });
    c.otherwise_when(c.calc(kernel_code::ne, r, 9),
                     [&] { c.set(acc, c.calc(kernel_code::bxor, acc, t)); });
  });
  c.loop_while(
      c.calc(kernel_code::lt, acc, 50),
      [&] { c.set(acc, c.calc(kernel_code::add, c.calc(kernel_code::mul, acc, 2), 1)); },
      [&] { return c.calc(kernel_code::lt, acc, 50); });
  c.set(c.at(out, t), acc);
}

TEST_F(KernelCallTest, BranchesAndLoopsMatchTheHost) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(branches, 32, 64);
    buffer_handle out = make(64, type_uint);
    ASSERT_EQ(call(k, {out.get()}), 0) << tamrix_4_ex_what();
    const std::vector<std::uint32_t> result = words_of(out.get());
    for (std::uint32_t t = 0; t < 64; ++t) EXPECT_EQ(result[t], branches_reference(t)) << t;
  }
}

struct collected {
  std::vector<std::uint32_t> words;
  std::uint32_t groups = 0;
};
void collect_block(const std::uint32_t* words, std::uint32_t groups, void* user) {
  auto* c = static_cast<collected*>(user);
  c->words.assign(words, words + groups);
  c->groups = groups;
}

// Thread 0 of group g gathers word 0 := 10 g and word 1 := g + 100; the block of word 1 is
// combined by collect_block.
void gathering(std::int32_t* base) {
  kernel_code c(base);
  tamrix_4_fk_add_collect(1, collect_block);
  var g = c.group_id();
  const std::uint32_t groups = kernel_code::size(2);
  c.when(c.calc(kernel_code::eq, c.local_id(), 0), [&] {
    c.gather(g, c.calc(kernel_code::mul, g, 10));
    c.gather(c.calc(kernel_code::add, g, groups), c.calc(kernel_code::add, g, 100));
  });
}

TEST_F(KernelCallTest, GatheredWordsOfEightGroupsComeInBlocks) {
  kernel_impl* k = make_kernel(gathering, 32, 256, 0, 2);
  rundata* run = nullptr;
  ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, nullptr, 0, nullptr, 1), 0) << tamrix_4_ex_what();
  std::uint64_t groups = 0;
  void* gathered = nullptr;
  ASSERT_EQ(tamrix_4E_future_get(run, &groups, &gathered), 0) << tamrix_4_ex_what();
  EXPECT_EQ(groups, 8u);
  const auto* words = static_cast<const std::uint32_t*>(gathered);
  for (std::uint32_t g = 0; g < 8; ++g) {
    EXPECT_EQ(words[g], 10 * g) << g;
    EXPECT_EQ(words[8 + g], g + 100) << g;
  }
  EXPECT_EQ(static_cast<const std::uint32_t*>(gathered)[-2], 0u);  // no assertion failed
  collected c;
  ASSERT_EQ(tamrix_41E_future_get(run, 0, &c), 0) << tamrix_4_ex_what();
  EXPECT_EQ(c.groups, 8u);
  EXPECT_EQ(c.words, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  tamrix_4_rd_release(run);
}

void store_one(std::int32_t* base) {
  kernel_code c(base);
  c.set(c.at(c.buffer(), c.local_id()), c.u(1));
}

TEST_F(KernelCallTest, MappedBufferIsRefusedUntilUnmapped) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  buffer_handle out = make(32, type_uint);
  void* host = nullptr;
  ASSERT_EQ(tamrix_4E_tex_lock_map(out.get(), &host, 0, 128), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(k, {out.get()}), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: TAMRIX: map not released before calling kernel.\n");
  EXPECT_EQ(std::string(tamrix_4_ex_what()), "TAMRIX: map not released before calling kernel.");
  ASSERT_EQ(tamrix_4E_tex_release_map(out.get()), 0);
  ASSERT_EQ(call(k, {out.get()}), 0) << tamrix_4_ex_what();
  EXPECT_EQ(words_of(out.get()), std::vector<std::uint32_t>(32, 1));
}

TEST_F(KernelCallTest, ArgumentsMustMatchTheKernelsBuffers) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  buffer_handle a = make(32, type_uint), b = make(32, type_uint);
  for (const std::vector<texbuf*>& objects :
       {std::vector<texbuf*>{}, {a.get(), b.get()}, {nullptr}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(k, objects), 3) << objects.size();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(tamrix_4_ex_what()),
              "TAMRIX: kernel called with wrong buffer arguments.");
  }
}

// Two buffers the kernel binds itself (over own0, own1), then two of the call; thread 0 copies
// own1[0] into the first call buffer and writes the element count of the second (from its
// build-assigned parameter words) into own0[0].
texbuf* own0 = nullptr;
texbuf* own1 = nullptr;
void binding(std::int32_t* base) {
  kernel_code c(base, 1);
  resource_impl* o0 = c.buffer(2, own0);
  resource_impl* o1 = c.buffer(2, own1);
  resource_impl* out = c.buffer();
  resource_impl* sized = c.buffer();
  reserve_size_words(*sized->mem_info, 1);
  var zero = c.u(0);
  c.when(c.calc(kernel_code::eq, c.local_id(), 0), [&] {
    c.set(c.at(out, zero), c.calc(kernel_code::add, c.at(o1, zero), c.param(0)));
    c.set(c.at(o0, zero), c.param(c.param_word_base() + sized->mem_info->param_slot));
  });
}

TEST_F(KernelCallTest, BindingOrderIsOwnBuffersParametersGatherThenTheCallers) {
  buffer_handle b0 = make(4, type_uint), b1 = uints({40}), out = make(4, type_uint),
                sized = make(37, type_uint);
  own0 = b0.get();
  own1 = b1.get();
  kernel_impl* k = make_kernel(binding, 32, 64, 1);
  rundata* run = nullptr;
  texbuf* objects[] = {out.get(), sized.get()};
  const std::uint32_t params[] = {2};
  ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, objects, 2, params, 3), 0) << tamrix_4_ex_what();
  EXPECT_EQ(run->refcount, 3);
  const auto d = softmetal::test::last_dispatch();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->threadgroups.width, 2u);
  EXPECT_EQ(d->threads_per_threadgroup.width, 32u);
  const std::vector<const softmetal::buffer*> expected{
      metal_buffer_of(b0.get()),  metal_buffer_of(b1.get()),  run->params.metal_buffer(),
      run->gather.metal_buffer(), metal_buffer_of(out.get()), metal_buffer_of(sized.get())};
  EXPECT_EQ(d->buffers, expected);
  EXPECT_TRUE(d->textures.empty());
  std::uint64_t groups = 0;
  void* gathered = nullptr;
  ASSERT_EQ(tamrix_4E_future_get(run, &groups, &gathered), 0);
  for (int i = 0; i < 3; ++i) tamrix_4_rd_release(run);
  EXPECT_EQ(words_of(out.get())[0], 42u);
  EXPECT_EQ(words_of(b0.get())[0], 37u);  // the size word the call wrote for the second buffer
  // The parameter buffer's description counts the caller's word and the one build-assigned.
  EXPECT_EQ(slot_of(*k, *device).core->params.param_infos[0]->param_base, 2);
  own0 = own1 = nullptr;
}

TEST_F(KernelCallTest, HandlesWantedAreTheCallersReferences) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  buffer_handle out = make(32, type_uint);
  texbuf* objects[] = {out.get()};
  rundata* run = reinterpret_cast<rundata*>(1);
  ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, objects, 1, nullptr, 0), 0);
  EXPECT_EQ(run, nullptr);
  ASSERT_EQ(tamrix_4E_rd_wait_all(device), 0);
  EXPECT_EQ(words_of(out.get()), std::vector<std::uint32_t>(32, 1));
}

TEST_F(KernelCallTest, FunctionsRunWhenTheRunHasCompleted) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  buffer_handle out = make(32, type_uint);
  texbuf* objects[] = {out.get()};
  for (bool delayed : {true, false}) {
    SCOPED_TRACE(delayed);
    if (delayed) softmetal::test::delay_next_completion(std::chrono::milliseconds(50));
    rundata* run = nullptr;
    ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, objects, 1, nullptr, 1), 0);
    std::atomic<bool> ran{false};
    {
      global_lock lock;
      if (!delayed) wait_for_run(*run);
      future_set_function(*run, [&] { ran = true; });
      EXPECT_EQ(ran, !delayed);  // at once only when the run is done
    }
    std::uint64_t groups = 0;
    void* gathered = nullptr;
    ASSERT_EQ(tamrix_4E_future_get(run, &groups, &gathered), 0);
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
    tamrix_4_rd_release(run);
  }
  global_lock lock;
  rundata& dummy = device->dummy_run;
  EXPECT_THROW(future_set_function(dummy, nullptr), std::bad_function_call);
}

// Every thread counts itself atomically and stores a value; after the barrier across all groups
// thread 0 of every group adds up all values. Called many times, every run is exact.
void count_and_sum(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* counter = c.buffer();
  resource_impl* data = c.buffer();
  resource_impl* sums = c.buffer();
  var t = c.global_id();
  var one = c.u(1);
  var old = c.fresh();
  EXPECT_EQ(tamrix::impl::interface::tamrix_41E_atomic_func(c.at(counter, c.u(0)), one, old, 0), 0);
  c.set(c.at(data, t), c.calc(kernel_code::add, c.calc(kernel_code::mul, t, 3), 1));
  tamrix::impl::interface::tamrix_4_mem_global_barrier(kernel_code::size(3));
  c.when(c.calc(kernel_code::eq, c.local_id(), 0), [&] {
    var acc = c.u(0);
    var i = c.u(0);
    c.count(i, c.u(kernel_code::size(3)), c.u(1),
            [&] { c.set(acc, c.calc(kernel_code::add, acc, c.at(data, i))); });
    c.set(c.at(sums, c.group_id()), acc);
  });
}

TEST_F(KernelCallTest, AtomicsAndTheBarrierAcrossAllGroupsAreExactInEveryRun) {
  const std::uint32_t groups = softmetal::test::coresident_groups(), local = 64;
  const std::uint32_t n = groups * local;
  kernel_impl* k = make_kernel(count_and_sum, local, n);
  buffer_handle counter = make(1, type_uint), data = make(n, type_uint),
                sums = make(groups, type_uint);
  std::uint32_t want = 0;
  for (std::uint32_t t = 0; t < n; ++t) want += 3 * t + 1;
  const std::uint32_t zero = 0;
  for (int run = 0; run < 100; ++run) {
    ASSERT_EQ(tamrix_4E_fill_buffer(data.get(), &zero, 4, 0, n * 4), 0);
    ASSERT_EQ(tamrix_4E_fill_buffer(sums.get(), &zero, 4, 0, groups * 4), 0);
    ASSERT_EQ(call(k, {counter.get(), data.get(), sums.get()}), 0) << tamrix_4_ex_what();
    ASSERT_EQ(words_of(counter.get())[0], (run + 1) * n) << run;
    ASSERT_EQ(words_of(sums.get()), std::vector<std::uint32_t>(groups, want)) << run;
  }
}

}  // namespace
