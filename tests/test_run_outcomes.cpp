// Every run reports its own outcome on the Soft Metal default device: a failed run's error reaches
// its own wait (at every wait, also from other host threads, also after its kernel object is
// gone) and never another run's call or wait; a failure nobody waits for is printed when the run
// is released; callbacks are called once, also for failed runs and at exit, and one that throws
// is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bits/resource.hpp"
#include "eventually.hpp"
#include "softmetal/test_hooks.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

constexpr unsigned int local = 32, threads = 64;
const char* const nobody_waited = "nobody waited for it";

int assert_line = 0;
// Every thread stores its id + 5; the assertion fails in the thread named by the parameter.
struct failing_assert : kernel<failing_assert> {
  failing_assert() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = global_id() + 5u;
    assert_line = __LINE__ + 1;
    tamrix_assert(global_id() != param(0));
  }
};

// Every thread stores 7 divided by the parameter: 0 ends the work in a fault.
struct dividing : kernel<dividing> {
  dividing() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = 7u / param(0);
  }
};

// Every thread doubles its element.
struct doubling : kernel<doubling> {
  void program() override {
    buffer_arg<unsigned int> b;
    b[global_id()] = b[global_id()] * 2u;
  }
};

// The text of the exception the assertion of failing_assert gives for thread t.
std::string assertion_text(unsigned int t) {
  return "gpu_assertion failed in kernel " + impl::type_name(typeid(failing_assert)) + ": " +
         __FILE__ + ":" + std::to_string(assert_line) + ": global_id() != param(0) for thread " +
         std::to_string(t);
}

