// Whole kernels on Soft Metal: recorded, built, called with buffers and parameter words, run, and
// their results, gathered words and bindings checked; call refusals; run functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/gpu_ostream.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/kernel.hpp"
#include "bits/ops/image.hpp"
#include "kernel_call_fixture.hpp"
#include "kernel_code.hpp"
#include "softmetal/exec_hooks.hpp"
#include "softmetal/test_hooks.hpp"
#include "tamrix.hpp"
#include "printing_errors.hpp"

namespace {

using namespace buffer_test;
using tamrix::test::kernel_code;
using var = kernel_code::var;
using testing::HasSubstr;

// y[i] = a * x[i] + y[i] for i < n, each thread stepping by the global size.
struct axpy : tamrix::kernel<axpy> {
  axpy() : kernel(2) {}
  void program() override {
    tamrix::buffer_arg<unsigned int> x, y;
    const tamrix::gpu_type<unsigned int> a = tamrix::param(0), n = tamrix::param(1);
    for (auto& i : tamrix::range(tamrix::global_id(), n, tamrix::global_size()))
      y[i] = a * x[i] + y[i];
  }
};

// Kernels of the header layer on the default device, with and without optimisation.
struct LayerCallTest : testing::Test {
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }
  tamrix::device d = tamrix::device::default_device();
};

TEST_F(LayerCallTest, AxpyWithAGridStrideLoop) {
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
    axpy k;
    k.set_local_size(d, 32);
    k.set_global_size(d, 128);
    tamrix::buffer<std::uint32_t> bx(d, x), by(d, y);
    k.run(d, {&bx, &by}, {a, n}).wait();
    const std::vector<std::uint32_t> result = by.to_vector();
    for (std::uint32_t i = 0; i < result.size(); ++i)
      ASSERT_EQ(result[i], i < n ? a * x[i] + y[i] : y[i]) << i;
    EXPECT_EQ(bx.to_vector(), x);
  }
}

// x[i] *= a float and k[i] += a signed int, both passed as the bits of parameter words.
struct scale_and_shift : tamrix::kernel<scale_and_shift> {
  scale_and_shift() : kernel(2) {}
  void program() override {
    tamrix::buffer_arg<float> x;
    tamrix::buffer_arg<int> k;
    const tamrix::gpu_type<float> alpha = tamrix::reinterpret<float>(tamrix::param(0));
    const tamrix::gpu_type<int> shift = tamrix::reinterpret<int>(tamrix::param(1));
    for (auto& i : tamrix::range(tamrix::global_id(), 4u, tamrix::global_size())) {
      x[i] = x[i] * alpha;
      k[i] = k[i] + shift;
    }
  }
};

TEST_F(LayerCallTest, FloatAndSignedParameterWordsArriveAsTheirBits) {
  const float alpha = 32412.5f;
  const int shift = -7;
  std::uint32_t alpha_bits = 0;
  std::memcpy(&alpha_bits, &alpha, sizeof alpha_bits);
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    scale_and_shift kernel;
    tamrix::buffer<float> x(d, std::vector<float>{1.0f, 2.0f, -0.5f, 0.0f});
    tamrix::buffer<int> k(d, std::vector<int>{0, 7, 100, -3});
    kernel.run(d, {&x, &k}, {alpha_bits, static_cast<std::uint32_t>(shift)}).wait();
    EXPECT_EQ(x.to_vector(), (std::vector<float>{32412.5f, 64825.0f, -16206.25f, 0.0f}));
    EXPECT_EQ(k.to_vector(), (std::vector<int>{-7, 0, 93, -10}));
  }
}

// A kernel is recorded on the thread that builds it. Its program function here hands part of the
// recording to a second thread and waits for it: what the second thread records (a value, a block
// on a value of the build, an id, a size of the build, a buffer argument) is refused with
// EX::syntax naming the call (it neither records into the build nor waits for the build's lock),
// and the kernel builds and runs.
struct records_on_a_second_thread : tamrix::kernel<records_on_a_second_thread> {
  std::function<void(const tamrix::gpu_type<bool>& first)> record;
  std::string told;  // what the second thread was told, "hung" when it did not answer
  void program() override {
    tamrix::buffer_arg<unsigned int> out;
    const tamrix::gpu_type<bool> first = tamrix::global_id() == 0u;
    std::promise<std::string> answer;
    std::future<std::string> answered = answer.get_future();
    std::thread second([&] {
      try {
        record(first);
        answer.set_value("not refused");
      } catch (const tamrix::EX::syntax& e) {
        answer.set_value(e.what());
      }
    });
    if (answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      told = answered.get();
      second.join();
    } else {
      told = "hung";
      second.detach();
    }
    out[tamrix::global_id()] = 7u;
  }
};

