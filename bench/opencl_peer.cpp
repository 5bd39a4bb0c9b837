// The OpenCL implementation of opencl_peer.hpp (built only when configure found OpenCL).
#include "opencl_peer.hpp"

#include <CL/cl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace opencl_peer {
namespace {

// Wraps one OpenCL device behind the peer interface, and picks which platform and device to use.
// open_opencl_peer() orders the platforms and constructs an opencl object on the first that works.
// That object owns a context, a queue and the handles made from them, and gives callers plain
// indices into its vectors as ids. A kernel is built once, given its arguments by bind() and then
// started by run(), which waits until it has finished. Failed OpenCL calls that go through check()
// become exceptions naming the call.
void check(cl_int code, const char* call) {
  if (code != CL_SUCCESS) throw std::runtime_error(std::string(call) + " failed with code " + std::to_string(code));
}

// A text property of a platform or device (get: clGetPlatformInfo or clGetDeviceInfo); empty when
// there is none.
template <class Object>
std::string info_string(cl_int(CL_API_CALL* get)(Object, cl_uint, size_t, void*, size_t*), Object o, cl_uint what) {
  // Asks for the size first, then for the text. The size counts the terminating null, so "PoCL"
  // reports 5 and the string is cut back to 4 characters below.
  size_t size = 0;
  if (get(o, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string s(size, '\0');
  get(o, what, size, s.data(), nullptr);
  s.resize(s.find('\0') == std::string::npos ? s.size() : s.find('\0'));
  return s;
}

std::string platform_string(cl_platform_id p, cl_platform_info what) { return info_string(clGetPlatformInfo, p, what); }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class opencl final : public peer {
 public:
  opencl(cl_platform_id platform, cl_device_id device) : device(device) {
    cl_int code = CL_SUCCESS;
    // The property list is key and value pairs ended by a 0.
    const cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    context = clCreateContext(props, 1, &device, nullptr, nullptr, &code);
    check(code, "clCreateContext");
    // Properties of 0 give an in-order queue, so a kernel sees the writes enqueued before it
    // without events.
    queue = clCreateCommandQueue(context, device, 0, &code);
    // The destructor does not run when a constructor throws, so the context has to be released
    // here before check() does.
    if (code != CL_SUCCESS) clReleaseContext(context);
    check(code, "clCreateCommandQueue");
    name = platform_string(platform, CL_PLATFORM_NAME) + " " + platform_string(platform, CL_PLATFORM_VERSION) +
           " / " + info_string(clGetDeviceInfo, device, CL_DEVICE_NAME);
  }

  ~opencl() override {
    // Waits for queued work before the objects it may use are released.
    clFinish(queue);
    for (cl_kernel k : kernels) clReleaseKernel(k);
    for (cl_program p : programs) clReleaseProgram(p);
    for (cl_mem m : buffers) clReleaseMemObject(m);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
  }

  std::string description() const override { return name; }

  unsigned int buffer(std::size_t bytes, const void* host) override {
    cl_int code = CL_SUCCESS;
    cl_mem m = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &code);
    check(code, "clCreateBuffer");
    // Stored before the fill, so the destructor releases the buffer even if the next calls throw.
    buffers.push_back(m);
    if (host) {
      check(clEnqueueWriteBuffer(queue, m, CL_TRUE, 0, bytes, host, 0, nullptr, nullptr), "clEnqueueWriteBuffer");
    } else {
      const cl_uchar zero = 0;
      check(clEnqueueFillBuffer(queue, m, &zero, 1, 0, bytes, 0, nullptr, nullptr), "clEnqueueFillBuffer");
      // The fill is only enqueued, unlike the blocking write above; waiting here means the zeros
      // are in place on return.
      check(clFinish(queue), "clFinish");
    }
    // Entries are never removed, so an id stays valid for the peer's lifetime. Images share the
    // numbering: a buffer, an image and another buffer get 0, 1 and 2.
    return static_cast<unsigned int>(buffers.size() - 1);
  }

  void read(unsigned int id, void* host, std::size_t bytes) override {
    // The blocking read (CL_TRUE) returns once host is filled. An id out of range throws
    // std::out_of_range from at().
    check(clEnqueueReadBuffer(queue, buffers.at(id), CL_TRUE, 0, bytes, host, 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
  }

  void write(unsigned int id, const void* host, std::size_t bytes) override {
    check(clEnqueueWriteBuffer(queue, buffers.at(id), CL_TRUE, 0, bytes, host, 0, nullptr, nullptr),
          "clEnqueueWriteBuffer");
  }

  unsigned int image(std::size_t width, std::size_t height, const float* host) override {
    const cl_image_format format = {CL_RGBA, CL_FLOAT};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    cl_int code = CL_SUCCESS;
    cl_mem m = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &code);
    check(code, "clCreateImage");
    buffers.push_back(m);
    // A 2D image needs a region depth of 1. The pitches of 0 passed below mean tightly packed
    // rows, so a 4 x 2 image takes 4 * 2 * 4 = 32 floats from host.
    const size_t origin[3] = {0, 0, 0}, region[3] = {width, height, 1};
    if (host) {
      check(clEnqueueWriteImage(queue, m, CL_TRUE, origin, region, 0, 0, host, 0, nullptr, nullptr),
            "clEnqueueWriteImage");
    } else {
      const cl_float zero[4] = {0, 0, 0, 0};
      check(clEnqueueFillImage(queue, m, zero, origin, region, 0, nullptr, nullptr), "clEnqueueFillImage");
      check(clFinish(queue), "clFinish");
    }
    return static_cast<unsigned int>(buffers.size() - 1);
  }

  void read_image(unsigned int id, float* host, std::size_t width, std::size_t height) override {
    const size_t origin[3] = {0, 0, 0}, region[3] = {width, height, 1};
    check(clEnqueueReadImage(queue, buffers.at(id), CL_TRUE, origin, region, 0, 0, host, 0, nullptr, nullptr),
          "clEnqueueReadImage");
  }

  unsigned int kernel(const std::string& source, const char* kernel_name, const std::string& options) override {
    cl_int code = CL_SUCCESS;
    const char* text = source.c_str();
    cl_program p = clCreateProgramWithSource(context, 1, &text, nullptr, &code);
    check(code, "clCreateProgramWithSource");
    // Stored before building, so a program that fails to build is still released by the
    // destructor.
    programs.push_back(p);
    if (clBuildProgram(p, 1, &device, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
      size_t size = 0;
      clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
      std::string log(size, '\0');
      if (size) clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
      throw std::runtime_error(std::string("building ") + kernel_name + " failed: " + log.c_str());
    }
    cl_kernel k = clCreateKernel(p, kernel_name, &code);
    check(code, "clCreateKernel");
    kernels.push_back(k);
    return static_cast<unsigned int>(kernels.size() - 1);
  }

  std::size_t max_group_size(unsigned int id) override {
    size_t n = 0;
    check(clGetKernelWorkGroupInfo(kernels.at(id), device, CL_KERNEL_WORK_GROUP_SIZE, sizeof n, &n, nullptr),
          "clGetKernelWorkGroupInfo");
    return n;
  }

  // Element i sets kernel parameter i: {mem(0), word(7)} puts the handle of buffer 0 in parameter
  // 0 and the 32-bit value 7 in parameter 1. OpenCL copies the values and keeps them until they
  // are set again, so one bind() can serve several runs.
  void bind(unsigned int id, const std::vector<arg>& args) override {
    cl_kernel k = kernels.at(id);
    for (cl_uint i = 0; i < args.size(); ++i) {
      const arg& a = args[i];
      cl_int code = CL_SUCCESS;
      switch (a.kind) {
        case arg::buffer: code = clSetKernelArg(k, i, sizeof(cl_mem), &buffers.at(a.buffer_id)); break;
        case arg::u32: code = clSetKernelArg(k, i, sizeof a.u, &a.u); break;
        case arg::f32: code = clSetKernelArg(k, i, sizeof a.f, &a.f); break;
      }
      check(code, "clSetKernelArg");
    }
  }

  void run(unsigned int id, const std::vector<std::size_t>& global, const std::vector<std::size_t>& local) override {
    // An empty local is allowed and is passed on as null; otherwise it needs as many dimensions as
    // global.
    if (global.empty() || global.size() > 3 || (!local.empty() && local.size() != global.size()))
      throw std::runtime_error("run: bad dimensions");
    check(clEnqueueNDRangeKernel(queue, kernels.at(id), static_cast<cl_uint>(global.size()), nullptr,
                                 global.data(), local.empty() ? nullptr : local.data(), 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
    check(clFinish(queue), "clFinish");
  }

 private:
  cl_device_id device;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  std::string name;
  std::vector<cl_mem> buffers;  // and images
  std::vector<cl_program> programs;
  std::vector<cl_kernel> kernels;
};

}  // namespace

std::unique_ptr<peer> open_opencl_peer(std::string& why_not) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) {
    why_not = "no OpenCL platform is installed (Debian: pocl-opencl-icd)";
    return nullptr;
  }
  std::vector<cl_platform_id> platforms(count);
  check(clGetPlatformIDs(count, platforms.data(), nullptr), "clGetPlatformIDs");
  // PoCL's platform first, then the others in the loader's order.
  std::stable_partition(platforms.begin(), platforms.end(), [](cl_platform_id p) {
    // Name and vendor are joined and lowercased, so "pocl" in either, in any case, moves the
    // platform to the front.
    return lower(platform_string(p, CL_PLATFORM_NAME) + platform_string(p, CL_PLATFORM_VENDOR)).find("pocl") !=
               std::string::npos ||
           platform_string(p, CL_PLATFORM_NAME) == "Portable Computing Language";
  });
  for (cl_platform_id p : platforms) {
    cl_device_id d = nullptr;
    cl_uint devices = 0;
    // Requests a single device handle, while devices receives the number available, which may be
    // larger.
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, &devices) == CL_SUCCESS && devices > 0) {
      try {
        return std::make_unique<opencl>(p, d);
      } catch (const std::exception& e) {
        // A platform whose context or queue can't be created is passed over and the next one
        // tried; the last such reason remains.
        why_not = e.what();
      }
    }
  }
  // Keeps a reason recorded in the loop rather than replacing it with this general one.
  if (why_not.empty()) why_not = "no OpenCL platform has a device";
  return nullptr;
}

}  // namespace opencl_peer
