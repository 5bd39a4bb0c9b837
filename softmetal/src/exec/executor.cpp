// The CPU executor: worker pool, fibers, barriers, yield points, threadgroup storage, faults and
// the watchdog.
#include "exec/executor.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cassert>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "softmetal/exec_hooks.hpp"

#if defined(__SANITIZE_THREAD__)
#define SOFTMETAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOFTMETAL_TSAN 1
#endif
#endif
#ifdef SOFTMETAL_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif
// AddressSanitizer is told about every switch between stacks, and a fiber stack that an abandoned
// thread left (with the poisoned redzones of frames that never returned) is cleared before reuse.
#if defined(__SANITIZE_ADDRESS__)
#define SOFTMETAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOFTMETAL_ASAN 1
#endif
#endif
#ifdef SOFTMETAL_ASAN
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// ---- context switch ---------------------------------------------------------------------------
// On x86-64 a switch saves the callee-saved general registers only: kernel threads never change
// the floating-point control state, so all fibers of a worker share it (Boost.Context's switch
// saves and reloads it, which costs more than the rest of the switch). Elsewhere Boost.Context.
#if defined(__x86_64__) && defined(__ELF__) && !defined(SOFTMETAL_BOOST_SWITCH)
#define SOFTMETAL_ASM_SWITCH 1
extern "C" {
// Saves the running context's stack pointer in *save and continues the context at `to`.
void softmetal_fiber_switch(void** save, void* to);
// First frame of a new fiber: calls the function in r13; it never returns.
void softmetal_fiber_start();
}
asm(R"(
  .text
  .globl softmetal_fiber_switch
  .hidden softmetal_fiber_switch
  .type softmetal_fiber_switch, @function
  .p2align 4
softmetal_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size softmetal_fiber_switch, .-softmetal_fiber_switch

  .globl softmetal_fiber_start
  .hidden softmetal_fiber_start
  .type softmetal_fiber_start, @function
  .p2align 4
softmetal_fiber_start:
  callq *%r13
  ud2
  .size softmetal_fiber_start, .-softmetal_fiber_start
)");
#endif

namespace softmetal::exec {
namespace {

namespace ctx = boost::context::detail;
using steady = std::chrono::steady_clock;

// ---- tuning ----------------------------------------------------------------------------------

// Yield points a thread passes before switching to the next thread of its SIMD group. Measured
// with bench_softmetal_exec (grid-stride y = a*x + y over 2^26 floats, 8 groups of 32 threads).
constexpr unsigned default_yield_interval = 64;
// Slow-path yields and barrier rounds between looks at the clock (watchdog, stalled workers).
constexpr unsigned check_every = 16;
// A group run as lanes meets the executor at every barrier, as often as every few dozen
// nanoseconds in a loop of work-group functions. It looks at the clock (and at the other workers'
// heartbeats, whose cache lines then move between cores) every this many such barriers.
constexpr unsigned lanes_barrier_check_every = 256;
// A lone thread (all others of its group wait at a barrier or are done) looks at the clock every
// this many yields: it is most likely spinning on memory that other groups write.
constexpr unsigned lone_check_every = 8;
// A kernel whose threads never wait for another thread takes its groups in runs of consecutive
// groups, one atomic increment a run: the run doubles while a run takes less than this and halves
// when one takes more than four times it. Groups of a few dozen threads over a large grid take
// well under a microsecond each, less than the increment costs when every worker asks for the next
// group; a run this long keeps what a preempted worker holds back small.
constexpr auto group_run_target = std::chrono::microseconds(20);
constexpr uint64_t longest_group_run = 4096;
// A co-resident worker whose heartbeat has not moved for this long is taken as not running.
constexpr auto stall_threshold = std::chrono::microseconds(30);
// How long a lone spinning thread sleeps while a co-resident worker is not running: from 20 us,
// doubling every few looks while the same worker stays stalled, up to 1 ms. A preempted worker
// on a loaded machine may wait for a CPU for tens of milliseconds; the spinning kernel's bounded
// spin should outlast that.
constexpr long stall_sleep_min_ns = 20000, stall_sleep_max_ns = 1000000;
// A SIMD group keeps the worker for at most this many rounds of yields before the next SIMD
// group of the threadgroup gets a turn (progress of threads that wait for another SIMD group).
constexpr unsigned max_simd_rounds = 64;
// Workers spin on the generation counter this long after a dispatch before they sleep.
constexpr auto hot_spin = std::chrono::microseconds(50);
constexpr auto warm_spin = std::chrono::microseconds(500);

constexpr size_t fiber_stack_size = 256 * 1024;
constexpr size_t stack_guard_size = 64 * 1024;
static_assert(detail::max_private_memory + 32 * 1024 <= fiber_stack_size,
              "private arrays leave room on a kernel thread's stack for its calls");
constexpr int64_t default_watchdog_ms = 60000;
constexpr uint32_t default_thread_limit = 1024;

// ---- hooks -----------------------------------------------------------------------------------

std::atomic<unsigned> hook_coresident{0};
std::atomic<int64_t> hook_watchdog_ms{0};
std::atomic<uint32_t> hook_thread_limit{0};
std::atomic<unsigned> hook_yield_interval{0};

// The watchdog limit of every dispatch: SOFTMETAL_WATCHDOG_SECONDS (documented at
// dispatch_threadgroups in command_buffer.hpp), read at the first dispatch.
int64_t configured_watchdog_ms() {
  static const int64_t ms = [] {
    const char* text = std::getenv("SOFTMETAL_WATCHDOG_SECONDS");
    if (text == nullptr) return default_watchdog_ms;
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(text, &end);
    // Up to 10^9 s (about 32 years): a longer limit is none anybody waits for.
    if (end == text || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e9) {
      std::fprintf(stderr,
                   "softmetal: SOFTMETAL_WATCHDOG_SECONDS=\"%s\" is not a positive number of seconds; "
                   "the watchdog limit stays at %lld s\n",
                   text, static_cast<long long>(default_watchdog_ms / 1000));
      return default_watchdog_ms;
    }
    return std::max<int64_t>(1, std::llround(seconds * 1000));
  }();
  return ms;
}

unsigned hardware_threads() {
  static const unsigned n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return unsigned(CPU_COUNT(&set));
    unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1u;
  }();
  return n;
}

// ---- small system helpers --------------------------------------------------------------------

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A fiber stack with an inaccessible guard region below it. Never unmapped: workers keep theirs.
// Kernels are compiled with stack clash protection (no frame skips a page), so a kernel thread
// that overflows its stack faults in the guard region (see the stack overflow trap).
char* allocate_stack() {
  size_t guard = stack_guard_size;
  size_t total = guard + fiber_stack_size;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(p, guard, PROT_NONE) != 0) {
    munmap(p, total);
    throw std::bad_alloc();
  }
  return static_cast<char*>(p) + total;
}

// ---- dispatch state --------------------------------------------------------------------------

struct pool;

