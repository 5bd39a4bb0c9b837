/*
 * Keeps the process's devices in a table, answers questions about them and counts the references
 * held on them. A device enters the table in its constructor and leaves a null entry in its
 * destructor; its position there also indexes the core_slots of each kernel, so those slots are
 * emptied before the position is given up. Many virtual operations have base versions that only
 * fail, and a backend overrides them. Exports that take a device check it through export_args
 * before they use it, and release_device runs the tear-down when the last reference goes. The
 * pointer to the device of the build in progress is separate, atomic state.
 */
#include "bits/device.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <exception>
#include <mutex>

#include "bits/arguments.hpp"
#include "bits/env_implbase.hpp"
#include "bits/gpu_types.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "bits/texbuf.hpp"

namespace tamrix::impl {

namespace {
// Read without a lock by the recording checks of threads that build nothing.
std::atomic<tamrix_device_impl*> build_device{nullptr};
// Built at load, so that it outlives every device a host program keeps until its own statics die.
std::vector<tamrix_device_impl*> table_of_devices;
// Guards the entries of the table against the liveness test of exports that run without
// global_mutex (the property readers, retain and release).
std::mutex table_mutex;
}  // namespace

// Compares addresses and never looks into the device, so a handle whose device is gone can be
// tested. Null has to be answered first: a destroyed device leaves a null entry, which the search
// would otherwise match.
bool device_is_live(const tamrix_device_impl* device) noexcept {
  if (!device) return false;
  std::lock_guard<std::mutex> guard(table_mutex);
  return std::find(table_of_devices.begin(), table_of_devices.end(), device) !=
         table_of_devices.end();
}

// The relaxed load yields the pointer alone and orders no other memory. A thread that only
// compares it with null or another handle needs no more; one that reads the device's fields needs
// global_mutex for them.
tamrix_device_impl* current_build_device() {
  return build_device.load(std::memory_order_relaxed);
}

void set_current_build_device(tamrix_device_impl* device) {
  build_device.store(device, std::memory_order_relaxed);
}

tamrix_device_impl& require_build_device() {
  tamrix_device_impl* const device = current_build_device();
  if (device == nullptr) {
    message_stream(1) << "error: kernel source text can only be written while a kernel is being"
                         " built (there is no current device).";
    throw EX::integrity();
  }
  return *device;
}

bool metal_build() { return require_build_device().backend_id == backend_metal; }

// Hands out the table without taking table_mutex. Code that changes an entry must hold that mutex
// itself, as the constructor and destructor do, because device_is_live may be searching from
// another thread.
std::vector<tamrix_device_impl*>& device_table() { return table_of_devices; }

// The first null entry is reused before the table grows. With entries A, null, C the new device
// gets index 1, and the next one after it is appended at index 3. Positions of living devices
// never shift, so an index stays valid for a device's whole life.
tamrix_device_impl::tamrix_device_impl(env_base* environment) : env(environment) {
  std::lock_guard<std::mutex> guard(table_mutex);
  auto& table = device_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = this;
      index = static_cast<std::int32_t>(i);
      return;
    }
  }
  table.push_back(this);
  index = static_cast<std::int32_t>(table.size() - 1);
}

// The table entry is cleared last. The next device made takes the first null entry and with it
// this position in each kernel's core_slots, which by then must hold nothing of this device.
tamrix_device_impl::~tamrix_device_impl() {
  drain_parked_runs();
  if (slots_registered) {
    device_runs_clear_all(*this);
    const auto i = static_cast<std::size_t>(index);
    kernel_impl::for_each_oldest_first([&](kernel_impl* k) {
      // A kernel's core_slots may be shorter than the table. With index 2 and two slots the test 2
      // > 2 fails, and the kernel is skipped instead of being read past its end.
      if (k->core_slots.size() > i) core_slot_reset(k->core_slots[i], nullptr);
    });
    slots_registered = false;
  }
  device_runs_orphan(*this);
  if (index != -1) {
    std::lock_guard<std::mutex> guard(table_mutex);
    device_table()[static_cast<std::size_t>(index)] = nullptr;
  }
}

void tamrix_device_impl::cleanup() { device_runs_clear_all(*this); }

