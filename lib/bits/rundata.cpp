#include "bits/rundata.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>
#include <utility>

#include "bits/arguments.hpp"
#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "bits/metal/texbuf.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

namespace {

rundata* run_of(varlist_core<rundata>* n) { return dynamic_varlist<rundata>::member(n); }

// Calls f(run) for every run of the list, oldest first; f may move the current run elsewhere.
template <class F>
void for_each_run(varlist_core<rundata>& head, F&& f) {
  dynamic_varlist<rundata>::for_each_oldest_first(head, f);
}

// After-work that does not finish while nothing is in flight is given up after this many polls.
constexpr int after_work_idle_polls = 1000;

// How many of this thread's holds of global_mutex, counted from the outermost, belong to callers
// that let a wait release them (see waits_without_lock).
thread_local int releasable_holds = 0;

// Blocks until the backend work of the run has ended. When every hold of this thread on
// global_mutex is releasable, the mutex is free meanwhile: a run that takes long delays only the
// callers that wait for it. The caller keeps a reference to the run and reads every shared state
// anew afterwards.
void block_on(rundata& run) {
  const int holds = global_mutex.depth();
  if (holds == 0 || releasable_holds != holds) {
    run.wait();
    return;
  }
  for (int i = 0; i < holds; ++i) global_mutex.unlock();
  struct relock {
    int holds;
    ~relock() {
      for (int i = 0; i < holds; ++i) global_mutex.lock();
    }
  } again{holds};
  run.wait();
}

}  // namespace

waits_without_lock::waits_without_lock() : saved(releasable_holds) {
  // Only the innermost hold joins, and only when every hold outside it is releasable too.
  if (releasable_holds == global_mutex.depth() - 1) releasable_holds = global_mutex.depth();
}
waits_without_lock::~waits_without_lock() { releasable_holds = saved; }

// ---------------------------------------------------------------------------------------------
// weak_buffer<unsigned int>

weak_buffer<unsigned int>::weak_buffer(tamrix_device_impl& d, std::uint32_t n) {
  if (n > 0) {
    texbuf* t = nullptr;
    {
      tamrix_device hold(&d);
      if (const errno_type code =
              interface::tamrix_43E_tex_create(&t, &d, n, access_read | access_write, 0, nullptr,
                                               2, nullptr, nullptr))
        errno_to_exception(code);
    }
    memory = t;
    // The object's device reference is given back: the buffer does not keep the device alive.
    d.refcount.fetch_sub(1);
  }
  link_into(d.destroy_list);
}

weak_buffer<unsigned int>::~weak_buffer() { release_memory(); }

weak_buffer<unsigned int>::weak_buffer(weak_buffer&& o) noexcept
    : destroy_base(), memory(std::exchange(o.memory, nullptr)) {
  if (o.linked()) {
    link_after(o);
    o.unlink();
  }
}

weak_buffer<unsigned int>& weak_buffer<unsigned int>::operator=(weak_buffer&& o) noexcept {
  if (&o == this) return *this;
  release_memory();
  unlink();
  memory = std::exchange(o.memory, nullptr);
  if (o.linked()) {
    link_after(o);
    o.unlink();
  }
  return *this;
}

void weak_buffer<unsigned int>::destroy() { release_memory(); }

void weak_buffer<unsigned int>::release_memory() noexcept {
  texbuf* t = std::exchange(memory, nullptr);
  if (!t) return;
  global_lock lock(global_lock::if_alive);
  // The object gives back a device reference when it goes: take one for it.
  t->device->refcount.fetch_add(1);
  texbuf_release(t);
}

std::uint32_t weak_buffer<unsigned int>::size() const {
  return memory ? static_cast<std::uint32_t>(dynamic_cast<texbuf_buf&>(*memory).size / 4) : 0;
}

softmetal::buffer* weak_buffer<unsigned int>::metal_buffer() const {
  if (!memory) return nullptr;
  texbuf_metal& m = memory->get_texbuf_metal();
  if (m.is_texture) return nullptr;
  return static_cast<softmetal::buffer*>(m.metal_object.get());
}

