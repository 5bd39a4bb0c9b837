/*
 * Finds the default Metal device, measures what it can do, and follows the command buffers of its
 * runs. create_devices wraps the queue in a metal_device, gives the existing kernels their slots,
 * fills in the properties and ends with a probe that runs a real kernel. A run's work arrives
 * through set_command_buffer, and request_callback may put an empty notice buffer behind it. wait,
 * is_started and is_finished read these buffers under wait_mutex. A failed buffer moves to
 * failed_buffer, which is_finished turns into one exception.
 */
#include "bits/metal/device.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <exception>
#include <iostream>
#include <sstream>
#include <typeinfo>

#include "bits/gpu_types.hpp"
#include "bits/kernel.hpp"
#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/device.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/kernel.hpp"
#include "tamrix_bits/memory.hpp"

namespace tamrix::impl {

metal_device::metal_device(env_base* environment, softmetal::command_queue* queue)
    : tamrix_device_impl(environment) {
  note_devices_in_use();
  backend_id = 8;
  if (queue) {
    metal_device_object = softmetal::ref<softmetal::device>::retain(queue->device());
    command_queue = softmetal::ref<softmetal::command_queue>::retain(queue);
  }
}

// The queue goes first, then the device object, then the base part.
metal_device::~metal_device() {
  command_queue.reset();
  metal_device_object.reset();
}

rundata* metal_device::create_rundata() { return new rundata_metal(this); }

std::vector<float> metal_device::size_vector() const {
  if (!metal_device_object) return {0.0f, 0.0f, 0.0f};
  return {static_cast<float>(metal_device_object->max_threads_per_threadgroup().width), 0.0f,
          0.0f};
}

// Types are told apart by the address of their info object, so a type with an info object of its
// own passes even if it holds doubles.
bool metal_device::supports_type(const gpu_ti_base& type) const {
  return &type != &gpu_ti<double>::info;
}

bool metal_device::supports_native_atomics(const gpu_ti_base& type) const {
  return type.is_integral() && type.width() == 4;
}

// With vendor_intel set the base is half the other one, so the factor 1.8 gives 0.9 times the
// score of another device with the same global size, and 3.0 gives 1.5 times. A name ending in a
// space and 4600 matches and takes 1.8; one ending in 6100 takes 3.0.
double metal_device::performance_score() const {
  const double g = default_global_size;
  if (!vendor_intel) return g * 244140625.0;
  static const boost::regex numbered(".* [3-5][0-9][0-9][0-9]$");
  const double f = boost::regex_match(name, numbered) ? 1.8 : 3.0;
  return g * 122070312.5 * f;
}

rundata_metal::~rundata_metal() = default;

namespace {
bool ended_in_error(const softmetal::command_buffer* b) {
  return b->status() == softmetal::command_buffer_status::error;
}
}  // namespace

// The first error wins: a later one is dropped until report_error or set_command_buffer has
// emptied failed_buffer.
void rundata_metal::keep_error(const softmetal::ref<softmetal::command_buffer>& buffer) {
  if (buffer && !failed_buffer && ended_in_error(buffer.get())) failed_buffer = buffer;
}

// The buffers are waited for without wait_mutex, which the polls of other threads take: a wait
// that may last does not hold them up. What was replaced meanwhile stays for the next wait.
void rundata_metal::wait() {
  softmetal::ref<softmetal::command_buffer> waited, work;
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    waited = command_buffer;
    work = work_buffer;
  }
  if (waited) waited->wait_until_completed();
  if (work) work->wait_until_completed();
  std::lock_guard<std::mutex> lock(wait_mutex);
  // A member is cleared only if it still holds the buffer waited for, since set_command_buffer or
  // request_callback may have put a new one there. Without a notice both members hold the same
  // buffer, and both blocks run. An error is only stored here; is_finished throws it.
  if (work && work_buffer.get() == work.get()) {
    keep_error(work_buffer);
    work_buffer.reset();
  }
  if (waited && command_buffer.get() == waited.get()) {
    keep_error(command_buffer);
    command_buffer.reset();
  }
}

bool rundata_metal::is_started() {
  std::lock_guard<std::mutex> lock(wait_mutex);
  return command_buffer &&
         static_cast<std::uint64_t>(command_buffer->status()) >
             static_cast<std::uint64_t>(softmetal::command_buffer_status::committed);
}