// Answers only a backend can give.
std::string tamrix_device_impl::get_name() const { internal_error(); }
double tamrix_device_impl::double_info_0() const { internal_error(); }
std::string tamrix_device_impl::get_vendor() const { internal_error(); }
std::vector<float> tamrix_device_impl::size_vector() const { internal_error(); }
int tamrix_device_impl::type_info_1(const gpu_ti_base&) const { internal_error(); }
bool tamrix_device_impl::supports_type(const gpu_ti_base&) const { internal_error(); }
int tamrix_device_impl::int_info_12() const { internal_error(); }
int tamrix_device_impl::int_info_16() const { internal_error(); }
int tamrix_device_impl::int_info_17() const { internal_error(); }
int tamrix_device_impl::int_info_18() const { internal_error(); }
int tamrix_device_impl::int_info_19() const { internal_error(); }
bool tamrix_device_impl::supports_native_atomics(const gpu_ti_base&) const { internal_error(); }
int tamrix_device_impl::int_info_13() const { internal_error(); }
int tamrix_device_impl::int_info_14() const { internal_error(); }
rundata* tamrix_device_impl::create_rundata() { internal_error(); }
kernelcore* tamrix_device_impl::create_kernelcore(kernel_impl&, const kernel_key&, bool,
                                                  kernel_tables&) {
  internal_error();
}
texbuf* tamrix_device_impl::create_buffer(const texbuf_buf_init_data&, std::uint64_t,
                                          std::uint64_t, void*, const gpu_ti_base*) {
  internal_error();
}

// The added reference lets the caller treat the result like that of any other factory: the old and
// the new handle are released separately although both are one object. The element type and width
// play no part here.
texbuf* tamrix_device_impl::share_memory(const texbuf_buf_init_data&, std::uint32_t,
                                         texbuf* object) {
  intrusive_ptr_add_ref(object);
  return object;
}

texbuf* tamrix_device_impl::create_buffer_metal(const texbuf_buf_init_data&, softmetal::object*) {
  message_stream(1) << "Device cannot handle Metal buffers";
  throw EX::memory();
}

texbuf* tamrix_device_impl::create_image(const texbuf_image_init_data&,
                                         const std::array<std::uint32_t, 3>&, const void*,
                                         const std::array<std::uint32_t, 2>&) {
  internal_error();
}

texbuf* tamrix_device_impl::create_image_metal(const texbuf_image_init_data&,
                                               softmetal::object*) {
  message_stream(1) << "Device cannot handle Metal images";
  throw EX::memory();
}

namespace {
// Being noreturn lets svm_create, which has to return a pointer, end in this call without a return
// statement.
[[noreturn]] void svm_not_supported() {
  message_stream(1) << "svm not supported.";
  throw EX::backend();
}
}  // namespace

texbuf* tamrix_device_impl::svm_create(std::uint64_t, std::uint64_t, std::int32_t, void**) {
  svm_not_supported();
}
void tamrix_device_impl::svm_map(std::uint64_t, std::uint64_t, std::int32_t) {
  svm_not_supported();
}
void tamrix_device_impl::svm_unmap(std::uint64_t) { svm_not_supported(); }

metal_device* tamrix_device_impl::get_metal_device() {
  message_stream(1) << "Cannot get metal_device from non-Metal device.";
  throw EX::backend();
}

// Selectors 12 to 14 and 16 to 20 go to the backend's virtual answers, the others to fields.
// Numbers in the gaps, such as 9, are refused under the name of tamrix_4_device_get. Selectors 4
// and 7 report the defaults, so sizes set through tamrix_4E_device_set do not show here.
std::int32_t tamrix_device_impl::get_int(std::int32_t selector) const {
  switch (selector) {
    case 4: return static_cast<std::int32_t>(default_local_size);
    case 5: return static_cast<std::int32_t>(num_subthreads);
    case 6:
      // The number of default work-groups: a global size of 512 with a local size of 32 gives 16.
      // The test keeps a device whose sizes are not filled in from dividing by zero.
      return default_local_size == 0
                 ? 0
                 : static_cast<std::int32_t>(default_global_size / default_local_size);
    case 7: return static_cast<std::int32_t>(default_global_size);
    case 8: return static_cast<std::int32_t>(local_mem);
    case 10: return backend_id;
    case 11: return static_cast<std::int32_t>(warp_size);
    case 12: return int_info_12();
    case 13: return int_info_13();
    case 14: return int_info_14();
    case 15: return bool_info_15 ? 1 : 0;
    case 16: return int_info_16();
    case 17: return int_info_17();
    case 18: return int_info_18();
    case 19: return int_info_19();
    case 20: return int_info_20();
    case 256: return static_cast<std::int32_t>(max_local_size);
    default: export_args{"tamrix_4_device_get"}.bad_selector("selector", selector);
  }
}

// Reads the vendor and name fields, not the virtual get_vendor and get_name, so a backend has to
// fill the fields for its answers to appear. The pointer leads into the device's own string and
// dies with it.
const char* tamrix_device_impl::get_string(std::int32_t selector) const {
  switch (selector) {
    case 0: return vendor.c_str();
    case 1: return name.c_str();
    default: export_args{"tamrix_4_device_get_string"}.bad_selector("selector", selector);
  }
}

double tamrix_device_impl::get_double(std::int32_t selector) const {
  switch (selector) {
    case 0: return double_info_0();
    case 1: return performance_score();
    default: export_args{"tamrix_4_device_get_double"}.bad_selector("selector", selector);
  }
}

