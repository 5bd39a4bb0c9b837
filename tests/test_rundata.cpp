// Run records with scripted fake records: throttling, reuse, in-order retirement, release of runs
// in flight, failures of the work, of after-functions and of after-work kept for the run's own
// wait, after-work that never finishes, the tear-down of a device's runs, and the run and future
// exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/rundata.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

int fake_runs_alive = 0;

// A record whose work ends when a test says so, or when it or a younger run is waited for (runs of
// one device complete in start order).
struct fake_run final : rundata {
  explicit fake_run(tamrix_device_impl* d) : rundata(d) { ++fake_runs_alive; }
  ~fake_run() override { --fake_runs_alive; }
  bool done = false;
  bool fail = false;  // is_finished reports an error (once)
  bool refuse_callback = false;  // request_callback fails
  int waits = 0;
  int callback_requests = 0;

  void wait() override {
    ++waits;
    done = true;
    if (!pending || !device) return;
    // Everything started before this run has ended too.
    for (auto* n = dynamic_varlist_core<rundata>::next; n != &device->activequeue; n = n->next)
      static_cast<fake_run*>(dynamic_varlist<rundata>::member(n))->done = true;
  }
  bool is_started() override { return true; }
  bool is_finished() override {
    if (fail) {
      fail = false;
      message_stream(1) << "work failed";
      throw EX::backend();
    }
    return done;
  }
  void map_buffers() override {}
  void request_callback() override {
    ++callback_requests;
    if (refuse_callback) {
      message_stream(1) << "no completion notice";
      throw EX::backend();
    }
  }
};

struct fake_device final : tamrix_device_impl {
  int created = 0;
  fake_device() { name = "fake"; }
  rundata* create_rundata() override {
    ++created;
    return new fake_run(this);
  }
};

fake_run& as_fake(rundata* r) { return static_cast<fake_run&>(*r); }

std::size_t list_size(varlist_core<rundata>& head) {
  std::size_t n = 0;
  for (auto* p = head.next; p != &head; p = p->next) ++n;
  return n;
}

bool in_list(varlist_core<rundata>& head, const rundata* r) {
  for (auto* p = head.next; p != &head; p = p->next)
    if (dynamic_varlist<rundata>::member(p) == r) return true;
  return false;
}

struct Runs : testing::Test {
  global_lock lock;
  fake_device* device = new fake_device;
  tamrix_device handle = tamrix_device::adopt(device);

  // A run of the device with the caller's reference, in flight.
  rundata* start() {
    run_ptr r;
    rundata::acquire(r, *device, 0);
    r->enter_active();
    ++r->refcount;  // the caller's
    return r.get();
  }
  // A run in flight that nobody references.
  rundata* start_unreferenced() {
    rundata* r = start();
    rundata::release(r);
    return r;
  }
  // A released record waiting for reuse.
  rundata* released_record() {
    run_ptr r;
    rundata::acquire(r, *device, 0);
    return r.get();
  }
  void TearDown() override { EXPECT_EQ(device->active_count, (int)list_size(device->activequeue)); }
};

