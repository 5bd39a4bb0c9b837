// The global recursive mutex, its locks, the exit-time cleanup walk and the environment reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bits/env.hpp"
#include "bits/env_implbase.hpp"
#include "tamrix.hpp"

using namespace tamrix::impl;
using testing::Eq;
using testing::ExitedWithCode;
using testing::KilledBySignal;

namespace {

// Whether another thread can take global_mutex right now.
bool free_for_other_thread() {
  bool got = false;
  // The mutex is recursive, so a try_lock by the calling thread would succeed even while that
  // thread holds it. Only a second thread can see whether it is taken. The join makes the write to
  // got visible before it is returned.
  std::thread([&] {
    got = global_mutex.try_lock();
    if (got) global_mutex.unlock();
  }).join();
  return got;
}

// Sets or clears an environment variable for one scope.
struct scoped_env {
  std::string name;
  scoped_env(const char* n, const char* value) : name(n) {
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  // Clears the variable instead of restoring an earlier value, so a setting inherited from the
  // shell is gone once the first scope using that name ends.
  ~scoped_env() { unsetenv(name.c_str()); }
};

// A backend object that records its cleanup calls.
struct recorder final : cleanup_t {
  std::string name;
  // Not owned; the string must outlive every walk that can still reach this object.
  std::string* log;
  recorder(std::string n, std::string* l) : name(std::move(n)), log(l) {}
  // The "(unlocked) " mark appears only if another thread could take the mutex during the call. An
  // expected log such as "a b d " therefore also proves that the walk held the lock.
  void cleanup() override {
    *log += name;
    *log += free_for_other_thread() ? "(unlocked) " : " ";
  }
};

// Prints at exit what the recorders logged.
std::string exit_log;
// exit_log is constructed before a test body can register this handler, so it is destroyed only
// after the handler has run.
void print_exit_log() { std::cerr << exit_log << std::flush; }
void late_handler() { exit_log += "late "; }
void ub_a() {}

}  // namespace

TEST(GlobalMutex, AliveAndRecursive) {
  EXPECT_TRUE(global_mutex_alive);
  EXPECT_TRUE(free_for_other_thread());
  {
    global_lock outer;
    EXPECT_FALSE(free_for_other_thread());
    {
      global_lock inner;  // same thread: no deadlock
      EXPECT_FALSE(free_for_other_thread());
    }
    // Ending the inner lock undoes one of two acquisitions, so the thread still owns the mutex
    // here.
    EXPECT_FALSE(free_for_other_thread());
  }
  EXPECT_TRUE(free_for_other_thread());
}

TEST(GlobalMutex, WarningWhileHoldingTheLock) {
  global_lock lock;
  testing::internal::CaptureStderr();
  message_stream(0) << "held";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "held");
}

TEST(GlobalMutex, ConditionalLockSkipsADeadMutex) {
  {
    global_lock lock(global_lock::if_alive);
    EXPECT_FALSE(free_for_other_thread());
  }
  // Only the flag changes. The mutex object still exists, so the probe from another thread keeps
  // working and can show that nothing was locked.
  global_mutex_alive = false;  // as after the mutex was destroyed at exit
  {
    // The destructor also runs while the flag is false, and must not release a mutex this lock did
    // not take.
    global_lock lock(global_lock::if_alive);
    EXPECT_TRUE(free_for_other_thread());
  }
  // The rest of the process shares this flag, so it has to be true again before other tests use
  // the mutex.
  global_mutex_alive = true;
  EXPECT_TRUE(free_for_other_thread());
}

// The constructor asserts that no mutex is alive, so building a second one beside the global one
// aborts. The message is matched in pieces because the source path and line number between them
// are left open.
TEST(GlobalMutexDeath, SecondMutexIsAnInternalError) {
  EXPECT_EXIT({ my_recursive_mutex second; }, KilledBySignal(SIGABRT),
              testing::AllOf(testing::StartsWith("Assertion failed: !global_mutex_alive\nIn file "),
                             testing::HasSubstr("\nfunction: tamrix::impl::my_recursive_mutex::"
                                                "my_recursive_mutex()\nbase_file="),
                             testing::EndsWith("\nTAMRIX: Internal error.\n")));
}

