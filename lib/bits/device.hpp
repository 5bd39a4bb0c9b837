#pragma once
// The abstract device: its reference count and handles, its place in the device registry and the
// device table, the properties kernels are sized by, the run lists and the destroy list, and the
// exports that enumerate, query, configure, retain and release devices.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/env.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/rundata.hpp"

namespace softmetal {
class object;
}

namespace tamrix::impl {

class env_base;
class kernel_impl;
class kernelcore;
struct kernel_key;
struct kernel_tables;
class gpu_ti_base;
class metal_device;
class texbuf;
struct texbuf_init_data;
struct texbuf_buf_init_data;
struct texbuf_image_init_data;

// One compute device. Handles (tamrix_device, or raw pointers across the C interface) each hold
// one reference of refcount. Everything but refcount is used under global_mutex. The backend
// answers the virtual operations; those the base cannot answer end in internal_error.
class tamrix_device_impl : public cleanup_t, public varlist<tamrix_device_impl> {
 public:
  // Links the device into the cleanup list, the registry and the device table; refcount 1.
  explicit tamrix_device_impl(env_base* environment = nullptr);
  tamrix_device_impl(const tamrix_device_impl&) = delete;
  tamrix_device_impl& operator=(const tamrix_device_impl&) = delete;

  // Exit-time cleanup walk: waits for and discards the device's runs.
  void cleanup() override;
  // The Metal device behind this one; other backends refuse (EX::backend).
  virtual metal_device* get_metal_device();
  // Name used in kernel keys and the property cache key.
  virtual std::string get_name() const;
  virtual double double_info_0() const;
  virtual std::string get_vendor() const;
  virtual std::vector<float> size_vector() const;
  virtual void noop_6(void*) {}
  virtual void noop_7(void*) {}
  virtual int type_info_1(const gpu_ti_base& type) const;
  // Whether the device can handle values of the type.
  virtual bool supports_type(const gpu_ti_base& type) const;
  // The default device is the one with the highest score.
  virtual double performance_score() const { return 0.0; }
  virtual int int_info_12() const;
  virtual int int_info_16() const;
  virtual int int_info_17() const;
  virtual int int_info_18() const;
  virtual int int_info_19() const;
  virtual int int_info_20() const { return 0; }
  // Whether atomic read-modify-write on the type runs natively.
  virtual bool supports_native_atomics(const gpu_ti_base& type) const;
  virtual int int_info_13() const;
  virtual int int_info_14() const;
  // A new run record of the backend: no reference, in no list.
  virtual rundata* create_rundata();
  // The compiled form of the kernel build in progress (named key, sizes from the generation
  // globals), with one reference; it takes over tables. Backends without a compiler refuse.
  virtual kernelcore* create_kernelcore(kernel_impl& kernel, const kernel_key& key, bool optimise,
                                        kernel_tables& tables);

  // Device memory. Each factory returns the new object with one reference.
  // A buffer of count elements of type, over the host memory at host when not null; a non-zero
  // interop handle names an external graphics buffer.
  virtual texbuf* create_buffer(const texbuf_buf_init_data& init, std::uint64_t count,
                                std::uint64_t interop, void* host, const gpu_ti_base* type);
  // A handle on the memory of object with another element type (of width bytes): the object
  // itself with one more reference.
  virtual texbuf* share_memory(const texbuf_buf_init_data& init, std::uint32_t width,
                               texbuf* object);
  // Objects over existing Metal buffers and textures; other backends refuse (EX::memory).
  virtual texbuf* create_buffer_metal(const texbuf_buf_init_data& init,
                                      softmetal::object* metal_buffer);
  virtual texbuf* create_image_metal(const texbuf_image_init_data& init,
                                     softmetal::object* metal_texture);
  // An image of the extent, with initial host data laid out by pitch when host is not null.
  // Backends without images end in internal_error.
  virtual texbuf* create_image(const texbuf_image_init_data& init,
                               const std::array<std::uint32_t, 3>& extent, const void* host,
                               const std::array<std::uint32_t, 2>& pitch);
  // Shared virtual memory; no device of this system has it (EX::backend).
  virtual texbuf* svm_create(std::uint64_t size, std::uint64_t argument, std::int32_t access,
                             void** host_address);
  virtual void svm_map(std::uint64_t first, std::uint64_t second, std::int32_t access);
  virtual void svm_unmap(std::uint64_t argument);

  virtual ~tamrix_device_impl();

  // Answers of the device exports; an unknown selector is an internal error.
  std::int32_t get_int(std::int32_t selector) const;
  const char* get_string(std::int32_t selector) const;
  double get_double(std::int32_t selector) const;