bool rundata_metal::is_finished() {
  std::lock_guard<std::mutex> lock(wait_mutex);
  // The work is judged before the notice, because the notice is an empty buffer with a status of
  // its own, which would not tell that the work had failed.
  if (work_buffer) {
    const auto status = work_buffer->status();
    if (status == softmetal::command_buffer_status::error) {
      keep_error(work_buffer);
      // Without a notice command_buffer is the same failed buffer; if it stayed, the next poll
      // would find the error again and throw a second time. A notice is left in place for later
      // polls.
      if (command_buffer.get() == work_buffer.get()) command_buffer.reset();
      work_buffer.reset();
    } else if (status == softmetal::command_buffer_status::completed) {
      work_buffer.reset();
    } else {
      return false;
    }
  }
  if (failed_buffer) report_error();
  if (!command_buffer) return true;
  if (ended_in_error(command_buffer.get())) {
    keep_error(command_buffer);
    command_buffer.reset();
    report_error();
  }
  return command_buffer->status() == softmetal::command_buffer_status::completed;
}

namespace {
// The fault of a failed command buffer as its run's error tells it: the kernel (the user's name
// for it) and the fault of a failed dispatch with the memory named as the program declared it,
// else the error's description.
std::string fault_text(const softmetal::error* e, const std::string& kernel_name,
                       const fault_names* names) {
  if (!e) return {};
  const softmetal::string* reason = e->localized_failure_reason();
  if (e->function_name() && reason && !kernel_name.empty())
    return ": kernel " + kernel_name + ": " +
           (names ? names->translate(reason->str()) : reason->str());
  const softmetal::string* description = e->localized_description();
  return description ? ": " + description->str() : std::string();
}
}  // namespace

void rundata_metal::report_error() {
  // Taking the buffer out of the member is what limits the report to one; the local reference
  // keeps e valid until the throw.
  const softmetal::ref<softmetal::command_buffer> failed = std::move(failed_buffer);
  const softmetal::error* e = failed->error();
  const std::string text =
      "Got MTLCommandBufferStatusError" + fault_text(e, kernel_name, names.get());
  std::cerr << (e ? text : text + ": (no error description)") << std::endl;
  message_stream(1) << text;
  throw EX::backend();
}

void rundata_metal::map_buffers() {
  param_ptr = params.contents();
  gather_ptr = gather.contents();
  if ((params.object() && !param_ptr) || (gather.object() && !gather_ptr)) {
    message_stream(1) << "error: the parameter buffers of a run were released at process exit.";
    throw EX::memory();
  }
}

void rundata_metal::request_callback() {
  metal_device* m = device->get_metal_device();
  start_completion_service();
  auto notice =
      softmetal::ref<softmetal::command_buffer>::adopt(m->command_queue->command_buffer());
  if (!notice) {
    message_stream(1) << "Could not get a command buffer for a completion notice.";
    throw EX::backend();
  }
  // The handler holds the record, not the run, so it can still fire after this rundata_metal is
  // gone.
  std::shared_ptr<callback_record> record = callback;
  notice->add_completed_handler(
      [record](softmetal::command_buffer*) { rundata::driver_callback(record); });
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    command_buffer = notice;
  }
  // The handler has to be registered before the commit; Metal does not accept one afterwards.
  notice->commit();
}

void rundata_metal::set_command_buffer(softmetal::ref<softmetal::command_buffer> buffer,
                                       std::string kernel,
                                       std::shared_ptr<const fault_names> fault_names) {
  std::lock_guard<std::mutex> lock(wait_mutex);
  kernel_name = std::move(kernel);
  names = std::move(fault_names);
  failed_buffer.reset();
  work_buffer = buffer;
  command_buffer = std::move(buffer);
}

// The pointer carries no reference of its own: it is good only as long as something, such as this
// run, still holds the buffer.
softmetal::command_buffer* rundata_metal::current_command_buffer() {
  std::lock_guard<std::mutex> lock(wait_mutex);
  return command_buffer.get();
}

