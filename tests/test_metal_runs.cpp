// Metal run records over Soft Metal command buffers: errors of the work reach the run's own waits
// (also with a callback, also for transfers), callbacks arrive on another thread, runs are parked
// while the global mutex is busy, callbacks may call the library, kernels with after-functions
// complete through the completion service (a failure there stays with the run), parameter buffers
// grow, and a stress run of many runs with callbacks and random release timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/texbuf.hpp"
#include "eventually.hpp"
#include "softmetal/test_hooks.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::HasSubstr;
using tamrix::test::eventually;

namespace {

struct MetalRuns : testing::Test {
  metal_device* device = nullptr;
  tamrix_device handle;
  softmetal::ref<softmetal::buffer> target;

  void SetUp() override {
    softmetal::test::reset_hooks();
    auto system =
        softmetal::ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    auto queue = softmetal::ref<softmetal::command_queue>::adopt(system->new_command_queue(100));
    device = new metal_device(nullptr, queue.get());
    handle = tamrix_device::adopt(device);
    target = softmetal::ref<softmetal::buffer>::adopt(
        system->new_buffer(4096, softmetal::resource_storage_mode_shared));
  }
  void TearDown() override {
    global_lock lock;
    drain_parked_runs();
    softmetal::test::reset_hooks();
  }

  // Work for a run: a fill of the target buffer, committed. The run is entered in the activequeue
  // unless it is a transfer. Returns the run with the caller's reference.
  rundata* start(bool transfer = false, bool fail = false, int delay_ms = 0) {
    global_lock lock;
    rundata_lock throttle(*device);
    run_ptr r;
    rundata::acquire(r, *device, 0);
    auto cb =
        softmetal::ref<softmetal::command_buffer>::adopt(device->command_queue->command_buffer());
    softmetal::blit_command_encoder* blit = cb->blit_command_encoder();
    blit->fill_buffer(target.get(), {0, 4096}, 7);
    blit->end_encoding();
    blit->release();
    static_cast<rundata_metal&>(*r).set_command_buffer(cb);
    if (fail) softmetal::test::fail_next_command_buffer();
    if (delay_ms) softmetal::test::delay_next_completion(std::chrono::milliseconds(delay_ms));
    cb->commit();
    if (!transfer) r->enter_active();
    ++r->refcount;  // the caller's
    return r.get();
  }
};

// What a callback saw; call and release are checked to come in that order, once each.
struct callback_probe {
  std::atomic<int> calls{0}, releases{0};
  std::atomic<bool> order_broken{false};
  std::thread::id call_thread;
  std::function<void()> during_call;