std::uint32_t* weak_buffer<unsigned int>::contents() const {
  softmetal::buffer* b = metal_buffer();
  return b ? static_cast<std::uint32_t*>(b->contents()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Callback records

namespace {

// Runs a function of the user's callback; what it throws is printed and dropped: a completion
// thread has nobody to give it to. Written in one piece, without global_mutex (completion threads
// never wait for it).
void call_user(run_callback_fn fn, void* user_data) noexcept {
  try {
    fn(user_data);
  } catch (...) {
    std::string text = "TAMRIX: The callback of a run threw an exception; it was dropped: ";
    try {
      throw;
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "unknown exception";
    }
    std::cerr << text + "\n" << std::flush;
  }
}

}  // namespace

bool callback_record::engaged() const {
  std::lock_guard<std::mutex> lock(state_mutex);
  return engaged_;
}

void callback_record::call() noexcept {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!engaged_ || calling || called) return;
    calling = true;
    called = true;
  }
  call_user(call_fn, user_data);
  // A discard that came while call_fn ran left release_fn to this thread.
  bool release;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    calling = false;
    release = std::exchange(release_deferred, false);
  }
  if (release) call_user(release_fn, user_data);
}

// Ends the engagement: empty when the record was not engaged, else whether release_fn is to run now
// (if not, it runs when the call in progress returns).
std::optional<bool> callback_record::disengage() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (!engaged_) return std::nullopt;
  engaged_ = false;
  if (calling) release_deferred = true;
  return !calling;
}

void callback_record::reset() noexcept {
  const std::optional<bool> release_now = disengage();
  if (!release_now) return;
  rundata* run = std::exchange(self, nullptr);
  if (*release_now) call_user(release_fn, user_data);
  if (run) rundata::release(run);
}

void callback_record::engage(rundata& run) {
  ++run.refcount;
  self = &run;
  std::lock_guard<std::mutex> lock(state_mutex);
  engaged_ = true;
}

// Discards the record of a run being destroyed: release_fn runs, the reference to the dying run is
// forgotten.
void callback_record::forget() {
  const std::optional<bool> release_now = disengage();
  if (!release_now) return;
  self = nullptr;
  if (*release_now) call_user(release_fn, user_data);
}

void set_run_callback(rundata& run, void* user_data, run_callback_fn call_fn,
                      run_callback_fn release_fn) {
  if (run.callback) run.callback->reset();
  auto record = std::make_shared<callback_record>(user_data, call_fn, release_fn);
  record->needs_worker = run.core && !run.core->tables.after_functions.empty();
  record->engage(run);
  run.callback = record;
  if (run.pending) {
    try {
      refuse_in_forked_child("A callback on a run");
      run.request_callback();
    } catch (...) {
      // No notice will come: the record goes now (release_fn), and the caller hears why.
      record->reset();
      throw;
    }
  } else {
    record->call();
    record->reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Parked runs and the completion service

namespace {

// Callback records whose run a completion handler could not hand back, because global_mutex was
// busy. Bounded: a push never allocates and fails when all 64 places are taken. Never destroyed:
// handlers may still run while the process ends.
class parked_queue {
 public:
  bool push(const std::shared_ptr<callback_record>& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == slots.size()) return false;
    slots[(first + count) % slots.size()] = r;
    ++count;
    return true;
  }
  std::shared_ptr<callback_record> pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0) return nullptr;
    auto r = std::move(slots[first]);
    first = (first + 1) % slots.size();
    --count;
    return r;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }

 private:
  std::mutex mutex;
  std::array<std::shared_ptr<callback_record>, 64> slots;
  std::size_t first = 0, count = 0;
};

parked_queue& parked_run_queue() {
  static parked_queue* q = new parked_queue;
  return *q;
}

// One long-lived thread that does, in order of arrival, the completion work that needs
// global_mutex: waiting for a run whose kernel has after-functions before its callback, and
// discarding callback records that could not be parked. Started by the first callback request
// (on a library thread); never destroyed.
class completion_service {
 public:
  enum class kind { worker, release };

  static completion_service& instance() {
    static completion_service* s = new completion_service;
    return *s;
  }