TEST_F(Runs, ThrottlingWaitsForTheOldestRunOnlyWhenTooManyAreInFlight) {
  struct row {
    int released, in_flight;
    bool waits;
  };
  for (const row& c : {row{5, 120, false}, row{0, 95, false}, row{0, 96, true},
                       row{4, 99, false}, row{4, 100, true}, row{6, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.released << " released, " << c.in_flight << " in flight");
    std::vector<rundata*> runs;
    for (int i = 0; i < c.in_flight; ++i) {
      runs.push_back(device->create_rundata());
      runs.back()->enter_active();
    }
    for (int i = 0; i < c.released; ++i) {
      rundata* r = device->create_rundata();
      ++r->refcount;
      rundata::release(r);
    }
    const int before = device->active_count;
    rundata_lock guard(*device);
    if (c.waits) {
      EXPECT_EQ(as_fake(runs.front()).waits, 1);
      EXPECT_EQ(device->active_count, before - 1);
    } else {
      if (!runs.empty()) {
        EXPECT_EQ(as_fake(runs.front()).waits, 0);
      }
      EXPECT_EQ(device->active_count, before);
    }
    rundata::wait_all(*device);
    EXPECT_EQ(device->active_count, 0);
    while (device->releasedqueue.linked())
      delete dynamic_varlist<rundata>::member(device->releasedqueue.next);
  }
}

TEST_F(Runs, AcquireReusesTheMostRecentlyReleasedRecordFirst) {
  rundata* a = released_record();
  rundata* b = released_record();
  EXPECT_EQ(a, b);  // a went back to the queue and was taken again
  run_ptr x, y;
  rundata::acquire(x, *device, 0);
  rundata::acquire(y, *device, 0);
  EXPECT_EQ(x.get(), a);
  EXPECT_NE(y.get(), a);
  EXPECT_EQ(device->created, 2);
  EXPECT_TRUE(in_list(device->idlequeue, x.get()));
  rundata* first = x.get();
  rundata* second = y.get();
  x.reset();
  y.reset();
  run_ptr z;
  rundata::acquire(z, *device, 0);
  EXPECT_EQ(z.get(), second);
  EXPECT_NE(z.get(), first);
  EXPECT_EQ(z->refcount, 1);
}

TEST_F(Runs, AcquireWithAHundredRunsInFlightWaitsForTheTenthOldestAndReuses) {
  std::vector<rundata*> runs;
  for (int i = 0; i < 100; ++i) runs.push_back(start_unreferenced());
  EXPECT_EQ(device->created, 100);
  run_ptr r;
  rundata::acquire(r, *device, 0);
  EXPECT_EQ(as_fake(runs[9]).waits, 1);
  EXPECT_EQ(as_fake(runs[0]).waits, 0);
  EXPECT_EQ(device->active_count, 90);
  EXPECT_EQ(device->created, 100);  // a record retired by the wait is reused
  EXPECT_EQ(r.get(), runs[9]);      // the last one retired is the most recently released
  rundata::wait_all(*device);
}

TEST_F(Runs, PollRetiresStrictlyInStartOrder) {
  rundata* a = start();
  rundata* b = start();
  rundata* c = start();
  as_fake(c).done = true;
  rundata::poll(*device);
  EXPECT_TRUE(a->pending && b->pending && c->pending);
  as_fake(a).done = true;
  rundata::poll(*device);
  EXPECT_FALSE(a->pending);
  EXPECT_TRUE(b->pending && c->pending);
  as_fake(b).done = true;
  rundata::poll(*device);
  EXPECT_FALSE(b->pending || c->pending);
  EXPECT_EQ(device->active_count, 0);
  for (rundata* r : {a, b, c}) {
    EXPECT_TRUE(in_list(device->idlequeue, r));
    rundata::release(r);
    EXPECT_TRUE(in_list(device->releasedqueue, r));
  }
}

TEST_F(Runs, ARunReleasedInFlightIsRecycledByThePollThatRetiresIt) {
  rundata* r = start();
  rundata::release(r);
  EXPECT_EQ(r->refcount, 0);
  EXPECT_TRUE(in_list(device->activequeue, r));
  as_fake(r).done = true;
  rundata::poll(*device);
  EXPECT_TRUE(in_list(device->releasedqueue, r));
  EXPECT_EQ(device->active_count, 0);
}

TEST_F(Runs, ARunReleasedWithAfterWorkKeepsItUntilThePollThatFinishesIt) {
  rundata* r = start();
  int calls = 0;
  r->after_work = [&] { return ++calls == 2; };
  as_fake(r).done = true;
  rundata::poll(*device);
  r->link_into(device->afterqueue);  // as the after-functions of its retirement would
  rundata::release(r);
  EXPECT_TRUE(in_list(device->afterqueue, r));
  rundata::poll(*device);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(in_list(device->afterqueue, r));
  rundata::poll(*device);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(in_list(device->releasedqueue, r));
  run_ptr again;
  rundata::acquire(again, *device, 0);
  EXPECT_EQ(again.get(), r);
  EXPECT_FALSE(again->after_work);  // the next run does not inherit it
}

// The failed run keeps its failure: the poll passes it to nobody, the run behind it is retired
// too, and only the failed run's own waits report it (each time).
TEST_F(Runs, AFailedRunKeepsItsErrorForItsOwnWaits) {
  rundata* a = start();
  rundata* b = start();
  as_fake(a).fail = true;
  as_fake(b).done = true;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(rundata::poll(*device));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a->pending || b->pending);
  EXPECT_TRUE(in_list(device->idlequeue, a));
  EXPECT_EQ(device->active_count, 0);
  last_error_text() = "unrelated";
  EXPECT_EQ(tamrix_4E_future_get(b, nullptr, nullptr), 0);
  bool finished = false;
  EXPECT_EQ(tamrix_4E_rd_finished(&finished, a), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(tamrix_4E_rd_finished_all(&finished, device), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tamrix_4E_future_get(a, nullptr, nullptr), 6);
    EXPECT_STREQ(tamrix_4_ex_what(), "work failed");
  }
  testing::internal::CaptureStderr();
  rundata::release(a);  // collected: nothing more to say
  rundata::release(b);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failure nobody collected is printed when the record is recycled, once; the recycled record
// starts clean.
TEST_F(Runs, AnUncollectedFailureIsPrintedWhenTheRunIsReleased) {
  rundata* r = start_unreferenced();
  as_fake(r).fail = true;
  testing::internal::CaptureStderr();
  rundata::poll(*device);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("TAMRIX: A run failed and nobody waited for it: work failed\n"));
  EXPECT_TRUE(in_list(device->releasedqueue, r));
  run_ptr again;
  rundata::acquire(again, *device, 0);
  EXPECT_EQ(again.get(), r);
  EXPECT_FALSE(again->failure);
  EXPECT_EQ(tamrix_4E_future_get(again.get(), nullptr, nullptr), 0);
}

