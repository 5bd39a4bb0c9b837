#include "bits/kernel.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/rundata.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

generation_globals_t generation_globals;
std::int32_t param_word_base = 0;

// ---------------------------------------------------------------------------------------------
// Slots

void core_slot_create(kernel_impl& kernel, tamrix_device_impl& device) {
  TAMRIX_CHECK(device.index >= 0);
  const auto i = static_cast<std::size_t>(device.index);
  if (kernel.core_slots.size() <= i) kernel.core_slots.resize(i + 1);
  core_slot_reset(kernel.core_slots[i], &device);
}

void core_slot_reset(core_slot& slot, tamrix_device_impl* device) {
  // Release in the slot's own order: map, current form, assertion state, stream buffer.
  slot.cores.reset();
  slot.core.reset();
  slot.assertions.reset();
  slot.ostream_buffer.reset();
  slot.forced_local = 0;
  slot.forced_global = 0;
  slot.device = device;
  if (device) slot.cores = make_corehash();
}

void core_slot_drop_current(core_slot& slot) { slot.core.reset(); }

core_slot& slot_of(kernel_impl& kernel, const tamrix_device_impl& device) {
  const auto i = static_cast<std::size_t>(device.index);
  if (device.index < 0 || i >= kernel.core_slots.size() || !kernel.core_slots[i].cores)
    internal_error();
  return kernel.core_slots[i];
}

// ---------------------------------------------------------------------------------------------
// Kernel objects

kernel_impl::kernel_impl(void* user_object, program_fn program, const char* name,
                         std::uint32_t param_words, std::uint32_t gather_words)
    : param_words(param_words),
      gather_words(gather_words),
      user_objects{user_object},
      program(program),
      name(name ? name : "") {}

kernel_impl::~kernel_impl() {
  for (std::size_t i = core_slots.size(); i-- > 0;) core_slot_reset(core_slots[i], nullptr);
}

void kernel_impl::run_program() {
  if (program) program(user_objects.empty() ? nullptr : user_objects.front(), &param_word_base);
  if (user_exception_flag) {
    user_exception_flag = false;
    throw EX::user();
  }
}

namespace {

[[noreturn]] void throw_live_nodes() {
  message_stream(1) << "Some gpu variables are alive outside kernel generation!";
  throw EX::syntax();
}

// Puts the two pass flags back on every way out of a pass.
struct pass_flags_guard {
  bool optimise = optimise_pass;
  bool last = final_writeloop;
  ~pass_flags_guard() {
    optimise_pass = optimise;
    final_writeloop = last;
  }
};

}  // namespace

void kernel_impl::generate(tamrix_device_impl& device, bool optimise, bool last_loop) {
  pass_flags_guard flags;
  optimise_pass = optimise;
  final_writeloop = last_loop;
  if (!varlist<op_base>::empty()) throw_live_nodes();
  if (current_writeloop == 0) current_kernel_tables() = kernel_tables();
  current_param_lists().clear();
  // Register and sequence numbers restart with every pass, so that builds give equal texts.
  reset_sequence_counters();

  // The whole graph of the pass hangs from the outermost block's exit: this reference keeps it
  // alive after the blocks are closed, until the passes below have written the statements.
  intrusive_ptr<OP_SCOPE_EXIT> outermost_exit;
  {
    scope outer;
    outermost_exit = outer.exit;
    {
      scope inner;
      // The synchronisation preamble (needs the kernel memory, atomics and barrier recording) and
      // the parameter and gather buffer resources plug in here; so do the output-stream and
      // assertion set-ups of the kernel-side library.
      collect.clear();

      run_program();

      // Kernel end: the assertion state's destruction records its flush; the output-stream
      // epilogue and the closing barrier follow once they exist. So does the release of the
      // condition every if entry keeps for an else-if.
      core_slot& slot = slot_of(*this, device);
      slot.assertions.reset();
      std::reverse(collect.begin(), collect.end());
    }
    // Closing the outer block puts its exit at the front of the list of block exits.
  }

  // Graph passes. (The ordering of memory reads after the entry of their recording block, last
  // write loop only, comes with the memory accesses.)
  optimize_global_storage();
  if (last_loop) {
    // Automatic dependencies, then every statement in schedule order.
    schedule(optimise);
  } else {
    // Earlier write loops write no statements.
    release_dependencies();
  }
  // The graph dies with its last reference; block markers only ever held weak ones.
  outermost_exit.reset();
  order_marker.reset();
  last_marker.reset();
}

// ---------------------------------------------------------------------------------------------
// Write loops

std::vector<char> run_write_loop(kernel_impl& kernel, tamrix_device_impl& device, bool optimise,
                                 bool last_loop) {
  reset_generation_state();
  kernel.generate(device, optimise, last_loop);
  if (!varlist<op_base>::empty()) throw_live_nodes();
  return write_kernel_source(kernel.name);
}