TEST(ExitCleanup, WalkVisitsOldestFirstUnderTheLock) {
  std::string log;
  exit_cleanup_walk();  // empty list: nothing to call
  EXPECT_EQ(log, "");
  {
    recorder a("a", &log), b("b", &log);
    // On the heap so that it can be destroyed between its neighbours; its name missing from "a b d
    // " shows that destruction takes an object out of the middle of the list.
    auto* c = new recorder("c", &log);
    recorder d("d", &log);
    delete c;
    exit_cleanup_walk();
    EXPECT_EQ(log, "a b d ");
    log.clear();
    exit_cleanup_walk();  // objects stay on the list
    EXPECT_EQ(log, "a b d ");
  }
  log.clear();
  // The walk itself removes nothing; the recorders left the list when their scope ended, so this
  // one finds it empty again.
  exit_cleanup_walk();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(free_for_other_thread());
}

// The null second call must overwrite the stored callback, not be ignored as a repeat.
TEST(ExitCleanup, RegisterStoresCallbackEveryTime) {
  register_exit_cleanup(ub_a);
  EXPECT_EQ(ub_callback, &ub_a);
  register_exit_cleanup(nullptr);
  EXPECT_EQ(ub_callback, nullptr);
}

// Exit handlers run in reverse order of registration: late_handler, then the walk, then
// print_exit_log. The recorders are leaked so that they are still listed at exit. "third" is
// created after registration yet is visited, because the list is read only when the walk runs. The
// child must be a fresh process: had the walk been installed earlier, it would run after the
// printing and its output would be lost.
TEST(ExitCleanupDeath, RunsOnceAtExitInOrder) {
  // Handlers installed before the walk run after it, handlers installed after it run before it;
  // registering twice installs the walk once.
  EXPECT_EXIT(
      {
        std::atexit(print_exit_log);
        new recorder("first", &exit_log);
        auto* gone = new recorder("gone", &exit_log);
        new recorder("second", &exit_log);
        register_exit_cleanup(ub_a);
        register_exit_cleanup(nullptr);
        std::atexit(late_handler);
        delete gone;
        new recorder("third", &exit_log);
        std::exit(0);
      },
      ExitedWithCode(0), Eq("late first second third "));
}

TEST(Environment, GetenvInt) {
  const char* name = "TAMRIX_TEST_VALUE";
  struct row {
    const char* value;
    long long expected;
  };
  // A null value leaves the variable unset and yields the default 17. Leading blanks and a sign
  // are accepted, and text after the digits is ignored, so " \t-3x" gives -3. Leading zeros do not
  // mean octal: "0012" is 12, not 10.
  for (row r : std::vector<row>{{nullptr, 17},
                                {"2", 2},
                                {" \t-3x", -3},
                                {"+7", 7},
                                {"0012", 12},
                                {"9223372036854775807", LLONG_MAX}}) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    scoped_env env(name, r.value);
    EXPECT_EQ(getenv_int(name, 17), r.expected);
  }
  {
    scoped_env env(name, "abc");
    try {
      getenv_int(name, 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "TAMRIX_TEST_VALUE='abc' is not a decimal integer.");
    }
  }
  {
    // Set but empty is not the same as unset: it throws instead of returning the default.
    scoped_env env(name, "");
    EXPECT_THROW(getenv_int(name, 0), std::invalid_argument);
  }
  {
    scoped_env env(name, "99999999999999999999");
    EXPECT_THROW(getenv_int(name, 0), std::out_of_range);
  }
}

TEST(Environment, ReadLevel) {
  const char* name = "TAMRIX_TEST_LEVEL";
  struct row {
    const char* value;
    int expected;
    const char* warning;
  };
  // Numbers that fit a long long but not an int are clamped, so 99999999999 becomes INT_MAX.
  // Twenty nines do not even fit a long long and are treated like text: a warning and level 0. An
  // empty warning column requires silence.
  for (row r : std::vector<row>{
           {nullptr, 0, ""},
           {"2", 2, ""},
           {" 5x", 5, ""},
           {"-1", -1, ""},
           {"99999999999", INT_MAX, ""},
           {"-99999999999", INT_MIN, ""},
           {"abc", 0, "TAMRIX: TAMRIX_TEST_LEVEL=\"abc\" is not a decimal integer; using 0.\n"},
           {"", 0, "TAMRIX: TAMRIX_TEST_LEVEL=\"\" is not a decimal integer; using 0.\n"},
           {"99999999999999999999", 0,
            "TAMRIX: TAMRIX_TEST_LEVEL=\"99999999999999999999\" is not a decimal integer; "
            "using 0.\n"},
       }) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    scoped_env env(name, r.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_level(name), r.expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.warning);
  }
}

