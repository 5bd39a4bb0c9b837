#include "bits/kernel.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "bits/arguments.hpp"
#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/gpu-utils.hpp"
#include "bits/gpu_ostream.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/opt/pipeline.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/schedule.hpp"
#include "bits/scope.hpp"
#include "bits/texbuf.hpp"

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
  slot.shared_forms.clear();
  slot.core.reset();
  slot.assertions.reset();
  slot.ostream_buffer.reset();
  slot.forced_local = 0;
  slot.forced_global = 0;
  slot.device = device;
  if (device) slot.cores = make_corehash();
}

void core_slot_drop_current(core_slot& slot) {
  slot.shared_forms.clear();
  slot.core.reset();
}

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
  // Runs of the kernel may still hold compiled forms.
  detach_cores(*this);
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

namespace {

// A resource handed out by an export with one reference, as a counted pointer.
intrusive_ptr<resource_impl> adopt_resource(resource_impl* r) {
  intrusive_ptr<resource_impl> held(r);
  intrusive_ptr_release(static_cast<intrusive_ptr_base<resource_impl>*>(r));
  return held;
}

// The parameter and gather buffers of a pass: the first two buffers of every call. The
// generation globals point at them while the program records; the graph keeps them alive after.
struct pass_buffers {
  intrusive_ptr<resource_impl> param, gather;
  intrusive_ptr<resource_impl>* saved_param = generation_globals.param_buffer;
  intrusive_ptr<resource_impl>* saved_gather = generation_globals.gather_buffer;

  pass_buffers() {
    for (intrusive_ptr<resource_impl>* holder : {&param, &gather}) {
      resource_impl* r = nullptr;
      if (const errno_type code = interface::tamrix_4E_uav_create(&r, 2, 1))
        errno_to_exception(code);
      *holder = adopt_resource(r);
    }
    generation_globals.param_buffer = &param;
    generation_globals.gather_buffer = &gather;
  }
  ~pass_buffers() { restore(); }
  void restore() {
    generation_globals.param_buffer = saved_param;
    generation_globals.gather_buffer = saved_gather;
    param.reset();
    gather.reset();
  }
};

// Else-if branches keep the condition of the branches before them; the pass has no further use
// for it once the program has been recorded.
void release_chain_conditions() {
  std::vector<OP_IF_ENTRY*> entries;
  varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([&](OP_SCOPE_ENTRY* e) {
    if (auto* i = dynamic_cast<OP_IF_ENTRY*>(e)) entries.push_back(i);
  });
  std::vector<intrusive_ptr<op_base>> released;
  for (OP_IF_ENTRY* e : entries) released.push_back(std::move(e->chain_condition));
}

// A memory read executes after the entry of the block it was recorded in, wherever the optimiser
// places it.
void order_reads_after_their_blocks() {
  varlist<op_mem>::for_each_oldest_first([](op_mem* m) {
    if (auto* r = dynamic_cast<op_mem_read*>(m))
      if (OP_SCOPE_ENTRY* entry = r->read_scope.get()) add_dependency(r, entry);
  });
}

// Work-groups that synchronise through the device's three-word buffer S: in the synchronisation
// test (S[0] == 0) local thread 0 of every group counts itself in at S[1] and spins until all
// groups have arrived or 10000 rounds have passed, keeping the largest count of rounds in S[2];
// once one group gave up (S[2] == 10000) the others stop spinning, so groups that cannot be
// resident cost no spinning. The kernel's body runs only outside the test, in the if block
// returned.
std::unique_ptr<scope> record_sync_preamble(tamrix_device_impl& device) {
  using namespace kernel_code;
  texbuf* buffer = device.sync_buffer.object();
  check_assertion(buffer != nullptr, "lib/tamrix_bits/buffer", 188, "a.get_buf() != nullptr",
                  "resource", "lib/tamrix_bits/buffer");
  resource_impl* created = nullptr;
  check(interface::tamrix_4E_uav_create_fromtex(&created, buffer, nullptr, uint_index, 1));
  const intrusive_ptr<resource_impl> sync = adopt_resource(created);
  op_ptr running_node;
  {
    owned_variable zero = uint_value(0);
    owned_variable one = uint_value(1);
    owned_variable two = uint_value(2);
    {
      owned_variable test_switch = element(sync.get(), zero.get());
      owned_variable off = calc(op_ne, zero.get(), test_switch.get());
      owned_variable testing = fresh_value();
      interface::tamrix_4_gpu_type_op1(op1_code(5), testing.get(), off.get());
      if_block test("lib/bits/kernel", 370, testing.get());
      owned_variable id = local_id();
      owned_variable first = calc(op_eq, id.get(), zero.get());
      {
        if_block counting("lib/bits/kernel", 372, first.get());
        owned_variable arrivals = element(sync.get(), one.get());
        atomic(arrivals.get(), one.get(), atomic_add);
        owned_variable rounds = uint_value(0);
        owned_variable limit = uint_value(10000);
        owned_variable groups = uint_value(build_size(2));
        owned_variable largest = element(sync.get(), two.get());
        // k < 10000 && groups != arrivals so far && no group gave up
        const auto waiting = [&] {
          owned_variable below = calc(op_lt, rounds.get(), limit.get());
          owned_variable arrived = atomic(arrivals.get(), zero.get(), atomic_add);
          owned_variable missing = calc(op_ne, groups.get(), arrived.get());
          owned_variable spins = atomic(largest.get(), zero.get(), atomic_add);
          owned_variable hopeful = calc(op_ne, spins.get(), limit.get());
          owned_variable going = calc(op_land, below.get(), missing.get());
          return calc(op_land, going.get(), hopeful.get());
        };
        owned_variable go = waiting();
        infinite_loop_impl* loop =
            interface::tamrix_4_infloop_create("lib/bits/kernel", 376, go.get());
        while (interface::tamrix_4_infloop_do_continue(loop)) {
          owned_variable next = calc(op_add, rounds.get(), one.get());
          interface::tamrix_4_gpu_type_copyassign(rounds.get(), next.get());
          owned_variable again = waiting();
          interface::tamrix_4_infloop_set_next(loop, again.get());
        }
        interface::tamrix_4_delete_loop_impl(loop);
        atomic(largest.get(), rounds.get(), atomic_max);
      }
      interface::tamrix_4_mem_global_barrier(build_size(0));
    }
    owned_variable switch_now = element(sync.get(), zero.get());
    owned_variable running = calc(op_ne, zero.get(), switch_now.get());
    running_node = running->read();
  }
  // No value record is alive here: opening the block copies none.
  std::unique_ptr<scope> body;
  open_if_scope(body, running_node);
  return body;
}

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
  core_slot& slot = slot_of(*this, device);