bool device_syncs_groups(const tamrix_device_impl& device) {
  return device.global_sync && device.backend_id == backend_metal;
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {
extern "C" {

errno_type tamrix_4E_fk_new(kernel_impl** out, void* user_object, program_fn program,
                            const char* name, std::uint32_t param_words,
                            std::uint32_t gather_words) {
  return export_frame([&] {
    global_lock lock;
    auto* k = new kernel_impl(user_object, program, name, param_words, gather_words);
    varlist<tamrix_device_impl>::for_each_oldest_first(
        [&](tamrix_device_impl* d) { core_slot_create(*k, *d); });
    *out = k;
  });
}

int tamrix_4_fk_set_this(kernel_impl* kernel, void* object) {
  global_lock lock;
  kernel->user_objects.assign(1, object);
  return 0;
}

int tamrix_4_fk_add_this(kernel_impl* kernel, void* object) {
  global_lock lock;
  kernel->user_objects.push_back(object);
  return 0;
}

int tamrix_4_fk_remove_this(kernel_impl* kernel, void* object) {
  global_lock lock;
  auto& objects = kernel->user_objects;
  const auto p = std::find(objects.begin(), objects.end(), object);
  if (p == objects.end()) return 0;
  const bool last = objects.size() == 1;
  *p = objects.back();
  objects.pop_back();
  if (last) delete kernel;
  return 0;
}

std::uint32_t tamrix_4_fk_get_num_writeloops(kernel_impl* kernel) {
  return kernel->num_writeloops;
}

std::uint32_t tamrix_4_fk_get_current_writeloop(kernel_impl* kernel) {
  return kernel->current_writeloop;
}

int tamrix_4_fk_require_writeloops(kernel_impl* kernel, std::uint32_t n) {
  global_lock lock;
  kernel->num_writeloops = std::max(kernel->num_writeloops, n);
  return 0;
}

int tamrix_4_fk_force_set(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                          std::uint32_t size) {
  global_lock lock;
  if (which != 0 && which != 1) internal_error();
  core_slot& slot = slot_of(*kernel, *device);
  std::uint32_t& forced = which == 0 ? slot.forced_local : slot.forced_global;
  if (forced == size) return 0;
  // Runs in flight keep their own references; the lock keeps the change out of a call that is
  // being prepared.
  rundata_lock run_lock(*device, 5);
  forced = size;
  core_slot_drop_current(slot);
  return 0;
}

errno_type tamrix_4E_fk_get(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                            std::uint32_t* out) {
  if (which != 0 && which != 1) internal_error();
  return export_frame([&] {
    global_lock lock;
    rundata_lock run_lock(*device, 5);
    kernelcore* core = get_core(*kernel, *device);
    *out = which == 0 ? core->local_size : core->global_size;
  });
}

errno_type tamrix_4E_fk_force_compile(kernel_impl* kernel, tamrix_device_impl* device) {
  return export_frame([&] {
    global_lock lock;
    rundata_lock run_lock(*device, 5);
    get_core(*kernel, *device);
  });
}

void tamrix_4_fk_add_collect(std::int32_t index, collect_fn combine) {
  kernel_impl* k = generation_globals.kernel;
  if (!k) internal_error();
  k->collect.push_back(collect_entry{index, combine});
}

void tamrix_4_fk_user_exception() { user_exception_flag = true; }

errno_type tamrix_4E_thread(std::uint32_t* out, std::int32_t what) {
  if (what < 0 || what > 4) internal_error();
  return export_frame([&] {
    global_lock lock;
    const generation_globals_t& g = generation_globals;
    if (!g.kernel) {
      switch (what) {
        case 0:
          message_stream(1) << "TAMRIX: local_size() used outsize kernel::program() call.";
          break;
        case 1:
          message_stream(1) << "TAMRIX: num_subthreads() used outsize kernel::program() call.";
          break;
        case 2:
          message_stream(1) << "TAMRIX: num_groups() used outsize kernel::program() call.";
          break;
        case 3:
          message_stream(1) << "TAMRIX: global_size() used outsize kernel::program() call";
          break;
        default:
          std::cerr << "TAMRIX: local_mem() used outsize kernel::program() call. Please "
                       "consider default_local_mem() instead!"
                    << std::endl;
          break;
      }
      throw EX::syntax();
    }
    switch (what) {
      case 0: *out = g.local_size; break;
      case 1: *out = g.device->num_subthreads; break;
      case 2: *out = g.local_size == 0 ? 0 : g.global_size / g.local_size; break;
      case 3: *out = g.global_size; break;
      default: *out = g.device->local_mem; break;
    }
  });
}

void tamrix_4_delete_kernel_impl(kernel_impl* kernel) {
  global_lock lock(global_lock::if_alive);
  delete kernel;
}

}  // extern "C"
}  // namespace interface

}  // namespace tamrix::impl
