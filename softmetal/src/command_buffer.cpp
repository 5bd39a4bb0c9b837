// Command queues with their executor threads, command buffers, encoders and the handler thread.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "hooks.hpp"
#include "objects.hpp"

namespace softmetal::detail {

namespace {

// Messages are cut to 511 characters plus the terminator, because vsnprintf never writes past the
// array. The attribute makes the compiler check the arguments against fmt at each call.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// True when [offset, offset + size) lies within length bytes.
bool within(uint64_t offset, uint64_t size, uint64_t length) {
  // Subtracting instead of adding keeps a huge size from wrapping around. With offset 8, size 16
  // and length 20, 16 <= 12 is false and the range is refused. An empty range at offset == length
  // is accepted.
  return offset <= length && size <= length - offset;
}

// ---- the handler thread ----

struct handler_job {
  // Keeps the command buffer alive until its handlers have run, even when the caller has released
  // it.
  ref<command_buffer_impl> cb;
  std::vector<command_buffer::completed_handler> handlers;
};

struct handler_queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<handler_job> jobs;
};

// One thread runs the handlers of all queues, in the order their command buffers were posted, so a
// slow handler delays those behind it but no executor thread. The lock covers only taking the job
// out, which lets a handler commit further work without deadlocking on this mutex.
void run_handlers(handler_queue* q) {
  for (;;) {
    handler_job job;
    {
      std::unique_lock<std::mutex> lock(q->mutex);
      q->ready.wait(lock, [&] { return !q->jobs.empty(); });
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    for (auto& h : job.handlers) h(job.cb.get());
  }
}

// Process-wide and never destroyed: command buffers may complete while static destructors run.
handler_queue& handler_thread() {
  // Initialization of a local static runs once even when several threads arrive together, so
  // exactly one handler thread is started.
  static handler_queue* const q = [] {
    auto* queue = new handler_queue;
    std::thread(run_handlers, queue).detach();
    return queue;
  }();
  return *q;
}

// Executor loop of one queue: command buffers run one at a time, in commit order. The thread
// shares ownership of the state and never touches the queue object directly.
void run_queue(std::shared_ptr<queue_state> s) {
  for (;;) {
    // Declared outside the locked block so that the reference is dropped after the mutex is
    // released. Dropping it may destroy the command buffer and with it the last reference to the
    // queue, whose destructor takes this same mutex.
    ref<command_buffer_impl> cb;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->work_ready.wait(lock, [&] { return s->stop || !s->pending.empty(); });
      // Reached with an empty list only when stop is set, so work already submitted is drained
      // before the thread ends.
      if (s->pending.empty()) return;
      cb = std::move(s->pending.front());
      s->pending.pop_front();
    }
    cb->execute();
  }
}

// ---- running commands ----

// What went wrong with a command; empty when nothing did.
struct failure {
  std::string cause;
  std::string function;  // the kernel function of a failed dispatch
};

// Visitor that execute() applies to each recorded command. Bad arguments come back as text in a
// failure rather than being thrown.
struct command_runner {
  failure operator()(dispatch_command& d) const {
    executable& exe = d.pipeline->exe();
    // The function name is filled in on success too; callers must test cause, not function, to
    // detect a failure.
    return {dispatch(d, exe), exe.function_name()};
  }