struct dispatch {
  pool* workers = nullptr;  // the pool that runs it
  const std::string* function_name = nullptr;
  sm_launcher launch = nullptr;
  bool fibers = true;
  bool lanes = false;  // launch runs a whole group (on one fiber)
  const detail::dispatch_resources* resources = nullptr;
  detail::grid_size groups, threads_per_group;
  uint64_t group_count = 0;
  uint32_t threads = 0;
  unsigned participants = 0;
  unsigned yield_interval = default_yield_interval;
  steady::time_point deadline;
  int64_t watchdog_ms = default_watchdog_ms;

  std::atomic<uint64_t> next_group{0};  // the next group a worker takes up
  std::atomic<uint64_t> taken[SM_TAKE_SLOTS] = {};  // the counters of the take service
  std::atomic<bool> abort{false};
  std::mutex error_mutex;
  std::string error;

  void fail(const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (error.empty()) error = what;
    }
    abort.store(true);
  }
};

// What other workers may read of a worker while a dispatch runs.
enum class worker_state : uint8_t { idle, released, running };

struct alignas(64) worker_shared {
  std::atomic<uint64_t> heartbeat{0};  // moves whenever the worker's kernel threads make a call
  // released: set by the dispatcher for participants; running: the worker took the dispatch up;
  // idle again when it has no more groups.
  std::atomic<worker_state> state{worker_state::idle};
  std::atomic<bool> waiting{false};  // sleeps on purpose: waits for a stalled worker
};

// converging: the thread waits where the threads of its SIMD group meet again after an if that
// may spin (see svc_converge).
enum class fiber_state : uint8_t { runnable, at_barrier, converging, done };

struct fiber {
  void* context = nullptr;  // saved stack pointer (x86-64) or Boost.Context fcontext
  char* stack_top = nullptr;
  fiber_state state = fiber_state::runnable;
  uint32_t index = 0;
  uint32_t threadgroup_calls = 0;  // calls of threadgroup_alloc made by this thread so far
  bool counting = false;  // the thread counts its loop passes: it has met its first yield point
  sm_thread_ids ids{};
#ifdef SOFTMETAL_TSAN
  void* tsan = nullptr;
#endif
#ifdef SOFTMETAL_ASAN
  void* asan_fake_stack = nullptr;
  const void* asan_bottom = nullptr;
  size_t asan_size = 0;
#endif
};

// Threadgroup storage of the group a worker runs: chunks that are kept and reused.
class arena {
 public:
  void reset() { chunk_ = 0, offset_ = 0; }
  void* allocate(size_t size, size_t align) {
    if (size > max_size || align > max_size) throw std::bad_alloc();
    for (;;) {
      if (chunk_ < chunks_.size()) {
        auto [base, capacity] = chunks_[chunk_];
        uintptr_t start = (uintptr_t(base) + offset_ + align - 1) & ~uintptr_t(align - 1);
        if (start + size <= uintptr_t(base) + capacity) {
          offset_ = start + size - uintptr_t(base);
          return reinterpret_cast<void*>(start);
        }
        ++chunk_, offset_ = 0;
        continue;
      }
      size_t capacity = std::max<size_t>(64 * 1024, size + align);
      chunks_.emplace_back(static_cast<char*>(::operator new(capacity, std::align_val_t(64))),
                           capacity);
    }
  }

 private:
  static constexpr size_t max_size = size_t(1) << 40;  // keeps the arithmetic below exact
  std::vector<std::pair<char*, size_t>> chunks_;
  size_t chunk_ = 0, offset_ = 0;
};

struct worker {
  unsigned index = 0;
  worker_shared* shared = nullptr;
  dispatch* job = nullptr;

  fiber main;                  // the worker's own stack
  std::vector<fiber> fibers;   // one per kernel thread of the group (one in plain mode)
  fiber* current = nullptr;

  // The group being run.
  bool plain = false;
  uint32_t threads = 0, live = 0, arrived = 0, simd_groups = 0;
  uint32_t converging = 0;  // threads in state converging
  unsigned simd_rounds = 0;

  unsigned countdown = 1;      // yield points until the next slow-path yield
  unsigned check_countdown = check_every;
  unsigned lanes_check_countdown = lanes_barrier_check_every;
  unsigned lone_count = 0;

  // Stall detection: last heartbeat seen of every participant and when it last moved.
  unsigned probe = 0;
  int suspect = -1;  // the participant last found stalled
  unsigned stalled_looks = 0;  // looks in a row that found a stalled participant
  long saved_timer_slack = -1;  // worker 0: the dispatching thread's own, while shortened
  std::vector<uint64_t> seen_heartbeat;
  std::vector<steady::time_point> seen_at;

  arena storage;
  std::vector<std::pair<void*, size_t>> threadgroup_allocations;  // k-th call -> storage
  uint64_t threadgroup_bytes = 0;  // of the group being run

  // Where accesses outside their objects go (access_fault): zero-filled before each use.
  std::unique_ptr<unsigned char[]> sink;
  size_t sink_size = 0;

  // Storage of the work-group functions: group_scratch_bytes per thread, kept between groups.
  std::unique_ptr<unsigned char[]> scratch;
  size_t scratch_size = 0;

  // Per-thread values of a group run as lanes, kept between groups.
  std::unique_ptr<unsigned char[], void (*)(unsigned char*)> lane_values{nullptr, [](unsigned char* p) {
    ::operator delete(p, std::align_val_t(64));
  }};
  size_t lane_values_size = 0;
};

constexpr size_t group_scratch_bytes = 16;
// Readable bytes behind every threadgroup array (as behind buffers and private arrays).
constexpr size_t object_padding = 64;
// Accesses wider than this outside their objects end their thread at once.
constexpr size_t max_sink_size = 64 * 1024;

thread_local worker* tl_worker __attribute__((tls_model("initial-exec"))) = nullptr;

// The workers of one dispatch at a time. A dispatch takes a pool nobody uses (or a new one), so
// dispatches of different queues run side by side and a runaway kernel holds only its own pool
// until the watchdog ends it.
struct pool {
  std::vector<worker*> workers;
  std::vector<worker_shared*> shared;
  std::atomic<uint32_t> generation{0};
  // generation << 32 | participants of the current job; the participants drop to 0 when the job
  // closes (every group is taken up), after which no worker joins it.
  std::atomic<uint64_t> release{0};
  std::atomic<uint32_t> sleepers{0};
  std::atomic<dispatch*> job{nullptr};
  std::atomic<uint32_t> joined{0};  // workers other than the dispatcher inside the current job
  std::atomic<bool> dispatcher_sleeping{false};
};

// Pools not in use. Pools and their threads are process-wide and never destroyed: exit handlers
// may still wait for command buffers.
struct pool_list {
  std::mutex mutex;
  std::vector<pool*> idle;
};

pool_list& pools() {
  static pool_list* p = new pool_list;
  return *p;
}

pool* take_pool() {
  pool_list& list = pools();
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.idle.empty()) {
      pool* p = list.idle.back();
      list.idle.pop_back();
      return p;
    }
  }
  return new pool;
}