  void start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (started) return;
    std::thread t(&completion_service::serve, this);
    thread_id = t.get_id();
    t.detach();
    started = true;
  }

  void post(kind k, std::shared_ptr<callback_record> record) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.emplace_back(k, std::move(record));
    }
    ready.notify_all();
  }

  // Waits until no job is queued or running (the jobs left at exit find their records discarded
  // and end without taking global_mutex).
  void quiesce() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!started || std::this_thread::get_id() == thread_id) return;
    ready.wait(lock, [this] { return jobs.empty() && !busy; });
  }

 private:
  void serve() {
    for (;;) {
      std::pair<kind, std::shared_ptr<callback_record>> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        busy = false;
        if (jobs.empty()) ready.notify_all();
        ready.wait(lock, [this] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
      }
      // A record discarded meanwhile (by its run's tear-down, also at exit) needs nothing.
      if (!global_mutex_alive || !job.second->engaged()) continue;
      if (job.first == kind::worker)
        complete(*job.second);
      else
        discard(*job.second);
    }
  }

  // Waits for the run under global_mutex (its polls run the after-functions), then calls back
  // and discards the record. A failure stays with the run for its own wait.
  static void complete(callback_record& record) {
    global_lock lock;
    if (!record.engaged() || !record.self) return;
    run_ptr run(record.self);
    const waits_without_lock unlocked;
    try {
      wait_for_run(*run);
    } catch (...) {
      run->keep_failure();
    }
    record.call();
    record.reset();
  }

  static void discard(callback_record& record) {
    global_lock lock;
    record.reset();
  }

  std::mutex mutex;
  std::condition_variable ready;  // a job was posted, or the service became idle
  std::deque<std::pair<kind, std::shared_ptr<callback_record>>> jobs;
  bool started = false;
  bool busy = false;  // a job is being done
  std::thread::id thread_id;
};

}  // namespace

void start_completion_service() { completion_service::instance().start(); }

void quiesce_completion_service() noexcept {
  try {
    completion_service::instance().quiesce();
  } catch (...) {
    // A failing mutex at exit: nothing left to protect.
  }
}

void drain_parked_runs() {
  while (auto record = parked_run_queue().pop()) record->reset();
}

std::size_t parked_run_count() { return parked_run_queue().size(); }

void rundata::driver_callback(const std::shared_ptr<callback_record>& record) noexcept {
  try {
    if (record->needs_worker) {
      completion_service::instance().post(completion_service::kind::worker, record);
      return;
    }
    record->call();
    // Discarded meanwhile (registered again, or the run's tear-down called back already).
    if (!global_mutex_alive || !record->engaged()) return;
    if (global_mutex.try_lock()) {
      struct unlock_on_exit {
        ~unlock_on_exit() { global_mutex.unlock(); }
      } unlock;
      record->reset();
      drain_parked_runs();
    } else if (!parked_run_queue().push(record)) {
      completion_service::instance().post(completion_service::kind::release, record);
    }
  } catch (...) {
    std::terminate();
  }
}

// ---------------------------------------------------------------------------------------------
// Records

rundata::rundata(tamrix_device_impl* device) : device(device) {}

rundata::~rundata() {
  if (callback) callback->forget();
}

void rundata::release(rundata* run) noexcept {
  if (--run->refcount != 0) return;
  // A run in flight, or with after-work to do, is moved on by the poll that finishes it.
  if (run->pending || run->after_work) return;
  run->drop_failure();
  run->finish();
  run->core.reset();
  if (!run->device) {
    delete run;
    return;
  }
  run->link_into(run->device->releasedqueue);
}

void rundata::keep_failure() noexcept {
  if (failure) return;
  try {
    failure_record f;
    f.error = std::current_exception();
    f.text = last_error_text();
    try {
      throw;
    } catch (const EX::user&) {
      f.user_error = stored_user_exception();
    } catch (...) {
    }
    failure = std::move(f);
  } catch (...) {
    // No memory for the record: the run is left without its failure.
  }
}

void rundata::rethrow_failure() {
  if (!failure) return;
  failure->collected = true;
  last_error_text() = failure->text;
  if (failure->user_error) stored_user_exception() = failure->user_error;
  std::rethrow_exception(failure->error);
}

void rundata::drop_failure() noexcept {
  if (failure && !failure->collected) {
    try {
      message_stream(0) << "TAMRIX: A run failed and nobody waited for it: " << failure->text
                        << "\n";
    } catch (...) {
    }
  }
  failure.reset();
}

void rundata::enter_active() {
  pending = true;
  ++device->active_count;
  link_into(device->activequeue);
}