  static void call(void* p) {
    auto* c = static_cast<callback_probe*>(p);
    if (c->releases.load() != 0) c->order_broken = true;
    c->call_thread = std::this_thread::get_id();
    if (c->during_call) c->during_call();
    c->calls.fetch_add(1);
  }
  static void release(void* p) {
    auto* c = static_cast<callback_probe*>(p);
    if (c->calls.load() != 1) c->order_broken = true;
    c->releases.fetch_add(1);
  }
};

// Whether the probe's record was discarded; first discards the parked records (a handler that
// found the global mutex busy parks its record for the next holder).
bool released(callback_probe& probe) {
  {
    global_lock lock;
    drain_parked_runs();
  }
  return probe.releases == 1;
}

// Releasing a device waits for its runs without holding the global mutex: a run that takes long
// delays the release only, not another thread's calls.
TEST_F(MetalRuns, ReleasingADeviceDelaysNoOtherThreadsCalls) {
  using std::chrono::milliseconds;
  tamrix_4_rd_release(start(false, false, 3000));
  std::thread releaser([&] { handle = tamrix_device(); });
  std::this_thread::sleep_for(milliseconds(300));  // the release waits for the run
  const auto begin = std::chrono::steady_clock::now();
  { global_lock lock; }
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
  releaser.join();
  EXPECT_LT(took.count(), 1500);
  EXPECT_FALSE(handle);
}

TEST_F(MetalRuns, AFreshRecordIsFinishedAndNotStarted) {
  global_lock lock;
  run_ptr r;
  rundata::acquire(r, *device, 0);
  EXPECT_TRUE(r->is_finished());
  EXPECT_FALSE(r->is_started());
}

TEST_F(MetalRuns, AFailedCommandBufferReachesFutureGetAsBackendError) {
  const printing_errors printing;  // the test reads the printed messages
  struct row {
    bool transfer, callback;
  };
  for (const row& c : {row{false, false}, row{false, true}, row{true, false}}) {
    SCOPED_TRACE(testing::Message() << "transfer " << c.transfer << ", callback " << c.callback);
    rundata* r = start(c.transfer, /*fail=*/true, /*delay_ms=*/c.callback ? 50 : 0);
    callback_probe probe;
    if (c.callback) {
      tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 6);
    const std::string text = testing::internal::GetCapturedStderr();
    // No kernel of the run failed: the error's description says what did.
    const char* what = "Got MTLCommandBufferStatusError: command buffer failed (test hook)";
    EXPECT_THAT(text, HasSubstr(std::string(what) + "\n"));
    EXPECT_THAT(text, HasSubstr("TAMRIX: Got exception: Got MTLCommandBufferStatusError"));
    EXPECT_STREQ(tamrix_4_ex_what(), what);
    // The failure is the run's: a later wait reports it again, without printing it again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(tamrix_4_ex_what(), what);
    bool finished = false;
    EXPECT_EQ(tamrix_4E_rd_finished(&finished, r), 0);
    EXPECT_TRUE(finished);
    if (c.callback) {
      EXPECT_TRUE(eventually([&] { return probe.calls == 1; }));
      global_lock lock;
      drain_parked_runs();
    }
    tamrix_4_rd_release(r);
    if (c.callback) {
      EXPECT_TRUE(eventually([&] { return released(probe); }));
      EXPECT_FALSE(probe.order_broken);
    }
  }
}

// The synchronous transfers wait for their own run: its failure is their result, and the
// destination keeps its words.
TEST_F(MetalRuns, ASynchronousTransferReportsItsOwnFailure) {
  texbuf* a = nullptr;
  texbuf* b = nullptr;
  for (texbuf** t : {&a, &b})
    ASSERT_EQ(tamrix_43E_tex_create(t, device, 4, access_read | access_write, 0, nullptr, 2,
                                    nullptr, nullptr),
              0);
  const std::uint32_t source[4] = {1, 2, 3, 4}, kept[4] = {9, 9, 9, 9};
  ASSERT_EQ(tamrix_4E_copy_from_host(a, source, 0, 16), 0);
  ASSERT_EQ(tamrix_4E_copy_from_host(b, kept, 0, 16), 0);
  softmetal::test::fail_next_command_buffer();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_copy(a, b, 16, 0, 0), 6);
  testing::internal::GetCapturedStderr();
  std::uint32_t words[4] = {};
  ASSERT_EQ(tamrix_4E_copy_to_host(b, words, 0, 16), 0);
  EXPECT_EQ(std::vector<std::uint32_t>(words, words + 4),
            std::vector<std::uint32_t>(kept, kept + 4));
  tamrix_4_tab_unlock(a);
  tamrix_4_tab_unlock(b);
}