TEST(EnvironmentDeath, LevelsAreReadAtLoad) {
  // The death-test child is a new process of this program: it loads the library again.
  {
    scoped_env debug("TAMRIX_DEBUG", " 3rd");
    scoped_env verb("TAMRIX_VERB", "2");
    // The variables are set in the parent before the child starts, which inherits them. " 3rd"
    // reads as 3, so the exit code is 3 * 10 + 2 = 32 and carries both levels.
    EXPECT_EXIT(std::exit(debug_level * 10 + verbosity_level), ExitedWithCode(32), Eq(""));
  }
  {
    scoped_env debug("TAMRIX_DEBUG", "-");
    scoped_env verb("TAMRIX_VERB", "loud");
    // Both levels fall back to 0; the added 1 keeps the expected code apart from an ordinary
    // successful exit.
    EXPECT_EXIT(std::exit(debug_level * 10 + verbosity_level + 1), ExitedWithCode(1),
                Eq("TAMRIX: TAMRIX_DEBUG=\"-\" is not a decimal integer; using 0.\n"
                   "TAMRIX: TAMRIX_VERB=\"loud\" is not a decimal integer; using 0.\n"));
  }
}

namespace {

// In a new process of this program: makes the default device and prints what came of it (and of
// a kernel call on it) on standard error.
void report_device_and_call() {
  struct copy_word : tamrix::kernel<copy_word> {
    void program() override {
      tamrix::buffer_arg<unsigned int> out;
      out[tamrix::global_id()] = 5u;
    }
  };
  try {
    const tamrix::device d = tamrix::device::default_device();
    std::cerr << "device made in " << tempdir_env::instance().user_directory().string() << "; ";
    // One element per thread of the default global size, since each thread writes at its own
    // global id.
    tamrix::buffer<unsigned int> out(d, d.default_global_size());
    copy_word k;
    k.run(d, {&out}).wait();
    std::cerr << "call ran";
  } catch (const tamrix::impl::EX::general& e) {
    std::cerr << "EX::general: " << e.what();
  }
  // The exit code is 0 whether or not an exception was caught, so callers have to judge the
  // outcome by the text on standard error.
  std::exit(0);
}

}  // namespace

TEST(EnvironmentDeath, ValuesThatDoNotParseNameTheVariableAndTheValue) {
  // A bad TAMRIX_OPTIMIZE fails the call, not the device.
  {
    scoped_env optimize("TAMRIX_OPTIMIZE", "fast");
    EXPECT_EXIT(report_device_and_call(), ExitedWithCode(0),
                testing::AllOf(testing::HasSubstr("device made in"),
                               testing::EndsWith("EX::general: TAMRIX_OPTIMIZE='fast' is not a "
                                                 "decimal number (0 builds kernels without the "
                                                 "optimiser; unset or another number optimises "
                                                 "them).")));
  }
  // TAMRIX_CU is read as the device is set up: the device's failure carries its reason.
  {
    scoped_env cu("TAMRIX_CU", "many");
    EXPECT_EXIT(report_device_and_call(), ExitedWithCode(0),
                testing::EndsWith("EX::general: error: there is no device. Setting it up failed: "
                                  "TAMRIX_CU='many' is not a decimal integer."));
  }
}

TEST(EnvironmentDeath, AnEmptyTmpdirIsTheSystemsAndAnUnusableOneIsTheDevicesReason) {
  {
    scoped_env tmpdir("TMPDIR", "");
    // The leading group of the pattern lets other output come before the message.
    EXPECT_EXIT(report_device_and_call(), ExitedWithCode(0),
                testing::MatchesRegex("(.|\n)*device made in /tmp/tamrix-[^/]+; call ran"));
  }
  {
    scoped_env tmpdir("TMPDIR", "/nonexistent/tamrix-test");
    // The match stops at the colon, leaving the system's own reason open.
    EXPECT_EXIT(report_device_and_call(), ExitedWithCode(0),
                testing::HasSubstr("EX::general: error: there is no device. Setting it up "
                                   "failed: the temporary directory cannot be used "
                                   "(TMPDIR='/nonexistent/tamrix-test'): "));
  }
  // Root bypasses permission checks, so mode 0500 would not stop it from writing.
  if (geteuid() != 0) {
    // A directory the user cannot write into.
    char pattern[] = "/tmp/tamrix-env-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path from here on.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chmod(pattern, 0500), 0);
    scoped_env tmpdir("TMPDIR", pattern);
    EXPECT_EXIT(report_device_and_call(), ExitedWithCode(0),
                testing::HasSubstr("Setting it up failed: the temporary directory cannot be used "
                                   "(TMPDIR='" + std::string(pattern) + "'): "));
    // Removing the directory needs write permission on its parent, not on itself, so mode 0500
    // need not be undone.
    rmdir(pattern);
  }
}