TEST_F(LayerCallTest, RecordingOnAnotherThreadDuringABuildIsRefused) {
  using bool_value = const tamrix::gpu_type<bool>&;
  struct row {
    const char* call;
    std::function<void(bool_value)> record;
  };
  const row rows[] = {
      {"gpu_type<unsigned int>", [](bool_value) { tamrix::gpu_type<unsigned int> five = 5u; }},
      {"tamrix_if", [](bool_value first) { tamrix_if (first) {} }},
      {"global_id()", [](bool_value) { tamrix::global_id(); }},
      {"local_size()", [](bool_value) { tamrix::local_size(); }},
      {"buffer_arg", [](bool_value) { tamrix::buffer_arg<unsigned int> more; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    records_on_a_second_thread k;
    k.record = r.record;
    k.set_local_size(d, 32);
    k.set_global_size(d, 64);
    tamrix::buffer<std::uint32_t> out(d, 64);
    k.run(d, {&out}).wait();
    EXPECT_EQ(k.told, "TAMRIX: " + std::string(r.call) +
                          " used on a thread other than the one that builds a kernel now: a "
                          "kernel is recorded only on the thread that builds it (its program "
                          "function's thread).");
    EXPECT_EQ(out.to_vector(), std::vector<std::uint32_t>(64, 7));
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

struct branches : tamrix::kernel<branches> {
  void program() override {
    tamrix::buffer_arg<unsigned int> out;
    const tamrix::gpu_type<unsigned int> t = tamrix::global_id();
    tamrix::gpu_type<unsigned int> acc = 0u;
    for (auto& k : tamrix::range(0u, t % 7u)) {
      const tamrix::gpu_type<unsigned int> r = k % 3u;
      tamrix_if (r == 0u) {
        acc = acc + k * 2u;
      } tamrix_elseif (r == 1u) {
        acc = acc + 7u;
      } tamrix_else {
        acc = acc ^ t;
      }
    }
    tamrix_while (acc < 50u) {
      acc = acc * 2u + 1u;
    }
    out[t] = acc;
  }
};

TEST_F(LayerCallTest, BranchesAndLoopsMatchTheHost) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    branches k;
    k.set_local_size(d, 32);
    k.set_global_size(d, 64);
    tamrix::buffer<std::uint32_t> out(d, 64);
    k.run(d, {&out}).wait();
    const std::vector<std::uint32_t> result = out.to_vector();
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
  // A wait that asks for nothing is fine for a kernel run too.
  ASSERT_EQ(tamrix_4E_future_get(run, nullptr, nullptr), 0) << tamrix_4_ex_what();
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

// The run holds what it needs of its kernel: its gathered entries and sizes stay readable after
// the kernel object is deleted, and its compiled form no longer points at the kernel.
TEST_F(KernelCallTest, ARunOutlivesItsKernel) {
  kernel_impl* k = make_kernel(gathering, 32, 256, 0, 2);
  rundata* run = nullptr;
  ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, nullptr, 0, nullptr, 1), 0) << tamrix_4_ex_what();
  kernels.pop_back();
  tamrix_4_delete_kernel_impl(k);
  ASSERT_TRUE(run->core);
  EXPECT_EQ(run->core->kernel, nullptr);
  collected c;
  ASSERT_EQ(tamrix_41E_future_get(run, 0, &c), 0) << tamrix_4_ex_what();
  EXPECT_EQ(c.words, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(tamrix_4_rd_get_info(run, 2), 8u);
  tamrix_4_rd_release(run);
}

void store_one(std::int32_t* base) {
  kernel_code c(base);
  c.set(c.at(c.buffer(), c.local_id()), c.u(1));
}

TEST_F(KernelCallTest, MappedBufferIsRefusedUntilUnmapped) {
  const printing_errors printing;  // the test reads the printed messages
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

// The buffers of a call over overlapping device memory form classes, each named by its first
// buffer: one object passed twice, and buffers over overlapping host memory. Buffers that only
// touch share nothing, and a call of distinct buffers has no sharing at all.
TEST_F(KernelCallTest, BuffersOverOverlappingMemoryShareIt) {
  const std::size_t page = static_cast<std::size_t>(getpagesize());
  std::unique_ptr<char, decltype(&std::free)> host(
      static_cast<char*>(std::aligned_alloc(page, 3 * page)), &std::free);
  ASSERT_TRUE(host);
  buffer_handle low = make(2 * page, type_uchar, host.get());            // pages 0 and 1
  buffer_handle high = make(2 * page, type_uchar, host.get() + page);    // pages 1 and 2
  buffer_handle first = make(page, type_uchar, host.get());              // page 0
  buffer_handle last = make(page, type_uchar, host.get() + 2 * page);    // page 2
  buffer_handle a = make(64), b = make(64);
  const tamrix::impl::kernelcore core(nullptr, nullptr);
  struct sharing_case {
    std::vector<texbuf*> buffers;
    std::vector<std::int32_t> classes;  // empty: no sharing
  };
  const sharing_case cases[] = {
      {{a.get(), b.get()}, {}},
      {{first.get(), high.get(), a.get()}, {}},  // page 0 ends where page 1 starts
      {{a.get(), b.get(), a.get()}, {0, -1, 0}},
      {{b.get(), low.get(), a.get(), high.get(), b.get()}, {0, 1, -1, 1, 0}},
      {{first.get(), last.get(), high.get(), low.get()}, {0, 0, 0, 0}},  // joined by high and low
  };
  for (const sharing_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.classes));
    const tamrix::impl::memory_sharing sharing = tamrix::impl::memory_sharing_of(
        core, c.buffers.data(), static_cast<std::uint32_t>(c.buffers.size()));
    EXPECT_EQ(sharing.arguments, c.classes);
    EXPECT_TRUE(sharing.own.empty());
  }
}

TEST_F(KernelCallTest, ArgumentsMustMatchTheKernelsBuffers) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  buffer_handle a = make(32, type_uint), b = make(32, type_uint);
  buffer_handle bytes = make(32, type_uchar);
  struct call_case {
    std::vector<texbuf*> objects;
    const char* detail;
  };
  const call_case cases[] = {
      {{}, "the kernel declares 1 buffer and image arguments, the call passes 0."},
      {{a.get(), b.get()}, "the kernel declares 1 buffer and image arguments, the call passes 2."},
      {{nullptr}, "argument 1 is null."},
      {{bytes.get()}, "argument 1: kernel declares buffer<unsigned int>, got buffer<unsigned "
                      "char>."},
  };
  for (const call_case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(k, c.objects), 3) << c.detail;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(tamrix_4_ex_what()),
              std::string("TAMRIX: kernel called with wrong buffer arguments: ") + c.detail);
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

// The binding kernel with its own buffers (b0, b1 = {40}) and two call buffers (out, and sized
// of the given element count).
struct binding_case {
  buffer_handle b0, b1, out, sized;
  kernel_impl* k = nullptr;
};
binding_case make_binding_kernel(KernelCallTest& t, std::uint64_t sized_count) {
  binding_case c{t.make(4, type_uint), t.uints({40}), t.make(4, type_uint),
                 t.make(sized_count, type_uint)};
  own0 = c.b0.get();
  own1 = c.b1.get();
  c.k = t.make_kernel(binding, 32, 64, 1);
  return c;
}

TEST_F(KernelCallTest, BindingOrderIsOwnBuffersParametersGatherThenTheCallers) {
  auto [b0, b1, out, sized, k] = make_binding_kernel(*this, 37);
  rundata* run = nullptr;
  texbuf* objects[] = {out.get(), sized.get()};
  const std::uint32_t params[] = {2};
  ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, objects, 2, params, 3), 0) << tamrix_4_ex_what();
  EXPECT_EQ(run->refcount, 3);
  const auto d = softmetal::test::last_dispatch();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->threadgroups.width, 2u);
  EXPECT_EQ(d->threads_per_threadgroup.width, 32u);
  // The kernel's own buffers first (no synchronisation buffer: its groups never wait for each
  // other), then parameters, gather and the caller's buffers.
  const std::vector<const softmetal::buffer*> expected{
      metal_buffer_of(b0.get()),   metal_buffer_of(b1.get()),  run->params.metal_buffer(),
      run->gather.metal_buffer(),  metal_buffer_of(out.get()), metal_buffer_of(sized.get())};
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
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0);  // the build's own runs come first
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
struct count_and_sum : tamrix::kernel<count_and_sum> {
  void program() override {
    tamrix::buffer_arg<unsigned int> counter, data, sums;
    const tamrix::gpu_type<unsigned int> t = tamrix::global_id();
    tamrix::atomic_add(counter[0u], 1u);
    data[t] = t * 3u + 1u;
    tamrix::global_barrier();
    tamrix_if (tamrix::local_id() == 0u) {
      tamrix::gpu_type<unsigned int> acc = 0u;
      for (auto& i : tamrix::range(0u, tamrix::global_size())) acc = acc + data[i];
      sums[tamrix::group_id()] = acc;
    }
  }
};