void rundata::acquire(run_ptr& out, tamrix_device_impl& device, std::uint32_t w) {
  out.reset();
  refuse_in_forked_child("A kernel call or a device transfer");
  for (;;) {
    if (device.releasedqueue.linked()) {
      out = run_of(device.releasedqueue.next);
      break;
    }
    if (parked_run_count() != 0) {
      drain_parked_runs();
      continue;
    }
    if (device.active_count <= 99) {
      out = device.create_rundata();
      break;
    }
    if (!device.activequeue.linked()) internal_error();
    varlist_core<rundata>* n = device.activequeue.prev;
    for (int i = 0; i < 9 && n->prev != &device.activequeue; ++i) n = n->prev;
    wait_for_run(*run_of(n));
  }
  try {
    if (w > out->params.size()) out->params = weak_buffer<unsigned int>(device, w);
    // Also for a reused record: its host pointers must not outlive buffers released at exit.
    out->map_buffers();
  } catch (...) {
    out.reset();
    throw;
  }
  out->link_into(device.idlequeue);
}

void rundata::poll(tamrix_device_impl& device) {
  while (device.activequeue.linked()) {
    run_ptr r(run_of(device.activequeue.prev));
    bool finished = true, failed = false;
    try {
      finished = r->is_finished();
    } catch (...) {
      r->keep_failure();
      failed = true;
    }
    if (!finished) break;
    r->pending = false;
    --device.active_count;
    r->link_into(device.idlequeue);
    // The after-functions collect what the run's work left; failed work left nothing.
    kernelcore* core = r->core.get();
    if (failed || !core) continue;
    std::unique_lock<std::mutex> kernel_lock;
    if (core->kernel) kernel_lock = std::unique_lock<std::mutex>(core->kernel->mutex);
    try {
      for (const after_function& f : core->tables.after_functions) f(device, *r);
    } catch (...) {
      r->keep_failure();
    }
  }
  while (device.afterqueue.linked()) {
    run_ptr r(run_of(device.afterqueue.prev));
    // A copy: the work may replace the run's after-work while it runs.
    std::function<bool()> work = r->after_work;
    bool done;
    try {
      done = work();
    } catch (...) {
      r->keep_failure();
      done = true;
    }
    if (!done) return;
    r->after_work = nullptr;
    r->link_into(device.idlequeue);
  }
}

void wait_for_run(rundata& run) {
  run_ptr keep(&run);
  if (run.pending || run.after_work) refuse_in_forked_child("A wait for a run");
  tamrix_device_impl* device = run.device;
  if (device) rundata::poll(*device);
  do {
    block_on(run);
    if (run.device) rundata::poll(*run.device);
  } while (run.pending);
  int idle_polls = 0;
  while (run.after_work && run.device) {
    device = run.device;
    if (device->activequeue.linked()) {
      const run_ptr oldest(run_of(device->activequeue.prev));
      block_on(*oldest);
      idle_polls = 0;
      // The device may have gone while the wait let global_mutex go (its runs then have none).
      if (!run.device) break;
      device = run.device;
    } else if (++idle_polls > after_work_idle_polls) {
      message_stream(1) << "The after-work of a run did not finish although no run is in flight.";
      throw EX::general();
    }
    rundata::poll(*device);
  }
  // An error of the run's own work that no poll saw (a transfer is never polled).
  try {
    run.is_finished();
  } catch (...) {
    run.keep_failure();
  }
}

void wait_for_outcome(rundata& run) {
  wait_for_run(run);
  run.rethrow_failure();
}

void refuse_parent_runs_in_child(tamrix_device_impl& device) {
  if (!forked_from_device_process()) return;
  for (varlist_core<rundata>* r = device.activequeue.next; r != &device.activequeue; r = r->next) {
    const rundata& run = *run_of(r);
    if (run.pending || run.after_work)
      refuse_in_forked_child("A wait for the device's work (a run was going at the fork)");
  }
}

void rundata::wait_all(tamrix_device_impl& device) {
  // A forked child has started no runs of its own: there is nothing of its own to wait for (the
  // parent's runs never end there; clear_all leaves them too). Exit-time clean-up of the child
  // comes here, after the thread's error text is gone, and must neither block nor compose one.
  if (forked_from_device_process()) return;
  if (device.activequeue.linked()) wait_for_run(*run_of(device.activequeue.next));
}