void return_pool(pool* p) {
  pool_list& list = pools();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.idle.push_back(p);
}

// ---- fibers ----------------------------------------------------------------------------------

void fiber_body();

// `leaving`: the switch leaves `from` for good (it is never switched to again).
inline void switch_context(fiber* from, fiber* to, bool leaving = false) {
#ifdef SOFTMETAL_ASAN
  __sanitizer_start_switch_fiber(leaving ? nullptr : &from->asan_fake_stack, to->asan_bottom, to->asan_size);
#else
  (void)leaving;
#endif
#ifdef SOFTMETAL_TSAN
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
#ifdef SOFTMETAL_ASM_SWITCH
  softmetal_fiber_switch(&from->context, to->context);
#else
  ctx::transfer_t t = ctx::jump_fcontext(to->context, from);
  static_cast<fiber*>(t.data)->context = t.fctx;
#endif
#ifdef SOFTMETAL_ASAN
  __sanitizer_finish_switch_fiber(from->asan_fake_stack, nullptr, nullptr);
#endif
}

// The first thing a new fiber does.
inline void entered_fiber() {
#ifdef SOFTMETAL_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

// The stack of the thread that runs as worker w: where fibers switch back to.
void note_thread_stack(worker* w) {
#ifdef SOFTMETAL_ASAN
  struct bounds {
    const void* bottom = nullptr;
    size_t size = 0;
  };
  thread_local bounds own;
  if (!own.bottom) {
    pthread_attr_t attr;
    void* bottom = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &bottom, &size);
      pthread_attr_destroy(&attr);
    }
    own.bottom = bottom, own.size = size;
  }
  w->main.asan_bottom = own.bottom;
  w->main.asan_size = own.size;
#else
  (void)w;
#endif
}

#ifndef SOFTMETAL_ASM_SWITCH
void boost_fiber_entry(ctx::transfer_t t) {
  static_cast<fiber*>(t.data)->context = t.fctx;
  fiber_body();
}
#endif

// A context that starts fiber_body() on the stack below `top`.
void* make_context(char* top, size_t size) {
#ifdef SOFTMETAL_ASM_SWITCH
  (void)size;
  auto* sp = reinterpret_cast<void**>(uintptr_t(top) & ~uintptr_t(15)) - 9;
  // Popped by softmetal_fiber_switch: r15 r14 r13 r12 rbx rbp, then the return address. The
  // start frame's call then sees a 16-byte aligned stack, as the ABI wants.
  sp[0] = sp[1] = nullptr;
  sp[2] = reinterpret_cast<void*>(&fiber_body);
  sp[3] = sp[4] = sp[5] = nullptr;
  sp[6] = reinterpret_cast<void*>(&softmetal_fiber_start);
  sp[7] = sp[8] = nullptr;
  return sp;
#else
  return ctx::make_fcontext(top, size, boost_fiber_entry);
#endif
}

inline void jump(worker* w, fiber* from, fiber* to) {
  w->current = to;
  switch_context(from, to);
}

[[noreturn]] void abandon(worker* w) {
  fiber* f = w->current;
  w->current = &w->main;
  switch_context(f, &w->main, true);
  __builtin_unreachable();
}

// Ends the dispatch and leaves the fiber for good; nothing on its stack is ever destroyed, so
// `what` must not be owned by it.
[[noreturn]] void fault_in(worker* w, const char* what) {
  w->job->fail(what);
  abandon(w);
}

