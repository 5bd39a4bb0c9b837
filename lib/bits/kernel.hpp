#pragma once
// Kernels as devices see them: the registry of live kernels and each kernel's slot per device.
// A device gives every existing kernel a slot when it is set up and empties it when it dies; the
// slot's position is the device's table position.

#include <cstdint>
#include <mutex>
#include <vector>

#include "bits/kernelcore.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class tamrix_device_impl;

// A kernel's record for one device.
struct core_slot {
  tamrix_device_impl* device = nullptr;  // null while the slot is empty
  intrusive_ptr<kernelcore> core;        // the current compiled form, null until built
};

// Combines the gathered words of one entry: (first word of the entry's block, number of
// work-groups, the caller's argument).
using collect_fn = void (*)(const std::uint32_t* words, std::uint32_t groups, void* user);

// A gather entry: the block index k of the words and the function that combines them.
struct collect_entry {
  std::int32_t index = 0;
  collect_fn combine = nullptr;
};

// A kernel registered by the header layer.
class kernel_impl : public varlist<kernel_impl> {
 public:
  kernel_impl() = default;
  kernel_impl(const kernel_impl&) = delete;
  kernel_impl& operator=(const kernel_impl&) = delete;
  virtual ~kernel_impl() = default;

  std::vector<core_slot> core_slots;  // indexed by device table position
  // Taken (after global_mutex) around the lookup of a compiled form and around the after-functions
  // of a retired run of one of its compiled forms.
  std::mutex mutex;
  std::vector<collect_entry> collect;  // gather entries
};

// Gives the kernel its slot for the device (growing core_slots to the device's position).
void core_slot_create(kernel_impl& kernel, tamrix_device_impl& device);
// Empties the slot, or gives it to device when that is not null; the current form is dropped.
void core_slot_reset(core_slot& slot, tamrix_device_impl* device);
// Drops the slot's current compiled form, so that the next call builds again.
void core_slot_drop_current(core_slot& slot);

}  // namespace tamrix::impl
