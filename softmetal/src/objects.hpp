#pragma once
// The implementation classes behind the public interfaces.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "executable.hpp"
#include "softmetal/softmetal.hpp"
#include "softmetal_abi.h"

namespace softmetal::detail {

// Misuse of the API that cannot go on (a deadlock or corrupted state would follow): prints
// "softmetal: <what>" to standard error and aborts.
[[noreturn]] void fatal(const char* what);

class device_impl;
class queue_impl;
class command_buffer_impl;

class device_impl final : public device {
 public:
  device_impl();
  const string* name() const override { return name_.get(); }
  softmetal::size max_threads_per_threadgroup() const override;
  uint64_t max_threadgroup_memory_length() const override { return max_threadgroup_memory; }
  command_queue* new_command_queue(uint64_t max_command_buffers) override;
  library* new_library_with_source(std::string_view source, error** err) override;
  using device::new_library_with_source;
  compute_pipeline_state* new_compute_pipeline_state(const function* fn, error** err) override;
  buffer* new_buffer(uint64_t length, resource_options options) override;
  buffer* new_buffer_no_copy(void* pointer, uint64_t length, resource_options options) override;
  texture* new_texture(const texture_descriptor* descriptor) override;

 private:
  ref<string> name_;
};

class library_impl final : public library {
 public:
  library_impl(device_impl* dev, std::shared_ptr<void> object);
  softmetal::device* device() const override { return device_.get(); }
  function* new_function(std::string_view name) override;

 private:
  ref<device_impl> device_;
  std::shared_ptr<void> object_;
};

class function_impl final : public function {
 public:
  function_impl(device_impl* dev, std::string_view name, std::shared_ptr<executable> exe,
                std::shared_ptr<void> object);
  softmetal::device* device() const override { return device_.get(); }
  const string* name() const override { return name_.get(); }
  const std::shared_ptr<executable>& exe() const { return exe_; }
  const std::shared_ptr<void>& object() const { return object_; }

 private:
  ref<device_impl> device_;
  ref<string> name_;
  std::shared_ptr<executable> exe_;
  std::shared_ptr<void> object_;  // keeps the compiled code loaded
};

class pipeline_impl final : public compute_pipeline_state {
 public:
  pipeline_impl(device_impl* dev, std::shared_ptr<executable> exe, std::shared_ptr<void> object);
  softmetal::device* device() const override { return device_.get(); }
  const string* function_name() const override { return name_.get(); }
  uint64_t thread_execution_width() const override { return exe_->thread_execution_width(); }
  uint64_t max_total_threads_per_threadgroup() const override {
    return exe_->max_total_threads_per_threadgroup();
  }
  executable& exe() const { return *exe_; }

 private:
  ref<device_impl> device_;
  std::shared_ptr<executable> exe_;
  std::shared_ptr<void> object_;
  ref<string> name_;
};

class buffer_impl final : public buffer {
 public:
  // data: zero-filled storage this buffer frees, or host memory it does not (owned false). Owned
  // storage is a mapping of `mapped` bytes of its own, or from the heap when mapped is 0.
  buffer_impl(device_impl* dev, void* data, uint64_t length, resource_options options, bool owned,
              uint64_t mapped = 0);
  ~buffer_impl() override;
  softmetal::device* device() const override { return device_.get(); }
  void* contents() const override { return data_; }
  uint64_t length() const override { return length_; }
  // Bytes kernels may read from contents(): the length and the padding behind it.
  uint64_t readable_length() const;
  resource_options options() const override { return options_; }

 private:
  ref<device_impl> device_;
  void* data_;
  uint64_t length_;
  resource_options options_;
  bool owned_;
  uint64_t mapped_;
};

class texture_impl final : public texture {
 public:
  // Null when the descriptor is not supported or the storage cannot be had.
  static texture_impl* create(device_impl* dev, const texture_descriptor& d);
  ~texture_impl() override;
  softmetal::device* device() const override { return device_.get(); }
  softmetal::texture_type texture_type() const override { return type_; }
  softmetal::pixel_format pixel_format() const override { return format_; }
  uint64_t width() const override { return view_.width; }
  uint64_t height() const override { return view_.height; }
  uint64_t depth() const override { return view_.depth; }
  uint64_t array_length() const override { return view_.array_length; }
  uint64_t mipmap_level_count() const override { return 1; }
  uint64_t sample_count() const override { return 1; }
  texture_usage usage() const override { return usage_; }
  bool get_bytes(void* host, uint64_t bytes_per_row, uint64_t bytes_per_image,
                 const softmetal::region& from, uint64_t mipmap_level,
                 uint64_t slice) const override;
  bool replace_region(const softmetal::region& to, uint64_t mipmap_level, uint64_t slice,
                      const void* host, uint64_t bytes_per_row, uint64_t bytes_per_image) override;
  const sm_texture_view* view() const { return &view_; }