TEST_F(LayerCallTest, AtomicsAndTheBarrierAcrossAllGroupsAreExactInEveryRun) {
  const std::uint32_t groups = softmetal::test::coresident_groups(), local = 64;
  const std::uint32_t n = groups * local;
  count_and_sum k;
  k.set_local_size(d, local);
  k.set_global_size(d, n);
  const std::vector<std::uint32_t> zeros(n, 0);
  tamrix::buffer<std::uint32_t> counter(d, std::vector<std::uint32_t>{0}), data(d, n),
      sums(d, groups);
  std::uint32_t want = 0;
  for (std::uint32_t t = 0; t < n; ++t) want += 3 * t + 1;
  for (std::uint32_t run = 0; run < 100; ++run) {
    data.copy_from_host(zeros.data());
    sums.copy_from_host(zeros.data());
    k.run(d, {&counter, &data, &sums}).wait();
    ASSERT_EQ(counter.to_vector()[0], (run + 1) * n) << run;
    ASSERT_EQ(sums.to_vector(), std::vector<std::uint32_t>(groups, want)) << run;
  }
}


// Two assertions: every thread passes the first; the second fails in thread param(0).
void asserting(std::int32_t* base) {
  kernel_code c(base, 1);
  var id = c.global_id();
  EXPECT_EQ(tamrix_4E_assert_impl(c.calc(kernel_code::lt, id, kernel_code::size(3)),
                                  "dir/first.cpp", 11, "id < global_size()"),
            0);
  EXPECT_EQ(tamrix_4E_assert_impl(c.calc(kernel_code::ne, id, c.param(0)), "dir/second.cpp", 12,
                                  "id != p"),
            0);
  c.set(c.at(c.buffer(), id), c.u(5));
}