inline void beat(worker* w) {
  w->shared->heartbeat.store(w->shared->heartbeat.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
}

// The next runnable thread after `cur`: first in cur's SIMD group, then in the following SIMD
// groups; cur itself only when nothing else can run. Null when nothing is runnable.
inline fiber* pick_next_slow(worker* w, fiber* cur);

inline fiber* pick_next(worker* w, fiber* cur) {
  // Usually the next thread of the SIMD group.
  uint32_t i = cur->index + 1;
  if ((i & (simd_width - 1)) && i < w->threads && cur[1].state == fiber_state::runnable)
    return cur + 1;
  return pick_next_slow(w, cur);
}

inline fiber* pick_next_slow(worker* w, fiber* cur) {
  fiber* f = w->fibers.data();
  uint32_t n = w->threads;
  uint32_t base = cur->index & ~(simd_width - 1);
  uint32_t end = std::min(base + simd_width, n);
  for (uint32_t i = cur->index + 1; i < end; ++i)
    if (f[i].state == fiber_state::runnable) return &f[i];
  if (++w->simd_rounds < max_simd_rounds) {
    for (uint32_t i = base; i < cur->index; ++i)
      if (f[i].state == fiber_state::runnable) return &f[i];
  }
  w->simd_rounds = 0;
  uint32_t simd = base / simd_width;
  for (uint32_t k = 1; k <= w->simd_groups; ++k) {
    uint32_t s = (simd + k) % w->simd_groups;
    uint32_t lo = s * simd_width, hi = std::min(lo + simd_width, n);
    for (uint32_t i = lo; i < hi; ++i)
      if (f[i].state == fiber_state::runnable && &f[i] != cur) return &f[i];
  }
  return cur->state == fiber_state::runnable ? cur : nullptr;
}

// Threads of a SIMD group that wait to converge go on once no thread of the SIMD group can run
// any more: every one of them has reached such a point, a barrier or its end. The SIMD group
// holds no converging thread while another of its threads can run.
void settle_simd(worker* w, uint32_t index) {
  if (w->converging == 0) return;
  fiber* f = w->fibers.data();
  const uint32_t lo = index & ~(simd_width - 1), hi = std::min(lo + simd_width, w->threads);
  bool waiting = false;
  for (uint32_t i = lo; i < hi; ++i) {
    if (f[i].state == fiber_state::runnable) return;
    waiting = waiting || f[i].state == fiber_state::converging;
  }
  if (!waiting) return;
  for (uint32_t i = lo; i < hi; ++i)
    if (f[i].state == fiber_state::converging) {
      f[i].state = fiber_state::runnable;
      --w->converging;
    }
}

void release_barrier(worker* w) {
  fiber* f = w->fibers.data();
  for (uint32_t i = 0; i < w->threads; ++i)
    if (f[i].state == fiber_state::at_barrier) f[i].state = fiber_state::runnable;
  w->arrived = 0;
}

// Whether participant j has not taken the dispatch up yet, or is taken as not running (its
// heartbeat has not moved for a while: preempted, or in a long stretch without calls).
bool stalled(worker* w, unsigned j, steady::time_point now) {
  worker_shared* s = w->job->workers->shared[j];
  worker_state state = s->state.load(std::memory_order_relaxed);
  // A participant that has not joined matters only while groups are left for it to take up.
  if (state != worker_state::running)
    return state == worker_state::released &&
           w->job->next_group.load(std::memory_order_relaxed) < w->job->group_count;
  if (s->waiting.load(std::memory_order_relaxed)) return false;
  uint64_t beat_now = s->heartbeat.load(std::memory_order_relaxed);
  if (beat_now != w->seen_heartbeat[j]) {
    w->seen_heartbeat[j] = beat_now;
    w->seen_at[j] = now;
    return false;
  }
  return now - w->seen_at[j] >= stall_threshold;
}

// Whether a co-resident worker seems not to run. Looks at the last one found stalled, else at
// one participant per call, in turn.
bool coresident_stalled(worker* w, steady::time_point now) {
  unsigned n = w->job->participants;
  if (n <= 1) return false;
  if (w->suspect >= 0) {
    if (stalled(w, unsigned(w->suspect), now)) return true;
    w->suspect = -1;
  }
  unsigned j = w->probe = (w->probe + 1) % n;
  if (j == w->index) j = w->probe = (j + 1) % n;
  if (!stalled(w, j, now)) return false;
  w->suspect = int(j);
  return true;
}

void check_watchdog(worker* w, steady::time_point now) {
  if (now < w->job->deadline) return;
  w->job->fail("ran past the watchdog limit of " + std::to_string(w->job->watchdog_ms) + " ms");
  abandon(w);
}

void check_abort(worker* w) {
  if (w->job->abort.load(std::memory_order_relaxed)) abandon(w);
}

[[noreturn]] void fiber_exit(worker* w, fiber* f) {
  f->state = fiber_state::done;
  --w->live;
  settle_simd(w, f->index);
  if (w->arrived > 0 && w->arrived == w->live) release_barrier(w);
  fiber* next = w->live ? pick_next(w, f) : nullptr;
  fiber* to = next ? next : &w->main;
  w->countdown = w->job->yield_interval;
  w->current = to;
  switch_context(f, to, true);
  __builtin_unreachable();
}

void fill_ids(sm_thread_ids& ids, const dispatch& job, const uint32_t group[3], uint32_t index) {
  const detail::grid_size& t = job.threads_per_group;
  uint32_t local[3] = {index % t.width, (index / t.width) % t.height,
                       index / (t.width * t.height)};
  const uint32_t size[3] = {t.width, t.height, t.depth};
  const uint32_t count[3] = {job.groups.width, job.groups.height, job.groups.depth};
  for (int d = 0; d < 3; ++d) {
    ids.thread_position_in_threadgroup[d] = local[d];
    ids.threadgroup_position_in_grid[d] = group[d];
    ids.thread_position_in_grid[d] = group[d] * size[d] + local[d];
    ids.threads_per_threadgroup[d] = size[d];
    ids.threadgroups_per_grid[d] = count[d];
  }
  ids.thread_index_in_threadgroup = index;
  ids.thread_index_in_simdgroup = index % simd_width;
  ids.simdgroup_index_in_threadgroup = index / simd_width;
}

sm_launch_args launch_args(const dispatch& job, const sm_thread_ids* ids) {
  const detail::dispatch_resources& r = *job.resources;
  return sm_launch_args{r.buffers, r.textures, ids, r.buffer_lengths, r.buffer_readable};
}

void run_plain(worker* w, fiber* f) {
  dispatch& job = *w->job;
  uint32_t group[3];
  std::copy(f->ids.threadgroup_position_in_grid, f->ids.threadgroup_position_in_grid + 3, group);
  sm_launch_args args = launch_args(job, &f->ids);
  if (job.lanes) {  // the kernel runs every thread of the group itself
    fill_ids(f->ids, job, group, 0);
    f->threadgroup_calls = 0;
    job.launch(&args);
    return;
  }
  for (uint32_t i = 0; i < w->threads; ++i) {
    fill_ids(f->ids, job, group, i);
    f->threadgroup_calls = 0;
    job.launch(&args);
    if ((i & 63) == 63) check_abort(w);
  }
}

void fiber_body() {
  entered_fiber();
  worker* w = tl_worker;
  fiber* f = w->current;
  // Compiled kernels throw nothing; a C++ launcher that does ends the dispatch, not the process.
  // The handler is left before the fiber is abandoned.
  bool thrown = false;
  try {
    if (w->plain) {
      run_plain(w, f);
    } else {
      sm_launch_args args = launch_args(*w->job, &f->ids);
      w->job->launch(&args);
    }
  } catch (const std::exception& e) {
    w->job->fail(e.what());
    thrown = true;
  } catch (...) {
    w->job->fail("unknown exception");
    thrown = true;
  }
  if (thrown) abandon(w);
  fiber_exit(w, f);
}

fiber& prepare_fiber(worker* w, uint32_t i) {
  fiber& f = w->fibers[i];
  if (!f.stack_top) f.stack_top = allocate_stack();
#ifdef SOFTMETAL_TSAN
  if (!f.tsan) f.tsan = __tsan_create_fiber(0);
#endif
#ifdef SOFTMETAL_ASAN
  // Every earlier thread on this stack left its frames' shadow behind: a finished one leaves by a
  // switch, never returning through fiber_body, and an abandoned one stops anywhere.
  __asan_unpoison_memory_region(f.stack_top - fiber_stack_size, fiber_stack_size);
  f.asan_bottom = f.stack_top - fiber_stack_size;
  f.asan_size = fiber_stack_size;
#endif
  f.index = i;
  f.state = fiber_state::runnable;
  f.threadgroup_calls = 0;
  f.counting = false;
  // Stack tops at different offsets within their pages: at the same offset, the tops of a SIMD
  // group's stacks would compete for one L1 cache set on every switch.
  size_t colour = (i % 64) * 64;
  f.context = make_context(f.stack_top - colour, fiber_stack_size - colour);
  return f;
}

void run_group(worker* w, uint64_t linear) {
  dispatch& job = *w->job;
  uint32_t group[3] = {uint32_t(linear % job.groups.width),
                       uint32_t(linear / job.groups.width % job.groups.height),
                       uint32_t(linear / (uint64_t(job.groups.width) * job.groups.height))};
  beat(w);
  w->storage.reset();
  w->threadgroup_allocations.clear();
  w->threadgroup_bytes = 0;
  w->plain = !job.fibers;
  w->threads = job.threads;
  w->simd_groups = (job.threads + simd_width - 1) / simd_width;
  w->simd_rounds = 0;
  w->arrived = 0;
  w->converging = 0;
  uint32_t count = w->plain ? 1 : job.threads;
  if (w->fibers.size() < count) w->fibers.resize(count);
  for (uint32_t i = 0; i < count; ++i) fill_ids(prepare_fiber(w, i).ids, job, group, i);
  w->live = count;
  w->countdown = job.yield_interval;
  jump(w, &w->main, &w->fibers[0]);
  w->current = nullptr;
}

void run_groups(worker* w, dispatch* job) {
  note_thread_stack(w);
  w->job = job;
  w->seen_heartbeat.assign(job->participants, UINT64_MAX);
  w->seen_at.assign(job->participants, steady::now());
  w->check_countdown = check_every;
  w->suspect = -1;
  w->stalled_looks = 0;
  w->shared->state.store(worker_state::running);
  // Groups go to whoever asks first: a participant that is slow to wake holds none back. Groups
  // whose threads may wait for other threads (fibers) go one at a time, so that as many of them
  // run at once as there are participants; the others go in runs (group_run_target).
  uint64_t run = 1;
  for (;;) {
    const uint64_t first = job->next_group.fetch_add(run);
    if (first >= job->group_count) return;
    const uint64_t end = std::min(first + run, job->group_count);
    const steady::time_point started = job->fibers ? steady::time_point() : steady::now();
    for (uint64_t g = first; g < end; ++g) {
      if (job->abort.load(std::memory_order_relaxed)) return;
      try {
        run_group(w, g);
      } catch (const std::exception& e) {  // fiber stacks that cannot be had
        job->fail(std::string("the executor failed to start a threadgroup: ") + e.what());
      }
    }
    if (job->fibers) continue;
    const steady::duration took = steady::now() - started;
    if (took < group_run_target && run < longest_group_run)
      run *= 2;
    else if (took > 4 * group_run_target && run > 1)
      run /= 2;
  }
}

// ---- services --------------------------------------------------------------------------------

[[noreturn]] void outside_dispatch(const char* call) {
  std::fprintf(stderr, "softmetal: %s called outside a kernel dispatch\n", call);
  std::abort();
}

// Regular look at the clock from yields and barriers: watchdog and fairness to co-resident
// workers that do not get a CPU.
__attribute__((noinline)) void clock_check(worker* w) {
  steady::time_point now = steady::now();
  check_watchdog(w, now);
  if (coresident_stalled(w, now)) sched_yield();
}

// Looks at the clock when `countdown` runs out, then counts `every` again.
inline void periodic_check(worker* w, unsigned& countdown, unsigned every) {
  if (__builtin_expect(--countdown == 0, 0)) {
    countdown = every;
    clock_check(w);
  }
}

inline void periodic_check(worker* w) { periodic_check(w, w->check_countdown, check_every); }

void yield_slow(worker* w) {
  beat(w);
  check_abort(w);
  if (w->plain) {
    w->countdown = w->job->yield_interval;
    periodic_check(w);
    return;
  }
  if (w->live - w->arrived - w->converging <= 1) {
    // Nothing else of the group can run: the thread most likely spins on memory that another
    // group writes. Let co-resident workers that are not running get a CPU.
    w->countdown = 1;
    if (++w->lone_count % lone_check_every) return;
    steady::time_point now = steady::now();
    check_watchdog(w, now);
    if (!coresident_stalled(w, now)) {
      w->stalled_looks = 0;
      return;
    }
    if (w->index == 0 && w->saved_timer_slack < 0) {
      w->saved_timer_slack = prctl(PR_GET_TIMERSLACK);
      prctl(PR_SET_TIMERSLACK, 1000UL);
    }
    long ns = std::min(stall_sleep_min_ns << std::min(w->stalled_looks++ / 4, 6u), stall_sleep_max_ns);
    timespec pause{0, ns};
    w->shared->waiting.store(true, std::memory_order_relaxed);
    nanosleep(&pause, nullptr);
    w->shared->waiting.store(false, std::memory_order_relaxed);
    beat(w);
    return;
  }
  periodic_check(w);
  fiber* cur = w->current;
  fiber* next = pick_next(w, cur);
  w->countdown = w->job->yield_interval;
  if (next != cur) {
    jump(w, cur, next);
    check_abort(w);
  }
}

// Kernels count their loop passes down themselves and call this when their count runs out; they
// are told how many passes to go until the next call. A thread's first call (its count starts at
// 1) takes its turn's count from the worker's countdown; every later call ends the count handed
// out, which is the worker's countdown running out. A lone thread is told 1: its every pass looks
// after co-resident workers.
uint32_t svc_yield() {
  worker* w = tl_worker;
  if (__builtin_expect(w == nullptr, 0)) return 1u << 30;
  fiber* cur = w->current;
  if (!cur->counting) {
    cur->counting = true;
    if (--w->countdown != 0) return w->countdown;
  }
  yield_slow(w);
  return w->countdown;
}

// The running thread waits (at a barrier or to converge): the worker goes on with the next
// runnable thread, and the waiting one resumes here once it is runnable and picked again.
void wait_here(worker* w, fiber* cur) {
  fiber* next = pick_next(w, cur);
  w->countdown = w->job->yield_interval;
  jump(w, cur, next);
  check_abort(w);
}

void svc_barrier() {
  worker* w = tl_worker;
  if (w == nullptr) return;
  beat(w);
  check_abort(w);
  if (w->plain) {
    // A group run as lanes meets here between its regions; one run without fibers never may.
    if (w->threads > 1 && !w->job->lanes) fault_in(w, "threadgroup barrier in a kernel run without fibers");
    periodic_check(w, w->lanes_check_countdown, lanes_barrier_check_every);
    return;
  }
  fiber* cur = w->current;
  cur->state = fiber_state::at_barrier;
  ++w->arrived;
  settle_simd(w, cur->index);
  if (w->arrived == w->live) {
    release_barrier(w);
    periodic_check(w);
    return;
  }
  wait_here(w, cur);
}

// A SIMD group keeps lock step where a kernel waits on memory: while a thread spins in a branch of
// an if, the other threads of its SIMD group wait where the if ends (the kernel compiler puts this
// call after every if whose branches hold a loop that may wait for another thread), as they would
// on a GPU. A thread that waits for another SIMD group's thread sees it progress; one that waits
// for a thread of its own SIMD group held behind such an if waits for ever, as on a GPU, until
// the watchdog ends the dispatch. A group run in one loop (no fibers) has nothing to wait for.
void svc_converge() {
  worker* w = tl_worker;
  if (w == nullptr) return;
  beat(w);
  check_abort(w);
  if (w->plain) return;
  fiber* cur = w->current;
  cur->state = fiber_state::converging;
  ++w->converging;
  settle_simd(w, cur->index);
  if (cur->state == fiber_state::runnable) {  // the last of its SIMD group to arrive
    periodic_check(w);
    return;
  }
  wait_here(w, cur);
}

void* svc_threadgroup_alloc(size_t size, size_t align) {
  worker* w = tl_worker;
  if (w == nullptr) outside_dispatch("threadgroup_alloc");
  if (align == 0) align = 1;
  if (align & (align - 1)) fault_in(w, "threadgroup storage with an alignment that is not a power of two");
  uint32_t k = w->current->threadgroup_calls++;
  auto& allocations = w->threadgroup_allocations;
  if (k < allocations.size()) {
    auto [ptr, have] = allocations[k];
    if (size > have || uintptr_t(ptr) % align)
      fault_in(w, "threads of a group asked for different threadgroup storage");
    return ptr;
  }
  if (size > detail::max_threadgroup_memory - w->threadgroup_bytes) {
    static const std::string text = "threadgroup memory of a group exceeds the device's limit of " +
                                    std::to_string(detail::max_threadgroup_memory) + " bytes";
    fault_in(w, text.c_str());
  }
  w->threadgroup_bytes += size;
  void* p = nullptr;
  try {
    // Kernels may read the padding behind an array (merged vector loads).
    p = w->storage.allocate(size + object_padding, align);
    allocations.emplace_back(p, size);
  } catch (const std::bad_alloc&) {
    p = nullptr;
  }
  if (!p) fault_in(w, "threadgroup storage cannot be had");
  return p;
}

const sm_thread_ids* svc_thread_ids() {
  worker* w = tl_worker;
  if (w == nullptr || w->current == nullptr || w->current == &w->main) outside_dispatch("thread_ids");
  return &w->current->ids;
}

// Every thread of a group asks for the same room (the group's thread count is fixed), so the
// storage is only replaced at the first request of a group, before any thread of it holds it.
void* svc_group_scratch(size_t size) {
  worker* w = tl_worker;
  if (w == nullptr) outside_dispatch("group_scratch");
  const size_t room = size_t(std::max<uint32_t>(w->threads, 1)) * group_scratch_bytes;
  if (size > room) fault_in(w, "a work-group function on a value wider than 16 bytes");
  if (w->scratch_size < room) {
    w->scratch.reset(new (std::nothrow) unsigned char[room]());
    w->scratch_size = w->scratch ? room : 0;
    if (!w->scratch) fault_in(w, "storage of a work-group function cannot be had");
  }
  return w->scratch.get();
}

void* svc_lane_storage(size_t size) {
  worker* w = tl_worker;
  if (w == nullptr) outside_dispatch("lane_storage");
  if (size > w->lane_values_size) {
    // Grown in steps, so that groups of growing needs do not reallocate every time.
    const size_t room = std::max<size_t>({size, 2 * w->lane_values_size, 4096});
    w->lane_values.reset();
    w->lane_values_size = 0;
    void* p = ::operator new(room, std::align_val_t(64), std::nothrow);
    if (!p) fault_in(w, "storage of a group's threads cannot be had");
    w->lane_values.reset(static_cast<unsigned char*>(p));
    w->lane_values_size = room;
  }
  return w->lane_values.get();
}

std::string access_fault_text(uint32_t access, const sm_object* object, int64_t element) {
  const char* what = access == SM_ACCESS_STORE    ? "store"
                     : access == SM_ACCESS_ATOMIC ? "atomic operation"
                                                  : "load";
  std::string where = "the object of a pointer made from an address";
  if (object) {
    const std::string name = object->name ? object->name : "";
    if (object->kind == SM_OBJECT_BUFFER) where = "buffer " + std::to_string(object->index);
    if (object->kind == SM_OBJECT_THREADGROUP) where = "threadgroup array " + name;
    if (object->kind == SM_OBJECT_PRIVATE) where = "private array " + name;
    if (object->kind == SM_OBJECT_TEXTURE) {
      where = "a texture";
      if (const worker* w = tl_worker; w && w->job && object->view)
        for (unsigned i = 0; i < detail::max_bound_resources; ++i)
          if (w->job->resources->textures[i] == object->view) {
            where = "texture " + std::to_string(i);
            break;
          }
    }
  }
  return std::string(what) + " outside " + where + " at index " + std::to_string(element);
}

// An access outside its object: the first of a dispatch is its error; the access goes to the
// worker's zero-filled sink, and the thread runs on until it next meets the executor.
void* svc_access_fault(uint32_t access, const sm_object* object, int64_t element, uint64_t size) {
  worker* w = tl_worker;
  if (w == nullptr || w->job == nullptr) outside_dispatch("access_fault");
  if (!w->job->abort.load(std::memory_order_relaxed)) w->job->fail(access_fault_text(access, object, element));
  if (size > max_sink_size) fault_in(w, "an access wider than 64 KiB outside its object");
  if (w->sink_size < size) {
    w->sink.reset(new (std::nothrow) unsigned char[max_sink_size]);
    w->sink_size = w->sink ? max_sink_size : 0;
    if (!w->sink) fault_in(w, "storage for an access outside its object cannot be had");
  }
  std::memset(w->sink.get(), 0, size_t(size));
  return w->sink.get();
}

// What names the buffers and the threadgroup storage that pointers made of integers reach.
struct object_names {
  sm_object buffers[detail::max_bound_resources];
  sm_object group = {SM_OBJECT_THREADGROUP, 0, "(at an address)", nullptr};
  object_names() {
    for (uint32_t i = 0; i < detail::max_bound_resources; ++i) buffers[i] = {SM_OBJECT_BUFFER, i, nullptr, nullptr};
  }
};
const object_names names_of_objects;

int svc_object_at(uint64_t address, sm_bounds* out) {
  worker* w = tl_worker;
  if (w == nullptr || w->job == nullptr) return 0;
  const detail::dispatch_resources& r = *w->job->resources;
  for (unsigned i = 0; i < detail::max_bound_resources; ++i) {
    if (r.buffers[i] && address - uintptr_t(r.buffers[i]) < r.buffer_readable[i]) {
      *out = {r.buffers[i], r.buffer_lengths[i], r.buffer_readable[i], &names_of_objects.buffers[i]};
      return 1;
    }
  }
  for (const auto& [p, size] : w->threadgroup_allocations) {
    if (address - uintptr_t(p) < size + object_padding) {
      *out = {p, size, size + object_padding, &names_of_objects.group};
      return 1;
    }
  }
  return 0;
}

[[noreturn]] void svc_fault(const char* what) {
  worker* w = tl_worker;
  if (w == nullptr) {
    std::fprintf(stderr, "softmetal: kernel fault outside a dispatch: %s\n", what ? what : "");
    std::abort();
  }
  fault_in(w, what && *what ? what : "fault");
}

uint64_t svc_take(uint32_t slot, uint64_t count) {
  worker* w = tl_worker;
  if (w == nullptr) outside_dispatch("take");
  if (slot >= SM_TAKE_SLOTS) fault_in(w, "take of a counter the dispatch does not have");
  return w->job->taken[slot].fetch_add(count, std::memory_order_relaxed);
}

// SM_FAULT_* bits of the test hooks; kernels read them with atomic loads.
uint32_t injected_faults = 0;

const sm_services service_table = {svc_barrier,    svc_yield,        svc_threadgroup_alloc,
                                   svc_fault,      &injected_faults, svc_thread_ids,
                                   svc_group_scratch, svc_access_fault, svc_object_at,
                                   svc_lane_storage, svc_converge,   svc_take};

// ---- division traps --------------------------------------------------------------------------
// The compiled kernels check scalar divisions and the division statements the compiler knows;
// any other integer division by zero (vector lanes inside a larger expression, for one) traps in
// the hardware. A SIGFPE raised by a kernel thread on its fiber during a dispatch ends that
// dispatch as a fault: the handler makes the interrupted thread continue in division_trap(), on
// its own stack below the faulting frame, and the return from the handler restores the signal
// mask. Any other SIGFPE goes to the handler installed before, or ends the process as it would
// have without this one.

#if defined(__x86_64__)
constexpr const char* division_trap_text =
    "integer division by zero or overflow (the most negative value divided by -1)";

struct sigaction previous_fpe_action;

// A signal that is not a kernel thread's fault goes to the handler installed before ours, or
// ends the process as it would have without ours.
void pass_on(const struct sigaction& prev, int sig, siginfo_t* info, void* context) {
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else if (info->si_code > 0 || prev.sa_handler == SIG_DFL) {
    // The default action: the faulting instruction runs again and ends the process; a signal
    // sent by a process is sent again and delivered when this handler returns.
    signal(sig, SIG_DFL);
    if (info->si_code <= 0) raise(sig);
  }
}

[[noreturn]] void division_trap() { fault_in(tl_worker, division_trap_text); }

bool on_kernel_fiber(const worker* w, uintptr_t sp) {
  if (w == nullptr || w->job == nullptr || w->current == nullptr || w->current == &w->main) return false;
  uintptr_t top = uintptr_t(w->current->stack_top);
  return top != 0 && sp <= top && sp > top - fiber_stack_size;
}

void fpe_handler(int sig, siginfo_t* info, void* context) {
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF) {
    uintptr_t sp = uintptr_t(regs[REG_RSP]);
    if (on_kernel_fiber(tl_worker, sp)) {
      // As if the faulting instruction called division_trap: below the red zone, with the
      // stack aligned as at a function's entry.
      sp = ((sp - 128) & ~uintptr_t(15)) - 8;
      *reinterpret_cast<uintptr_t*>(sp) = 0;
      regs[REG_RSP] = greg_t(sp);
      regs[REG_RIP] = greg_t(reinterpret_cast<uintptr_t>(&division_trap));
      return;
    }
  }
  pass_on(previous_fpe_action, sig, info, context);
}
#endif  // x86-64; elsewhere integer division does not trap