// The handle must not be null, as it is followed without a test. It is nulled only when this call
// deletes the device; after an earlier release it keeps its value, and the caller must treat its
// reference as spent.
void release_device(tamrix_device_impl*& handle) noexcept {
  tamrix_device_impl* d = handle;
  // fetch_sub returns the count before the step: 3 means two references remain and nothing more is
  // due, 1 means this was the last.
  if (d->refcount.fetch_sub(1) != 1) return;
  if (d->listed) {
    // The reference of the environment's device list: the host released more than it held.
    d->refcount.fetch_add(1);
    message_stream(0) << "TAMRIX: error: a device was released more often than it was retained; "
                         "the release is ignored.\n";
    return;
  }
  try {
    global_lock lock;
    // References taken and dropped during the tear-down cannot reach 0 a second time.
    d->refcount.fetch_add(INT32_MIN);
    // Each round reads the list head afresh, so destroy may itself remove or add entries. The
    // object is unlinked before destroy and not touched afterwards, since it may be gone by then.
    while (d->destroy_list.linked()) {
      destroy_base* o = dynamic_varlist<destroy_base>::member(d->destroy_list.prev);
      o->unlink();
      o->destroy();
    }
    {
      // Nobody else holds the device now. Its runs are waited for without holding up other
      // threads' calls on other devices: a runaway kernel delays only this release.
      const waits_without_lock unlocked;
      // Has to come before the delete: once the base destructor runs, the backend's part of the
      // object is already destroyed and virtual calls reach the base versions.
      device_runs_clear_all(*d);
    }
    // Takes the bias off again. The count went from 0 to -2147483648; a retain and release in
    // between moves it to -2147483647 and back, and that release sees -2147483647 rather than 1,
    // so it does not start a second tear-down.
    d->refcount.fetch_sub(INT32_MIN);
    delete d;
    handle = nullptr;
  } catch (...) {
    std::terminate();
  }
}

// The strict comparison keeps the first of equal scores: 1.0, 3.0, 3.0 chooses the second device.
// Starting from -DBL_MAX lets a device with the base score of 0.0, or a negative one, still be
// chosen.
tamrix_device_impl* choose_default_device(const std::vector<tamrix_device>& devices) {
  double best = -DBL_MAX;
  tamrix_device_impl* chosen = nullptr;
  for (const tamrix_device& d : devices) {
    const double score = d->performance_score();
    if (best < score) {
      best = score;
      chosen = d.get();
    }
    // Tested apart from the score, so a later preferred device replaces an earlier one, while
    // DBL_MAX keeps any later score from winning by itself.
    if (d->preferred) {
      best = DBL_MAX;
      chosen = d.get();
    }
  }
  return chosen;
}

namespace {

// The cached list of the query, or null when flags lacks the Metal bit.
const std::vector<tamrix_device>* enumerate(std::int32_t flags, std::uint32_t env_value,
                                            ub_callback_t cb) {
  // Comes before the test of the flags, so a query that finds no devices registers the clean-up
  // too.
  register_exit_cleanup(cb);
  if (!(flags & 8)) return nullptr;
  return &env_base::get_devices<metal_env>(env_value, cb);
}

}  // namespace

