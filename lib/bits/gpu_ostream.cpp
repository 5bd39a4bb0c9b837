#include "bits/gpu_ostream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu-utils.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

std::uint64_t parse_ostream_buffer_size(const char* text) {
  std::string t(text ? text : "");
  const auto first = t.find_first_not_of(" \t\n");
  const auto last = t.find_last_not_of(" \t\n");
  t = first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const std::string digits = hex ? t.substr(2) : t;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
    throw std::invalid_argument("TAMRIX_OSTREAM_BUFFER_SIZE must be a decimal or 0x hexadecimal "
                                "number.");
  std::uint64_t n = 0;
  try {
    n = std::stoull(digits, nullptr, hex ? 16 : 10);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("TAMRIX_OSTREAM_BUFFER_SIZE is too large.");
  }
  if (n == 0 || (n & (n - 1)) != 0)
    throw std::runtime_error("TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2.");
  return n;
}

namespace {
constexpr std::uint64_t default_ring_words = 4194304;

// Read at load: a value that is not a power of two in decimal or 0x hexadecimal is reported and
// the default used.
const std::uint64_t ring_words = [] {
  const char* text = std::getenv("TAMRIX_OSTREAM_BUFFER_SIZE");
  if (!text) return default_ring_words;
  try {
    return parse_ostream_buffer_size(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "TAMRIX: Warning: ignoring TAMRIX_OSTREAM_BUFFER_SIZE='%s': %s Using %llu.\n",
                 text, e.what(), static_cast<unsigned long long>(default_ring_words));
    return default_ring_words;
  }
}();
}  // namespace

std::uint64_t ostream_ring_words() noexcept { return ring_words; }

void gpu_assert_report(tamrix_device_impl&, rundata& run) {
  if (!run.core) return;
  const kernelcore& core = *run.core;
  if (!core.tables.assertions_used || !run.gather_ptr) return;
  const std::uint32_t a = run.gather_ptr[0];
  if (a == 0) return;
  const std::uint32_t global = core.global_size;
  // A word below the global size (or a form without threads) names no entry.
  const std::uint32_t k = global == 0 ? UINT32_MAX : a / global - 1;
  const std::uint32_t t = global == 0 ? a : a % global;
  const auto& table = core.tables.assertions;
  std::cerr << "TAMRIX: assertion failed: ";
  if (k < table.size()) {
    const assertion_entry& e = table[k];
    std::cerr << e.file << ":" << static_cast<unsigned>(e.line)
              << ": GPU assertion failed: " << e.expression << " for thread " << t << std::endl;
    // The exception's text carries the place too: the run's own wait may be far from this line.
    {
      message_stream m(1);
      m << "gpu_assertion failed";
      if (!core.kernel_name.empty()) m << " in kernel " << core.kernel_name;
      m << ": " << e.file << ":" << static_cast<unsigned>(e.line) << ": " << e.expression
        << " for thread " << t;
    }
    // The run has completed and its gather words are shared with the host: the word is cleared
    // in place (a fill queued on the device would race with the next call's own clearing).
    run.gather_ptr[0] = 0;
    throw EX::assertion();
  }
  std::cerr.flush();
  message_stream(1) << "[out of range! num=" << k << "/" << table.size() << "]";
  throw EX::integrity();
}

void ostream_parse(const std::vector<std::uint32_t>& words,
                   const std::vector<stream_writer_record>& writers) {
  // Per thread: the collected records as (writer index, values...).
  std::map<std::uint32_t, std::vector<std::uint32_t>> pending;
  auto flush = [&](std::vector<std::uint32_t>& buffered) {
    std::size_t i = 0;
    while (i < buffered.size()) {
      const stream_writer_record& w = writers[buffered[i]];
      w.print(w.object.get(), buffered.data() + i + 1);
      i += 1 + w.count;
    }
    buffered.clear();
  };
  bool have_last = false;
  std::uint32_t last = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t word = words[i];
    if (word == ostream_end_of_line) {
      if (have_last) flush(pending[last]);
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) break;
    const std::uint32_t writer = words[i + 1];
    if (writer >= writers.size()) break;
    const std::uint32_t n = writers[writer].count;
    if (words.size() - (i + 2) < n) break;
    auto& buffered = pending[word];
    buffered.push_back(writer);
    buffered.insert(buffered.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 2),
                    words.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
    have_last = true;
    last = word;
    i += 2 + n;
  }
  for (auto& entry : pending) flush(entry.second);
}