  // The whole graph of the pass hangs from the outermost block's exit: this reference keeps it
  // alive after the blocks are closed, until the passes below have written the statements.
  intrusive_ptr<OP_SCOPE_EXIT> outermost_exit;
  {
    scope outer;
    outermost_exit = outer.exit;
    {
      scope inner;
      std::unique_ptr<scope> body;
      // Whether the program synchronises work-groups is known from the earlier write loops.
      const bool preamble = last_loop && needs_sync_test(device, current_kernel_tables());
      if (preamble) body = record_sync_preamble(device);
      collect.clear();
      pass_buffers buffers;
      gen_state().gather_buffer_name = buffers.gather->mem_info->name();
      // When the program fails, the kernel-side library's values of this loop go unrecorded.
      struct discard_on_failure {
        core_slot& slot;
        ~discard_on_failure() {
          slot.assertions.reset();
          ostream_kernel_discard();
        }
      } discard{slot};
      ostream_kernel_setup(*this, slot);
      gpu_assert_setup(*this, slot);

      run_program();
      if (last_loop && !preamble && needs_sync_test(device, current_kernel_tables())) {
        message_stream(1) << "TAMRIX: kernel '" << name
                          << "' waits across work-groups only in its last write loop. Does the "
                             "kernel behave irregularly?";
        throw EX::syntax();
      }

      // Kernel end: the assertions' flush, the output stream's epilogue. No barrier closes the
      // kernel: no access follows it, and the epilogue orders what it reads itself.
      if (std::unique_ptr<assertion_state> a = std::move(slot.assertions)) a->flush();
      ostream_kernel_epilogue();
      release_chain_conditions();
      buffers.param->mem_info->param_base =
          current_param_lists().word_count + static_cast<std::int32_t>(param_words);
      std::reverse(collect.begin(), collect.end());
      buffers.restore();
      body.reset();
    }
    // Closing the outer block puts its exit at the front of the list of block exits.
  }