TEST_F(Runs, AfterFunctionsRunOnRetirementUnderTheKernelMutex) {
  kernel_impl kernel;
  intrusive_ptr<kernelcore> core(new kernelcore(&kernel, device));
  std::vector<std::string> seen;
  core->tables.after_functions.push_back([&](tamrix_device_impl& d, rundata& r) {
    EXPECT_EQ(&d, device);
    EXPECT_FALSE(r.pending);
    EXPECT_FALSE(kernel.mutex.try_lock());  // held by the poll
    seen.push_back("first");
  });
  core->tables.after_functions.push_back([&](tamrix_device_impl&, rundata&) {
    seen.push_back("second");
    throw EX::general();
  });
  core->tables.after_functions.push_back(
      [&](tamrix_device_impl&, rundata&) { seen.push_back("third"); });
  rundata* r = start();
  r->core = core;
  as_fake(r).done = true;
  last_error_text() = "after-function failed";
  EXPECT_NO_THROW(rundata::poll(*device));
  EXPECT_THAT(seen, ElementsAre("first", "second"));
  EXPECT_FALSE(r->pending);
  EXPECT_TRUE(kernel.mutex.try_lock());  // unlocked again
  kernel.mutex.unlock();
  last_error_text() = "";
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 1);  // the run's own failure
  EXPECT_STREQ(tamrix_4_ex_what(), "after-function failed");
  rundata::release(r);
  EXPECT_EQ(core->use_count(), 1);  // the released record let go of its core
}

// After-work that throws ends: the run leaves the afterqueue with the failure as its own.
TEST_F(Runs, AfterWorkThatThrowsIsTheRunsFailure) {
  run_ptr r;
  rundata::acquire(r, *device, 0);
  int calls = 0;
  // A user exception thrown by a print function, as the layer reports one.
  const std::exception_ptr user = std::make_exception_ptr(std::runtime_error("user's own"));
  r->after_work = [&]() -> bool {
    ++calls;
    last_error_text() = "printing failed";
    stored_user_exception() = user;
    throw EX::user();
  };
  r->link_into(device->afterqueue);
  rundata* other = start();
  as_fake(other).done = true;
  EXPECT_EQ(tamrix_4E_future_get(other, nullptr, nullptr), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(in_list(device->idlequeue, r.get()));
  EXPECT_FALSE(r->after_work);
  stored_user_exception() = nullptr;
  EXPECT_EQ(tamrix_4E_future_get(r.get(), nullptr, nullptr), 7);
  EXPECT_STREQ(tamrix_4_ex_what(), "printing failed");
  EXPECT_EQ(stored_user_exception(), user);  // for the layer to rethrow
  tamrix_4_rd_release(other);
}

TEST_F(Runs, AfterWorkThatNeverFinishesWithNothingInFlightFailsTheWait) {
  run_ptr r;
  rundata::acquire(r, *device, 0);
  int calls = 0;
  r->after_work = [&] {
    ++calls;
    return false;
  };
  r->link_into(device->afterqueue);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_future_get(r.get(), nullptr, nullptr), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(std::string(tamrix_4_ex_what()), HasSubstr("did not finish"));
  EXPECT_GT(calls, 100);
  r->after_work = nullptr;
  r->link_into(device->idlequeue);
}

TEST_F(Runs, WaitAllWithNothingInFlightDoesNotPollAndOtherwiseEmptiesTheQueue) {
  run_ptr r;
  rundata::acquire(r, *device, 0);
  int calls = 0;
  r->after_work = [&] { return ++calls == 2; };
  r->link_into(device->afterqueue);
  rundata::wait_all(*device);
  EXPECT_EQ(calls, 0);
  start_unreferenced();
  start_unreferenced();
  EXPECT_EQ(tamrix_4E_rd_wait_all(nullptr), 0);
  EXPECT_FALSE(device->activequeue.linked());
  EXPECT_EQ(calls, 2);  // the polls of the wait ran it, the second time it finished
}

TEST_F(Runs, TransferRunsAreWaitedForOnceAndLeaveTheFutureUntouched) {
  run_ptr r;
  rundata::acquire(r, *device, 0);  // never entered in the activequeue
  std::uint64_t groups = 77;
  void* address = &groups;
  EXPECT_EQ(tamrix_4E_future_get(r.get(), &groups, &address), 0);
  EXPECT_EQ(as_fake(r.get()).waits, 1);
  EXPECT_EQ(groups, 77u);
  EXPECT_EQ(address, &groups);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_41E_future_get(r.get(), 0, nullptr), 3);
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(std::string(tamrix_4_ex_what()), HasSubstr("not a kernel run"));
  as_fake(r.get()).fail = true;  // an error found by the wait is the run's, for every wait
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_future_get(r.get(), &groups, &address), 6);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(tamrix_4E_future_get(r.get(), &groups, &address), 6);
  EXPECT_STREQ(tamrix_4_ex_what(), "work failed");
}

