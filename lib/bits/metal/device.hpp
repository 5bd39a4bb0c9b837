#pragma once
// The Metal environment and the Metal device, over Soft Metal.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernelcore.hpp"
#include "softmetal/softmetal.hpp"

namespace tamrix::impl {

// Sets up the system's default Metal device; a device whose set-up fails is dropped with a
// message and the list is empty.
class metal_env : public env_base {
 public:
  explicit metal_env(std::uint32_t flags) : env_base(flags) {}
  std::vector<tamrix_device> create_devices() override;
};

class metal_device : public tamrix_device_impl {
 public:
  // The device of the queue (null with a null queue); backend 8.
  metal_device(env_base* environment, softmetal::command_queue* queue);
  ~metal_device() override;

  metal_device* get_metal_device() override { return this; }
  std::string get_name() const override { return name; }
  double double_info_0() const override { return 0.0; }
  std::string get_vendor() const override { return "unknown"; }
  // (width of the largest work-group, 0, 0).
  std::vector<float> size_vector() const override;
  int type_info_1(const gpu_ti_base&) const override { return 1; }
  // Everything but plain double.
  bool supports_type(const gpu_ti_base& type) const override;
  double performance_score() const override;
  int int_info_12() const override { return 0; }
  int int_info_16() const override { return 0; }
  int int_info_17() const override { return 0; }
  int int_info_18() const override { return 0; }
  int int_info_19() const override { return 0; }
  // 32-bit integer types.
  bool supports_native_atomics(const gpu_ti_base& type) const override;
  int int_info_13() const override { return -1; }
  int int_info_14() const override { return -1; }
  rundata* create_rundata() override;
  // A metal_kernel (compiles the build's text).
  kernelcore* create_kernelcore(kernel_impl& kernel, const kernel_key& key, bool optimise,
                                kernel_tables& tables) override;
  // A texbuf_metal_buf of count × (width of type) bytes; interop handles are not supported.
  texbuf* create_buffer(const texbuf_buf_init_data& init, std::uint64_t count,
                        std::uint64_t interop, void* host, const gpu_ti_base* type) override;
  texbuf* create_buffer_metal(const texbuf_buf_init_data& init,
                              softmetal::object* metal_buffer) override;
  // A texbuf_metal_image; debug element types are refused (EX::memory).
  texbuf* create_image(const texbuf_image_init_data& init,
                       const std::array<std::uint32_t, 3>& extent, const void* host,
                       const std::array<std::uint32_t, 2>& pitch) override;
  texbuf* create_image_metal(const texbuf_image_init_data& init,
                             softmetal::object* metal_texture) override;

  softmetal::ref<softmetal::device> metal_device_object;
  softmetal::ref<softmetal::command_queue> command_queue;  // at most 100 command buffers
};

// The run record of the Metal backend: the command buffer of the run's work, and after a callback
// request the empty notice buffer committed behind it, whose completed handler reports the run's
// end. An error status of the work's buffer is kept until is_finished has reported it once.
class rundata_metal : public rundata {
 public:
  explicit rundata_metal(tamrix_device_impl* device) : rundata(device) {}
  ~rundata_metal() override;

  void wait() override;
  // The buffer waited for is scheduled, completed or ended in error.
  bool is_started() override;
  // Throws EX::backend once for work that ended in error: "Got MTLCommandBufferStatusError: kernel
  // NAME: FAULT" for a failed kernel run (NAME the user's name of the kernel), else the error's
  // description after the colon.
  bool is_finished() override;
  void map_buffers() override;
  void request_callback() override;

  // For the encoders: the new command buffer of the run's work, set before it is committed, the
  // name of the kernel it runs (empty for other work) and the names its faults give its memory.
  // An error of earlier work not yet reported is forgotten.
  void set_command_buffer(softmetal::ref<softmetal::command_buffer> buffer, std::string kernel = {},
                          std::shared_ptr<const fault_names> names = {});
  // The buffer a wait waits for (the work's, or the notice), or null.
  softmetal::command_buffer* current_command_buffer();

 private:
  // Keeps the buffer as the run's error when it ended in error. Under wait_mutex.
  void keep_error(const softmetal::ref<softmetal::command_buffer>& buffer);
  [[noreturn]] void report_error();

  std::mutex wait_mutex;
  softmetal::ref<softmetal::command_buffer> command_buffer;  // waited for
  softmetal::ref<softmetal::command_buffer> work_buffer;     // status not yet read as final
  softmetal::ref<softmetal::command_buffer> failed_buffer;   // ended in error, not yet reported
  std::string kernel_name;                                   // of the work's buffer
  std::shared_ptr<const fault_names> names;                  // of the work's kernel
};

// The SIMD width of a pipeline made from an empty kernel; 64, with a warning, when the library,
// the function or the pipeline cannot be made.
std::uint32_t probe_warpsize(metal_device& device);

// Finds whether the device's atomic unsigned minimum behaves as a signed one (minmax_bug).
void probe_minmax_bug(tamrix_device_impl& device);

}  // namespace tamrix::impl