TEST_F(KernelCallTest, FailedAssertionIsReportedOnceAndTheNextRunIsClean) {
  const printing_errors printing;  // the test reads the printed messages
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(asserting, 32, 64, 1);
    buffer_handle out = make(64, type_uint);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(k, {out.get()}, {37}), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TAMRIX: assertion failed: dir/second.cpp:12: GPU assertion failed: id != p for "
              "thread 37\nTAMRIX: Got exception: gpu_assertion failed in kernel calls: "
              "dir/second.cpp:12: id != p for thread 37\n");
    EXPECT_EQ(std::string(tamrix_4_ex_what()),
              "gpu_assertion failed in kernel calls: dir/second.cpp:12: id != p for thread 37");
    EXPECT_EQ(words_of(out.get()), std::vector<std::uint32_t>(64, 5));  // the kernel ran on
    const kernelcore& core = *slot_of(*k, *device).core;
    ASSERT_EQ(core.tables.assertions.size(), 2u);
    EXPECT_EQ(core.tables.assertions[1].expression, "id != p");
    // The same record again, with no thread failing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(k, {out.get()}, {1000}), 0) << tamrix_4_ex_what();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Output-stream writers of the tests: each prints "<prefix><values separated by spaces>".
std::vector<std::string> printed;
int writers_deleted = 0;
struct line_writer {
  std::string prefix;
  std::uint32_t count;
};
void print_line(dumpinfo_base* object, const std::uint32_t* values) {
  const auto* w = reinterpret_cast<const line_writer*>(object);
  std::string s = w->prefix;
  for (std::uint32_t i = 0; i < w->count; ++i) s += (i ? " " : "") + std::to_string(values[i]);
  printed.push_back(s);
}
void delete_line(dumpinfo_base* object) {
  ++writers_deleted;
  delete reinterpret_cast<line_writer*>(object);
}
errno_type write_line(const std::string& prefix, std::vector<var> values, bool end_of_line) {
  auto* w = new line_writer{prefix, std::uint32_t(values.size())};
  return tamrix_4E_dumpstream_write(values.data(), std::uint32_t(values.size()), "line",
                                    reinterpret_cast<dumpinfo_base*>(w), print_line, delete_line,
                                    end_of_line ? 1 : 0);
}

// Thread 0 of every group writes "g=<group> <group * 3>" and ends the line.
void streaming(std::int32_t* base) {
  kernel_code c(base);
  const std::uint32_t outer = tamrix_4_dumpstream_getscope();
  var g = c.group_id();
  c.when(g, [&] { EXPECT_NE(tamrix_4_dumpstream_getscope(), outer); });
  c.when(c.calc(kernel_code::eq, c.local_id(), 0), [&] {
    EXPECT_EQ(write_line("g=", {g, c.calc(kernel_code::mul, g, 3)}, true), 0);
    // Nine words without an end of line: printed at the end, threads in ascending order.
    EXPECT_EQ(write_line("long ", {g, g, g, g, g, g, g}, false), 0);
  });
}

