#pragma once
// Run records: every piece of device work the library starts (a kernel call, a device-side copy or
// fill) has a reference-counted record that lives in one of its device's run lists and is recycled
// instead of freed. This header gives the record, the operations that move records between the
// lists (acquire, release, poll, the waits, the throttling guard), the completion of runs with a
// user callback, and the run and future exports.
//
// A run's failure (its work ended in error, an after-function or its after-work threw) belongs to
// the run: the poll that finds it keeps it in the record, the run's own wait reports it (every
// time), and a failure nobody collected is printed when the record is released. No other call
// sees it.
//
// Everything here is used under global_mutex, except where a comment says otherwise: the
// completion handlers of the backend, the callback record's own state and the parked queue.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bits/debug.hpp"
#include "bits/env.hpp"
#include "bits/kernelcore.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace softmetal {
class buffer;
}

namespace tamrix::impl {

class tamrix_device_impl;
class rundata;
class texbuf;

// An object that holds device memory without holding the device. It sits on its device's destroy
// list and is told to let go of that memory (destroy) when the device is released.
class destroy_base : public dynamic_varlist<destroy_base> {
 public:
  destroy_base() = default;
  destroy_base(const destroy_base&) = delete;
  destroy_base& operator=(const destroy_base&) = delete;
  virtual void destroy() = 0;
  virtual ~destroy_base() = default;
};

template <class T>
class weak_buffer;

// A device buffer of 32-bit words that does not keep its device alive: the parameter and gather
// words of a run. Its device memory object (a buffer of unsigned int) gives back the device
// reference it holds; the buffer sits on its device's destroy list and lets go of the object when
// the device is released. Its memory is shared with the host (contents()).
template <>
class weak_buffer<unsigned int> : public destroy_base {
 public:
  // No device, no memory, 0 words.
  weak_buffer() = default;
  // n words on the device (no memory object for 0). Throws as the buffer creation fails.
  weak_buffer(tamrix_device_impl& device, std::uint32_t n);
  ~weak_buffer() override;
  weak_buffer(weak_buffer&& o) noexcept;
  weak_buffer& operator=(weak_buffer&& o) noexcept;

  void destroy() override;

  // Words of the buffer; 0 without memory object.
  std::uint32_t size() const;
  // Host address of the words; null without memory object, or once the exit-time cleanup walk
  // released its Metal buffer.
  std::uint32_t* contents() const;
  // The Metal buffer behind it, or null (as contents()).
  softmetal::buffer* metal_buffer() const;
  // The device memory object (no reference added), or null.
  texbuf* object() const { return memory; }

 private:
  void release_memory() noexcept;
  texbuf* memory = nullptr;  // one reference; its device reference given back
};

using run_callback_fn = void (*)(void* user_data);

// A user callback registered on a run. The record is shared with the backend's completion
// handler, which therefore never needs the run itself: a handler of an earlier registration finds
// its own record discarded and does nothing, whatever became of the run since.
//
// user_data, call_fn and release_fn are fixed at construction. self (a reference to the run) is
// used under global_mutex only. engaged/calling/release_deferred are guarded by state_mutex, so
// that a handler thread calling call_fn and a library thread discarding the record agree: call_fn
// never starts after the record was discarded, and release_fn always runs after call_fn returned
// (on the handler thread, when the record was discarded while call_fn ran there). An exception
// thrown by call_fn or release_fn is printed on standard error and dropped.
class callback_record {
 public:
  callback_record(void* user_data, run_callback_fn call_fn, run_callback_fn release_fn)
      : user_data(user_data), call_fn(call_fn), release_fn(release_fn) {}
  callback_record(const callback_record&) = delete;
  callback_record& operator=(const callback_record&) = delete;

  // Calls call_fn(user_data) unless the record was discarded or call_fn already ran. Any thread;
  // no lock needed.
  void call() noexcept;
  // Discards the record: release_fn(user_data) (now, or after a running call_fn returns) and the
  // reference to the run dropped. Does nothing on a discarded record. Under global_mutex.
  void reset() noexcept;
  bool engaged() const;
  // Engages the record for the run, taking the reference self. Under global_mutex.
  void engage(rundata& run);
  // Discards the record of a run that is being destroyed (its reference is not dropped).
  void forget();

  void* const user_data;
  const run_callback_fn call_fn;
  const run_callback_fn release_fn;
  rundata* self = nullptr;  // one reference while engaged (global_mutex)
  // The kernel of the run has after-functions: its completion is handed to the completion
  // service, which waits for the run under global_mutex before calling back.
  bool needs_worker = false;