// ---- memory faults of kernel threads ---------------------------------------------------------
// Kernel code reaches no memory outside its objects, but a kernel thread can still run out of
// stack (deep calls, recursion, large private arrays of called functions). It then faults in the
// guard region below its fiber stack. A SIGSEGV or SIGBUS of a kernel thread on its fiber during a
// dispatch ends that dispatch as a fault: the handler runs on the thread's alternate signal
// stack and makes the thread continue in memory_trap() at the top of its own fiber stack, which
// the abandoned fiber never returns to. Every other such signal goes on as a SIGFPE does.

#if defined(__x86_64__)
struct sigaction previous_segv_action, previous_bus_action;

thread_local const char* memory_trap_text __attribute__((tls_model("initial-exec"))) = nullptr;

[[noreturn]] void memory_trap() { fault_in(tl_worker, memory_trap_text); }

void memory_fault_handler(int sig, siginfo_t* info, void* context) {
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const worker* w = tl_worker;
  const uintptr_t sp = uintptr_t(regs[REG_RSP]), address = uintptr_t(info->si_addr);
  if (info->si_code > 0 && w != nullptr && w->job != nullptr && w->current != nullptr &&
      w->current != &w->main) {
    const uintptr_t top = uintptr_t(w->current->stack_top), bottom = top - fiber_stack_size;
    const bool in_guard = address < bottom && address >= bottom - stack_guard_size;
    if (top != 0 && (in_guard || (sp <= top && sp > bottom - stack_guard_size))) {
      memory_trap_text = in_guard ? "stack overflow of a kernel thread (deep calls or large private arrays)"
                                  : "memory fault of a kernel thread";
      uintptr_t at = ((top - 8192) & ~uintptr_t(15)) - 8;
#ifdef SOFTMETAL_ASAN
      // The frames the trap makes there lie where the fiber's frames were poisoned.
      __asan_unpoison_memory_region(reinterpret_cast<void*>(bottom), at + 8 - bottom);
#endif
      *reinterpret_cast<uintptr_t*>(at) = 0;
      regs[REG_RSP] = greg_t(at);
      regs[REG_RIP] = greg_t(reinterpret_cast<uintptr_t>(&memory_trap));
      return;
    }
  }
  pass_on(sig == SIGBUS ? previous_bus_action : previous_segv_action, sig, info, context);
}

