// Run-record services of the device lifecycle. No device has run records yet: there is nothing
// to wait for, discard or release.
#include "bits/device.hpp"

namespace tamrix::impl {

void device_runs_wait_all(tamrix_device_impl&) {}
void device_runs_clear_all(tamrix_device_impl&) {}
void drain_parked_runs() {}

}  // namespace tamrix::impl