TEST_F(MetalRuns, ACallbackRunsOnAnotherThreadAndItsRecordIsDiscarded) {
  rundata* r = start(false, false, 20);
  callback_probe probe;
  tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return released(probe); }));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_NE(probe.call_thread, std::this_thread::get_id());
  EXPECT_FALSE(probe.order_broken);
  global_lock lock;
  EXPECT_EQ(r->refcount, 1);  // the callback's reference is gone
  tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, ACallbackWhileTheGlobalMutexIsHeldParksTheRunUntilTheNextAcquire) {
  callback_probe probe;
  rundata* r = nullptr;
  {
    global_lock lock;
    r = start();
    tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
    // The callback runs although this thread holds the lock; its record waits in the queue.
    ASSERT_TRUE(eventually([&] { return probe.calls == 1 && parked_run_count() == 1; }));
    EXPECT_EQ(probe.releases, 0);
    EXPECT_NE(probe.call_thread, std::this_thread::get_id());
    EXPECT_TRUE(r->has_callback());
    run_ptr next;
    rundata::acquire(next, *device, 0);  // drains the parked runs first
    EXPECT_EQ(parked_run_count(), 0u);
    EXPECT_EQ(probe.releases, 1);
    EXPECT_FALSE(r->has_callback());
  }
  EXPECT_FALSE(probe.order_broken);
  tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, TheSixtyFifthParkedRunIsDiscardedByTheCompletionService) {
  std::vector<callback_probe> probes(65);
  std::vector<rundata*> runs;
  auto releases = [&] {
    int n = 0;
    for (auto& p : probes) n += p.releases;
    return n;
  };
  {
    global_lock lock;
    // All runs first: acquiring a record drains the parked runs.
    for (std::size_t i = 0; i < probes.size(); ++i) runs.push_back(start());
    for (std::size_t i = 0; i < probes.size(); ++i)
      tamrix_4_future_set_callback(runs[i], &probes[i], callback_probe::call,
                                   callback_probe::release);
    ASSERT_TRUE(eventually([&] {
      int calls = 0;
      for (auto& p : probes) calls += p.calls;
      return calls == 65 && parked_run_count() == 64;
    }));
    EXPECT_EQ(releases(), 0);
  }
  // The service gets the lock now and discards the one record it was given.
  ASSERT_TRUE(eventually([&] { return releases() == 1; }));
  EXPECT_EQ(parked_run_count(), 64u);
  {
    global_lock lock;
    drain_parked_runs();
  }
  EXPECT_EQ(releases(), 65);
  for (auto& p : probes) EXPECT_FALSE(p.order_broken);
  for (rundata* r : runs) tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, ACallbackDiscardedWhileItRunsIsReleasedAfterItReturns) {
  rundata* r = start();
  callback_probe first, second;
  std::atomic<bool> in_call{false}, proceed{false};
  first.during_call = [&] {
    in_call = true;
    while (!proceed) std::this_thread::yield();
  };
  tamrix_4_future_set_callback(r, &first, callback_probe::call, callback_probe::release);
  ASSERT_TRUE(eventually([&] { return in_call.load(); }));
  // Registering again discards the first record while its call_fn runs on the handler thread.
  tamrix_4_future_set_callback(r, &second, callback_probe::call, callback_probe::release);
  EXPECT_EQ(first.releases, 0);
  proceed = true;
  ASSERT_TRUE(eventually([&] { return released(first); }));
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(first.order_broken);
  ASSERT_TRUE(eventually([&] { return released(second); }));
  EXPECT_FALSE(second.order_broken);
  {
    global_lock lock;
    drain_parked_runs();
    EXPECT_EQ(r->refcount, 1);
  }
  tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, ACallbackMayCallTheLibrary) {
  rundata* other = start();
  rundata* r = start(false, false, 20);
  callback_probe probe;
  std::atomic<int> code{-1};
  std::atomic<bool> finished_all{false};
  probe.during_call = [&] {
    bool f = false;
    code = tamrix_4E_rd_finished_all(&f, device);
    finished_all = f;
    tamrix_4_rd_release(other);
  };
  tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
  ASSERT_TRUE(eventually([&] { return released(probe); }));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(probe.order_broken);
  EXPECT_EQ(tamrix_4E_rd_wait_all(device), 0);
  tamrix_4_rd_release(r);
  global_lock lock;
  EXPECT_FALSE(device->activequeue.linked());
}