namespace interface {

// A result of 0 stands both for flags without the Metal bit and for an empty list. The return
// value has no room for a failure, so an exception ends the process.
std::uint64_t tamrix_4_num_devices(std::int32_t flags, std::uint32_t env_value,
                                   ub_callback_t cb) {
  try {
    global_lock lock;
    const auto* list = enumerate(flags, env_value, cb);
    return list ? list->size() : 0;
  } catch (...) {
    std::terminate();
  }
}

// The array needs room for as many entries as tamrix_4_num_devices gives for the same flags and
// env_value. Its entries are read before they are written, so each must be null or a handle the
// caller owns.
void tamrix_4_get_devices(tamrix_device_impl** out, std::int32_t flags, std::uint32_t env_value,
                          ub_callback_t cb) {
  plain_export(0, [&] {
    global_lock lock;
    const auto* list = enumerate(flags, env_value, cb);
    if (!list) return 0;
    // An empty list may come with no array at all.
    if (!list->empty()) export_args{"tamrix_4_get_devices"}.nonnull(out, "the result array");
    for (const tamrix_device& d : *list) {
      // If the entry already names the same device, the cached list's own reference keeps it alive
      // between this release and the new retain: the count goes from 2 to 1 and back to 2.
      if (*out) release_device(*out);
      d->refcount.fetch_add(1);
      *out++ = d.get();
    }
    return 0;
  });
}

tamrix_device_impl* tamrix_4_get_default_device(std::int32_t flags, std::uint32_t env_value,
                                                ub_callback_t cb) {
  try {
    global_lock lock;
    const auto* list = enumerate(flags, env_value, cb);
    tamrix_device_impl* d = list ? choose_default_device(*list) : nullptr;
    if (!d) {
      // The reason, for the caller's exception (which reports it as it is raised).
      const std::string& failure = device_setup_failure();
      // The set-up failure is added only when the Metal list was actually asked for. Without the
      // Metal bit the text stops after the first sentence, since an older failure would not
      // explain that result.
      last_error_text() = "error: there is no device." +
                          (list && !failure.empty() ? " Setting it up failed: " + failure : "");
    }
    return d;
  } catch (...) {
    std::terminate();
  }
}

tamrix_device_impl* tamrix_4_build_get_current_device() { return current_build_device(); }

std::int32_t tamrix_4_device_get(tamrix_device_impl* device, std::int32_t selector) {
  return plain_export<std::int32_t>(0, [&] {
    return export_args{"tamrix_4_device_get"}.device(device).get_int(selector);
  });
}

// The host receives a pointer into the device, not a copy, and must stop using it before it gives
// up the reference that keeps the device alive.
const char* tamrix_4_device_get_string(tamrix_device_impl* device, std::int32_t selector) {
  return plain_export<const char*>("", [&] {
    return export_args{"tamrix_4_device_get_string"}.device(device).get_string(selector);
  });
}

double tamrix_4_device_get_double(tamrix_device_impl* device, std::int32_t selector) {
  return plain_export<double>(0.0, [&] {
    return export_args{"tamrix_4_device_get_double"}.device(device).get_double(selector);
  });
}

std::int32_t tamrix_4_type_info(tamrix_device_impl* device, std::int32_t question,
                                std::int32_t type_index) {
  return plain_export<std::int32_t>(0, [&]() -> std::int32_t {
    const export_args args{"tamrix_4_type_info"};
    tamrix_device_impl& d = args.device(device);
    // Must precede the lookup on the next line, which indexes the table without a bounds check of
    // its own.
    args.type_index(type_index);
    const gpu_ti_base& type = *type_index_table[type_index];
    switch (question) {
      case 0: return d.supports_type(type) ? 1 : 0;
      case 1: return d.type_info_1(type);
      case 2: return d.supports_native_atomics(*type.same_width_uint_type()) ? 1 : 0;
      default: args.bad_selector("question", question);
    }
  });
}

// All checks come before the first store, so a refused call leaves both the sizes and the compiled
// kernels as they were.
errno_type tamrix_4E_device_set(tamrix_device_impl* device, std::int32_t which,
                                std::int32_t value) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_device_set"};
    args.device(device);
    if (which != 0 && which != 1) args.bad_selector("which", which);
    const char* const size_name = which == 0 ? "local size" : "global size";
    if (value < 0)
      args.refuse(std::string("the ") + size_name + " " + std::to_string(value) +
                  " is negative (0 means the device's default).");
    // A max_local_size of 0 sets no limit. With a limit of 256, 256 is accepted and 512 refused.
    // The cast to unsigned is sound because negative values were refused above; the global size
    // has no upper limit here.
    if (which == 0 && value != 0 && device->max_local_size != 0 &&
        std::uint32_t(value) > device->max_local_size)
      args.refuse("the local size " + std::to_string(value) + " exceeds the device's largest, " +
                  std::to_string(device->max_local_size) + ".");
    if (which == 0)
      device->set_local_size = value;
    else
      device->set_global_size = value;
    const auto i = static_cast<std::size_t>(device->index);
    // The run lock is taken anew for each kernel, so it is free between two of them. Kernels
    // without a slot at this index have nothing compiled for the device and are passed over.
    kernel_impl::for_each_oldest_first([&](kernel_impl* k) {
      rundata_lock run_lock(*device);
      if (k->core_slots.size() > i) core_slot_drop_current(k->core_slots[i]);
    });
  });
}

void tamrix_4_retain_device(tamrix_device_impl* device) {
  plain_export(0, [&] {
    export_args{"tamrix_4_retain_device"}.device(device).refcount.fetch_add(1);
    return 0;
  });
}

// Passes the address of its own parameter, so the nulling after a last release reaches only this
// copy and the host's variable keeps the old address. Refusals carry the name of
// tamrix_42_release_device.
void tamrix_4_release_device(tamrix_device_impl* device) {
  tamrix_42_release_device(&device);
}

// Both the pointer and the handle it leads to are checked first, because release_device follows
// the handle without a test.
void tamrix_42_release_device(tamrix_device_impl** device) {
  plain_export(0, [&] {
    const export_args args{"tamrix_42_release_device"};
    args.device(args.ref(device, "the pointer to the device handle"));
    release_device(*device);
    return 0;
  });
}

}  // namespace interface
}  // namespace tamrix::impl