TEST_F(Runs, TheDummyRunIsNeverRecycled) {
  rundata* d = &device->dummy_run;
  EXPECT_EQ(d->refcount, 1);
  ++d->refcount;  // handed out
  EXPECT_EQ(tamrix_4E_future_get(d, nullptr, nullptr), 0);
  tamrix_4_rd_release(d);
  EXPECT_EQ(d->refcount, 1);
  EXPECT_FALSE(in_list(device->releasedqueue, d));
}

// Combines the entry's words: writes (first word, groups) to the user argument.
void combine(const std::uint32_t* words, std::uint32_t groups, void* user) {
  auto* out = static_cast<std::vector<std::uint32_t>*>(user);
  out->push_back(words[0]);
  out->push_back(groups);
}

// A kernel run of the given size whose compiled form has one gather entry of one word per group
// (combine); its gather words are 100, 101, ... (two header words, then the groups' words).
struct gathering_runs : Runs {
  std::vector<std::uint32_t> gathered;
  rundata* start_gathering(kernel_impl& kernel, std::uint32_t global_size) {
    kernel.collect = {{1, combine}};
    intrusive_ptr<kernelcore> core(new kernelcore(&kernel, device));
    core->local_size = 32;
    core->global_size = global_size;
    gathered.resize(2 + 2 * core->num_groups());
    for (std::uint32_t i = 0; i < gathered.size(); ++i) gathered[i] = 100 + i;
    rundata* r = start();
    r->core = core;
    r->gather_ptr = gathered.data();
    return r;
  }
};

TEST_F(gathering_runs, KernelRunsReportGroupsAndGatheredEntries) {
  const printing_errors printing;  // the test reads the printed messages
  kernel_impl kernel;
  rundata* r = start_gathering(kernel, 128);  // 4 groups
  std::uint64_t groups = 0;
  void* address = nullptr;
  EXPECT_EQ(tamrix_4E_future_get(r, &groups, &address), 0);
  EXPECT_EQ(groups, 4u);
  EXPECT_EQ(address, gathered.data() + 2);
  std::vector<std::uint32_t> out;
  EXPECT_EQ(tamrix_41E_future_get(r, 0, &out), 0);
  EXPECT_THAT(out, ElementsAre(106u, 4u));  // word 2 + 4 * 1
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_41E_future_get(r, 1, &out), 3);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("gather entry 1 does not exist"));
  EXPECT_EQ(tamrix_4_rd_get_info(r, 0), 32u);
  EXPECT_EQ(tamrix_4_rd_get_info(r, 1), 128u);
  EXPECT_EQ(tamrix_4_rd_get_info(r, 2), 4u);
  bool finished = false;
  EXPECT_EQ(tamrix_4E_rd_finished(&finished, r), 0);
  EXPECT_TRUE(finished);
  r->gather_ptr = nullptr;
  tamrix_4_rd_release(r);
}