  // Graph passes.
  if (last_loop) {
    order_reads_after_their_blocks();
    optimize_global_storage();
    // Automatic dependencies, then every statement in schedule order.
    schedule(optimise);
  }
  // Earlier write loops write no statements: their dependency links go with the nodes, which
  // release them as they die (a walk over the graph beforehand would only visit every node once
  // more).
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

bool needs_sync_test(const tamrix_device_impl& device, const kernel_tables& tables) {
  return tables.groups_synchronised && device_syncs_groups(device);
}

// ---------------------------------------------------------------------------------------------
// Calls

namespace {

[[noreturn]] void refuse_mapped() {
  message_stream(1) << "TAMRIX: map not released before calling kernel.";
  throw EX::memory();
}

thread_local bool element_types_free = false;
thread_local bool device_compile_deferred = false;

[[noreturn]] void refuse_arguments(const std::string& detail) {
  message_stream(1) << "TAMRIX: kernel called with wrong buffer arguments: " << detail;
  throw EX::syntax();
}

// A memory argument in words: "buffer<float>", "image2d_array<half>".
std::string argument_name(bool image, std::uint32_t dims, bool is_array, const gpu_ti_base* type) {
  const std::string element = "<" + host_type_name(type) + ">";
  if (!image) return "buffer" + element;
  return "image" + std::to_string(dims) + "d" + (is_array ? "_array" : "") + element;
}

// How the kernel declares a call argument.
std::string declared_as(const resource_info& info) {
  const bool image = dynamic_cast<const image_resource_info*>(&info) != nullptr;
  return argument_name(image, std::uint32_t(info.dims), info.is_array, info.type);
}

// What the call passes.
std::string passed_as(const texbuf& t) {
  const auto* image = dynamic_cast<const texbuf_image*>(&t);
  return argument_name(image != nullptr, image ? image->dims : 0, image && image->is_array,
                       t.type);
}

// The caller's objects must be the buffers and images the program function created, in number
// and kind.
void check_call_arguments(const kernel_param_lists& params, texbuf* const* buffers,
                          std::uint32_t count) {
  const std::size_t declared = params.param_infos.size() - 2;
  if (declared != count)
    refuse_arguments("the kernel declares " + std::to_string(declared) +
                     " buffer and image arguments, the call passes " + std::to_string(count) +
                     ".");
  if (count != 0 && !buffers) refuse_arguments("the list of buffers is null.");
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool image_wanted =
        dynamic_cast<const image_resource_info*>(params.param_infos[i + 2].get()) != nullptr;
    if (!buffers[i]) refuse_arguments("argument " + std::to_string(i + 1) + " is null.");
    if (image_wanted != (dynamic_cast<const texbuf_image*>(buffers[i]) != nullptr))
      refuse_arguments("argument " + std::to_string(i + 1) + ": kernel declares " +
                       declared_as(*params.param_infos[i + 2]) + ", got " +
                       passed_as(*buffers[i]) + ".");
  }
}

// The caller's objects must also hold the element type each argument declares (a buffer of
// another element type would be read and written with the wrong width), and images the declared
// number of coordinates. The synchronisation test binds its own buffer to every buffer argument,
// so this is checked only for the caller's calls.
void check_argument_types(const kernel_param_lists& params, texbuf* const* buffers,
                          std::uint32_t count) {
  if (element_types_free) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    const resource_info& info = *params.param_infos[i + 2];
    const texbuf& t = *buffers[i];
    bool fits = info.type == t.type;
    if (const auto* image = dynamic_cast<const texbuf_image*>(&t))
      fits = fits && std::uint32_t(info.dims) == image->dims && info.is_array == image->is_array;
    if (!fits)
      refuse_arguments("argument " + std::to_string(i + 1) + ": kernel declares " +
                       declared_as(info) + ", got " + passed_as(t) + ".");
  }
}

}  // namespace

any_element_types::any_element_types() : saved(element_types_free) {
  element_types_free = true;
}

any_element_types::~any_element_types() { element_types_free = saved; }

deferred_compile::deferred_compile() : saved(device_compile_deferred) {
  device_compile_deferred = true;
}

deferred_compile::~deferred_compile() { device_compile_deferred = saved; }

bool compile_deferred() noexcept { return device_compile_deferred; }