 private:
  texture_impl(device_impl* dev, softmetal::texture_type type, softmetal::pixel_format format,
               texture_usage usage, const sm_texture_view& view);
  // The storage offset of the region's first pixel, or false when the transfer is refused.
  bool check(const softmetal::region& r, uint64_t level, uint64_t slice, const void* host,
             uint64_t bytes_per_row, uint64_t bytes_per_image, size_t* offset) const;
  ref<device_impl> device_;
  softmetal::texture_type type_;
  softmetal::pixel_format format_;
  texture_usage usage_;
  sm_texture_view view_;
};

// What a command buffer runs.
struct dispatch_command {
  ref<pipeline_impl> pipeline;
  ref<buffer_impl> buffers[max_bound_resources];
  uint64_t offsets[max_bound_resources] = {};
  ref<texture_impl> textures[max_bound_resources];
  softmetal::size groups, threads;
};
struct copy_command {
  ref<buffer_impl> source, destination;
  uint64_t source_offset = 0, destination_offset = 0, size = 0;
};
struct fill_command {
  ref<buffer_impl> target;
  range bytes;
  uint8_t value = 0;
};
// An encoding mistake found while encoding; fails the command buffer when it is reached.
struct failed_command {
  std::string text;
};
using command = std::variant<dispatch_command, copy_command, fill_command, failed_command>;

// Shared by a queue and its executor thread, which may outlive the queue object briefly.
struct queue_state {
  std::mutex mutex;
  std::condition_variable work_ready, slot_free;
  std::deque<ref<command_buffer_impl>> pending;
  uint64_t outstanding = 0;  // command buffers neither completed nor released uncommitted
  uint64_t max_outstanding = 0;
  bool stop = false;
};

class queue_impl final : public command_queue {
 public:
  queue_impl(device_impl* dev, uint64_t max_command_buffers);
  ~queue_impl() override;
  softmetal::device* device() const override { return device_.get(); }
  uint64_t max_command_buffers() const override { return state_->max_outstanding; }
  softmetal::command_buffer* command_buffer() override;

  void submit(command_buffer_impl* cb);
  void release_slot();

 private:
  ref<device_impl> device_;
  std::shared_ptr<queue_state> state_;
};

class command_buffer_impl final : public command_buffer {
 public:
  explicit command_buffer_impl(queue_impl* queue);
  ~command_buffer_impl() override;
  softmetal::device* device() const override { return queue_->device(); }
  softmetal::command_queue* command_queue() const override { return queue_.get(); }
  softmetal::compute_command_encoder* compute_command_encoder() override;
  softmetal::blit_command_encoder* blit_command_encoder() override;
  void add_completed_handler(completed_handler handler) override;
  void commit() override;
  void wait_until_completed() override;
  command_buffer_status status() const override { return status_.load(std::memory_order_acquire); }
  const softmetal::error* error() const override;

  // From the encoders.
  void append(command c);
  void encoder_ended();
  // On the executor thread.
  void execute();

 private:
  void check_encodable(const char* what) const;
  // failure: empty when the work succeeded; function: the kernel function of a failed dispatch.
  void complete(const std::string& failure, const std::string& function);

  ref<queue_impl> queue_;
  std::vector<command> commands_;
  std::vector<completed_handler> handlers_;
  bool encoder_open_ = false;
  bool holds_slot_ = true;
  bool inject_failure_ = false;
  std::chrono::milliseconds delay_{0};
  std::atomic<command_buffer_status> status_{command_buffer_status::not_enqueued};
  mutable std::mutex mutex_;
  std::condition_variable done_;
  ref<softmetal::error> error_;
};

// Runs completed handlers, one after another, on the one handler thread of the process.
void post_handlers(ref<command_buffer_impl> cb, std::vector<command_buffer::completed_handler> handlers);

}  // namespace softmetal::detail