// The handler runs on an alternate signal stack: the faulting stack has no room left. Threads
// that run kernel threads get one (unless they have one already) for as long as they live.
struct alternate_stack {
  std::unique_ptr<char[]> memory;
  alternate_stack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const size_t size = std::max<size_t>(64 * 1024, size_t(SIGSTKSZ));
    memory.reset(new (std::nothrow) char[size]);
    if (!memory) return;
    stack_t s{};
    s.ss_sp = memory.get();
    s.ss_size = size;
    if (sigaltstack(&s, nullptr) != 0) memory.reset();
  }
  ~alternate_stack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};
#endif

void install_memory_trap() {
#if defined(__x86_64__)
  thread_local alternate_stack stack;
  (void)stack;
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = memory_fault_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv_action);
    sigaction(SIGBUS, &action, &previous_bus_action);
  });
#endif
}

void install_division_trap() {
#if defined(__x86_64__)
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = fpe_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGFPE, &action, &previous_fpe_action);
  });
#endif
}

// ---- the pool --------------------------------------------------------------------------------

uint32_t wait_for_release(pool& pl, uint32_t seen) {
  steady::time_point start = steady::now();
  for (unsigned spins = 0;; ++spins) {
    if (pl.generation.load(std::memory_order_acquire) != seen) return 0;
    if ((spins & 63) == 63) {
      auto waited = steady::now() - start;
      if (waited >= warm_spin) break;
      if (waited >= hot_spin) sched_yield();
    }
    cpu_relax();
  }
  for (;;) {
    pl.sleepers.fetch_add(1);
    if (pl.generation.load() == seen) futex_wait(pl.generation, seen);
    pl.sleepers.fetch_sub(1);
    if (pl.generation.load(std::memory_order_acquire) != seen) return 0;
  }
}