// The run holds what its waits need: the kernel object may be gone before the gather entry is
// asked for (its compiled form forgets it, the entries stay with the form).
TEST_F(gathering_runs, AGatherEntryIsReadAfterItsKernelIsGone) {
  auto kernel = std::make_unique<kernel_impl>();
  rundata* r = start_gathering(*kernel, 64);  // 2 groups
  kernel.reset();
  EXPECT_EQ(r->core->kernel, nullptr);
  std::vector<std::uint32_t> out;
  EXPECT_EQ(tamrix_41E_future_get(r, 0, &out), 0) << tamrix_4_ex_what();
  EXPECT_THAT(out, ElementsAre(104u, 2u));  // word 2 + 2 * 1
  r->gather_ptr = nullptr;
  tamrix_4_rd_release(r);
}

// Refusals of an export without an error code: the message is printed and is the thread's error
// text, the answer 0; the process lives on.
TEST(RunInfo, IsRefusedForTransferRunsUnknownSelectorsAndNoRun) {
  fake_device d;
  kernelcore core(nullptr, &d);
  core.local_size = 32;
  intrusive_ptr_add_ref(&core);  // the test's: the record never deletes it
  fake_run transfer(&d);
  fake_run kernel_run(&d);
  kernel_run.core = &core;
  struct row {
    rundata* run;
    std::int32_t selector;
    const char* message;
  };
  for (const row& c : {row{&transfer, 0, "the run is not a kernel run."},
                       row{&transfer, 2, "the run is not a kernel run."},
                       row{&kernel_run, 3, "selector 3 is not one this export answers."},
                       row{nullptr, 0, "the run is null."}}) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4_rd_get_info(c.run, c.selector), 0u);
    const std::string text = std::string("error: tamrix_4_rd_get_info: ") + c.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: " + text + "\n");
    EXPECT_EQ(std::string(tamrix_4_ex_what()), text);
  }
  EXPECT_EQ(tamrix_4_rd_get_info(&kernel_run, 0), 32u);
}

struct callback_log {
  std::vector<std::string> events;
  static void call(void* p) { static_cast<callback_log*>(p)->events.push_back("call"); }
  static void release(void* p) { static_cast<callback_log*>(p)->events.push_back("release"); }
};

TEST_F(Runs, CallbackOnAFinishedRunIsCalledAndReleasedAtOnce) {
  run_ptr r;
  rundata::acquire(r, *device, 0);
  callback_log log;
  tamrix_4_future_set_callback(r.get(), &log, callback_log::call, callback_log::release);
  EXPECT_THAT(log.events, ElementsAre("call", "release"));
  EXPECT_EQ(r->refcount, 1);
  EXPECT_FALSE(r->has_callback());
}

// A callback whose completion notice cannot be requested is refused with the request's code: its
// release function runs, its call function never, and the run keeps no callback.
TEST_F(Runs, ACallbackThatCannotBeRequestedIsRefusedAndReleased) {
  rundata* r = start();
  as_fake(r).refuse_callback = true;
  callback_log log;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4_future_set_callback(r, &log, callback_log::call, callback_log::release), 6);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(tamrix_4_ex_what(), "no completion notice");
  EXPECT_THAT(log.events, ElementsAre("release"));
  EXPECT_FALSE(r->has_callback());
  EXPECT_EQ(r->refcount, 1);
  as_fake(r).done = true;
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 0);
  EXPECT_THAT(log.events, ElementsAre("release"));
  tamrix_4_rd_release(r);
}

// A callback or release function that throws is reported on standard error; the record still
// goes its way (release after call, the run's reference dropped).
TEST_F(Runs, ACallbackThatThrowsIsReportedNotFatal) {
  run_ptr r;
  rundata::acquire(r, *device, 0);
  int released = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4_future_set_callback(
                r.get(), &released, [](void*) { throw std::runtime_error("call threw"); },
                [](void* p) {
                  ++*static_cast<int*>(p);
                  throw EX::general();
                }),
            0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("TAMRIX: The callback of a run threw an exception; it was dropped: "
                             "call threw\n"));
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(r->has_callback());
  EXPECT_EQ(r->refcount, 1);
}

