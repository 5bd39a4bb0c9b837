// Test hooks and the native-function pipeline.
#include "hooks.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include "objects.hpp"

namespace softmetal {

namespace detail::hooks {

// Keeps process-wide switches with which tests force failures, change limits or delay a
// completion, and counters and a last-dispatch record that tests read back. The setters only store
// into atomics; nothing happens until the implementation reads them. One-shot flags are cleared by
// take, so two requests made before one is consumed count as one. Also builds pipelines whose
// kernel is a C++ function, run through the same executable interface as other kernels.
std::atomic<bool> no_default_device{false};
std::atomic<uint64_t> max_threads_per_threadgroup{1024};
std::atomic<bool> fail_library{false}, fail_function{false}, fail_pipeline{false}, fail_command_buffer{false};
std::atomic<int64_t> completion_delay_ms{-1};

namespace {

std::atomic<int64_t> live{0};
std::atomic<uint64_t> dispatches{0};

struct dispatch_log {
  std::mutex mutex;
  std::optional<test::dispatch_record> last;
};

dispatch_log& last_dispatch_log() {
  // The static is initialised once even when threads race to the first call, and the leaked object
  // stays usable while other statics are being destroyed.
  static dispatch_log* const l = new dispatch_log;  // never destroyed, like all process-wide state
  return *l;
}

}  // namespace

void record_dispatch(test::dispatch_record record) {
  dispatch_log& l = last_dispatch_log();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.last = std::move(record);
  // Counted while the lock is held, so a test that has seen a record through last_dispatch also
  // finds it included in a later dispatch_count, although that one takes no lock.
  dispatches.fetch_add(1, std::memory_order_relaxed);
}

// Relaxed order is enough because the counter publishes no other data.
void object_created() { live.fetch_add(1, std::memory_order_relaxed); }
void object_destroyed() { live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace detail::hooks

namespace detail {
namespace {

// Runs a C++ function per thread, threads one after another.
class native_executable final : public executable {
 public:
  native_executable(std::string name, test::native_kernel kernel, uint64_t max_threads)
      : name_(std::move(name)), kernel_(std::move(kernel)), max_threads_(uint32_t(max_threads)) {}

  const std::string& function_name() const override { return name_; }
  uint32_t max_total_threads_per_threadgroup() const override { return max_threads_; }

  // Calls the kernel once per thread and returns before starting the next, so a kernel cannot wait
  // for a later thread of its group. A zero in any dimension means no call at all, and the result
  // is still success.
  std::string run(const dispatch_resources& res, grid_size groups, grid_size threads) override {
    sm_thread_ids ids{};
    // args points at ids, so the updates in the loops below reach the kernel without rebuilding
    // args; a kernel that needs the ids after it returns must copy them.
    sm_launch_args args{res.buffers, res.textures, &ids, res.buffer_lengths, res.buffer_readable};
    const uint32_t width = thread_execution_width();
    set3(ids.threads_per_threadgroup, threads.width, threads.height, threads.depth);
    set3(ids.threadgroups_per_grid, groups.width, groups.height, groups.depth);
    for (uint32_t gz = 0; gz < groups.depth; ++gz)
      for (uint32_t gy = 0; gy < groups.height; ++gy)
        for (uint32_t gx = 0; gx < groups.width; ++gx) {
          set3(ids.threadgroup_position_in_grid, gx, gy, gz);
          // Restarts for each group and runs x fastest, then y, then z.
          uint32_t index = 0;
          for (uint32_t tz = 0; tz < threads.depth; ++tz)
            for (uint32_t ty = 0; ty < threads.height; ++ty)
              for (uint32_t tx = 0; tx < threads.width; ++tx, ++index) {
                set3(ids.thread_position_in_threadgroup, tx, ty, tz);
                // With groups 8 wide, thread 3 of group 2 gets x = 2 * 8 + 3 = 19.
                set3(ids.thread_position_in_grid, gx * threads.width + tx, gy * threads.height + ty,
                     gz * threads.depth + tz);
                ids.thread_index_in_threadgroup = index;
                // In an 8 by 8 group, thread (1, 5) has index 41, which is place 9 in SIMD group 1
                // at width 32.
                ids.thread_index_in_simdgroup = index % width;
                ids.simdgroup_index_in_threadgroup = index / width;
                kernel_(args);
              }
        }
    return {};
  }

 private:
  static void set3(uint32_t* v, uint32_t x, uint32_t y, uint32_t z) {
    v[0] = x;
    v[1] = y;
    v[2] = z;
  }
  std::string name_;
  test::native_kernel kernel_;
  uint32_t max_threads_;
};

}  // namespace
}  // namespace detail

namespace test {

// Restores the switches only; the live count, the dispatch count and the last record carry on, so
// tests should compare those before and after.
void reset_hooks() {
  using namespace detail::hooks;
  no_default_device = false;
  max_threads_per_threadgroup = 1024;
  fail_library = false;
  fail_function = false;
  fail_pipeline = false;
  fail_command_buffer = false;
  completion_delay_ms = -1;
}

void set_no_default_device(bool on) { detail::hooks::no_default_device = on; }
void set_max_threads_per_threadgroup(uint64_t n) { detail::hooks::max_threads_per_threadgroup = n; }
void fail_next_library_creation() { detail::hooks::fail_library = true; }
void fail_next_function_creation() { detail::hooks::fail_function = true; }
void fail_next_pipeline_creation() { detail::hooks::fail_pipeline = true; }
void fail_next_command_buffer() { detail::hooks::fail_command_buffer = true; }
// A delay of 0 ms still counts as pending, since only negative values mean none.
void delay_next_completion(std::chrono::milliseconds delay) { detail::hooks::completion_delay_ms = delay.count(); }

std::optional<dispatch_record> last_dispatch() {
  auto& l = detail::hooks::last_dispatch_log();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.last;
}

uint64_t dispatch_count() { return detail::hooks::dispatches.load(std::memory_order_relaxed); }

compute_pipeline_state* new_native_pipeline(device* dev, std::string_view function_name, native_kernel kernel,
                                            uint64_t max_total_threads_per_threadgroup) {
  // The upper bound protects the narrowing to uint32_t in native_executable: 2^32 would otherwise
  // become a limit of 0.
  if (!dev || !kernel || max_total_threads_per_threadgroup == 0 || max_total_threads_per_threadgroup > UINT32_MAX)
    return nullptr;
  auto exe = std::make_shared<detail::native_executable>(std::string(function_name), std::move(kernel),
                                                         max_total_threads_per_threadgroup);
  // The last argument is null because there is no loaded library object to keep alive. The cast
  // requires a device that is really a device_impl.
  return new detail::pipeline_impl(static_cast<detail::device_impl*>(dev), std::move(exe), nullptr);
}

int64_t live_objects() { return detail::hooks::live.load(std::memory_order_relaxed); }

}  // namespace test

}  // namespace softmetal
