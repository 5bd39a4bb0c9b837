#pragma once
// Kernels as devices see them: the registry of live kernels and each kernel's slot per device.
// A device gives every existing kernel a slot when it is set up and empties it when it dies; the
// slot's position is the device's table position.

#include <vector>

#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class tamrix_device_impl;

// A kernel's record for one device.
struct core_slot {
  tamrix_device_impl* device = nullptr;  // null while the slot is empty
};

// A kernel registered by the header layer.
class kernel_impl : public varlist<kernel_impl> {
 public:
  kernel_impl() = default;
  kernel_impl(const kernel_impl&) = delete;
  kernel_impl& operator=(const kernel_impl&) = delete;
  virtual ~kernel_impl() = default;

  std::vector<core_slot> core_slots;  // indexed by device table position
};

// Gives the kernel its slot for the device (growing core_slots to the device's position).
void core_slot_create(kernel_impl& kernel, tamrix_device_impl& device);
// Empties the slot, or gives it to device when that is not null.
void core_slot_reset(core_slot& slot, tamrix_device_impl* device);
// Drops the slot's current compiled form, so that the next call builds again.
void core_slot_drop_current(core_slot& slot);

}  // namespace tamrix::impl