void finish_groups(worker* w) {
  w->job = nullptr;
  w->shared->state.store(worker_state::idle);
}

// A worker other than the dispatcher joins the job it was released for, unless the job closed
// meanwhile: joined counts it in before it looks (the dispatcher closes before it looks at
// joined), so the dispatcher never returns while a worker that took the job up still runs.
void join_job(pool& pl, worker* w, uint64_t release) {
  pl.joined.fetch_add(1);
  if (pl.release.load() == release) {
    run_groups(w, pl.job.load(std::memory_order_acquire));
    finish_groups(w);
  }
  if (pl.joined.fetch_sub(1) == 1 && pl.dispatcher_sleeping.load()) futex_wake(pl.joined, 1);
}

void worker_main(pool* owner, worker* w, uint32_t seen) {
  pool& pl = *owner;
  install_memory_trap();
  tl_worker = w;
  prctl(PR_SET_TIMERSLACK, 1000UL);  // short sleeps of lone spinning threads stay short
  pthread_setname_np(pthread_self(), "softmetal-work");
#ifdef SOFTMETAL_TSAN
  w->main.tsan = __tsan_get_current_fiber();
#endif
  for (;;) {
    wait_for_release(pl, seen);
    uint64_t release = pl.release.load(std::memory_order_acquire);
    seen = uint32_t(release >> 32);
    if (w->index >= uint32_t(release)) continue;
    join_job(pl, w, release);
  }
}