  std::string dispatch(dispatch_command& d, executable& exe) const {
    // Must precede the narrowing below: a width of 4294967297 would otherwise turn into 1 and pass
    // every later check.
    for (const auto* s : {&d.groups, &d.threads})
      if (s->width > UINT32_MAX || s->height > UINT32_MAX || s->depth > UINT32_MAX)
        return "dispatch size out of range";
    grid_size groups{uint32_t(d.groups.width), uint32_t(d.groups.height), uint32_t(d.groups.depth)};
    grid_size threads{uint32_t(d.threads.width), uint32_t(d.threads.height), uint32_t(d.threads.depth)};
    uint64_t group_threads = 0, total = 0;
    if (__builtin_mul_overflow(threads.count(), 1, &group_threads) ||
        __builtin_mul_overflow(groups.count(), group_threads, &total))
      return "dispatch size out of range";
    // A dispatch with zero groups or zero threads succeeds without running anything.
    if (total == 0) return {};
    const softmetal::size most = d.pipeline->device()->max_threads_per_threadgroup();
    if (threads.width > most.width || threads.height > most.height || threads.depth > most.depth)
      return format("threads per threadgroup (%u, %u, %u) exceed the device's maximum of (%" PRIu64 ", %" PRIu64
                    ", %" PRIu64 ")",
                    threads.width, threads.height, threads.depth, most.width, most.height, most.depth);
    const uint64_t limit = exe.max_total_threads_per_threadgroup();
    if (group_threads > limit)
      return format("%" PRIu64 " threads per threadgroup exceed the pipeline's maximum of %" PRIu64,
                    group_threads, limit);
    dispatch_resources res;
    for (unsigned i = 0; i < max_bound_resources; ++i) {
      if (buffer_impl* b = d.buffers[i].get()) {
        // An offset equal to the length is accepted and leaves zero bytes. For a 256-byte buffer
        // at offset 64, the kernel gets a pointer to byte 64 and a length of 192.
        if (d.offsets[i] > b->length())
          return format("offset %" PRIu64 " of buffer %u lies past its length %" PRIu64, d.offsets[i], i,
                        b->length());
        res.buffers[i] = static_cast<char*>(b->contents()) + d.offsets[i];
        res.buffer_lengths[i] = b->length() - d.offsets[i];
        res.buffer_readable[i] = b->readable_length() - d.offsets[i];
      }
      if (texture_impl* t = d.textures[i].get()) res.textures[i] = t->view();
    }
    // An exception leaving the executor thread would terminate the process, so it becomes the
    // failure text of this dispatch.
    try {
      return exe.run(res, groups, threads);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  failure operator()(copy_command& c) const { return {copy(c), {}}; }
  failure operator()(fill_command& f) const { return {fill(f), {}}; }
  // Mistakes found while encoding are queued as commands, so they surface here in order: commands
  // recorded before them still run, later ones do not.
  failure operator()(failed_command& f) const { return {f.text, {}}; }

  std::string copy(copy_command& c) const {
    buffer_impl* src = c.source.get();
    buffer_impl* dst = c.destination.get();
    if (!src || !dst) return "copy_buffer: no buffer";
    if (!within(c.source_offset, c.size, src->length()))
      return format("copy_buffer: source range [%" PRIu64 ", +%" PRIu64 ") outside a buffer of %" PRIu64 " bytes",
                    c.source_offset, c.size, src->length());
    if (!within(c.destination_offset, c.size, dst->length()))
      return format("copy_buffer: destination range [%" PRIu64 ", +%" PRIu64 ") outside a buffer of %" PRIu64
                    " bytes",
                    c.destination_offset, c.size, dst->length());
    // Skips the pointer arithmetic and the call for an empty copy. memmove rather than memcpy,
    // since source and destination may be overlapping ranges of one buffer.
    if (c.size)
      std::memmove(static_cast<char*>(dst->contents()) + c.destination_offset,
                   static_cast<const char*>(src->contents()) + c.source_offset, size_t(c.size));
    return {};
  }

  std::string fill(fill_command& f) const {
    buffer_impl* b = f.target.get();
    if (!b) return "fill_buffer: no buffer";
    if (!within(f.bytes.location, f.bytes.length, b->length()))
      return format("fill_buffer: range [%" PRIu64 ", +%" PRIu64 ") outside a buffer of %" PRIu64 " bytes",
                    f.bytes.location, f.bytes.length, b->length());
    if (f.bytes.length) std::memset(static_cast<char*>(b->contents()) + f.bytes.location, f.value, size_t(f.bytes.length));
    return {};
  }
};

// ---- encoders ----

class encoder_base {
 protected:
  explicit encoder_base(command_buffer_impl* cb) : cb_(ref<command_buffer_impl>::retain(cb)) {}
  // Not virtual and protected: encoders are not deleted through this base. An encoder must be
  // ended before it is released, or its command buffer would stay marked as having an open
  // encoder.
  ~encoder_base() {
    if (!ended_) fatal("command encoder released without end_encoding()");
  }
  void check(const char* what) const {
    if (ended_) {
      std::string text = std::string(what) + " on an encoder after end_encoding()";
      fatal(text.c_str());
    }
  }
  // A second call is caught by check(). Clearing the open mark on the command buffer is what
  // permits the next encoder or commit().
  void end() {
    check("end_encoding()");
    ended_ = true;
    cb_->encoder_ended();
  }
  ref<command_buffer_impl> cb_;
  bool ended_ = false;
};

// Collects bindings in bound_ and turns each dispatch into a self-contained command appended to
// the command buffer. Nothing executes here; sizes and offsets are checked when the command runs.
class compute_encoder_impl final : public compute_command_encoder, encoder_base {
 public:
  explicit compute_encoder_impl(command_buffer_impl* cb) : encoder_base(cb) {}
  void end_encoding() override { end(); }

  void set_compute_pipeline_state(compute_pipeline_state* p) override {
    check("set_compute_pipeline_state()");
    bound_.pipeline = ref<pipeline_impl>::retain(static_cast<pipeline_impl*>(p));
  }

  void set_buffer(buffer* b, uint64_t offset, uint64_t index) override {
    check("set_buffer()");
    // The existing bindings stay as they were, but the recorded failure makes the command buffer
    // fail when execution reaches it, even if no dispatch follows.
    if (index >= max_bindings) return bad_index("buffer", index);
    bound_.buffers[index] = ref<buffer_impl>::retain(static_cast<buffer_impl*>(b));
    bound_.offsets[index] = offset;
  }

  // A null offsets array means offset 0 for each buffer.
  void set_buffers(buffer* const* buffers, const uint64_t* offsets, range bindings) override {
    check("set_buffers()");
    for (uint64_t i = 0; i < bindings.length; ++i) {
      // Stops at the first bad index so that one call records one failure. Bindings made earlier
      // in the same range remain.
      if (bindings.location + i >= max_bindings) return bad_index("buffer", bindings.location + i);
      set_buffer(buffers[i], offsets ? offsets[i] : 0, bindings.location + i);
    }
  }

  void set_texture(texture* t, uint64_t index) override {
    check("set_texture()");
    if (index >= max_bindings) return bad_index("texture", index);
    bound_.textures[index] = ref<texture_impl>::retain(static_cast<texture_impl*>(t));
  }

  void set_textures(texture* const* textures, range bindings) override {
    check("set_textures()");
    for (uint64_t i = 0; i < bindings.length; ++i) {
      if (bindings.location + i >= max_bindings) return bad_index("texture", bindings.location + i);
      set_texture(textures[i], bindings.location + i);
    }
  }

  void dispatch_threadgroups(softmetal::size groups, softmetal::size threads) override {
    check("dispatch_threadgroups()");
    if (!bound_.pipeline) {
      cb_->append(failed_command{"dispatch without a compute pipeline state"});
      return;
    }
    // Copies the bindings with their references, so later set calls cannot change this dispatch
    // and the resources live until it has run. bound_ is kept, and the next dispatch starts from
    // the same bindings.
    dispatch_command d = bound_;
    d.groups = groups;
    d.threads = threads;
    // Has to come before the move, which empties d.
    record(d);
    cb_->append(std::move(d));
  }

 private:
  void bad_index(const char* kind, uint64_t index) {
    cb_->append(failed_command{format("%s index %" PRIu64 " out of range (0 to %" PRIu64 ")", kind, index,
                                      max_bindings - 1)});
  }

  // Reports the dispatch to the test hooks at encoding time, so it is recorded even if it fails
  // later or the command buffer is never committed.
  static void record(const dispatch_command& d) {
    test::dispatch_record r;
    r.function_name = d.pipeline->exe().function_name();
    r.threadgroups = d.groups;
    r.threads_per_threadgroup = d.threads;
    // These are one past the highest bound index, not the number of bindings. With buffers at 0
    // and 3 the record has four entries, and entries 1 and 2 are null with offset 0.
    size_t buffers = 0, textures = 0;
    for (size_t i = 0; i < max_bound_resources; ++i) {
      if (d.buffers[i]) buffers = i + 1;
      if (d.textures[i]) textures = i + 1;
    }
    for (size_t i = 0; i < buffers; ++i) {
      r.buffers.push_back(d.buffers[i].get());
      r.buffer_offsets.push_back(d.buffers[i] ? d.offsets[i] : 0);
    }
    for (size_t i = 0; i < textures; ++i) r.textures.push_back(d.textures[i].get());
    hooks::record_dispatch(std::move(r));
  }

  dispatch_command bound_;
};

// Records copies and fills with references to their buffers. Missing buffers and bad ranges are
// reported by command_runner at execution, not here.
class blit_encoder_impl final : public blit_command_encoder, encoder_base {
 public:
  explicit blit_encoder_impl(command_buffer_impl* cb) : encoder_base(cb) {}
  void end_encoding() override { end(); }

  void copy_buffer(buffer* source, uint64_t source_offset, buffer* destination, uint64_t destination_offset,
                   uint64_t size) override {
    check("copy_buffer()");
    copy_command c;
    c.source = ref<buffer_impl>::retain(static_cast<buffer_impl*>(source));
    c.destination = ref<buffer_impl>::retain(static_cast<buffer_impl*>(destination));
    c.source_offset = source_offset;
    c.destination_offset = destination_offset;
    c.size = size;
    cb_->append(std::move(c));
  }

  void fill_buffer(buffer* b, range bytes, uint8_t value) override {
    check("fill_buffer()");
    fill_command f;
    f.target = ref<buffer_impl>::retain(static_cast<buffer_impl*>(b));
    f.bytes = bytes;
    f.value = value;
    cb_->append(std::move(f));
  }
};

}  // namespace

// Called by complete() on the executor thread; it only queues the job and returns without waiting
// for the handlers.
void post_handlers(ref<command_buffer_impl> cb, std::vector<command_buffer::completed_handler> handlers) {
  handler_queue& q = handler_thread();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.jobs.push_back(handler_job{std::move(cb), std::move(handlers)});
  }
  q.ready.notify_one();
}

// ---- queue ----

queue_impl::queue_impl(device_impl* dev, uint64_t max_command_buffers)
    : device_(ref<device_impl>::retain(dev)), state_(std::make_shared<queue_state>()) {
  // Set before the thread starts and before any command buffer can be requested.
  state_->max_outstanding = max_command_buffers;
  // The executor thread may outlive this object by a moment: it owns the state with us.
  std::thread(run_queue, state_).detach();
}

// Does not join: the last reference to the queue may be dropped on the executor thread itself,
// which cannot wait for its own end. Setting stop under the mutex keeps the wakeup from falling
// between the executor's test and its sleep.
queue_impl::~queue_impl() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->work_ready.notify_all();
}