 private:
  std::optional<bool> disengage();
  mutable std::mutex state_mutex;
  bool engaged_ = false;
  bool calling = false;
  bool called = false;  // call_fn runs once at most
  bool release_deferred = false;
};

// The run record. Lists: in none after construction; then in one of its device's activequeue,
// releasedqueue, idlequeue, afterqueue. refcount is a plain count used under global_mutex; a run
// handle crossing the C interface carries one reference.
class rundata : public cleanup_t, public dynamic_varlist<rundata> {
 public:
  explicit rundata(tamrix_device_impl* device);
  rundata(const rundata&) = delete;
  rundata& operator=(const rundata&) = delete;
  // Discards an engaged callback, then lets go of everything and leaves its lists.
  virtual ~rundata();

  void cleanup() override {}
  // Blocks until the backend work of the run has ended.
  virtual void wait() = 0;
  virtual bool is_started() = 0;
  // Whether the backend work has ended; throws EX::backend (once) for work that ended in error.
  virtual bool is_finished() = 0;
  // Called by release on the last reference.
  virtual void finish() {}
  // Sets param_ptr and gather_ptr from the current buffers.
  virtual void map_buffers() = 0;
  // Has the backend call driver_callback with the run's callback record when its work has ended.
  virtual void request_callback() = 0;

  // Drops one reference. On the last one a run in flight or with after-work stays where it is
  // (the poll that finishes it moves it on); otherwise it goes to the releasedqueue for reuse, or
  // is deleted when its device is gone.
  static void release(rundata* run) noexcept;
  // Gets a record with a parameter buffer of at least w words, at the front of the idlequeue.
  static void acquire(intrusive_ptr<rundata>& out, tamrix_device_impl& device, std::uint32_t w);
  // Retires the finished runs of the device strictly in start order (running after-functions),
  // then the pending after-work, oldest first.
  static void poll(tamrix_device_impl& device);
  // Waits for every run in the device's activequeue.
  static void wait_all(tamrix_device_impl& device);
  // Waits for and discards all runs of the device: callbacks still registered are called (once)
  // and discarded here; failures nobody collected and after-work that never finishes are
  // reported on standard error, never passed on.
  static void clear_all(tamrix_device_impl& device) noexcept;
  // The backend's completion entry, called on a backend thread without any lock.
  static void driver_callback(const std::shared_ptr<callback_record>& record) noexcept;

  // Marks the run as started: pending, counted and at the front of the device's activequeue. A
  // kernel call sets core, commits its work, calls this and then polls; transfers never do.
  void enter_active();
  bool has_callback() const { return callback && callback->engaged(); }

  // Inside a catch handler: keeps the exception being handled, with the calling thread's error
  // text, as the run's failure (the first one is kept).
  void keep_failure() noexcept;
  // Throws the run's failure, if any, with its text as the calling thread's error text.
  void rethrow_failure();

  std::int32_t refcount = 0;
  tamrix_device_impl* device;  // not counted; null once the device is gone
  std::uint32_t* param_ptr = nullptr;
  std::uint32_t* gather_ptr = nullptr;
  weak_buffer<unsigned int> params;
  weak_buffer<unsigned int> gather;
  bool pending = false;
  intrusive_ptr<kernelcore> core;  // null for transfers and recycled records
  // Work for the polls while the run is in the afterqueue (whoever sets it moves the run to the
  // front of the afterqueue); returns true when done.
  std::function<bool()> after_work;
  std::shared_ptr<callback_record> callback;  // the last registered one

  struct failure_record {
    std::exception_ptr error;
    std::string text;                 // the error text of the thread that caught it
    std::exception_ptr user_error;    // the user's exception behind EX::user
    bool collected = false;           // a wait of the run reported it
  };
  std::optional<failure_record> failure;  // cleared when the record is recycled