TEST_F(KernelCallTest, OutputStreamTextIsPrintedAfterTheRun) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    writers_deleted = 0;
    kernel_impl* k = make_kernel(streaming, 32, 128);
    // Every run prints its own records, once.
    for (int run = 0; run < 2; ++run) {
      printed.clear();
      ASSERT_EQ(call(k, {}), 0) << tamrix_4_ex_what();
      ASSERT_EQ(printed.size(), 8u);
      // Lines without an end come last, in thread order; the others as the groups ran.
      EXPECT_EQ(std::vector<std::string>(printed.begin() + 4, printed.end()),
                (std::vector<std::string>{"long 0 0 0 0 0 0 0", "long 1 1 1 1 1 1 1",
                                          "long 2 2 2 2 2 2 2", "long 3 3 3 3 3 3 3"}));
      std::sort(printed.begin(), printed.begin() + 4);
      EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + 4),
                (std::vector<std::string>{"g=0 0", "g=1 3", "g=2 6", "g=3 9"}))
          << run;
    }
    const kernelcore& core = *slot_of(*k, *device).core;
    EXPECT_TRUE(core.tables.ostream_used);
    EXPECT_EQ(core.tables.stream_writers.size(), 2u);
    // The earlier write loops' objects went at once; the compiled form keeps its writers'. (A
    // later build also frees what the compiled form's own write loops left behind.)
    if (optimise[0] == '0') {
      EXPECT_EQ(writers_deleted, 4);
    }
  }
}

// Every thread writes "t=<id>" with an end of line, then "v <2 id>" without one.
void every_thread_streams(std::int32_t* base) {
  kernel_code c(base);
  var id = c.global_id();
  EXPECT_EQ(write_line("t=", {id}, true), 0);
  EXPECT_EQ(write_line("v ", {c.calc(kernel_code::mul, id, 2)}, false), 0);
}

TEST_F(KernelCallTest, StreamRecordsOfAllThreadsArePrintedPerThread) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(every_thread_streams, 32, 128);
    printed.clear();
    ASSERT_EQ(call(k, {}), 0) << tamrix_4_ex_what();
    ASSERT_EQ(printed.size(), 256u);
    std::vector<std::string> lines(printed.begin(), printed.begin() + 128), ends, rest;
    for (std::uint32_t t = 0; t < 128; ++t) {
      ends.push_back("t=" + std::to_string(t));
      rest.push_back("v " + std::to_string(2 * t));
    }
    std::sort(lines.begin(), lines.end());
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(lines, ends);
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 128, printed.end()), rest);
  }
}

// Call arguments: a buffer, an image (2D, 4 x 1 pixels of 4 unsigned int channels), a buffer.
// Every work-group first waits for all others (so builds run the synchronisation test); then
// thread t < 4 writes (t, t, t, t) at pixel (t, 0) and every thread t writes t to the first
// buffer and 2 t to the second.
void buffer_image_buffer(std::int32_t* base) {
  kernel_code c(base);
  tamrix_4_mem_global_barrier(kernel_code::size(3));
  resource_impl* first = c.buffer();
  resource_impl* image = nullptr;
  EXPECT_EQ(tamrix_4E_image_resource_create(&image, 2, false, nullptr, false, 2, 4, false), 0);
  resource_impl* second = c.buffer();
  var t = c.global_id();
  c.set(c.at(first, t), t);
  c.set(c.at(second, t), c.calc(kernel_code::mul, t, 2));
  c.when(c.calc(kernel_code::lt, t, 4), [&] {
    var xy[2] = {t, c.u(0)};
    var channels[4] = {t, t, t, t};
    EXPECT_EQ(tamrix_4E_image_write(image, xy, channels), 0);
  });
  tamrix_4_delete_resource_base(image);
}

TEST_F(KernelCallTest, ImagesAreBoundAsTexturesAndGetDummiesInTheSynchronisationTest) {
  kernel_impl* k = make_kernel(buffer_image_buffer, 32, 64);
  buffer_handle first = make(64, type_uint), second = make(64, type_uint);
  texbuf* image = nullptr;
  const std::uint32_t extents[3] = {4, 1, 1};
  ASSERT_EQ(tamrix_43E_image_create(&image, device, 2, extents, false, nullptr, 3, nullptr,
                                    type_uint, 4, false),
            0);
  buffer_handle image_handle(image);
  ASSERT_EQ(call(k, {first.get(), image, second.get()}), 0) << tamrix_4_ex_what();
  const auto d = softmetal::test::last_dispatch();
  ASSERT_TRUE(d.has_value());
  // Synchronisation, the barrier's words, parameters, gather, the two buffers.
  ASSERT_EQ(d->buffers.size(), 6u);
  EXPECT_EQ(d->buffers[0], device->sync_buffer.metal_buffer());
  EXPECT_EQ(d->buffers[4], metal_buffer_of(first.get()));
  EXPECT_EQ(d->buffers[5], metal_buffer_of(second.get()));
  softmetal::object* texture = nullptr;
  ASSERT_EQ(tamrix_4E_get_metal_texbuf(&texture, image), 0);
  EXPECT_EQ(d->textures, std::vector<const softmetal::texture*>{
                             dynamic_cast<const softmetal::texture*>(texture)});
  std::vector<std::uint32_t> pixels(16);
  const std::uint32_t zero[2] = {0, 0}, size[2] = {4, 1}, no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_to_host(image, pixels.data(), zero, size, no_pitch), 0);
  for (std::uint32_t p = 0; p < 16; ++p) EXPECT_EQ(pixels[p], p / 4) << p;
  const std::vector<std::uint32_t> a = words_of(first.get()), b = words_of(second.get());
  for (std::uint32_t t = 0; t < 64; ++t) {
    EXPECT_EQ(a[t], t);
    EXPECT_EQ(b[t], 2 * t);
  }
  // The build's synchronisation test ran with a dummy image: both groups counted themselves in.
  std::uint32_t sync[3] = {};
  ASSERT_EQ(tamrix_4E_copy_to_host(device->sync_buffer.object(), sync, 0, 12), 0);
  EXPECT_EQ(sync[0], 0x01010101u);
  EXPECT_EQ(sync[1], 2u);
  EXPECT_TRUE(slot_of(*k, *device).core->sync_works);
}