// Worker 0 is the thread that dispatches; the others are threads of the pool.
void grow_pool(pool& pl, unsigned count) {
  while (pl.workers.size() < std::max(count, 1u)) {
    auto w = std::make_unique<worker>();
    auto shared = std::make_unique<worker_shared>();
    w->index = unsigned(pl.workers.size());
    w->shared = shared.get();
    pl.workers.reserve(w->index + 1);
    pl.shared.reserve(w->index + 1);
    if (w->index > 0) std::thread(worker_main, &pl, w.get(), pl.generation.load()).detach();
    pl.shared.push_back(shared.release());
    pl.workers.push_back(w.release());
  }
}

std::string run_dispatch(const std::string& function_name, sm_launcher launch, bool fibers, bool lanes,
                         const detail::dispatch_resources& resources, detail::grid_size groups,
                         detail::grid_size threads_per_group) {
  struct pool_holder {
    pool* p = take_pool();
    ~pool_holder() { return_pool(p); }
  } held;
  pool& pl = *held.p;
  dispatch job;
  job.workers = &pl;
  job.function_name = &function_name;
  job.launch = launch;
  job.fibers = fibers && !lanes;
  job.lanes = lanes;
  job.resources = &resources;
  job.groups = groups;
  job.threads_per_group = threads_per_group;
  job.group_count = groups.count();
  job.threads = uint32_t(threads_per_group.count());
  unsigned interval = hook_yield_interval.load();
  job.yield_interval = interval ? interval : default_yield_interval;
  int64_t watchdog = hook_watchdog_ms.load();
  job.watchdog_ms = watchdog > 0 ? std::min<int64_t>(watchdog, int64_t(1) << 40) : configured_watchdog_ms();
  unsigned p = coresident_groups();
  job.participants = unsigned(std::min<uint64_t>(p, job.group_count));
  job.deadline = steady::now() + std::chrono::milliseconds(job.watchdog_ms);

  install_division_trap();
  install_memory_trap();
  grow_pool(pl, job.participants);
  // Released, worker 0 (this thread) included: until a participant runs, spinning kernel
  // threads of the others take it as stalled and give it CPU time.
  for (unsigned i = 0; i < job.participants; ++i) pl.shared[i]->state.store(worker_state::released);
  const uint32_t generation = pl.generation.load() + 1;
  if (job.participants > 1) {
    pl.job.store(&job, std::memory_order_release);
    pl.release.store(uint64_t(generation) << 32 | job.participants, std::memory_order_release);
    pl.generation.store(generation);
    if (pl.sleepers.load() > 0) futex_wake(pl.generation, INT_MAX);
  }

  // This thread runs as worker 0.
  worker* self = pl.workers[0];
  assert(tl_worker == nullptr);
  tl_worker = self;
#ifdef SOFTMETAL_TSAN
  self->main.tsan = __tsan_get_current_fiber();
#endif
  run_groups(self, &job);
  tl_worker = nullptr;
  if (self->saved_timer_slack >= 0) {
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(self->saved_timer_slack));
    self->saved_timer_slack = -1;
  }
  finish_groups(self);

  // Every group is taken up (or the job was abandoned): participants that have not joined yet
  // are not waited for. Those that joined are running their last groups.
  if (job.participants > 1) {
    pl.release.store(uint64_t(generation) << 32);
    steady::time_point start = steady::now();
    for (unsigned spins = 0; pl.joined.load() != 0; ++spins) {
      if ((spins & 63) == 63) {
        auto waited = steady::now() - start;
        if (waited >= hot_spin) {
          pl.dispatcher_sleeping.store(true);
          for (uint32_t j; (j = pl.joined.load()) != 0;) futex_wait(pl.joined, j);
          pl.dispatcher_sleeping.store(false);
          break;
        }
        sched_yield();  // a worker may share this CPU
      }
      cpu_relax();
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  std::lock_guard<std::mutex> error_lock(job.error_mutex);
  return job.error;
}

class launcher_executable final : public detail::executable {
 public:
  launcher_executable(std::string name, sm_launcher launch, bool fibers, bool lanes, sm_kernel_info memory)
      : name_(std::move(name)), launch_(launch), fibers_(fibers), lanes_(lanes), memory_(memory) {}

  const std::string& function_name() const override { return name_; }

  std::string run(const detail::dispatch_resources& resources, detail::grid_size groups,
                  detail::grid_size threads_per_group) override {
    uint64_t threads = threads_per_group.count();
    uint32_t limit = max_total_threads_per_threadgroup();
    if (threads > limit)
      // The same text as the compute encoder's own check.
      return std::to_string(threads) + " threads per threadgroup exceed the pipeline's maximum of " +
             std::to_string(limit);
    if (threads == 0 || groups.count() == 0) return {};
    return run_dispatch(name_, launch_, fibers_, lanes_, resources, groups, threads_per_group);
  }

  uint32_t thread_execution_width() const override { return simd_width; }
  sm_kernel_info memory() const override { return memory_; }

  uint32_t max_total_threads_per_threadgroup() const override {
    uint32_t limit = hook_thread_limit.load();
    return limit ? limit : default_thread_limit;
  }

 private:
  std::string name_;
  sm_launcher launch_;
  bool fibers_, lanes_;
  sm_kernel_info memory_;
};

}  // namespace

const sm_services* services() { return &service_table; }

unsigned coresident_groups() {
  unsigned p = hook_coresident.load();
  return p ? p : hardware_threads();
}

std::shared_ptr<detail::executable> make_launcher_executable(std::string function_name,
                                                             sm_launcher launch,
                                                             bool needs_fibers,
                                                             sm_kernel_info memory, bool lanes) {
  return std::make_shared<launcher_executable>(std::move(function_name), launch, needs_fibers, lanes, memory);
}

}  // namespace softmetal::exec

namespace softmetal::test {

void set_coresident_groups(unsigned p) { exec::hook_coresident.store(p); }
unsigned coresident_groups() { return exec::coresident_groups(); }
void set_watchdog_limit(std::chrono::milliseconds limit) {
  exec::hook_watchdog_ms.store(limit.count());
}
void set_pipeline_thread_limit(uint32_t limit) { exec::hook_thread_limit.store(limit); }
void set_yield_interval(unsigned interval) { exec::hook_yield_interval.store(interval); }
void set_signed_uint_atomic_min(bool on) {
  if (on)
    __atomic_fetch_or(&exec::injected_faults, SM_FAULT_SIGNED_UINT_MIN, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(&exec::injected_faults, ~SM_FAULT_SIGNED_UINT_MIN, __ATOMIC_SEQ_CST);
}

void reset_exec_hooks() {
  set_coresident_groups(0);
  set_watchdog_limit(std::chrono::milliseconds(0));
  set_pipeline_thread_limit(0);
  set_yield_interval(0);
  set_signed_uint_atomic_min(false);
}

}  // namespace softmetal::test