 private:
  // Prints a failure nobody collected and forgets it (the record is being recycled).
  void drop_failure() noexcept;
};

inline void intrusive_ptr_add_ref(const rundata* r) noexcept {
  ++const_cast<rundata*>(r)->refcount;
}
inline void intrusive_ptr_release(const rundata* r) noexcept {
  rundata::release(const_cast<rundata*>(r));
}

using run_ptr = intrusive_ptr<rundata>;

// The run record embedded in every device: never recycled (its count starts at 1), never pending,
// no backend work, never failed. Handed out by work that is complete at once.
class rundata_dummy : public rundata {
 public:
  explicit rundata_dummy(tamrix_device_impl* device);
  void wait() override {}
  bool is_started() override { return true; }
  bool is_finished() override { return true; }
  [[noreturn]] void map_buffers() override;
  [[noreturn]] void request_callback() override;
};

// The standard wait for one run: polls and waits until the run is no longer pending and has no
// after-work; a run never started (a transfer) is waited for with one wait. The run's failure is
// kept in the run, not thrown (rethrow_failure reports it to the run's own waiter); only
// after-work that never finishes throws here.
void wait_for_run(rundata& run);
// The wait of the run's own waiter: wait_for_run, then the run's failure thrown (every time).
void wait_for_outcome(rundata& run);

// Made by a holder of global_mutex whose state may change while a wait lets the mutex go: for the
// pure waits (future_get, wait_all, the synchronous transfers' final wait, a buffer transfer's
// wait for the device before it starts), whose callers hold nothing of their own across the wait.
// While it lives, the blocking part of the thread's waits for runs releases global_mutex if every
// hold of the thread on it (the outer ones included) was made releasable so: other threads' calls
// go on meanwhile. A wait nested in a caller that did not allow it keeps the mutex.
class waits_without_lock {
 public:
  waits_without_lock();
  ~waits_without_lock();
  waits_without_lock(const waits_without_lock&) = delete;
  waits_without_lock& operator=(const waits_without_lock&) = delete;

 private:
  int saved;
};

// The throttling guard of every export that queues device work (taken after global_mutex, n = 5):
// unless n records wait for reuse, waits for the oldest run while the runs in flight plus the
// records missing to n number 101 or more.
class rundata_lock {
 public:
  rundata_lock(tamrix_device_impl& device, std::uint32_t n = 5);
  rundata_lock(const rundata_lock&) = delete;
  rundata_lock& operator=(const rundata_lock&) = delete;
};

// Starts the thread that completes runs whose completion needs global_mutex (once).
void start_completion_service();
// At exit, after the exit walk (global_mutex free): returns once the completion service is idle,
// so that it does not hold global_mutex while the process ends.
void quiesce_completion_service() noexcept;
// Discards the callback records of all parked runs.
void drain_parked_runs();
// Number of parked callback records now (for tests).
std::size_t parked_run_count();
// Registers a callback on the run (the callback export's body): discards any earlier one, then
// calls back now (run not pending) or asks the backend for a completion notice. When the notice
// cannot be requested the record is discarded (release_fn runs, call_fn never) and the error
// passes on.
void set_run_callback(rundata& run, void* user_data, run_callback_fn call_fn,
                      run_callback_fn release_fn);

// Services the device lifecycle calls.
void device_runs_wait_all(tamrix_device_impl& device);
// In a forked child, a wait for the device's work while a run the parent started is not done
// would never end (the child has none of the device's threads), and what it guards would be
// read half-done: throws EX::general naming the wait (refuse_in_forked_child).
void refuse_parent_runs_in_child(tamrix_device_impl& device);
void device_runs_clear_all(tamrix_device_impl& device);
// The device is going away: records for reuse are deleted, all other runs lose their device.
void device_runs_orphan(tamrix_device_impl& device) noexcept;

namespace interface {
extern "C" {
// Waits for the run; reports its number of work-groups and the address of its gathered words
// (unchanged for a run that is not a kernel run). A failed run gives its failure's code and text,
// at every wait.
errno_type tamrix_4E_future_get(rundata* run, std::uint64_t* groups, void** gathered);
// Waits for the kernel run and combines gather entry `entry` with the caller's argument.
errno_type tamrix_41E_future_get(rundata* run, std::uint32_t entry, void* user);
// out := the run is neither pending nor has after-work (after a poll of its device).
errno_type tamrix_4E_rd_finished(bool* out, rundata* run);
// out := the device has no run in flight (after a poll).
errno_type tamrix_4E_rd_finished_all(bool* out, tamrix_device_impl* device);
// Waits for all runs of the device, or of every device when null.
errno_type tamrix_4E_rd_wait_all(tamrix_device_impl* device);
// Of the kernel run's compiled form: 0 local size, 1 global size, 2 work-groups. A run that is
// not a kernel run gives 0 with an error message (the thread's error text).
std::uint32_t tamrix_4_rd_get_info(rundata* run, std::int32_t selector);
void tamrix_4_rd_release(rundata* run);
// 0, or the code of a failed registration (the record was discarded through release_fn).
errno_type tamrix_4_future_set_callback(rundata* run, void* user_data, run_callback_fn call_fn,
                                        run_callback_fn release_fn);
}
}  // namespace interface

}  // namespace tamrix::impl