rundata_lock::rundata_lock(tamrix_device_impl& device, std::uint32_t n) {
  for (;;) {
    std::uint32_t released = 0;
    for (varlist_core<rundata>* r = device.releasedqueue.next;
         r != &device.releasedqueue && released < n; r = r->next)
      ++released;
    if (released >= n) return;
    const std::uint32_t missing = n - released;
    if (static_cast<std::uint32_t>(device.active_count) + missing < 101u) return;
    wait_for_run(*run_of(device.activequeue.prev));
  }
}

// ---------------------------------------------------------------------------------------------
// The dummy run

rundata_dummy::rundata_dummy(tamrix_device_impl* device) : rundata(device) { refcount = 1; }

void rundata_dummy::map_buffers() { internal_error(); }
void rundata_dummy::request_callback() { internal_error(); }

// ---------------------------------------------------------------------------------------------
// Tear-down

namespace {

// Reports an error that nobody is left to receive.
void report_dropped(const char* where) {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  message_stream(0) << "TAMRIX: Error " << where << ": " << text << "\n";
}

// Calls back every run of the list that still has a callback (its work has ended), then discards
// the record. A completion handler that is calling back at the same moment keeps its call (each
// record calls once); its release then follows on the handler's thread.
void call_back_ended_runs(varlist_core<rundata>& head) {
  std::vector<run_ptr> runs;
  for_each_run(head, [&](rundata* r) {
    if (r->has_callback()) runs.emplace_back(r);
  });
  for (const run_ptr& r : runs) {
    const std::shared_ptr<callback_record> record = r->callback;
    record->call();
    record->reset();
  }
}

}  // namespace

void rundata::clear_all(tamrix_device_impl& device) noexcept {
  // A forked child has none of the device's threads: its runs never end there. They stay.
  if (forked_from_device_process()) return;
  try {
    drain_parked_runs();
    // Every wait retires at least the run waited for.
    while (device.activequeue.linked()) {
      try {
        wait_all(device);
      } catch (...) {
        report_dropped("of a run at device release");
      }
    }
    // Pending after-work: work that never finishes is dropped.
    for (int idle = 0; device.afterqueue.linked();) {
      poll(device);
      if (++idle > after_work_idle_polls) {
        while (device.afterqueue.linked()) {
          rundata* r = run_of(device.afterqueue.prev);
          message_stream(0) << "TAMRIX: After-work of a run did not finish; dropped.\n";
          r->after_work = nullptr;
          r->link_into(device.idlequeue);
          if (r->refcount == 0) {
            ++r->refcount;
            rundata::release(r);
          }
        }
      }
    }
    // Every run has ended: the callbacks nobody called yet are called here rather than waited
    // for (the completion service may be waiting for global_mutex, which this thread holds).
    drain_parked_runs();
    call_back_ended_runs(device.idlequeue);
    drain_parked_runs();
    while (device.releasedqueue.linked()) delete run_of(device.releasedqueue.next);
  } catch (...) {
    report_dropped("while discarding runs");
  }
  check_assertion(!device.activequeue.linked(), __FILE__, __LINE__, "device.activequeue.empty()",
                  __PRETTY_FUNCTION__, __BASE_FILE__);
  check_assertion(!device.afterqueue.linked(), __FILE__, __LINE__, "device.afterqueue.empty()",
                  __PRETTY_FUNCTION__, __BASE_FILE__);
}

void device_runs_wait_all(tamrix_device_impl& device) {
  // A forked child waits for nothing at exit (see wait_all) and refuses nothing then either.
  if (forked_from_device_process()) return;
  interface::tamrix_4E_rd_wait_all(&device);
}

void device_runs_clear_all(tamrix_device_impl& device) { rundata::clear_all(device); }