// The ring size is read when the library loads: these run the test program anew with it set.
using KernelCallDeathTest = KernelCallTest;

TEST_F(KernelCallDeathTest, RingSizesThatAreNoPowerOfTwoOrNoNumberAreReportedAndIgnored) {
  struct bad_size {
    const char* text;
    const char* reason;
  };
  for (const bad_size& b :
       {bad_size{"3", "TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2\\."},
        // A ring of no words would lose every record.
        bad_size{"0", "TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2\\."},
        bad_size{"4M", "TAMRIX_OSTREAM_BUFFER_SIZE must be a decimal or 0x hexadecimal number\\."},
        bad_size{"0x", "TAMRIX_OSTREAM_BUFFER_SIZE must be a decimal or 0x hexadecimal number\\."}}) {
    setenv("TAMRIX_OSTREAM_BUFFER_SIZE", b.text, 1);
    EXPECT_EXIT(std::exit(ostream_ring_words() == 4194304 ? 0 : 1), testing::ExitedWithCode(0),
                std::string("TAMRIX: Warning: ignoring TAMRIX_OSTREAM_BUFFER_SIZE='") + b.text +
                    "': " + b.reason + " Using 4194304\\.")
        << b.text;
  }
  setenv("TAMRIX_OSTREAM_BUFFER_SIZE", "0x400", 1);
  EXPECT_EXIT(std::exit(ostream_ring_words() == 1024 ? 0 : 1), testing::ExitedWithCode(0), "");
  unsetenv("TAMRIX_OSTREAM_BUFFER_SIZE");
}

// Assertions and stream writes that only the final write loop makes find no set-up.
kernel_impl* final_loop_kernel = nullptr;
bool in_final_loop() {
  return tamrix_4_fk_get_current_writeloop(final_loop_kernel) + 1 ==
         tamrix_4_fk_get_num_writeloops(final_loop_kernel);
}
void late_assertion(std::int32_t* base) {
  kernel_code c(base);
  if (in_final_loop()) {
    EXPECT_EQ(tamrix_4E_assert_impl(c.calc(kernel_code::eq, c.local_id(), 0), "a.cpp", 1, "x"), 3);
  }
}
void late_stream_write(std::int32_t* base) {
  kernel_code c(base);
  if (in_final_loop()) {
    EXPECT_EQ(write_line("x", {c.local_id()}, false), 3);
  }
}
void late_global_barrier(std::int32_t* base) {
  kernel_code c(base);
  if (in_final_loop()) tamrix_4_mem_global_barrier(kernel_code::size(3));
}

TEST_F(KernelCallTest, KernelSideWritesOnlyInTheFinalWriteLoopAreRefused) {
  const printing_errors printing;  // the test reads the printed messages
  struct refusal_case {
    program_body program;
    const char* message;
    errno_type build = 0;
  };
  const refusal_case cases[] = {
      {late_assertion,
       "BAD: assertlib==nullptr! This can happen if gpu_assert calls are not consistent between "
       "writeloops. Make sure that your kernels behave exactly the same in every writeloop."},
      {late_stream_write,
       "BAD: output stream not set up for this write! This can happen if the kernel's stream "
       "writes are not consistent between writeloops."},
      // Too late for the synchronisation preamble: the build fails.
      {late_global_barrier,
       "TAMRIX: kernel 'calls' waits across work-groups only in its last write loop. Does the "
       "kernel behave irregularly?",
       3},
  };
  for (const refusal_case& c : cases) {
    final_loop_kernel = make_kernel(c.program, 32, 64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_fk_force_compile(final_loop_kernel, device), c.build);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.message));
    EXPECT_EQ(std::string(tamrix_4_ex_what()), c.message);
  }
  final_loop_kernel = nullptr;
}