// What a wait reports: "ok", or the exception's kind and text.
std::string outcome(future& f) {
  try {
    f.wait();
    return "ok";
  } catch (const EX::assertion& e) {
    return std::string("assertion: ") + e.what();
  } catch (const EX::backend& e) {
    return std::string("backend: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

std::vector<unsigned int> iota_values() {
  std::vector<unsigned int> v(threads);
  for (unsigned int i = 0; i < threads; ++i) v[i] = i + 1;
  return v;
}
std::vector<unsigned int> doubled_values() {
  std::vector<unsigned int> v = iota_values();
  for (unsigned int& x : v) x *= 2;
  return v;
}

struct run_outcomes : testing::Test {
  device d = device::default_device();
  failing_assert asserting;
  dividing divide;
  doubling twice;

  // Built before the tests start runs, so that a delayed completion is the run's own.
  void SetUp() override {
    for (full_kernel* k : std::initializer_list<full_kernel*>{&asserting, &divide, &twice}) {
      k->set_local_size(d, local);
      k->set_global_size(d, threads);
      k->compile(d);
    }
  }
  void TearDown() override { softmetal::test::reset_hooks(); }

  // The two ways a run fails here: a kernel assertion, and a fault that ends the work.
  struct fault {
    const char* name;
    std::function<future(buffer<unsigned int>&)> start;
    std::string kind;  // the beginning of the failed run's outcome
  };
  std::vector<fault> faults() {
    auto assertion = [this](buffer<unsigned int>& b) { return asserting.run(d, {&b}, {37u}); };
    auto division = [this](buffer<unsigned int>& b) { return divide.run(d, {&b}, {0u}); };
    return {{"assertion", assertion, "assertion: "}, {"division by zero", division, "backend: "}};
  }
};

// A failing run followed by a passing one: the passing call and wait succeed and its work is
// done; the failing run's own wait reports its failure, every time it is asked.
TEST_F(run_outcomes, AFailureReachesItsOwnWaitAndNoOtherCall) {
  for (const fault& r : faults()) {
    SCOPED_TRACE(r.name);
    buffer<unsigned int> out(d, threads), data(d, iota_values());
    testing::internal::CaptureStderr();
    std::string first, second, passing;
    {
      future failing = r.start(out);
      future fine;
      EXPECT_NO_THROW(fine = twice.run(d, {&data}));
      passing = outcome(fine);
      first = outcome(failing);
      second = outcome(failing);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(passing, "ok");
    EXPECT_EQ(data.to_vector(), doubled_values());
    EXPECT_EQ(first.rfind(r.kind, 0), 0u) << first;
    EXPECT_GT(first.size(), r.kind.size());
    EXPECT_EQ(second, first);
    EXPECT_THAT(err, Not(HasSubstr(nobody_waited)));
  }
}

// Eight host threads, each calling a failing and a passing kernel in turn: every failing run
// reports its own thread's failure, every passing run succeeds with its work done.
TEST_F(run_outcomes, EightThreadsEachGetTheirOwnOutcomes) {
  constexpr unsigned int host_threads = 8, rounds = 6;
  std::vector<std::vector<std::string>> failed(host_threads), passed(host_threads);
  std::vector<std::vector<bool>> data_ok(host_threads);
  testing::internal::CaptureStderr();
  std::vector<std::thread> pool;
  for (unsigned int t = 0; t < host_threads; ++t) {
    pool.emplace_back([&, t] {
      buffer<unsigned int> out(d, threads);
      for (unsigned int round = 0; round < rounds; ++round) {
        buffer<unsigned int> data(d, iota_values());
        // Thread t + 1 of the kernel fails: its number tells whose run it was.
        future a = asserting.run(d, {&out}, {t + 1});
        future b = twice.run(d, {&data});
        if (round % 2 == 0) {
          passed[t].push_back(outcome(b));
          failed[t].push_back(outcome(a));
        } else {
          failed[t].push_back(outcome(a));
          passed[t].push_back(outcome(b));
        }
        data_ok[t].push_back(data.to_vector() == doubled_values());
      }
    });
  }
  for (std::thread& p : pool) p.join();
  const std::string err = testing::internal::GetCapturedStderr();
  for (unsigned int t = 0; t < host_threads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failed[t], std::vector<std::string>(rounds, "assertion: " + assertion_text(t + 1)));
    EXPECT_EQ(passed[t], std::vector<std::string>(rounds, "ok"));
    EXPECT_EQ(data_ok[t], std::vector<bool>(rounds, true));
  }
  EXPECT_THAT(err, Not(HasSubstr(nobody_waited)));
}

// A failure nobody collects is printed once, when its run is released: released while in flight,
// or finished and released without a wait. A collected one is not printed again.
TEST_F(run_outcomes, AFailureNobodyWaitsForIsPrintedWhenItsRunIsReleased) {
  struct row {
    const char* name;
    std::function<void(buffer<unsigned int>&)> leave;
    std::size_t printed;
  };
  const row rows[] = {
      {"released in flight", [&](buffer<unsigned int>& b) { asserting.run(d, {&b}, {3u}); }, 1},
      {"finished, never waited",
       [&](buffer<unsigned int>& b) {
         future f = asserting.run(d, {&b}, {3u});
         EXPECT_TRUE(eventually([&] { return f.ready(); }));
       },
       1},
      {"waited",
       [&](buffer<unsigned int>& b) {
         future f = asserting.run(d, {&b}, {3u});
         EXPECT_THAT(outcome(f), HasSubstr("for thread 3"));
       },
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    buffer<unsigned int> out(d, threads), data(d, iota_values());
    testing::internal::CaptureStderr();
    r.leave(out);
    future fine = twice.run(d, {&data});
    EXPECT_EQ(outcome(fine), "ok");
    EXPECT_NO_THROW(d.wait_all());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "TAMRIX: A run failed and " + std::string(nobody_waited) + ": " +
                                   assertion_text(3) + "\n"),
              r.printed)
        << err;
    EXPECT_EQ(data.to_vector(), doubled_values());
  }
}

// A future outlives its kernel object (whose destruction waits for every run): its wait still
// reports the run's own outcome.
TEST_F(run_outcomes, AFutureOutlivesItsKernel) {
  buffer<unsigned int> out(d, threads), data(d, iota_values());
  future failing, fine;
  testing::internal::CaptureStderr();
  {
    failing_assert k;
    k.set_local_size(d, local);
    k.set_global_size(d, threads);
    doubling k2;
    k2.set_local_size(d, local);
    k2.set_global_size(d, threads);
    failing = k.run(d, {&out}, {11u});
    fine = k2.run(d, {&data});
  }
  EXPECT_EQ(outcome(fine), "ok");
  EXPECT_EQ(outcome(failing), "assertion: " + assertion_text(11));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(data.to_vector(), doubled_values());
}

// A callback is called once when its run ends, also when the run failed, on either completion
// path (a kernel with after-functions goes through the completion service); the failure stays
// with the run for its wait.
TEST_F(run_outcomes, ACallbackOfAFailedRunIsCalledOnceAndTheWaitReportsTheFailure) {
  for (const fault& r : faults()) {
    SCOPED_TRACE(r.name);
    buffer<unsigned int> out(d, threads);
    auto calls = std::make_shared<std::atomic<int>>(0);
    testing::internal::CaptureStderr();
    softmetal::test::delay_next_completion(std::chrono::milliseconds(30));
    future f = r.start(out);
    f.then([calls] { ++*calls; });
    EXPECT_TRUE(eventually([&] { return calls.use_count() == 1; }));  // called and released
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(outcome(f).rfind(r.kind, 0), 0u);
    testing::internal::GetCapturedStderr();
  }
}

// A callback that throws is reported on standard error and dropped; the process lives on and the
// callback is released. Registered on a finished run it runs at once, on a run in flight from
// the completion.
TEST_F(run_outcomes, ACallbackThatThrowsIsReported) {
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "in flight" : "finished");
    buffer<unsigned int> data(d, iota_values());
    auto token = std::make_shared<int>(0);
    testing::internal::CaptureStderr();
    if (in_flight) softmetal::test::delay_next_completion(std::chrono::milliseconds(30));
    future f = twice.run(d, {&data});
    if (!in_flight) f.wait();
    f.then([token] { throw std::runtime_error("callback failed on purpose"); });
    EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
    EXPECT_EQ(outcome(f), "ok");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "TAMRIX: The callback of a run threw an exception; it was "
                               "dropped: callback failed on purpose\n"),
              1u)
        << err;
  }
}