memory_sharing memory_sharing_of(const kernelcore& core, texbuf* const* buffers,
                                 std::uint32_t count) {
  // The byte range of every buffer in device memory (an image or an unknown address: none).
  struct range {
    const char* begin = nullptr;
    const char* end = nullptr;
  };
  const std::vector<weak_intrusive_ptr<texbuf>>& own = core.params.own_buffers;
  if (count + own.size() < 2) return {};
  std::vector<range> ranges(count + own.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    texbuf* t = i < count ? buffers[i] : own[i - count].valid() ? own[i - count].get() : nullptr;
    const auto* b = dynamic_cast<const texbuf_buf*>(t);
    const auto* first = b ? static_cast<const char*>(b->device_address()) : nullptr;
    if (first && b->size != 0) ranges[i] = {first, first + b->size};
  }
  // Each buffer's class is the first buffer it overlaps, directly or through others.
  std::vector<std::int32_t> sharing(ranges.size(), -1);
  bool any = false;
  for (std::size_t j = 1; j < ranges.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (!ranges[i].begin || !ranges[j].begin || ranges[i].begin >= ranges[j].end ||
          ranges[j].begin >= ranges[i].end)
        continue;
      any = true;
      const std::int32_t a = sharing[i] == -1 ? std::int32_t(i) : sharing[i];
      const std::int32_t b = sharing[j] == -1 ? std::int32_t(j) : sharing[j];
      const std::int32_t joined = std::min(a, b);
      for (std::int32_t& c : sharing)
        if (c == a || c == b) c = joined;
      sharing[i] = sharing[j] = joined;
    }
  }
  if (!any) return {};
  memory_sharing result;
  result.arguments.assign(sharing.begin(), sharing.begin() + count);
  result.own.assign(sharing.begin() + count, sharing.end());
  return result;
}

void prepare_call(run_ptr& out, kernelcore& core, texbuf* const* buffers, std::uint32_t count,
                  const std::uint32_t* params) {
  core.ensure_compiled();
  tamrix_device_impl& device = *core.device;
  const kernel_param_lists& lists = core.params;
  check_call_arguments(lists, buffers, count);
  for (const weak_intrusive_ptr<texbuf>& own : lists.own_buffers) {
    if (!own.valid()) {
      message_stream(1) << "TAMRIX: a buffer the kernel binds itself was released after the "
                           "kernel was built.";
      throw EX::memory();
    }
    if (own.get()->map_count != 0) refuse_mapped();
  }
  for (std::uint32_t i = 0; i < count; ++i)
    if (buffers[i]->map_count != 0) refuse_mapped();

  const std::uint32_t n = core.kernel->param_words;
  const auto m = static_cast<std::uint32_t>(lists.word_count);
  // The kernel always declares both buffers: each call binds at least one word of each.
  run_ptr run;
  rundata::acquire(run, device, std::max<std::uint32_t>(n + m, 1));
  const std::uint32_t gather_words = std::max<std::uint32_t>(core.gather_size, 1);
  if (run->gather.size() < gather_words) {
    run->gather = weak_buffer<unsigned int>(device, gather_words);
    run->map_buffers();
  }
  // The record's memory is shared with the device and no work of the record is in flight: the
  // words are stored straight through the host addresses.
  std::uint32_t* words = run->param_ptr;
  if (n != 0) std::copy(params, params + n, words);
  if (m != 0) {
    std::uint32_t* base = words + n;
    for (std::size_t i = 0; i < lists.own_buffers.size(); ++i)
      if (const std::int32_t s = lists.own_infos[i]->param_slot; s != -1)
        lists.own_buffers[i].get()->get_dimensions(base + s, *lists.own_infos[i]);
    for (std::uint32_t i = 0; i < count; ++i)
      if (const std::int32_t s = lists.param_infos[i + 2]->param_slot; s != -1)
        buffers[i]->get_dimensions(base + s, *lists.param_infos[i + 2]);
    if (lists.ostream_slot != -1)
      base[lists.ostream_slot] = device.ostream_pos + std::uint32_t(ostream_ring_words());
  }
  // A recycled record's gather buffer may still hold an earlier run's failed assertion.
  if (core.gather_size != 0) run->gather_ptr[0] = 0;
  if (core.tables.ostream_used) run->gather_ptr[1] = 0xFFFFFFFFu;
  run->core = &core;
  core.run(*run, buffers, count, n + m, core.gather_size);
  run->enter_active();
  out = std::move(run);
  rundata::poll(device);
}