TEST_F(Runs, ASecondCallbackOnAPendingRunReleasesTheFirst) {
  rundata* r = start();
  callback_log first, second;
  tamrix_4_future_set_callback(r, &first, callback_log::call, callback_log::release);
  EXPECT_EQ(r->refcount, 2);
  EXPECT_TRUE(first.events.empty());
  tamrix_4_future_set_callback(r, &second, callback_log::call, callback_log::release);
  EXPECT_THAT(first.events, ElementsAre("release"));
  EXPECT_EQ(r->refcount, 2);
  EXPECT_EQ(as_fake(r).callback_requests, 2);
  // The notice of the first registration finds its record discarded: nothing is called.
  std::shared_ptr<callback_record> stale =
      std::make_shared<callback_record>(&first, callback_log::call, callback_log::release);
  rundata::driver_callback(stale);
  EXPECT_THAT(first.events, ElementsAre("release"));
  // The second one's notice calls back and discards the record.
  rundata::driver_callback(r->callback);
  EXPECT_THAT(second.events, ElementsAre("call", "release"));
  EXPECT_EQ(r->refcount, 1);
  as_fake(r).done = true;
  tamrix_4_rd_release(r);
}

TEST(RunTearDown, PendingErrorsAndAfterWorkAreReportedAtDeviceRelease) {
  const int before = fake_runs_alive;
  rundata* kept = nullptr;
  testing::internal::CaptureStderr();
  {
    global_lock lock;
    auto* device = new fake_device;
    tamrix_device handle = tamrix_device::adopt(device);
    run_ptr r;
    rundata::acquire(r, *device, 0);
    r->after_work = [] { return false; };
    r->link_into(device->afterqueue);
    kept = r.get();
    ++kept->refcount;
    rundata* in_flight = nullptr;
    {
      run_ptr f;
      rundata::acquire(f, *device, 0);
      f->enter_active();
      as_fake(f.get()).fail = true;
      in_flight = f.get();
    }
    (void)in_flight;
  }
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("TAMRIX: A run failed and nobody waited for it: work failed\n"));
  EXPECT_THAT(text, HasSubstr("After-work of a run did not finish; dropped."));
  EXPECT_EQ(fake_runs_alive, before + 1);  // the run the test still holds
  EXPECT_FALSE(kept->after_work);
  tamrix_4_rd_release(kept);
  EXPECT_EQ(fake_runs_alive, before);
}

// The tear-down calls back itself instead of waiting for a notice that may never come (or that
// waits for the global mutex the tear-down holds): once, then the record goes.
TEST(RunTearDown, ACallbackNotYetCalledIsCalledOnceByTheTearDown) {
  const int before = fake_runs_alive;
  std::shared_ptr<callback_record> record;
  callback_log log;
  testing::internal::CaptureStderr();
  {
    global_lock lock;
    auto* device = new fake_device;
    tamrix_device handle = tamrix_device::adopt(device);
    run_ptr r;
    rundata::acquire(r, *device, 0);
    r->enter_active();
    tamrix_4_future_set_callback(r.get(), &log, callback_log::call, callback_log::release);
    as_fake(r.get()).done = true;
    rundata::poll(*device);  // finished, in the idlequeue, its notice never comes
    record = r->callback;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(log.events, ElementsAre("call", "release"));
  EXPECT_FALSE(record->engaged());
  EXPECT_EQ(fake_runs_alive, before);
  rundata::driver_callback(record);  // the late notice calls nothing
  EXPECT_THAT(log.events, ElementsAre("call", "release"));
}

TEST(RunTearDown, ARunReleasedAfterItsDeviceDiedIsDeleted) {
  const int before = fake_runs_alive;
  rundata* kept = nullptr;
  {
    global_lock lock;
    auto* device = new fake_device;
    tamrix_device handle = tamrix_device::adopt(device);
    run_ptr r;
    rundata::acquire(r, *device, 0);
    kept = r.get();
    ++kept->refcount;
    run_ptr spare;
    rundata::acquire(spare, *device, 0);
  }
  EXPECT_EQ(fake_runs_alive, before + 1);
  EXPECT_EQ(kept->device, nullptr);
  EXPECT_EQ(tamrix_4E_future_get(kept, nullptr, nullptr), 0);
  tamrix_4_rd_release(kept);
  EXPECT_EQ(fake_runs_alive, before);
}

}  // namespace

namespace {

TEST(RunTearDown, PendingErrorsAtExitArePrintedNotFatal) {
  EXPECT_EXIT(
      {
        register_exit_cleanup(nullptr);
        {
          global_lock lock;
          auto* device = new fake_device;  // left for the exit walk
          run_ptr r;
          rundata::acquire(r, *device, 0);
          r->enter_active();
          as_fake(r.get()).fail = true;
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "A run failed and nobody waited for it: work failed");
}

}  // namespace