TEST_F(KernelCallTest, KernelWithoutAssertionsOrStreamHasNoAfterRunWork) {
  kernel_impl* k = make_kernel(store_one, 32, 32);
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0);
  const kernelcore& core = *slot_of(*k, *device).core;
  EXPECT_TRUE(core.tables.after_functions.empty());
  EXPECT_FALSE(core.tables.assertions_used);
  EXPECT_FALSE(core.tables.ostream_used);
  EXPECT_EQ(core.gather_size, 0u);
  EXPECT_EQ(core.params.ostream_slot, -1);
  EXPECT_EQ(core.params.param_infos[0]->param_base, 0);  // no parameter words at all
}

void store_one_behind_a_global_barrier(std::int32_t* base) {
  kernel_code c(base);
  tamrix_4_mem_global_barrier(kernel_code::size(3));
  store_one(base);
}

// Only a kernel whose work-groups wait for each other carries the preamble and gets the
// synchronisation test, and only on a device that synchronises groups through the buffer.
TEST_F(KernelCallTest, PreambleOnlyWhereGroupsSynchroniseThroughTheBuffer) {
  struct row {
    bool device_syncs, program_syncs;
  } rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.device_syncs ? "syncing device" : "other device") +
                 (r.program_syncs ? ", global barrier" : ", no barrier"));
    device->global_sync = r.device_syncs;
    int tests = 0;
    sync_test = [&](kernelcore& core) {
      ++tests;
      return run_sync_test(core);
    };
    kernel_impl* k =
        make_kernel(r.program_syncs ? store_one_behind_a_global_barrier : store_one, 32, 64);
    buffer_handle out = make(32, type_uint);
    ASSERT_EQ(call(k, {out.get()}), 0) << tamrix_4_ex_what();
    EXPECT_EQ(words_of(out.get()), std::vector<std::uint32_t>(32, 1));
    // The preamble's buffer is the kernel's first own buffer (the barrier's words follow).
    const bool preamble = r.device_syncs && r.program_syncs;
    const kernelcore& core = *slot_of(*k, *device).core;
    EXPECT_EQ(core.params.own_buffers.size(), std::size_t(preamble) + r.program_syncs);
    if (preamble) {
      EXPECT_EQ(core.params.own_buffers[0].get(), device->sync_buffer.object());
    }
    EXPECT_EQ(tests, preamble ? 1 : 0);
    EXPECT_EQ(core.sync_works, preamble);  // false when no test ran
    sync_test = nullptr;
  }
}

// y[i] = 3 x[i] + y[i], one element per thread, in floats.
void saxpy_one_per_element(std::int32_t* base) {
  kernel_code c(base);
  const std::uint32_t f = std::uint32_t(type_index_of(&gpu_ti<float>::info));
  resource_impl* x = c.buffer(f);
  resource_impl* y = c.buffer(f);
  const float a = 3.0f;
  var factor = c.keep(tamrix_4_gpu_type_assign(&a, std::int32_t(f)));
  var i = c.global_id();
  var yi = c.at(y, i);
  c.set(yi, c.calc(kernel_code::add, c.calc(kernel_code::mul, c.at(x, i), factor), yi));
}

// 2^21 groups of 32, far more than run at once: without a barrier across groups the build
// dispatches nothing, and the kernel runs well inside the watchdog.
TEST_F(KernelCallTest, OneElementPerThreadSaxpyOverTwoToTheTwentySixBuildsAndRuns) {
#if defined(__SANITIZE_THREAD__)
  // Two million work-groups of fibers: ThreadSanitizer's runtime faults inside its own fiber
  // switch long before the dispatch ends (the smaller kernels of this file cover the same paths).
  GTEST_SKIP() << "too many fiber switches for ThreadSanitizer's runtime";
#endif
  softmetal::test::set_watchdog_limit(std::chrono::seconds(20));
  constexpr std::uint32_t n = 1u << 26;
  kernel_impl* k = make_kernel(saxpy_one_per_element, 32, n);
  const std::uint64_t dispatches = softmetal::test::dispatch_count();
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0) << tamrix_4_ex_what();
  EXPECT_EQ(softmetal::test::dispatch_count(), dispatches);  // no synchronisation test
  const kernelcore& core = *slot_of(*k, *device).core;
  EXPECT_EQ(core.global_size, n);
  EXPECT_TRUE(core.params.own_buffers.empty());  // no preamble

  const std::int32_t type_float = type_index_of(&gpu_ti<float>::info);
  buffer_handle x = make(n, type_float), y = make(n, type_float);
  // x = 2 and y = 1 everywhere, written a piece at a time.
  std::vector<float> piece(1u << 20);
  for (const auto& [b, v] : {std::pair{x.get(), 2.0f}, std::pair{y.get(), 1.0f}}) {
    std::fill(piece.begin(), piece.end(), v);
    for (std::uint64_t at = 0; at < n; at += piece.size())
      ASSERT_EQ(tamrix_4E_copy_from_host(b, piece.data(), at * 4, piece.size() * 4), 0);
  }
  ASSERT_EQ(call(k, {x.get(), y.get()}), 0) << tamrix_4_ex_what();
  // Every element, read back a piece at a time.
  for (std::uint64_t at = 0; at < n; at += piece.size()) {
    ASSERT_EQ(tamrix_4E_copy_to_host(y.get(), piece.data(), at * 4, piece.size() * 4), 0);
    const auto wrong = std::find_if(piece.begin(), piece.end(), [](float v) { return v != 7.0f; });
    ASSERT_EQ(wrong, piece.end()) << "element " << at + std::uint64_t(wrong - piece.begin());
  }
}

