#include "bits/env.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "bits/rundata.hpp"

namespace tamrix::impl {

std::atomic<bool> global_mutex_alive{false};
ub_callback_t ub_callback = nullptr;

namespace {
// How often the calling thread holds global_mutex (it is the only my_recursive_mutex).
thread_local int held_depth = 0;

// Fatal unless the call succeeded; interrupted calls are retried by the callers.
void verify(int r) noexcept {
  if (r != 0) {
    std::cerr << "TAMRIX: global mutex operation failed with error " << r << "." << std::endl;
    internal_error();
  }
}
}  // namespace

my_recursive_mutex::my_recursive_mutex() {
  pthread_mutexattr_t attr;
  verify(pthread_mutexattr_init(&attr));
  verify(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
  verify(pthread_mutex_init(&m, &attr));
  verify(pthread_mutexattr_destroy(&attr));
  TAMRIX_CHECK(!global_mutex_alive);
  global_mutex_alive = true;
}

my_recursive_mutex::~my_recursive_mutex() {
  global_mutex_alive = false;
  int r;
  while ((r = pthread_mutex_destroy(&m)) == EINTR) {
  }
  verify(r);
}

void my_recursive_mutex::lock() noexcept {
  int r;
  while ((r = pthread_mutex_lock(&m)) == EINTR) {
  }
  verify(r);
  ++held_depth;
}

bool my_recursive_mutex::try_lock() noexcept {
  int r;
  while ((r = pthread_mutex_trylock(&m)) == EINTR) {
  }
  if (r == EBUSY) return false;
  verify(r);
  ++held_depth;
  return true;
}

void my_recursive_mutex::unlock() noexcept {
  --held_depth;
  int r;
  while ((r = pthread_mutex_unlock(&m)) == EINTR) {
  }
  verify(r);
}

bool my_recursive_mutex::held_by_this_thread() const noexcept { return held_depth > 0; }

int my_recursive_mutex::depth() const noexcept { return held_depth; }

void my_recursive_mutex::reset_in_child() noexcept {
  pthread_mutexattr_t attr;
  verify(pthread_mutexattr_init(&attr));
  verify(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
  verify(pthread_mutex_init(&m, &attr));
  verify(pthread_mutexattr_destroy(&attr));
  held_depth = 0;
}

// Built at load; its destructor runs among the library's own exit-time destructors, after the
// exit walk (installed later) has run.
my_recursive_mutex global_mutex;

namespace {
std::once_flag exit_walk_once;

std::atomic<bool> devices_in_use{false};
std::atomic<bool> forked_child{false};
std::atomic<pid_t> parent_pid{0};

// Runs in the child of every fork, the only thread there.
void after_fork_in_child() {
  if (!devices_in_use.load()) return;
  forked_child = true;
  if (global_mutex_alive) global_mutex.reset_in_child();
}
}  // namespace

bool forked_from_device_process() noexcept { return forked_child.load(std::memory_order_relaxed); }

void note_devices_in_use() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  parent_pid = getpid();
  devices_in_use = true;
}

void refuse_in_forked_child(const char* what) {
  if (!forked_from_device_process()) return;
  message_stream(1) << "TAMRIX: " << what << " in a process forked from process " << parent_pid.load()
                    << ", which had set up the library's devices: their threads do not exist in "
                       "the child, so it can run no device work. Set up the library after the "
                       "fork, or exec a new program in the child.";
  throw EX::general();
}

void register_exit_cleanup(ub_callback_t callback) {
  ub_callback = callback;
  std::call_once(exit_walk_once, [] { std::atexit(exit_cleanup_walk); });
}

void exit_cleanup_walk() {
  {
    global_lock lock;
    varlist<cleanup_t>::for_each_oldest_first([](cleanup_t* c) { c->cleanup(); });
  }
  // A completion job that waited for global_mutex during the walk finds its record discarded;
  // let it end before the mutex is destroyed (unless this thread still holds the mutex: exit
  // called from inside the library's lock, where waiting could never end).
  if (!global_mutex.held_by_this_thread() && !forked_from_device_process())
    quiesce_completion_service();
}

long long getenv_int(const char* name, long long def) {
  const char* value = std::getenv(name);
  if (!value) return def;
  try {
    return std::stoll(value, nullptr, 10);
  } catch (const std::out_of_range&) {
    throw std::out_of_range(std::string(name) + "='" + value + "' is out of range.");
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string(name) + "='" + value + "' is not a decimal integer.");
  }
}

int read_level(const char* name) {
  long long v;
  try {
    v = getenv_int(name, 0);
  } catch (const std::exception&) {
    message_stream(0) << "TAMRIX: " << name << "=\"" << std::getenv(name)
                      << "\" is not a decimal integer; using 0.\n";
    return 0;
  }
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Read after global_mutex exists, so that a warning can be printed.
int debug_level = read_level("TAMRIX_DEBUG");
int verbosity_level = read_level("TAMRIX_VERB");

}  // namespace tamrix::impl