// The process ends with a callback still to come (its run in flight, or its completion waiting
// for the global mutex): the callback is called exactly once, without waiting or messages.
TEST_F(run_outcomes, ACallbackPendingAtExitIsCalledOnceWithoutAStall) {
  struct row {
    const char* name;
    bool leak;      // the kernel and the future are still alive at exit
    bool asserts;   // the kernel has after-functions (completion service)
  };
  const row rows[] = {{"kernel alive, assertion", true, true},
                      {"kernel alive, no after-functions", true, false},
                      {"returned from scope, assertion", false, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(
        {
          static int calls = 0;
          auto body = [&] {
            auto* out = new buffer<unsigned int>(d, threads);
            full_kernel* k = r.asserts ? static_cast<full_kernel*>(new failing_assert)
                                       : static_cast<full_kernel*>(new doubling);
            k->set_local_size(d, local);
            k->set_global_size(d, threads);
            k->compile(d);
            softmetal::test::delay_next_completion(std::chrono::milliseconds(200));
            auto* f = new future(r.asserts ? k->run(d, {out}, {1u}) : k->run(d, {out}));
            f->then([] { std::fprintf(stderr, "callback call %d\n", ++calls); });
            if (!r.leak) {
              delete f;
              delete k;
            }
          };
          body();
          std::exit(0);
        },
        testing::ExitedWithCode(0),
        AllOf(HasSubstr("callback call 1\n"), Not(HasSubstr("callback call 2")),
              Not(HasSubstr("waiting for callback")), Not(HasSubstr("Did not get callback"))));
  }
}

// A run that takes long (its completion is held back) delays only the calls that wait for it:
// while one thread waits for it, reads back or maps a buffer or an image of its device, or writes
// an image's map back, another thread's calls that need nothing of it go on.
TEST_F(run_outcomes, ALongRunDelaysOnlyTheCallsThatWaitForIt) {
  using std::chrono::milliseconds;
  image<float> picture(d, {4, 4});
  const std::uint32_t origin[] = {0, 0, 0}, extent[] = {4, 4, 1};
  std::uint32_t pitch[2] = {0, 0};
  void* pixels = nullptr;
  const auto map_picture = [&] {
    impl::check(impl::interface::tamrix_43E_image_lock_map(picture.object(), origin, extent,
                                                             &pixels, pitch, 3));
  };
  const auto release_picture = [&] {
    impl::check(impl::interface::tamrix_4E_tex_release_map(picture.object()));
  };
  struct row {
    const char* name;
    // Starts the long run with start() and then waits through the row's call; may read `data`.
    std::function<void(const std::function<void()>& start, buffer<unsigned int>& data,
                       std::vector<unsigned int>& read)>
        body;
  };
  const row rows[] = {
      {"a wait", [](auto& start, auto&, auto&) { start(); }},
      {"a buffer read back",
       [](auto& start, auto& data, auto& read) {
         start();
         read = data.to_vector();
       }},
      {"a buffer map",
       [](auto& start, auto& data, auto& read) {
         start();
         const auto map = data.map(1);
         read.assign(map.begin(), map.end());
       }},
      {"an image read back",
       [&](auto& start, auto&, auto&) {
         start();
         picture.to_vector();
       }},
      {"an image map",
       [&](auto& start, auto&, auto&) {
         start();
         map_picture();
         release_picture();
       }},
      {"an image map written back",
       [&](auto& start, auto&, auto&) {
         map_picture();
         start();
         release_picture();
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    buffer<unsigned int> data(d, iota_values()), other(d, iota_values());
    future done = twice.run(d, {&other});
    done.wait();
    std::atomic<bool> started{false};
    std::string slow_outcome;
    std::vector<unsigned int> read;
    std::thread waiter([&] {
      std::unique_ptr<future> slow;
      const std::function<void()> start = [&] {
        softmetal::test::delay_next_completion(milliseconds(3000));
        slow = std::make_unique<future>(twice.run(d, {&data}));
        started = true;
      };
      r.body(start, data, read);
      slow_outcome = outcome(*slow);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(milliseconds(300));  // the wait has begun
    const auto begin = std::chrono::steady_clock::now();
    const bool ready = done.ready();
    const std::string again = outcome(done);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    waiter.join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(again, "ok");
    EXPECT_LT(took.count(), 1500);
    EXPECT_EQ(slow_outcome, "ok");
    EXPECT_EQ(data.to_vector(), doubled_values());
    if (!read.empty()) {
      EXPECT_EQ(read, doubled_values());
    }
  }
}

// Set in a child of in_forked_child once its test has run. The leak check at its exit would count
// what the parent's threads, absent in the child, still hold.
bool in_test_child = false;

}  // namespace
}  // namespace tamrix::test

#ifdef __SANITIZE_ADDRESS__
extern "C" int __lsan_is_turned_off() { return tamrix::test::in_test_child; }
#endif

namespace tamrix::test {
namespace {

// Runs body in a forked child and gives its exit code: 0 when body returned true, 1 when it
// returned false, -1 when the child crashed or did not end (exit included) within 30 seconds.
int in_forked_child(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const bool passed = body();
    in_test_child = true;
    std::exit(passed ? 0 : 1);
  }
  if (pid < 0) return -1;
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// A forked child of a process whose devices are set up has none of their threads: its first call
// that starts or waits for device work throws EX::general saying so (a read of a buffer too while
// a run of the parent was going), and it ends (exit hooks included) without a hang, whether the
// parent was idle or had a run in flight. The parent's runs are untouched.
TEST_F(run_outcomes, AForkedChildIsToldItCannotRunDeviceWorkAndNeverHangs) {
  const auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const EX::general& e) {
      return std::string(e.what()).find("forked from process") != std::string::npos;
    }
    return false;
  };
  buffer<unsigned int> data(d, iota_values());
  // Host-side work needs no device thread and goes on.
  EXPECT_EQ(in_forked_child([&] {
              buffer<unsigned int> b(d, iota_values());
              return refused([&] { twice.run(d, {&data}); }) && b.to_vector() == iota_values();
            }),
            0);
  softmetal::test::delay_next_completion(std::chrono::milliseconds(1000));
  future f = twice.run(d, {&data});
  EXPECT_EQ(in_forked_child([&] { return refused([&] { f.wait(); }) && !f.ready(); }), 0);
  // Nor does a wait for the device's work, or a read of a buffer, while the parent's run may still
  // write it: either would hang or copy a half-done result.
  EXPECT_EQ(in_forked_child([&] {
              return refused([&] { d.wait_all(); }) && refused([&] { data.to_vector(); });
            }),
            0);
  EXPECT_EQ(outcome(f), "ok");
  EXPECT_EQ(data.to_vector(), doubled_values());
}

}  // namespace
}  // namespace tamrix::test
