#include "bits/device.hpp"

#include "bits/debug.hpp"

namespace tamrix::impl {

namespace {
tamrix_device_impl* build_device = nullptr;
}

tamrix_device_impl* current_build_device() { return build_device; }

void set_current_build_device(tamrix_device_impl* device) { build_device = device; }

tamrix_device_impl& require_build_device() {
  if (build_device == nullptr) {
    message_stream(1) << "error: kernel source text can only be written while a kernel is being"
                         " built (there is no current device).";
    throw EX::integrity();
  }
  return *build_device;
}

}  // namespace tamrix::impl
