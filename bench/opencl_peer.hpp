#pragma once
// The OpenCL peer of bench_workloads: the same workloads written in OpenCL C, run through the
// system's OpenCL ICD loader (PoCL on this machine). The program is built with the peer only when
// configure found the OpenCL headers and loader; otherwise open_opencl_peer() says why there is
// none. Every call throws std::runtime_error with the failing OpenCL call and its code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace opencl_peer {

// A kernel argument: a buffer or image of the peer, a 32-bit value or a float.
struct arg {
  enum kind_type { buffer, u32, f32 } kind;
  unsigned int buffer_id = 0;
  std::uint32_t u = 0;
  float f = 0.0f;
  static arg mem(unsigned int id) { return {buffer, id, 0, 0.0f}; }
  static arg word(std::uint32_t v) { return {u32, 0, v, 0.0f}; }
  static arg real(float v) { return {f32, 0, 0, v}; }
};

// One device of one platform with its context and in-order queue.
class peer {
 public:
  virtual ~peer() = default;
  // "platform name / device name".
  virtual std::string description() const = 0;
  // A buffer of `bytes` bytes holding a copy of `host` (zeros when it is null); its id.
  virtual unsigned int buffer(std::size_t bytes, const void* host) = 0;
  virtual void read(unsigned int buffer_id, void* host, std::size_t bytes) = 0;
  virtual void write(unsigned int buffer_id, const void* host, std::size_t bytes) = 0;
  // A 2D image of width x height pixels of four float channels holding a copy of `host` (x fastest,
  // four values a pixel; zeros when it is null); its id, passed to kernels as a buffer's is.
  virtual unsigned int image(std::size_t width, std::size_t height, const float* host) = 0;
  virtual void read_image(unsigned int image_id, float* host, std::size_t width, std::size_t height) = 0;
  // Builds `name` from OpenCL C `source` with the build options; its id. The build log is in the
  // exception when the build fails.
  virtual unsigned int kernel(const std::string& source, const char* name, const std::string& options) = 0;
  // The largest work-group the built kernel can run with.
  virtual std::size_t max_group_size(unsigned int kernel_id) = 0;
  virtual void bind(unsigned int kernel_id, const std::vector<arg>& args) = 0;
  // Enqueues the kernel over `global` items (1 or 2 dimensions) in groups of `local` (empty: the
  // implementation's choice) and waits for it.
  virtual void run(unsigned int kernel_id, const std::vector<std::size_t>& global,
                   const std::vector<std::size_t>& local) = 0;
};

// The first platform's first device, preferring a platform named after PoCL; null with the
// reason in `why_not` when there is none.
std::unique_ptr<peer> open_opencl_peer(std::string& why_not);

}  // namespace opencl_peer