// Blocks while max_outstanding command buffers hold slots. A slot is taken at creation, not at
// commit, so buffers still being encoded count as well.
softmetal::command_buffer* queue_impl::command_buffer() {
  handler_thread();  // started before any command buffer can complete
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->slot_free.wait(lock, [&] { return state_->outstanding < state_->max_outstanding; });
    ++state_->outstanding;
  }
  return new command_buffer_impl(this);
}

// The retained reference lets the caller release the command buffer right after commit().
void queue_impl::submit(command_buffer_impl* cb) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pending.push_back(ref<command_buffer_impl>::retain(cb));
  }
  state_->work_ready.notify_one();
}

void queue_impl::release_slot() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->outstanding;
  }
  // One slot came free, so waking one waiter is enough.
  state_->slot_free.notify_one();
}

// ---- command buffer ----

command_buffer_impl::command_buffer_impl(queue_impl* queue) : queue_(ref<queue_impl>::retain(queue)) {}

command_buffer_impl::~command_buffer_impl() {
  // Returns the slot of a command buffer that was never completed, such as one dropped without
  // commit(). complete() clears the flag after returning it itself.
  if (holds_slot_) queue_->release_slot();
}

// Encoding needs an uncommitted command buffer with no other encoder open, which keeps the
// commands of different encoders from mixing.
void command_buffer_impl::check_encodable(const char* what) const {
  if (status() != command_buffer_status::not_enqueued) {
    std::string text = std::string(what) + " on a command buffer after commit()";
    fatal(text.c_str());
  }
  if (encoder_open_) {
    std::string text = std::string(what) + " while another encoder has not ended";
    fatal(text.c_str());
  }
}

