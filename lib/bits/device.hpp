// The device as code generation sees it: the backend number that chooses the source spellings
// and the vendor flag of the vectorisation workaround, and the device of the kernel being built.
// The device subsystem completes this class and sets the build device for each kernel build.
#pragma once

#include <cstdint>

namespace tamrix::impl {

class tamrix_device_impl {
 public:
  virtual ~tamrix_device_impl() = default;

  std::int32_t backend_id = 0;  // 8 is Metal
  bool vendor_vivante = false;
};

constexpr std::int32_t backend_metal = 8;

// The device of the kernel being built; null outside kernel builds.
tamrix_device_impl* current_build_device();
void set_current_build_device(tamrix_device_impl* device);
// The build device; outside kernel builds there is none, which raises EX::integrity.
tamrix_device_impl& require_build_device();

}  // namespace tamrix::impl