void device_runs_orphan(tamrix_device_impl& device) noexcept {
  while (device.releasedqueue.linked()) delete run_of(device.releasedqueue.next);
  for (varlist_core<rundata>* head :
       {&device.activequeue, &device.idlequeue, &device.afterqueue}) {
    while (head->linked()) {
      rundata* r = run_of(head->next);
      r->dynamic_varlist<rundata>::unlink();
      r->device = nullptr;
      if (r->pending) {
        r->pending = false;
        --device.active_count;
      }
      if (r->refcount == 0) delete r;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {

errno_type tamrix_4E_future_get(rundata* run, std::uint64_t* groups, void** gathered) {
  return export_frame([&] {
    export_args{"tamrix_4E_future_get"}.nonnull(run, "the run");
    global_lock lock;
    const waits_without_lock unlocked;
    wait_for_outcome(*run);
    // Either out pointer may be null: the caller only waits, or wants one of the two.
    if (run->core) {
      if (groups) *groups = run->core->num_groups();
      if (gathered) *gathered = run->gather_ptr ? run->gather_ptr + 2 : nullptr;
    }
  });
}

errno_type tamrix_41E_future_get(rundata* run, std::uint32_t entry, void* user) {
  return export_frame([&] {
    export_args{"tamrix_41E_future_get"}.nonnull(run, "the run");
    global_lock lock;
    const waits_without_lock unlocked;
    wait_for_outcome(*run);
    if (!run->core) {
      message_stream(1) << "future_get: a gather entry was asked of a run that is not a kernel "
                           "run.";
      throw EX::syntax();
    }
    const std::vector<collect_entry>& collect = run->core->collect;
    if (entry >= collect.size()) {
      message_stream(1) << "future_get: gather entry " << entry << " does not exist; the kernel "
                        << "has " << collect.size() << ".";
      throw EX::syntax();
    }
    if (!run->gather_ptr) {
      message_stream(1) << "future_get: the run has no gathered results.";
      throw EX::syntax();
    }
    const std::uint32_t g = run->core->num_groups();
    const collect_entry& e = collect[entry];
    e.combine(run->gather_ptr + 2 + std::uint64_t(g) * std::uint32_t(e.index), g, user);
  });
}

errno_type tamrix_4E_rd_finished(bool* out, rundata* run) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_rd_finished"};
    args.nonnull(out, "the result pointer");
    args.nonnull(run, "the run");
    global_lock lock;
    if (run->device) rundata::poll(*run->device);
    *out = !run->pending && !run->after_work;
  });
}

errno_type tamrix_4E_rd_finished_all(bool* out, tamrix_device_impl* device) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_rd_finished_all"};
    args.nonnull(out, "the result pointer");
    args.device(device);
    rundata::poll(*device);
    *out = !device->activequeue.linked();
  });
}

errno_type tamrix_4E_rd_wait_all(tamrix_device_impl* device) {
  return export_frame([&] {
    global_lock lock;
    const waits_without_lock unlocked;
    if (device) {
      tamrix_device_impl& d = export_args{"tamrix_4E_rd_wait_all"}.device(device);
      refuse_parent_runs_in_child(d);
      rundata::wait_all(d);
      return;
    }
    for (std::size_t i = 0; i < device_table().size(); ++i)
      if (tamrix_device_impl* d = device_table()[i]) rundata::wait_all(*d);
  });
}

std::uint32_t tamrix_4_rd_get_info(rundata* run, std::int32_t selector) {
  return plain_export<std::uint32_t>(0, [&]() -> std::uint32_t {
    const export_args args{"tamrix_4_rd_get_info"};
    const kernelcore* core = args.ref(run, "the run").core.get();
    if (!core) args.refuse("the run is not a kernel run.");
    switch (selector) {
      case 0: return core->local_size;
      case 1: return core->global_size;
      case 2: return core->num_groups();
      default: args.bad_selector("selector", selector);
    }
  });
}

void tamrix_4_rd_release(rundata* run) {
  if (!run) return;
  global_lock lock;
  rundata::release(run);
}

errno_type tamrix_4_future_set_callback(rundata* run, void* user_data, run_callback_fn call_fn,
                                        run_callback_fn release_fn) {
  return export_frame([&] {
    if (!run || !call_fn) {
      // Nothing will call the callback: its data goes back at once.
      if (release_fn) call_user(release_fn, user_data);
      export_args{"tamrix_4_future_set_callback"}.refuse(
          std::string(run ? "the call function" : "the run") + " is null.");
    }
    global_lock lock;
    set_run_callback(*run, user_data, call_fn, release_fn);
  });
}

}  // namespace interface
}  // namespace tamrix::impl