  std::atomic<std::int32_t> refcount{1};
  std::uint32_t max_local_size = 0;       // a power of two
  std::uint32_t num_cu = 0;               // work-groups of warp_size threads resident at once
  std::uint32_t default_local_size = 0;   // equals warp_size
  std::uint32_t default_global_size = 0;  // default_local_size * num_cu
  std::int32_t set_local_size = 0;        // set by tamrix_4E_device_set; 0: not set
  std::int32_t set_global_size = 0;
  std::uint32_t num_subthreads = 0;
  std::uint32_t local_mem = 0;
  std::uint32_t warp_size = 0;
  std::int32_t index = -1;  // position in the device table and in every kernel's core_slots
  intrusive_ptr<env_base> env;  // the environment that made the device
  std::int32_t backend_id = 0;  // chooses the source spellings; backend_metal: Metal
  bool vendor_amd = false, vendor_nvidia = false, vendor_qualcomm = false, vendor_intel = false,
       vendor_vivante = false, vendor_arm = false, vendor_amd2 = false;
  std::uint64_t max_transfer_size = UINT64_MAX;  // largest step of a host transfer
  bool minmax_bug = false;  // atomic unsigned min/max behave as signed
  bool bool_info_15 = true;
  bool global_sync = true;  // work-groups can be synchronised through the sync buffer
  std::string vendor;
  std::string name;
  bool preferred = false;  // taken as default device before all others
  // An environment's cached device list holds one reference until exit; a release by the host
  // that would drop that reference is refused.
  bool listed = false;
  // The kernel output stream of the device: its ring buffer while some kernel holds it, and the
  // counter value up to which the host has taken the ring's words.
  std::weak_ptr<weak_buffer<unsigned int>> ostream_buffer;
  std::uint32_t ostream_pos = 0;
  std::int32_t active_count = 0;  // runs in activequeue
  varlist_core<rundata> activequeue, releasedqueue, idlequeue, afterqueue;
  varlist_core<destroy_base> destroy_list;
  bool slots_registered = false;  // the device has a core_slot in every kernel
  // Three words for the synchronisation of work-groups: the test switch (0x01010101 outside the
  // synchronisation test), the arrival counter and the largest spin count. Made by the first build.
  weak_buffer<unsigned int> sync_buffer;
  // The synchronisation test's answers by (local size, global size): whether that many groups
  // were resident at once.
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> sync_answers;
  // Words of the software barrier across work-groups, one per group; only the last buffer is
  // used, a kernel with more groups appends a larger one.
  std::list<weak_buffer<unsigned int>> barrier_buffers;
  // Handed out (with one more reference) for work that is complete at once; carries the errors
  // of the completion service to the device's polls. Last member: it goes first.
  class rundata_dummy dummy_run{this};
};

constexpr std::int32_t backend_metal = 8;

// The device of the kernel being built; null outside kernel builds.
tamrix_device_impl* current_build_device();
void set_current_build_device(tamrix_device_impl* device);
// The build device; outside kernel builds there is none, which raises EX::integrity.
tamrix_device_impl& require_build_device();
// Whether the kernel being built is for the Metal backend (raises as require_build_device does).
bool metal_build();

// The device table: position index of every live device, null where a device was destroyed.
// It never shrinks; a new device takes the first null entry.
std::vector<tamrix_device_impl*>& device_table();

// Releases one reference; the last one (under global_mutex) lets the destroy list go, discards the
// device's runs, deletes the device and nulls the handle. Ends the process if that throws.
void release_device(tamrix_device_impl*& handle) noexcept;

// A counted device handle: holds one reference.
class tamrix_device {
 public:
  tamrix_device() noexcept = default;
  // Takes a reference of its own.
  explicit tamrix_device(tamrix_device_impl* d) noexcept : p(d) {
    if (p) p->refcount.fetch_add(1);
  }
  // Takes over a reference the caller owns.
  static tamrix_device adopt(tamrix_device_impl* d) noexcept {
    tamrix_device h;
    h.p = d;
    return h;
  }
  tamrix_device(const tamrix_device& o) noexcept : tamrix_device(o.p) {}
  tamrix_device(tamrix_device&& o) noexcept : p(o.p) { o.p = nullptr; }
  tamrix_device& operator=(tamrix_device o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~tamrix_device() {
    if (p) release_device(p);
  }
  tamrix_device_impl* get() const noexcept { return p; }
  tamrix_device_impl* operator->() const noexcept { return p; }
  tamrix_device_impl& operator*() const noexcept { return *p; }
  explicit operator bool() const noexcept { return p != nullptr; }

 private:
  tamrix_device_impl* p = nullptr;
};

// The device of the list with the highest score, the first of equal ones; a preferred device
// before all others (the last one when several are). Null for an empty list. No reference taken.
tamrix_device_impl* choose_default_device(const std::vector<tamrix_device>& devices);

namespace interface {
extern "C" {
// Enumeration. Devices are found only when flags has the bit 8 (Metal); env_value keys the
// cached device list.
std::uint64_t tamrix_4_num_devices(std::int32_t flags, std::uint32_t env_value, ub_callback_t cb);
// Writes the devices, each with a reference, into out[0..n); an entry that already holds a
// handle is released first.
void tamrix_4_get_devices(tamrix_device_impl** out, std::int32_t flags, std::uint32_t env_value,
                          ub_callback_t cb);
// The default device without a reference, or null; null leaves "error: there is no device." and
// the reason a device set-up failed, if one did, as the thread's error text.
tamrix_device_impl* tamrix_4_get_default_device(std::int32_t flags, std::uint32_t env_value,
                                                ub_callback_t cb);
// The device of the kernel being built (no reference taken).
tamrix_device_impl* tamrix_4_build_get_current_device();
// Property queries; an unknown selector is an internal error.
std::int32_t tamrix_4_device_get(tamrix_device_impl* device, std::int32_t selector);
const char* tamrix_4_device_get_string(tamrix_device_impl* device, std::int32_t selector);
double tamrix_4_device_get_double(tamrix_device_impl* device, std::int32_t selector);
// Type questions on the type of type_index (0-47): 0 supported, 1 type_info_1, 2 native atomics
// of the unsigned type of the same width. Another question is an internal error.
std::int32_t tamrix_4_type_info(tamrix_device_impl* device, std::int32_t question,
                                std::int32_t type_index);
// which 0: local size setting, 1: global size setting (0 = the device default). Every kernel
// drops its compiled form for the device, so that the next call builds with the new sizes.
errno_type tamrix_4E_device_set(tamrix_device_impl* device, std::int32_t which,
                                std::int32_t value);
void tamrix_4_retain_device(tamrix_device_impl* device);
void tamrix_4_release_device(tamrix_device_impl* device);
void tamrix_42_release_device(tamrix_device_impl** device);
}
}  // namespace interface

}  // namespace tamrix::impl
