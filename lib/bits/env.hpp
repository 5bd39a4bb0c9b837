#pragma once
// The process-wide recursive mutex, its scoped lock, exit-time cleanup of backend objects, and the
// configuration read from the environment.

#include <atomic>
#include <pthread.h>

#include "bits/debug.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

// Set from the end of global_mutex's construction to the start of its destruction.
extern std::atomic<bool> global_mutex_alive;

// A recursive POSIX mutex. Only global_mutex is of this class: building a second one while
// global_mutex exists is an internal error. Lock and unlock failures are fatal.
class my_recursive_mutex {
 public:
  my_recursive_mutex();
  ~my_recursive_mutex();
  my_recursive_mutex(const my_recursive_mutex&) = delete;
  my_recursive_mutex& operator=(const my_recursive_mutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  // Whether the calling thread holds the mutex, and how often.
  bool held_by_this_thread() const noexcept;
  int depth() const noexcept;
  // In the child of a fork: the one thread left starts with the mutex free (whoever held it in
  // the parent is not there to let go of it).
  void reset_in_child() noexcept;

 private:
  pthread_mutex_t m;
};

// Serialises device, kernel, run and memory work, deletions, message output and the exit walk.
extern my_recursive_mutex global_mutex;

// Scoped lock of global_mutex. The if_alive form (for the deletion exports, which may run after
// the mutex is gone at exit) locks only while global_mutex_alive is set.
class global_lock {
 public:
  struct if_alive_t {};
  static constexpr if_alive_t if_alive{};

  global_lock() noexcept : mutex(&global_mutex), owns(true) { mutex->lock(); }
  explicit global_lock(if_alive_t) noexcept : mutex(&global_mutex), owns(global_mutex_alive) {
    if (owns) mutex->lock();
  }
  ~global_lock() {
    if (owns) mutex->unlock();
  }
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;

 private:
  my_recursive_mutex* mutex;
  bool owns;
};

// Base of every backend object that must be released before the process ends. Every live
// cleanup_t is on the class-wide list; at exit exit_cleanup_walk calls cleanup() on each, oldest
// first, under global_mutex. cleanup() releases backend resources only: it must neither destroy
// its object nor take it off the list.
class cleanup_t : public varlist<cleanup_t> {
 public:
  virtual void cleanup() = 0;

 protected:
  cleanup_t() = default;
  cleanup_t(const cleanup_t&) = default;
  cleanup_t& operator=(const cleanup_t&) = default;
  ~cleanup_t() = default;
};

// Whether this process is a fork of one in which the library had set up its devices. The
// device threads of the parent do not exist in such a child: its device work is refused.
bool forked_from_device_process() noexcept;
// Called when the library sets up a device (from then on a fork gives such a child).
void note_devices_in_use() noexcept;
// Throws EX::general in a child of forked_from_device_process, naming the call (`what`).
void refuse_in_forked_child(const char* what);

using ub_callback_t = void (*)();
// Called by the constant folders after they report undefined behaviour; set by every
// register_exit_cleanup.
extern ub_callback_t ub_callback;

// Stores callback in ub_callback; installs exit_cleanup_walk as an exit handler once per process.
void register_exit_cleanup(ub_callback_t callback);
// Calls cleanup() on every live cleanup_t, oldest first, under global_mutex.
void exit_cleanup_walk();

// The environment variable as a decimal 64-bit integer (leading white space and a sign accepted,
// reading stops at the first non-digit); def when unset. A value that does not begin with a
// number, or is out of range, throws std::invalid_argument or std::out_of_range, whose text names
// the variable and its value.
long long getenv_int(const char* name, long long def);

// A level variable (TAMRIX_DEBUG, TAMRIX_VERB) read as getenv_int with default 0, limited to the
// int range. A value that does not parse reads as 0 and prints one warning.
int read_level(const char* name);

}  // namespace tamrix::impl
