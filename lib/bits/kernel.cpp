#include "bits/kernel.hpp"

#include "bits/debug.hpp"
#include "bits/device.hpp"

namespace tamrix::impl {

void core_slot_create(kernel_impl& kernel, tamrix_device_impl& device) {
  TAMRIX_CHECK(device.index >= 0);
  const auto i = static_cast<std::size_t>(device.index);
  if (kernel.core_slots.size() <= i) kernel.core_slots.resize(i + 1);
  core_slot_reset(kernel.core_slots[i], &device);
}

void core_slot_reset(core_slot& slot, tamrix_device_impl* device) {
  slot.core.reset();
  slot.device = device;
}

void core_slot_drop_current(core_slot& slot) { slot.core.reset(); }

}  // namespace tamrix::impl