softmetal::compute_command_encoder* command_buffer_impl::compute_command_encoder() {
  check_encodable("compute_command_encoder()");
  encoder_open_ = true;
  return new compute_encoder_impl(this);
}

softmetal::blit_command_encoder* command_buffer_impl::blit_command_encoder() {
  check_encodable("blit_command_encoder()");
  encoder_open_ = true;
  return new blit_encoder_impl(this);
}

// Takes no lock: commands are added before commit(), and the executor reads them only after
// submit() has handed the buffer over through the queue's mutex.
void command_buffer_impl::append(command c) { commands_.push_back(std::move(c)); }

void command_buffer_impl::encoder_ended() { encoder_open_ = false; }

void command_buffer_impl::add_completed_handler(completed_handler handler) {
  if (status() != command_buffer_status::not_enqueued) fatal("add_completed_handler() after commit()");
  // An empty handler is ignored, since calling an empty std::function would throw on the handler
  // thread.
  if (handler) handlers_.push_back(std::move(handler));
}

void command_buffer_impl::commit() {
  if (status() != command_buffer_status::not_enqueued) fatal("commit() of a command buffer committed before");
  if (encoder_open_) fatal("commit() while an encoder has not ended");
  // Both hooks are read before submit(), because the executor may start using inject_failure_ and
  // delay_ at once.
  inject_failure_ = hooks::take(hooks::fail_command_buffer);
  // The exchange consumes the setting, so a delay applies to one commit only. Zero and negative
  // values add no delay.
  int64_t delay = hooks::completion_delay_ms.exchange(-1);
  if (delay > 0) delay_ = std::chrono::milliseconds(delay);
  // Must precede submit(); otherwise this store could overwrite a later status already set by the
  // executor.
  status_.store(command_buffer_status::committed, std::memory_order_release);
  queue_->submit(this);
}