void future_set_function(rundata& run, std::function<void()> f) {
  if (!run.pending && !run.after_work) {
    f();
    return;
  }
  auto* held = new std::function<void()>(std::move(f));
  set_run_callback(
      run, held, [](void* p) { (*static_cast<std::function<void()>*>(p))(); },
      [](void* p) { delete static_cast<std::function<void()>*>(p); });
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {
extern "C" {

errno_type tamrix_4E_fk_new(kernel_impl** out, void* user_object, program_fn program,
                            const char* name, std::uint32_t param_words,
                            std::uint32_t gather_words) {
  return export_frame([&] {
    export_args{"tamrix_4E_fk_new"}.nonnull(out, "the result pointer");
    global_lock lock;
    auto* k = new kernel_impl(user_object, program, name, param_words, gather_words);
    varlist<tamrix_device_impl>::for_each_oldest_first(
        [&](tamrix_device_impl* d) { core_slot_create(*k, *d); });
    *out = k;
  });
}

int tamrix_4_fk_set_this(kernel_impl* kernel, void* object) {
  return export_frame([&] {
    global_lock lock;
    export_args{"tamrix_4_fk_set_this"}.ref(kernel, "the kernel").user_objects.assign(1, object);
  });
}

int tamrix_4_fk_add_this(kernel_impl* kernel, void* object) {
  return export_frame([&] {
    global_lock lock;
    export_args{"tamrix_4_fk_add_this"}.ref(kernel, "the kernel").user_objects.push_back(object);
  });
}

int tamrix_4_fk_remove_this(kernel_impl* kernel, void* object) {
  if (!kernel) return 0;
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
  return plain_export<std::uint32_t>(0, [&] {
    return export_args{"tamrix_4_fk_get_num_writeloops"}.ref(kernel, "the kernel").num_writeloops;
  });
}

std::uint32_t tamrix_4_fk_get_current_writeloop(kernel_impl* kernel) {
  return plain_export<std::uint32_t>(0, [&] {
    return export_args{"tamrix_4_fk_get_current_writeloop"}
        .ref(kernel, "the kernel")
        .current_writeloop;
  });
}

int tamrix_4_fk_require_writeloops(kernel_impl* kernel, std::uint32_t n) {
  return export_frame([&] {
    global_lock lock;
    kernel_impl& k = export_args{"tamrix_4_fk_require_writeloops"}.ref(kernel, "the kernel");
    k.num_writeloops = std::max(k.num_writeloops, n);
  });
}

int tamrix_4_fk_force_set(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                          std::uint32_t size) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4_fk_force_set"};
    args.nonnull(kernel, "the kernel");
    args.device(device);
    if (which != 0 && which != 1) args.bad_selector("which", which);
    core_slot& slot = slot_of(*kernel, *device);
    std::uint32_t& forced = which == 0 ? slot.forced_local : slot.forced_global;
    if (forced == size) return;
    // Runs in flight keep their own references; the lock keeps the change out of a call that is
    // being prepared.
    rundata_lock run_lock(*device, 5);
    forced = size;
    core_slot_drop_current(slot);
  });
}

errno_type tamrix_4E_fk_get(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                            std::uint32_t* out) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_fk_get"};
    args.nonnull(kernel, "the kernel");
    args.device(device);
    args.nonnull(out, "the result pointer");
    if (which != 0 && which != 1) args.bad_selector("which", which);
    rundata_lock run_lock(*device, 5);
    kernelcore* core = get_core(*kernel, *device);
    *out = which == 0 ? core->local_size : core->global_size;
  });
}

errno_type tamrix_4E_fk_force_compile(kernel_impl* kernel, tamrix_device_impl* device) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_fk_force_compile"};
    args.nonnull(kernel, "the kernel");
    args.device(device);
    rundata_lock run_lock(*device, 5);
    get_core(*kernel, *device)->ensure_compiled();
  });
}

