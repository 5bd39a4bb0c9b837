#pragma once
// Devices: the default device, the list of devices and their properties.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tamrix_bits/interface.hpp"

namespace tamrix {

// A counted handle of a device.
class device {
 public:
  // The device with the highest performance score; EX::general when there is none.
  static device default_device();
  // Every device.
  static std::vector<device> all();

  // Takes a reference of the given device.
  explicit device(impl::tamrix_device_impl* d) : d(d) {
    if (d) impl::interface::tamrix_4_retain_device(d);
  }
  device(const device& o) : device(o.d) {}
  device& operator=(const device& o) {
    device copy(o);
    std::swap(d, copy.d);
    return *this;
  }
  ~device() {
    if (d) impl::interface::tamrix_42_release_device(&d);
  }

  std::string name() const { return impl::interface::tamrix_4_device_get_string(require(), 1); }
  std::string vendor() const { return impl::interface::tamrix_4_device_get_string(require(), 0); }
  // Threads of a work-group and of a whole kernel when a kernel does not choose its own.
  unsigned int default_local_size() const { return get(4); }
  unsigned int default_global_size() const { return get(7); }
  unsigned int default_num_groups() const { return get(6); }
  unsigned int max_local_size() const { return get(256); }
  unsigned int num_subthreads() const { return get(5); }
  unsigned int warp_size() const { return get(11); }
  // Bytes of threadgroup memory of a work-group.
  unsigned int local_memory_size() const { return get(8); }
  double performance_score() const {
    return impl::interface::tamrix_4_device_get_double(require(), 1);
  }

  // Waits until every run of the device has completed.
  void wait_all() const { impl::check(impl::interface::tamrix_4E_rd_wait_all(require())); }

  impl::tamrix_device_impl* handle() const noexcept { return d; }

 private:
  unsigned int get(std::int32_t selector) const {
    return static_cast<unsigned int>(impl::interface::tamrix_4_device_get(require(), selector));
  }
  // The handle; a device object without one refuses (EX::syntax).
  impl::tamrix_device_impl* require() const {
    if (!d) {
      impl::message_stream(1) << "error: the device object holds no device.";
      throw impl::EX::syntax();
    }
    return d;
  }
  impl::tamrix_device_impl* d;
};

}  // namespace tamrix