std::vector<std::uint32_t> ostream_ring_range(const std::uint32_t* ring, std::uint64_t ring_words,
                                              std::uint32_t start, std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  const std::uint64_t l = start & (ring_words - 1);
  const std::uint64_t first = std::min<std::uint64_t>(count, ring_words - l);
  std::copy(ring + l, ring + l + first, words.begin());
  std::copy(ring, ring + (count - first), words.begin() + static_cast<std::ptrdiff_t>(first));
  return words;
}

bool ostream_new_words(std::uint32_t start, std::uint32_t end, std::uint64_t ring_words,
                       std::uint32_t& count) {
  count = end - start;
  return count <= ring_words;
}

// ---------------------------------------------------------------------------------------------
// Kernel-side helpers

namespace {

using namespace kernel_code;

resource_impl& gather_resource() {
  const intrusive_ptr<resource_impl>* gather = generation_globals.gather_buffer;
  if (!gather || !*gather) internal_error();
  return **gather;
}

bool in_final_writeloop(const kernel_impl& kernel) {
  return kernel.current_writeloop + 1 == kernel.num_writeloops;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kernel-side assertions

namespace {

// The thread's assertion value: 0, or (entry + 1) × global size + global id of its first failure.
class gpu_assert_state final : public assertion_state {
 public:
  gpu_assert_state() : value(uint_value(0)) {}

  // The first failing thread's value goes into gather word 0.
  void flush() override {
    if (!value) return;
    owned_variable zero = uint_value(0);
    owned_variable failed = calc(op_ne, value.get(), zero.get());
    {
      if_block block("lib/bits/debug", 85, failed.get());
      owned_variable word = element(&gather_resource(), zero.get());
      owned_variable expected = uint_value(0);
      owned_variable stored = copy_of(value.get());
      check(interface::tamrix_4E_atomic_cmpxchg(word.get(), expected.get(), stored.get()));
    }
    value.reset();
  }

  owned_variable value;
};

}  // namespace

void gpu_assert_record(kernel_impl& kernel, gpu_writer_base_impl* condition, const char* file,
                       std::int32_t line, const std::string& expression) {
  kernel_tables& tables = current_kernel_tables();
  if (!in_final_writeloop(kernel)) {
    tables.assertions_used = true;
    return;
  }
  auto* state = dynamic_cast<gpu_assert_state*>(
      slot_of(kernel, require_build_device()).assertions.get());
  if (!state || !state->value) {
    message_stream(1) << "BAD: assertlib==nullptr! This can happen if gpu_assert calls are not "
                         "consistent between writeloops. Make sure that your kernels behave "
                         "exactly the same in every writeloop.";
    throw EX::syntax();
  }
  gpu_writer_base_impl* v = state->value.get();
  const auto entry = static_cast<std::uint32_t>(tables.assertions.size());
  // The report word is (entry + 1) × global size + global id: it must fit 32 bits.
  const std::uint64_t global = build_size(3);
  if ((std::uint64_t(entry) + 2) * global - 1 > UINT32_MAX) {
    message_stream(1) << "error: kernel assertion " << entry + 1 << " ("
                      << boost::filesystem::path(file ? file : "").filename().string() << ":"
                      << line << "): with a global size of " << global
                      << " threads a kernel can hold at most "
                      << (global == 0 ? 0 : (std::uint64_t(UINT32_MAX) + 1) / global - 1)
                      << " assertions; use fewer assertions or a smaller global size.";
    throw EX::syntax();
  }
  const std::uint32_t first = (entry + 1) * build_size(3);
  // fresh := v == 0 && !condition; v := fresh ? first + global id : v.
  owned_variable zero = uint_value(0);
  owned_variable clean = calc(op_eq, v, zero.get());
  owned_variable failing = fresh_value();
  interface::tamrix_4_gpu_type_op1(op1_code(5), failing.get(), condition);
  owned_variable fresh = calc(op_land, clean.get(), failing.get());
  owned_variable base = uint_value(first);
  owned_variable id = global_id();
  owned_variable code = calc(op_add, base.get(), id.get());
  owned_variable chosen = fresh_value();
  interface::tamrix_4_gpu_type_op3(op3_code(0), chosen.get(), fresh.get(), code.get(), v);
  interface::tamrix_4_gpu_type_copyassign(v, chosen.get());
  add_name(condition->read().get(),
           boost::filesystem::path(file ? file : "").filename().string() + ":" +
               std::to_string(line) + ": assert(" + expression + ")");
  tables.assertions.push_back({file ? file : "", line, expression});
}

void gpu_assert_setup(kernel_impl& kernel, core_slot& slot) {
  kernel_tables& tables = current_kernel_tables();
  if (!in_final_writeloop(kernel) || !tables.assertions_used) return;
  // A state left by a build that failed goes without recording anything.
  slot.assertions = std::make_unique<gpu_assert_state>();
  tables.after_functions.push_back(gpu_assert_report);
}

// ---------------------------------------------------------------------------------------------
// Kernel output stream

namespace {

// The values of the stream between its set-up and its epilogue in the final write loop.
struct ostream_generation {
  bool active = false;
  std::uint32_t margin_words = 5;  // the longest record the kernel writes, at least 5
  intrusive_ptr<resource_impl> ring;
  owned_variable limit;
  owned_variable permission;

  void clear() noexcept {
    permission.reset();
    ring.reset();
    limit.reset();
    active = false;
  }
};
ostream_generation& ostream_state() {
  static ostream_generation state;
  return state;
}

// The ring's word count in 32-bit arithmetic and the mask that takes a position modulo it.
std::uint32_t ring_mask() { return static_cast<std::uint32_t>(ostream_ring_words() - 1); }

// permission := margin × G + margin < limit − position: a thread writes only while the free
// room it saw covers one record of every thread.
void set_permission(gpu_writer_base_impl* position) {
  ostream_generation& g = ostream_state();
  const std::uint32_t margin = g.margin_words * build_size(3) + g.margin_words;
  owned_variable m = uint_value(margin);
  owned_variable room = difference(g.limit.get(), position);
  owned_variable allowed = calc(op_lt, m.get(), room.get());
  interface::tamrix_4_gpu_type_copyassign(g.permission.get(), allowed.get());
}

// The stream counter (the word after the ring), as a reference.
owned_variable ring_counter() {
  owned_variable n = uint_value(static_cast<std::uint32_t>(ostream_ring_words()));
  return element(ostream_state().ring.get(), n.get());
}

// The counter's value now (an atomic add of 0).
owned_variable read_counter() {
  owned_variable counter = ring_counter();
  owned_variable zero = uint_value(0);
  return atomic(counter.get(), zero.get(), atomic_add);
}

// Stores value into the ring at (position + offset) modulo its size.
void ring_store(gpu_writer_base_impl* position, std::uint32_t offset,
                gpu_writer_base_impl* value) {
  owned_variable o = uint_value(offset);
  owned_variable p = calc(op_add, position, o.get());
  owned_variable mask = uint_value(ring_mask());
  owned_variable at = calc(op_band, p.get(), mask.get());
  owned_variable word = element(ostream_state().ring.get(), at.get());
  interface::tamrix_4_gpu_type_copyassign(word.get(), value);
}

// The words a run added to the ring, parsed once they are on the host.
struct ostream_parser {
  std::shared_ptr<std::vector<std::uint32_t>> words;
  intrusive_ptr<kernelcore> core;
  bool operator()() const {
    ostream_parse(*words, core->tables.stream_writers);
    return true;
  }
};

// After every run of a kernel that writes the stream: the words the run added go to the host and
// are printed from the device's after-work queue, run by run.
void ostream_run_after(tamrix_device_impl& device, rundata& run) {
  if (!run.core || !run.gather_ptr || !run.param_ptr) return;
  const std::uint32_t b = run.gather_ptr[1];
  if (b == 0xFFFFFFFFu) return;
  kernelcore& core = *run.core;
  const std::uint32_t limit =
      run.param_ptr[core.param_words + static_cast<std::uint32_t>(core.params.ostream_slot)];
  const std::uint32_t e = limit - b;
  const std::uint32_t d = device.ostream_pos;
  device.ostream_pos = e;
  std::uint32_t count = 0;
  const std::uint64_t n = ostream_ring_words();
  if (e == d || !ostream_new_words(d, e, n, count)) return;
  // Without a kernel holding the ring the words are gone with it.
  const std::shared_ptr<weak_buffer<unsigned int>> ring = device.ostream_buffer.lock();
  const std::uint32_t* source = ring ? ring->contents() : nullptr;
  if (!source) return;
  // The run has completed and its memory is shared with the host: the words are read directly.
  // Later runs write only outside [d, e) modulo the ring.
  auto words = std::make_shared<std::vector<std::uint32_t>>(ostream_ring_range(source, n, d, count));
  run.after_work = ostream_parser{std::move(words), intrusive_ptr<kernelcore>(&core)};
  run.link_into(device.afterqueue);
}

}  // namespace

void ostream_kernel_setup(kernel_impl& kernel, core_slot& slot) {
  ostream_generation& g = ostream_state();
  g.clear();
  kernel_tables& tables = current_kernel_tables();
  if (!in_final_writeloop(kernel) || !tables.ostream_used) return;
  tamrix_device_impl& device = require_build_device();
  const std::uint64_t n = ostream_ring_words();
  if (n >= (std::uint64_t(1) << 32)) {
    message_stream(1) << "TAMRIX_OSTREAM_BUFFER_SIZE=" << n
                      << " is too large for the kernel output stream.";
    throw EX::memory();
  }
  if (!slot.ostream_buffer) {
    slot.ostream_buffer = device.ostream_buffer.lock();
    if (!slot.ostream_buffer) {
      auto ring = std::make_shared<weak_buffer<unsigned int>>(
          device, static_cast<std::uint32_t>(n) + 1);
      const std::uint32_t zero = 0;
      rundata* fill = nullptr;
      check(interface::tamrix_41E_fill_buffer(&fill, ring->object(), &zero, 4, 4 * n,
                                              4 * n + 4));
      interface::tamrix_4_rd_release(fill);
      device.ostream_pos = 0;
      device.ostream_buffer = ring;
      slot.ostream_buffer = std::move(ring);
    }
  }
  kernel_param_lists& lists = current_param_lists();
  const std::int32_t stream_slot = lists.word_count++;
  lists.ostream_slot = stream_slot;
  resource_impl* ring = nullptr;
  check(interface::tamrix_4E_uav_create_fromtex(&ring, slot.ostream_buffer->object(), nullptr,
                                                uint_index, 1));
  g.ring = ring;
  intrusive_ptr_release(static_cast<intrusive_ptr_base<resource_impl>*>(ring));
  g.margin_words = std::max<std::uint32_t>(5, tables.ostream_longest_record);
  g.limit = fresh_value();
  interface::tamrix_4_fk_read_param(g.limit.get(),
                                    static_cast<std::int32_t>(kernel.param_words) + stream_slot);
  g.permission.reset(interface::tamrix_4_gpu_type_uninit(16, 0));
  g.active = true;
  owned_variable counter = read_counter();
  set_permission(counter.get());
  tables.after_functions.push_back(ostream_run_after);
}

void ostream_kernel_epilogue() {
  ostream_generation& g = ostream_state();
  if (!g.active) return;
  // Local thread 0 sees the writes of its whole work-group: the gather buffer and the ring are
  // both device memory, so one barrier orders both.
  interface::tamrix_4_mem_barrier(&gather_resource());
  owned_variable id = local_id();
  owned_variable zero = uint_value(0);
  owned_variable first = calc(op_eq, id.get(), zero.get());
  {
    if_block block("lib/bits/gpu_ostream", 133, first.get());
    owned_variable c = read_counter();
    owned_variable room = difference(g.limit.get(), c.get());
    owned_variable one = uint_value(1);
    owned_variable word = element(&gather_resource(), one.get());
    check(interface::tamrix_4E_atomic_func(word.get(), room.get(), atomic_min));
  }
  g.clear();
}

void ostream_kernel_discard() noexcept { ostream_state().clear(); }

namespace interface {

errno_type tamrix_4E_dumpstream_write(gpu_writer_base_impl* const* values, std::uint32_t n,
                                      const char* text, dumpinfo_base* object,
                                      dumpinfo_print_fn print, dumpinfo_delete_fn deleter,
                                      std::int32_t end_of_line) {
  // The object is the library's from here on; the deleter frees it when the library lets go.
  std::shared_ptr<dumpinfo_base> held(object, [deleter](dumpinfo_base* p) {
    if (deleter && p) deleter(p);
  });
  return export_frame([&] {
    kernel_impl* kernel = generation_globals.kernel;
    if (!kernel) internal_error();
    kernel_tables& tables = current_kernel_tables();
    tables.ostream_used = true;
    // Only bit 0 of the flag counts, for the mark and for the words reserved alike.
    const std::uint32_t eol = static_cast<std::uint32_t>(end_of_line) & 1;
    const std::uint32_t length = n + 2 + eol;
    if (!in_final_writeloop(*kernel)) {
      tables.ostream_longest_record = std::max(tables.ostream_longest_record, length);
      return;
    }
    ostream_generation& g = ostream_state();
    if (!g.active || length > g.margin_words) {
      message_stream(1) << "BAD: output stream not set up for this write! This can happen if "
                           "the kernel's stream writes are not consistent between writeloops.";
      throw EX::syntax();
    }
    const auto writer = static_cast<std::uint32_t>(tables.stream_writers.size());
    {
      if_block block("lib/tamrix_bits/gpu_ostream", 72, g.permission.get());
      owned_variable counter = ring_counter();
      owned_variable reserve = uint_value(length);
      owned_variable pos = atomic(counter.get(), reserve.get(), atomic_add);
      set_permission(pos.get());
      add_name(pos->read().get(), text ? text : "");
      owned_variable id = global_id();
      ring_store(pos.get(), 0, id.get());
      owned_variable index = uint_value(writer);
      ring_store(pos.get(), 1, index.get());
      for (std::uint32_t i = 0; i < n; ++i) ring_store(pos.get(), 2 + i, values[i]);
      if (eol) {
        owned_variable mark = uint_value(ostream_end_of_line);
        ring_store(pos.get(), 2 + n, mark.get());
      }
    }
    tables.stream_writers.push_back({std::move(held), print, n});
  });
}

std::uint32_t tamrix_4_dumpstream_getscope() { return current ? current->scope_serial : 0; }

}  // namespace interface

namespace interface {

errno_type tamrix_4E_assert_impl(gpu_writer_base_impl* condition, const char* file,
                                 std::int32_t line, const char* expression) {
  return export_frame([&] {
    kernel_impl* kernel = generation_globals.kernel;
    if (!kernel) internal_error();
    // The condition's value as a bool variable of its own.
    owned_variable first = fresh_value();
    interface::tamrix_4_gpu_type_copyassign(first.get(), condition);
    owned_variable cond(interface::tamrix_4_gpu_type_uninit(16, 0));
    interface::tamrix_4_gpu_type_copyassign(cond.get(), first.get());
    gpu_assert_record(*kernel, cond.get(), file, line, expression ? expression : "");
  });
}

}  // namespace interface

}  // namespace tamrix::impl