errno_type tamrix_4E_fk_arun(rundata** out, tamrix_device_impl* device, kernel_impl* kernel,
                             texbuf* const* buffers, std::uint32_t count,
                             const std::uint32_t* params, std::uint32_t handles) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_fk_arun"};
    if (handles != 0) args.nonnull(out, "the result pointer");
    args.nonnull(kernel, "the kernel");
    args.device(device);
    if (kernel->param_words != 0) args.nonnull(params, "the parameter words");
    rundata_lock run_lock(*device, 5);
    kernelcore* core = nullptr;
    {
      // Buffers over one memory get a form that keeps their accesses in program order: the plain
      // form is compiled once a call runs it.
      const deferred_compile at_first_run;
      core = get_core(*kernel, *device);
    }
    const memory_sharing sharing =
        buffers ? memory_sharing_of(*core, buffers, count) : memory_sharing{};
    // Compile failures of the form the call runs come before complaints about its arguments.
    if (sharing.empty()) core->ensure_compiled();
    check_call_arguments(core->params, buffers, count);
    check_argument_types(core->params, buffers, count);
    if (!sharing.empty()) core = get_shared_core(*kernel, *device, *core, sharing);
    run_ptr run;
    prepare_call(run, *core, buffers, count, params);
    run->refcount += static_cast<std::int32_t>(handles);
    rundata* r = run.get();
    run.reset();  // the caller's references remain
    if (out) *out = handles == 0 ? nullptr : r;
  });
}

errno_type tamrix_4E_fk_recording(const char* call, std::int32_t kind, std::int32_t index) {
  return export_frame([&] {
    // Before the lock, which a build on another thread holds.
    require_recording_thread(call ? call : "A recording call");
    if (kind != 1) return;
    global_lock lock;
    const kernel_impl* k = generation_globals.kernel;
    if (k && kind == 1 && (index < 0 || std::uint32_t(index) >= k->param_words)) {
      message_stream(1) << "TAMRIX: kernel '" << k->name << "': param(" << index
                        << ") is not one of its parameter words: it takes " << k->param_words
                        << (k->param_words == 0 ? " (none)"
                                                : " (param(0) to param(" +
                                                      std::to_string(k->param_words - 1) + "))")
                        << ", the first argument of the kernel's constructor.";
      throw EX::syntax();
    }
  });
}

void tamrix_4_fk_read_param(gpu_writer_base_impl* result, std::int32_t index) noexcept {
  try {
    const intrusive_ptr<resource_impl>* param = generation_globals.param_buffer;
    if (!param || !*param) internal_error();
    const auto i = static_cast<std::uint32_t>(index);
    owned_variable pos(tamrix_4_gpu_type_assign(&i, 2));
    owned_variable word(tamrix_4_gpu_type_new_impl());
    tamrix_4_res_ref(param->get(), pos.get(), word.get());
    tamrix_4_gpu_type_copyassign(result, word.get());
  } catch (...) {
    std::terminate();
  }
}

void tamrix_4_fk_write_gather(gpu_writer_base_impl* index, gpu_writer_base_impl* value) noexcept {
  try {
    const intrusive_ptr<resource_impl>* gather = generation_globals.gather_buffer;
    if (!gather || !*gather) internal_error();
    const std::uint32_t reserved = 2;
    owned_variable two(tamrix_4_gpu_type_assign(&reserved, 2));
    owned_variable pos(tamrix_4_gpu_type_new_impl());
    tamrix_4_gpu_type_op2(op2_code(6), pos.get(), index, two.get());
    owned_variable word(tamrix_4_gpu_type_new_impl());
    tamrix_4_res_ref(gather->get(), pos.get(), word.get());
    tamrix_4_gpu_type_copyassign(word.get(), value);
  } catch (...) {
    std::terminate();
  }
}

void tamrix_4_fk_add_collect(std::int32_t index, collect_fn combine) {
  kernel_impl* k = generation_globals.kernel;
  if (!k) internal_error();
  k->collect.push_back(collect_entry{index, combine});
}

void tamrix_4_fk_user_exception() { user_exception_flag = true; }

errno_type tamrix_4E_thread(std::uint32_t* out, std::int32_t what) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_thread"};
    if (what < 0 || what > 4) args.bad_selector("what", what);
    args.nonnull(out, "the result pointer");
    // Before the lock, which a build on another thread holds.
    static const char* const names[] = {"local_size()", "num_subthreads()", "num_groups()",
                                        "global_size()", "local_memory_size()"};
    refuse_foreign_recording(names[what]);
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