TEST_F(MetalRuns, AKernelWithAfterFunctionsCallsBackFromTheServiceAfterThem) {
  kernel_impl kernel;
  intrusive_ptr<kernelcore> core(new kernelcore(&kernel, device));
  std::vector<std::string> events;
  std::mutex events_mutex;
  core->tables.after_functions.push_back([&](tamrix_device_impl&, rundata&) {
    std::lock_guard<std::mutex> l(events_mutex);
    events.push_back("after");
  });
  rundata* r = start(false, false, 20);
  callback_probe probe;
  probe.during_call = [&] {
    std::lock_guard<std::mutex> l(events_mutex);
    events.push_back("call");
  };
  {
    global_lock lock;
    r->core = core;
    tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
  }
  ASSERT_TRUE(eventually([&] { return released(probe); }));
  EXPECT_NE(probe.call_thread, std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> l(events_mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"after", "call"}));
  }
  global_lock lock;
  EXPECT_FALSE(r->pending);  // retired by the service's wait
  tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, AFailureInTheCompletionServiceStaysWithTheRunAndTheCallbackIsCalled) {
  kernel_impl kernel;
  intrusive_ptr<kernelcore> core(new kernelcore(&kernel, device));
  core->tables.after_functions.push_back([](tamrix_device_impl&, rundata&) {
    message_stream(1) << "after-function failed";
    throw EX::assertion();
  });
  rundata* r = start(false, false, 20);
  callback_probe probe;
  testing::internal::CaptureStderr();
  {
    global_lock lock;
    r->core = core;
    tamrix_4_future_set_callback(r, &probe, callback_probe::call, callback_probe::release);
  }
  ASSERT_TRUE(eventually([&] { return released(probe); }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.calls, 1);  // the run has ended: it is called back, once
  EXPECT_FALSE(probe.order_broken);
  bool finished = false;
  last_error_text() = "";
  EXPECT_EQ(tamrix_4E_rd_finished_all(&finished, device), 0);  // not another call's error
  EXPECT_TRUE(finished);
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 5);
  EXPECT_STREQ(tamrix_4_ex_what(), "after-function failed");
  tamrix_4_rd_release(r);
}

TEST_F(MetalRuns, ParameterBuffersGrowOnlyWhenACallNeedsMoreWords) {
  global_lock lock;
  run_ptr r;
  rundata::acquire(r, *device, 8);
  rundata* record = r.get();
  std::uint32_t* words = r->param_ptr;
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(r->params.size(), 8u);
  r.reset();
  rundata::acquire(r, *device, 8);
  EXPECT_EQ(r.get(), record);
  EXPECT_EQ(r->param_ptr, words);
  r.reset();
  rundata::acquire(r, *device, 9);
  EXPECT_EQ(r.get(), record);
  EXPECT_EQ(r->params.size(), 9u);
  EXPECT_NE(r->param_ptr, nullptr);
  EXPECT_NE(r->param_ptr, words);
}

// Many runs from two threads, each with a callback, released at random moments: every callback is
// called once and released once, in that order.
TEST_F(MetalRuns, StressOfManyRunsWithCallbacksAndRandomReleases) {
  constexpr int per_thread = 1500;
  std::vector<callback_probe> probes(2 * per_thread);
  auto worker = [&](int t) {
    std::mt19937 random(1234 + t);
    std::vector<rundata*> held;
    for (int i = 0; i < per_thread; ++i) {
      rundata* r = start();
      tamrix_4_future_set_callback(r, &probes[t * per_thread + i], callback_probe::call,
                                   callback_probe::release);
      held.push_back(r);
      while (!held.empty() && random() % 3 == 0) {
        const std::size_t k = random() % held.size();
        tamrix_4_rd_release(held[k]);
        held[k] = held.back();
        held.pop_back();
      }
      if (random() % 50 == 0) {
        bool finished;
        EXPECT_EQ(tamrix_4E_rd_finished_all(&finished, device), 0);
      }
    }
    for (rundata* r : held) tamrix_4_rd_release(r);
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();

  EXPECT_EQ(tamrix_4E_rd_wait_all(device), 0);
  auto all_released = [&] {
    {
      global_lock lock;
      drain_parked_runs();
    }
    for (auto& p : probes)
      if (p.releases != 1) return false;
    return true;
  };
  EXPECT_TRUE(eventually(all_released));
  for (auto& p : probes) {
    EXPECT_EQ(p.calls, 1);
    EXPECT_FALSE(p.order_broken);
  }
}

}  // namespace