// Returns for failure as well as success, so callers look at status() or error() afterwards.
// Handlers run on another thread and may not have finished by then.
void command_buffer_impl::wait_until_completed() {
  if (status() == command_buffer_status::not_enqueued)
    fatal("wait_until_completed() on a command buffer that was not committed");
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] {
    auto s = status();
    return s == command_buffer_status::completed || s == command_buffer_status::error;
  });
}

// Null until completion and after success. The command buffer owns the error, so the pointer is
// good only while the command buffer is alive.
const softmetal::error* command_buffer_impl::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_.get();
}

// Runs on the queue's executor thread. Commands run in recorded order up to the first failure; the
// effects of those already run are not undone.
void command_buffer_impl::execute() {
  status_.store(command_buffer_status::scheduled, std::memory_order_release);
  failure f;
  // An injected failure skips all commands.
  if (inject_failure_) {
    f.cause = "command buffer failed (test hook)";
  } else {
    for (command& c : commands_) {
      f = std::visit(command_runner{}, c);
      if (!f.cause.empty()) break;
    }
  }
  // Sleeps after the commands but before completion is published, and holds up later command
  // buffers of the same queue too.
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  complete(f.cause, f.function);
}

void command_buffer_impl::complete(const std::string& failure, const std::string& function) {
  // What the commands used is let go first: once the status says completed, it is gone.
  commands_.clear();
  ref<softmetal::error> e;
  if (!failure.empty()) {
    // For function "blur" and failure "unknown exception" the description reads: kernel function
    // "blur": unknown exception. Failures without a function, such as those of copies, are used
    // unchanged.
    const std::string description = function.empty() ? failure : "kernel function \"" + function + "\": " + failure;
    e = ref<softmetal::error>::adopt(softmetal::error::create(description, failure, function));
  }
  // The slot is returned before the status changes: with a limit of one, a thread that waits for
  // completion and then asks for a new command buffer is not held up by this one. Clearing the
  // flag first stops the destructor from returning the slot twice.
  holds_slot_ = false;
  queue_->release_slot();
  {
    // Error and status change under the mutex that wait_until_completed() holds while testing, so
    // a waiter cannot miss the notification, and whoever sees the error status also finds the
    // error.
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(e);
    status_.store(error_ ? command_buffer_status::error : command_buffer_status::completed,
                  std::memory_order_release);
  }
  done_.notify_all();
  // Posted last so that handlers see the final status and error. The executor's own reference
  // keeps this object alive up to here; the new one carries it through the handlers.
  if (!handlers_.empty()) post_handlers(ref<command_buffer_impl>::retain(this), std::move(handlers_));
}

}  // namespace softmetal::detail