// Every thread t stores t + 1, waits at the barrier over the whole kernel, then reads the word of
// the thread one group further on (wrapping), which another group wrote.
void neighbour_after_a_global_barrier(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* data = c.buffer();
  resource_impl* out = c.buffer();
  var i = c.global_id();
  c.set(c.at(data, i), c.calc(kernel_code::add, i, 1));
  tamrix_4_mem_global_barrier(kernel_code::size(3));
  var next = c.calc(kernel_code::mod, c.calc(kernel_code::add, i, kernel_code::size(0)),
                    kernel_code::size(3));
  c.set(c.at(out, i), c.at(data, next));
}

// More groups by default than run at once: the build halves the global size until all groups are
// resident, and the halved kernel passes its barrier with every group's writes in place.
TEST_F(KernelCallTest, KernelWithABarrierAcrossGroupsHalvesToResidentGroupsAndSynchronises) {
  softmetal::test::set_coresident_groups(2);
  device->default_local_size = 32;
  device->default_global_size = 256;  // 8 groups, of which 2 run at a time
  kernel_impl* k = make_kernel(neighbour_after_a_global_barrier, 32, 0);
  buffer_handle data = make(256, type_uint), out = make(256, type_uint);
  ASSERT_EQ(call(k, {data.get(), out.get()}), 0) << tamrix_4_ex_what();
  ASSERT_EQ(slot_of(*k, *device).core->global_size, 64u);
  const std::vector<std::uint32_t> got = words_of(out.get());
  for (std::uint32_t t = 0; t < 64; ++t) EXPECT_EQ(got[t], (t + 32) % 64 + 1) << t;
  for (int run = 0; run < 20; ++run) {
    ASSERT_EQ(tamrix_4E_fill_buffer(data.get(), &run, 4, 0, 256 * 4), 0);
    ASSERT_EQ(call(k, {data.get(), out.get()}), 0) << tamrix_4_ex_what();
    ASSERT_EQ(words_of(out.get()), got) << "run " << run;
  }
}

// The synchronisation test of a kernel whose groups cannot all be resident ends as soon as one
// group gave up: the other groups of the grid do not spin in turn (65534 groups spinning their
// 10000 rounds two at a time would run far past the watchdog).
TEST_F(KernelCallTest, SynchronisationTestOfFarTooManyGroupsEndsWithinTheWatchdog) {
  softmetal::test::set_coresident_groups(2);
  softmetal::test::set_watchdog_limit(std::chrono::seconds(5));
  kernel_impl* k = make_kernel(store_one_behind_a_global_barrier, 32, 32 * 65536);
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0) << tamrix_4_ex_what();
  const kernelcore& core = *slot_of(*k, *device).core;
  EXPECT_FALSE(core.sync_works);
  EXPECT_EQ(core.global_size, 32u * 65536);  // forced: no halving
}

TEST_F(KernelCallTest, OwnBufferReleasedAfterTheBuildFailsTheCall) {
  auto [b0, b1, out, sized, k] = make_binding_kernel(*this, 4);
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0) << tamrix_4_ex_what();
  b1.reset();  // the kernel held it weakly only
  own0 = own1 = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(k, {out.get(), sized.get()}, {2}), 4);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "TAMRIX: a buffer the kernel binds itself was released after the kernel was built.");
  EXPECT_EQ(words_of(out.get())[0], 0u);  // nothing ran
}

TEST_F(KernelCallDeathTest, RecordsRunningOverTheRingsEndArePrintedWhole) {
  setenv("TAMRIX_OSTREAM_BUFFER_SIZE", "1024", 1);
  // Each run of 2 groups adds 2 records of 5 words and 2 of 9: the ring's end is passed twice.
  EXPECT_EXIT(
      {
        kernel_impl* k = make_kernel(streaming, 32, 64);
        bool all = true;
        for (int run = 0; run < 80 && all; ++run) {
          printed.clear();
          all = call(k, {}) == 0 && printed.size() == 4 && printed[3] == "long 1 1 1 1 1 1 1";
        }
        std::exit(all ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("TAMRIX_OSTREAM_BUFFER_SIZE");
}

}  // namespace