std::uint32_t probe_warpsize(metal_device& device) {
  softmetal::device* dev = device.metal_device_object.get();
  auto library = softmetal::ref<softmetal::library>::adopt(
      dev->new_library_with_source("kernel void testkernel(){}", nullptr));
  if (!library) {
    message_stream(0) << "TAMRIX: Warning: Probing warp size failed[1]! Guessing 64.\n";
    return 64;
  }
  auto function = softmetal::ref<softmetal::function>::adopt(library->new_function("testkernel"));
  if (!function) {
    message_stream(0) << "TAMRIX: Warning: Probing warp size failed[2]! Guessing 64.\n";
    return 64;
  }
  auto state = softmetal::ref<softmetal::compute_pipeline_state>::adopt(
      dev->new_compute_pipeline_state(function.get(), nullptr));
  if (!state) {
    message_stream(0) << "TAMRIX: Warning: Probing warp size failed[3]! Guessing 64.\n";
    return 64;
  }
  const std::uint64_t width = state->thread_execution_width();
  check_assertion(width != 0, __FILE__, __LINE__, "[state threadExecutionWidth] != 0",
                  __PRETTY_FUNCTION__, __BASE_FILE__);
  return static_cast<std::uint32_t>(width);
}

namespace minmax_probe {

// The unsigned minimum of 0 and 0xffffffff: 0, unless the device compares as signed.
class prog : public tamrix::kernel<prog> {
 public:
  void program() override {
    tamrix::buffer_arg<unsigned int> s;
    tamrix_if (tamrix::global_id() == 0u) {
      tamrix::atomic_min(s[0u], 0xffffffffu);
    }
  }
};

}  // namespace minmax_probe

void probe_minmax_bug(tamrix_device_impl& device) {
  const tamrix::device d(&device);
  tamrix::buffer<unsigned int> word(d, std::vector<unsigned int>{0});
  process_kernel<minmax_probe::prog>().run(d, {&word});
  // A signed comparison reads 0xffffffff as -1, takes it as smaller than 0 and stores it, so the
  // word is no longer 0.
  device.minmax_bug = word.to_vector()[0] != 0;
}

std::vector<tamrix_device> metal_env::create_devices() {
  auto system_device = softmetal::ref<softmetal::device>::adopt(
      softmetal::create_system_default_device());
  // Without a system device the queue is null, the device made below gets width 0, and set-up ends
  // in the catch with an empty list.
  auto queue = softmetal::ref<softmetal::command_queue>::adopt(
      system_device ? system_device->new_command_queue(100) : nullptr);
  std::vector<tamrix_device> devices;
  metal_device* device = nullptr;
  struct setting_up {
    setting_up() { device_setup_running = true; }
    ~setting_up() { device_setup_running = false; }
  } during_setup;
  try {
    // Reserved here so that the push_back after the try block needs no allocation that could throw
    // and lose the device.
    devices.reserve(1);
    device = new metal_device(this, queue.get());
    const std::uint64_t w =
        device->metal_device_object
            ? device->metal_device_object->max_threads_per_threadgroup().width
            : 0;
    if (w == 0) {
      message_stream(1) << "max_local_size=0. Device doesn't seem to want to be used.";
      throw EX::backend();
    }
    // The slots come before the probes: building a kernel looks up its slot for the device, and
    // probe_minmax_bug builds one.
    kernel_impl::for_each_oldest_first([&](kernel_impl* k) { core_slot_create(*k, *device); });
    device->slots_registered = true;

    const std::uint32_t width = probe_warpsize(*device);
    // The measured width only serves as a cross-check. It starts out equal to width, and on a
    // difference the pipeline's value is still the one used.
    if (debug_level >= 1) {
      std::uint32_t measured = width;
      probe_warp_size(*device, measured);
      if (measured != width)
        message_stream(0) << "Strange: metal_device::probe_warp_size: different warp sizes "
                          << width << " and " << measured << "\n";
    }
    device->name = device->metal_device_object->name()->utf8();
    device->num_cu = 0;
    const std::uint32_t hint = w > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(w);
    // The lambda reads max_local_size when it is called, not here, so it gives the value the
    // device has by then.
    init_device_properties(*device, hint, device->name, device->name, [device, width] {
      return std::make_pair(width, device->max_local_size);
    });
    // The threadgroup memory a kernel may declare is what the device serves.
    device->local_mem = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        device->local_mem, device->metal_device_object->max_threadgroup_memory_length()));
    probe_minmax_bug(*device);
  } catch (const std::exception& e) {
    // The device is still null here if its construction threw; deleting null does nothing.
    delete device;
    device_setup_failure() = e.what();
    message_stream m(0);
    m << "Got exception '" << e.what() << "' of type ";
    std::ostringstream type;
    print_type_name(type, typeid(e));
    m << type.str() << ". Ignoring device.\n";
    return {};
  }
  devices.push_back(tamrix_device::adopt(device));
  return devices;
}

}  // namespace tamrix::impl
