// Compiled forms: keys, the per-slot maps, and finding or building a kernel's current form.
#include "bits/kernelcore.hpp"

#include <atomic>
#include <thread>

#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "bits/arguments.hpp"
#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/env_implbase.hpp"
#include "bits/gpu_types.hpp"
#include "bits/kernel.hpp"
#include "bits/lib/node_pool.hpp"
#include "bits/lib/text_stream.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/texbuf.hpp"

namespace tamrix::impl {

// ---------------------------------------------------------------------------------------------
// Lists and tables of the build in progress

kernel_param_lists::kernel_param_lists() = default;
kernel_param_lists::kernel_param_lists(const kernel_param_lists&) = default;
kernel_param_lists& kernel_param_lists::operator=(const kernel_param_lists&) = default;
kernel_param_lists::~kernel_param_lists() = default;

// The guard restores the lists by assigning a whole snapshot, while each build starts from this
// empty state. A slot of -1 stands for no ostream buffer, since 0 is a possible position.
void kernel_param_lists::clear() {
  word_count = 0;
  own_buffers.clear();
  ostream_slot = -1;
  own_infos.clear();
  param_infos.clear();
}

// One set of lists for the whole process, not one per thread, made at the first call. A build
// fills them in place, so whoever starts a recording must save and clear them first, as
// build_guard and build_core do.
kernel_param_lists& current_param_lists() noexcept {
  static kernel_param_lists lists;
  return lists;
}

kernel_tables& current_kernel_tables() noexcept {
  static kernel_tables tables;
  return tables;
}

memory_sharing& current_memory_sharing() noexcept {
  static memory_sharing sharing;
  return sharing;
}

// ---------------------------------------------------------------------------------------------
// Keys

std::shared_ptr<corehash> make_corehash() {
  auto map = std::make_shared<corehash>();
  map->max_load_factor(1.0f);
  return map;
}

namespace {

// The SHA-256 digest of byte ranges taken one after the other.
void sha256_of(kernel_key& out, std::initializer_list<std::pair<const void*, std::size_t>> parts) {
  CryptoPP::SHA256 sha;
  // The ranges are hashed as one run of bytes with no lengths between them, so the parts "ab" and
  // "c" give the same digest as "a" and "bc".
  for (const auto& [data, size] : parts) sha.Update(static_cast<const CryptoPP::byte*>(data), size);
  static_assert(sizeof(out.words) == CryptoPP::SHA256::DIGESTSIZE, "digest size");
  // Final writes the full digest straight into the key's words, so their byte size has to equal
  // the digest size; the assertion above stops the build if the key type changes.
  sha.Final(reinterpret_cast<CryptoPP::byte*>(out.words.data()));
}

}  // namespace

// The range is half open: last points one past the final byte. Both pointers must belong to the
// same block with last not before first, because the difference is turned into an unsigned size.
void sha256_bytes(kernel_key& out, const void* first, const void* last) {
  const auto* a = static_cast<const char*>(first);
  sha256_of(out, {{first, static_cast<std::size_t>(static_cast<const char*>(last) - a)}});
}

// Holds what tells apart two forms that share a source text: device, optimiser setting and sizes.
// A new setting that changes the compiled result must be added here, or build_core will find the
// old form under the same key.
std::string kernel_key_text(const std::string& device_name, bool optimise,
                            std::uint32_t local_size, std::uint32_t global_size) {
  text_stream s;
  // The text carries the group count rather than the global size: 1024 items in groups of 256 give
  // 4. A local size of 0 gives 0 groups instead of a division by zero. The division drops a
  // remainder, but get_core refuses sizes that do not divide.
  const std::uint32_t groups = local_size == 0 ? 0 : global_size / local_size;
  s << device_name << ":" << 40300 << ":" << false << 5u << ":" << optimise << 8ul << local_size
    << ":" << groups << ":";
  return s.str();
}

kernel_key make_kernel_key(const std::vector<char>& source, const std::string& key_text) {
  // The digest of the source followed by the key text, without joining them.
  kernel_key key;
  sha256_of(key, {{source.data(), source.size()}, {key_text.data(), key_text.size()}});
  return key;
}

// ---------------------------------------------------------------------------------------------
// Compiled forms

namespace {
// The form keeps its own copies because detach_cores may later set its kernel pointer to null.
// With a null kernel the fields keep their initial values.
void copy_kernel_facts(kernelcore& core, const kernel_impl* kernel) {
  if (!kernel) return;
  core.param_words = kernel->param_words;
  core.kernel_name = kernel->name;
  core.collect = kernel->collect;
}
}  // namespace

kernelcore::kernelcore(kernel_impl* kernel, tamrix_device_impl* device)
    : kernel(kernel), device(device) {
  copy_kernel_facts(*this, kernel);
}

// Must run inside a build: the sizes come from generation_globals, which build_core sets just
// before it asks the device for a form. Unlike the shorter constructor, this one needs a kernel
// that is not null, since it reads gather_words from it.
kernelcore::kernelcore(kernel_impl* kernel, tamrix_device_impl* device, const kernel_key& key,
                       std::shared_ptr<corehash> map, kernel_tables&& t)
    : key(key), kernel(kernel), device(device), map(std::move(map)), tables(std::move(t)) {
  copy_kernel_facts(*this, kernel);
  local_size = generation_globals.local_size;
  global_size = generation_globals.global_size;
  // Room for the gathered words of all groups plus the two leading words the library keeps for
  // itself. With 4 groups and 3 gathered words each this is 4 * 3 + 2 = 14; a kernel that gathers
  // nothing but uses assertions or the ostream gets 2.
  if (kernel->gather_words != 0 || tables.assertions_used || tables.ostream_used)
    gather_size = num_groups() * kernel->gather_words + 2;
  // The map refers to the form without keeping it alive, so the destructor has to take the entry
  // out. An entry already present under the key stays as it is, because emplace does not
  // overwrite.
  if (this->map) this->map->emplace(key, this);
}

kernelcore::~kernelcore() {
  // Another form may hold the key's entry (it was made while this one lived); leave it alone.
  if (map) {
    // Without the erase a later build with the same key would find a pointer to a destroyed form.
    // The map is still there at this point because the form shares its ownership.
    const auto p = map->find(key);
    if (p != map->end() && p->second == this) map->erase(p);
  }
}

// Walks all living forms and clears the pointer in those made from this kernel, so that a form
// which outlives its kernel does not point at a dead object. Code that reads core->kernel, such as
// run_sync_test, needs a form that is still attached.
void detach_cores(const kernel_impl& kernel) noexcept {
  varlist<kernelcore>::for_each_oldest_first([&](kernelcore* core) {
    if (core->kernel == &kernel) core->kernel = nullptr;
  });
}

// The base form has no code to run; a form that is to be called must override this.
void kernelcore::run(rundata&, texbuf* const*, std::uint32_t, std::uint32_t, std::uint32_t) {
  internal_error();
}

std::ostream& kernelcore::print(std::ostream& os) const { return os << "[kernelcore]"; }

// ---------------------------------------------------------------------------------------------
// Finding and building

std::function<bool(kernelcore&)> sync_test;

// ---------------------------------------------------------------------------------------------
// Faults in the program's terms

std::shared_ptr<const fault_names> make_fault_names(const kernel_param_lists& params,
                                                    const kernel_tables& tables) {
  auto names = std::make_shared<fault_names>();
  const auto add = [&](const resource_info& info, const std::string& buffer_name,
                       const std::string& image_name) {
    // Buffers and images are numbered separately, each in the order in which they are added here.
    // The position in these vectors is the number that translate looks up, so the order of the
    // calls to add must match the binding order.
    if (dynamic_cast<const image_resource_info*>(&info))
      names->textures.push_back(image_name);
    else
      names->buffers.push_back(buffer_name);
  };
  // The library's own objects come first and shift the numbers of the declared ones: with one own
  // buffer, the parameter words become buffer 1 instead of buffer 0.
  for (const auto& info : params.own_infos)
    add(*info, "a buffer of the library's own", "an image of the library's own");
  for (std::size_t i = 0; i < params.param_infos.size(); ++i) {
    const resource_info& info = *params.param_infos[i];
    // The first two entries are the parameter words and the gathered words. Their position is
    // recorded before add appends the name, so buffers.size() is still the index the name is about
    // to get.
    if (i < 2) {
      // Gathered word k is index k + 2: the first two words are the library's.
      names->word_buffers.push_back(
          {names->buffers.size(), i == 0 ? "parameter word" : "gathered word", i == 0 ? 0u : 2u});
      add(info, i == 0 ? "the parameter words" : "the gathered words", "");
      continue;
    }
    // Arguments are counted from 1 as the caller sees them: entry 2, the first after the library's
    // two, becomes argument 1.
    const std::string argument = "argument " + std::to_string(i - 1) + " (";
    const std::string element = host_type_name(info.type);
    add(info, argument + "buffer_arg<" + element + ">)",
        argument + "image_arg<" + element + ", " + std::to_string(info.dims) +
            (info.is_array ? ", true" : "") + ">)");
  }
  // Copied, because the tables belong to the build and the names are held through a shared pointer
  // that can outlast it.
  names->arrays = tables.arrays;
  return names;
}

// Splits a reason of the form "... outside <object> at index <index>" and puts the declared name
// in place of the object. With no buffers of the library's own, "read outside buffer 2 at index 7"
// becomes "read outside argument 1 (buffer_arg<float>) at index 7" for a float buffer. A reason
// that does not have this form, or whose object is unknown, comes back unchanged.
std::string fault_names::translate(const std::string& reason) const {
  static const std::string outside = " outside ", at = " at index ";
  const std::size_t o = reason.find(outside);
  const std::size_t a = o == std::string::npos ? o : reason.find(at, o);
  if (a == std::string::npos) return reason;
  const std::string object = reason.substr(o + outside.size(), a - o - outside.size());
  const std::string index_text = reason.substr(a + at.size());
  // Gives the text after the prefix. An empty result means either no match or nothing behind the
  // prefix; the callers treat both as no match.
  const auto starts = [&](const char* prefix) {
    return object.compare(0, std::strlen(prefix), prefix) == 0 ? object.substr(std::strlen(prefix))
                                                                : std::string();
  };
  const auto number = [](const std::string& text, std::size_t& out) {
    // At most nine digits are accepted, so the largest value is 999999999 and stoul can neither
    // overflow nor throw.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoul(text);
    return true;
  };
  std::string named;
  std::string index = index_text;
  std::size_t k = 0;
  if (const std::string n = starts("buffer "); number(n, k) && k < buffers.size()) {
    named = buffers[k];
    std::size_t i = 0;
    // For the word buffers the index itself can be named. Index 5 in the gathered words is past
    // the two leading words, so it is reported as gathered word 3. An index below w.first, or one
    // that is not a plain number, falls through to the general wording at the end.
    for (const word_buffer& w : word_buffers)
      if (w.buffer == k && number(index_text, i) && i >= w.first)
        return reason.substr(0, o) + " of " + w.word + " " + std::to_string(i - w.first) + ", " +
               outside.substr(1) + named + " of the call";
  } else if (const std::string t = starts("texture "); number(t, k) && k < textures.size()) {
    named = textures[k];
  } else {
    // What follows the prefix is the pool name. If neither prefix matches, pool is empty, no array
    // is taken and the reason is returned as it came.
    const std::string local = starts("threadgroup array "), own = starts("private array ");
    const std::string& pool = local.empty() ? own : local;
    std::vector<const array_entry*> in_pool;
    // Local and private arrays may have pools of the same name, so the kind has to match as well
    // as the name.
    for (const array_entry& e : arrays)
      if (!pool.empty() && e.pool == pool && e.local == !local.empty()) in_pool.push_back(&e);
    if (in_pool.empty()) return reason;
    std::uint32_t block = 0;
    for (const array_entry* e : in_pool) {
      if (!named.empty()) named += " or ";
      named += std::string(e->local ? "local_array " : "private_array ") +
               std::to_string(e->ordinal) + " (" + e->type + "[" + std::to_string(e->count) + "])";
      // The block ends where its furthest array ends: arrays at 0 with 4 elements and at 4 with 8
      // elements make a block of 12.
      block = std::max(block, e->start + e->count);
    }
    long long i = 0;
    // An index may be negative here, so one leading minus is allowed. At least one digit must
    // follow, and fewer than 19, which keeps the value within long long and stoll from throwing.
    const std::size_t sign = !index_text.empty() && index_text[0] == '-' ? 1 : 0;
    const bool numeric = index_text.size() > sign && index_text.size() - sign < 19 &&
                         index_text.find_first_not_of("0123456789", sign) == std::string::npos;
    if (numeric) i = std::stoll(index_text);
    // With one array in the pool the index can be given relative to that array: block index 6 in
    // an array that starts at 4 is reported as 2. With several arrays the one that was meant
    // cannot be told, so all are named and the block's index stays.
    if (in_pool.size() == 1) {
      if (numeric) index = std::to_string(i - in_pool.front()->start);
    } else {
      // Arrays of one element type share one block: the index is the block's.
      named += " (they share one block of " + std::to_string(block) + " " +
               in_pool.front()->type + ")";
      index += " of the block";
    }
  }
  if (named.empty()) return reason;
  return reason.substr(0, o + outside.size()) + named + at + index;
}

// Reads the environment anew on each call. An unset variable means optimise; an empty value, or
// one that does not begin with a number, makes stoul throw and ends in EX::general.
bool read_optimize_setting() {
  const char* value = std::getenv("TAMRIX_OPTIMIZE");
  if (!value) return true;
  try {
    return std::stoul(value, nullptr, 10) != 0;
  } catch (const std::exception&) {
    message_stream(1) << "TAMRIX_OPTIMIZE='" << value
                      << "' is not a decimal number (0 builds kernels without the optimiser; "
                         "unset or another number optimises them).";
    throw EX::general();
  }
}

namespace {

// Sizes chosen for a build: forced, else set on the device, else the device's default.
void choose_sizes(const core_slot& slot, const tamrix_device_impl& device, std::uint32_t& local,
                  std::uint32_t& global) {
  // Zero means not set at each level, so the choice falls through from the slot to the device to
  // the default. The two sizes are chosen independently and may not fit together; get_core checks
  // that afterwards.
  local = slot.forced_local ? slot.forced_local
          : device.set_local_size ? static_cast<std::uint32_t>(device.set_local_size)
                                  : device.default_local_size;
  global = slot.forced_global ? slot.forced_global
           : device.set_global_size ? static_cast<std::uint32_t>(device.set_global_size)
                                    : device.default_global_size;
}

// The thread that builds a kernel now; no thread while none is built. Read by other threads.
std::atomic<std::thread::id> building_thread{};

// Puts the generation globals and the process-wide lists back on every way out of a build.
struct build_guard {
  // The members are initialised in the order written, so this thread is announced as the builder
  // before the remaining state is saved.
  std::thread::id saved_thread = building_thread.exchange(std::this_thread::get_id());
  generation_globals_t saved_globals = generation_globals;
  tamrix_device_impl* saved_device = current_build_device();
  kernel_param_lists snapshot = current_param_lists();
  memory_sharing saved_sharing = current_memory_sharing();
  ~build_guard() {
    current_param_lists() = snapshot;
    current_memory_sharing() = saved_sharing;
    // The fields are put back one at a time, so a further field that build_core changes needs its
    // own line here.
    generation_globals.kernel = saved_globals.kernel;
    generation_globals.local_size = saved_globals.local_size;
    generation_globals.global_size = saved_globals.global_size;
    generation_globals.device = saved_globals.device;
    set_current_build_device(saved_device);
    // Last: until here another thread that records sees a build under way (not a build device
    // alone, which would pass for a recording of its own).
    building_thread = saved_thread;
    // The build's graphs are gone: the pool keeps the chunks they took (up to its limit) for the
    // next build and gives the rest back to the system.
    node_pool_trim();
  }
};

// Turns an error code of the C interface into an exception; 0 is success.
void check(errno_type code) {
  if (code != 0) errno_to_exception(code);
}

// A kernel binds at most this many buffers and as many images, the library's own included.
constexpr std::size_t max_bound_objects = 31;

// Refuses a kernel whose memory objects pass the binding limit, naming the limit in the terms of
// the program function's declarations.
void check_binding_limit(const kernel_impl& kernel, const kernel_param_lists& lists) {
  std::size_t buffers = 0, images = 0, declared_buffers = 0, declared_images = 0;
  // Counts a list into the totals, and counts the entries from first_declared on as declared by
  // the user too.
  const auto count = [&](const std::vector<intrusive_ptr<resource_info>>& infos,
                         std::size_t first_declared) {
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const bool image = dynamic_cast<const image_resource_info*>(infos[i].get()) != nullptr;
      (image ? images : buffers) += 1;
      if (i >= first_declared) (image ? declared_images : declared_buffers) += 1;
    }
  };
  // SIZE_MAX as the first declared index means that none of these count as declared. In the list
  // below, the first two entries are the library's word buffers.
  count(lists.own_infos, SIZE_MAX);
  count(lists.param_infos, 2);
  // With 30 declared buffers, the two word buffers and one own buffer, the total is 33, so own is
  // 3 and the message allows at most 28. The min keeps the unsigned subtraction from wrapping when
  // the library's share alone exceeds the limit.
  const auto refuse = [&](const char* kind, std::size_t declared, std::size_t total) {
    const std::size_t own = total - declared;
    message_stream(1) << "TAMRIX: kernel '" << kernel.name << "' declares " << declared << " "
                      << kind << "_arg arguments; a kernel binds at most " << max_bound_objects
                      << " " << kind << "s, and this one needs " << own << " of them itself, so "
                      << "it can take at most " << (max_bound_objects - std::min(own, max_bound_objects))
                      << ". Pass the data in fewer, larger " << kind << "s.";
    throw EX::syntax();
  };
  if (buffers > max_bound_objects) refuse("buffer", declared_buffers, buffers);
  if (images > max_bound_objects) refuse("image", declared_images, images);
}

// Compares the parameter and own infos by count and the own buffers by identity. Build_core uses
// it to find out whether the lists moved while the device made the form.
bool same_params(const kernel_param_lists& a, const kernel_param_lists& b) {
  if (a.param_infos.size() != b.param_infos.size() || a.own_infos.size() != b.own_infos.size() ||
      a.own_buffers.size() != b.own_buffers.size())
    return false;
  for (std::size_t i = 0; i < a.own_buffers.size(); ++i) {
    // A memory object released during the build counts as changed data.
    if (!a.own_buffers[i].valid() || !b.own_buffers[i].valid()) return false;
    if (a.own_buffers[i].get() != b.own_buffers[i].get()) return false;
  }
  return true;
}

}  // namespace

// Runs the form once with dummy arguments and reads the result from the third word of the device's
// synchronisation buffer. The form must already be the slot's current one and its kernel still
// attached; build_core sees to both, and creates the buffer.
bool run_sync_test(kernelcore& core) {
  tamrix_device_impl& device = *core.device;
  texbuf* sync = device.sync_buffer.object();
  if (!sync) internal_error();
  // Every buffer argument is the synchronisation buffer; every image one of size 1, made once per
  // shape (1D, 1D array, 2D, 2D array, 3D).
  std::vector<texbuf*> arguments;
  // A struct with a destructor, so that the images are given back even when one of the checks
  // below throws.
  struct release_images {
    texbuf* image[5] = {};
    ~release_images() {
      for (texbuf* t : image) interface::tamrix_4_tab_unlock(t);
    }
  } images;
  const auto& infos = core.params.param_infos;
  // Starts at 2 because the word buffers are not arguments of the call.
  for (std::size_t i = 2; i < infos.size(); ++i) {
    const auto* image = dynamic_cast<const image_resource_info*>(infos[i].get());
    if (!image) {
      arguments.push_back(sync);
      continue;
    }
    if (image->dims < 1 || image->dims > 3 || (image->dims == 3 && image->is_array))
      internal_error();
    // Two places per dimension, plain then array: 1D is 0, 1D array 1, 2D 2, 2D array 3 and 3D 4.
    // A 3D array would be 5, past the end, which is why the test above rejects it.
    texbuf*& dummy = images.image[(image->dims - 1) * 2 + (image->is_array ? 1 : 0)];
    if (!dummy) {
      const std::uint32_t extents[3] = {1, 1, 1};
      check(interface::tamrix_43E_image_create(
          &dummy, &device, static_cast<std::uint32_t>(image->dims), extents, image->is_array,
          nullptr, access_read | access_write, nullptr, type_index_of(image->type),
          image->format.channels, image->format.normalized));
    }
    arguments.push_back(dummy);
  }
  const std::uint32_t zero = 0;
  rundata* step = nullptr;
  // Clears all three words (12 bytes), so that the value read back comes from this call and not
  // from an earlier one.
  check(interface::tamrix_41E_fill_buffer(&step, sync, &zero, 4, 0, 12));
  interface::tamrix_4_rd_release(step);
  const std::vector<std::uint32_t> params(core.kernel->param_words, 0);
  {
    run_ptr run;
    prepare_call(run, core, arguments.data(), static_cast<std::uint32_t>(arguments.size()),
                 params.data());
  }
  std::uint32_t spins = 0;
  {
    global_lock lock;
    // Reads 4 bytes at offset 8, the third word. The run_ptr takes its own reference before the
    // one handed out is released, so the copy still exists while it is waited for.
    check(interface::tamrix_41E_copy_to_host(&step, sync, &spins, 8, 4));
    run_ptr copy(step);
    interface::tamrix_4_rd_release(step);
    wait_for_outcome(*copy);
  }
  const std::uint32_t on = 0x01010101u;
  // Sets the first word back to the value build_core gave it when it created the buffer, so that
  // later calls find it in its usual state.
  check(interface::tamrix_41E_fill_buffer(&step, sync, &on, 4, 0, 4));
  interface::tamrix_4_rd_release(step);
  return spins != 10000;
}

namespace {

enum class recording_state { here, outside, foreign };

recording_state recording_on_this_thread() noexcept {
  // Relaxed order is enough because a thread sees its own store to this variable in any case, and
  // others merely need to learn that the id is not theirs. A default id equals no running thread
  // and means that no build is under way.
  const std::thread::id builder = building_thread.load(std::memory_order_relaxed);
  if (builder == std::this_thread::get_id()) return recording_state::here;
  if (builder != std::thread::id()) return recording_state::foreign;
  // A build device alone marks a recording without a kernel (the library's own tests).
  return current_build_device() != nullptr ? recording_state::here : recording_state::outside;
}

[[noreturn]] void refuse_recording(const std::string& call, recording_state state) {
  if (state == recording_state::foreign) {
    // Set here rather than through message_stream, whose delivery takes global_mutex: the
    // building thread holds it, and may be waiting for this one.
    last_error_text() = "TAMRIX: " + call +
                        " used on a thread other than the one that builds a kernel now: a "
                        "kernel is recorded only on the thread that builds it (its program "
                        "function's thread).";
    throw EX::syntax();
  }
  message_stream(1) << "TAMRIX: " << call
                    << " used outside a program function: it records kernel code, which only a "
                       "kernel's program() does while the kernel is built.";
  throw EX::syntax();
}

}  // namespace

void require_recording_thread(const char* call) {
  const recording_state state = recording_on_this_thread();
  if (state != recording_state::here) refuse_recording(call, state);
}

void require_recording_thread(int type_index) {
  const recording_state state = recording_on_this_thread();
  if (state == recording_state::here) return;
  // An index outside the table gives "?" in the message instead of a read past its end.
  const std::string element = type_index >= 0 && type_index < type_index_count
                                  ? host_type_name(type_index_table[type_index])
                                  : std::string("?");
  refuse_recording("gpu_type<" + element + ">", state);
}

bool recording_here() noexcept { return recording_on_this_thread() == recording_state::here; }

// Milder than require_recording_thread: a call outside any recording passes, and just a thread
// beside the building one is refused.
void refuse_foreign_recording(const char* call) {
  if (recording_on_this_thread() == recording_state::foreign)
    refuse_recording(call, recording_state::foreign);
}

// Records the program function, hashes the resulting text into a key, then reuses the slot's form
// with that key or has the device make one. The recording is done in either case, since the key
// depends on its text. The guard is created after the check for an outer build and before the
// first change, so each later exit restores the previous state. On an exception out is left
// untouched.
void build_core(intrusive_ptr<kernelcore>& out, kernel_impl& kernel, tamrix_device_impl& device,
                bool optimise, std::uint32_t local_size, std::uint32_t global_size,
                const memory_sharing& sharing) {
  if (const kernel_impl* outer = generation_globals.kernel) {
    // The outer build's graph is open: a second one cannot be recorded beside it.
    message_stream(1) << "TAMRIX: kernel '" << kernel.name
                      << "' was to be built inside the program function of kernel '"
                      << outer->name
                      << "' (a call, compile or size query of it there); build it before, "
                         "outside that program function.";
    throw EX::syntax();
  }
  build_guard guard;
  current_memory_sharing() = sharing;
  generation_globals.kernel = &kernel;
  generation_globals.local_size = local_size;
  generation_globals.global_size = global_size;
  generation_globals.device = &device;
  set_current_build_device(&device);
  current_param_lists().clear();
  if (device_syncs_groups(device) && device.sync_buffer.size() == 0) {
    weak_buffer<unsigned int> buffer(device, 3);
    // Catches a buffer that did not get its three words, before the 12-byte copy writes to it.
    if (buffer.size() != 3) {
      message_stream(1) << "Assignment to buffer from container of different size is not allowed!";
      throw EX::syntax();
    }
    // The host words live until the copy has completed.
    auto words = std::make_shared<std::array<std::uint32_t, 3>>(
        std::array<std::uint32_t, 3>{0x01010101u, 0, 0});
    rundata* copy = nullptr;
    check(interface::tamrix_41E_copy_from_host(&copy, buffer.object(), words->data(), 0, 12));
    run_ptr held(copy);
    interface::tamrix_4_rd_release(copy);
    future_set_function(*held, [words] {});
    // Stored after the copy has been issued; if an earlier step throws, the device's buffer keeps
    // size 0 and the next build tries again.
    device.sync_buffer = std::move(buffer);
  }

  std::vector<char> source;
  // Each pass replaces the source, so the text of the last pass is what gets hashed. With two
  // loops, pass 0 runs with last false and pass 1 with last true.
  for (kernel.current_writeloop = 0; kernel.current_writeloop < kernel.num_writeloops;
       ++kernel.current_writeloop) {
    const bool last = kernel.current_writeloop + 1 == kernel.num_writeloops;
    source = run_write_loop(kernel, device, false, last);
  }
  std::string key_text = kernel_key_text(device.get_name(), optimise, local_size, global_size);
  if (!sharing.empty()) {
    // The text of both forms may be the same: the sharing tells them apart.
    key_text += "shared";
    // The blanks keep neighbouring numbers apart: arguments 0 0 2 with own 1 add "shared 0 0 2 own
    // 1:", and 1 2 cannot be read as 12.
    for (const std::int32_t c : sharing.arguments) key_text += " " + std::to_string(c);
    key_text += " own";
    for (const std::int32_t c : sharing.own) key_text += " " + std::to_string(c);
    key_text += ":";
  }
  const kernel_key key = make_kernel_key(source, key_text);
  // A copy taken before the device makes the form, to be compared with the lists as they stand
  // afterwards.
  const kernel_param_lists unoptimised = current_param_lists();
  check_binding_limit(kernel, unoptimised);

  core_slot& slot = slot_of(kernel, device);
  intrusive_ptr<kernelcore> core;
  const auto found = slot.cores->find(key);
  if (found != slot.cores->end()) {
    core = found->second;
  } else {
    core = device.create_kernelcore(kernel, key, optimise, current_kernel_tables());
  }
  // The form is about to be given the lists as they are now, while its key was made from the
  // earlier recording; if the two disagree, code and bound objects would not belong together.
  if (!same_params(unoptimised, current_param_lists())) {
    message_stream(1) << "kernel param data changed! Does the kernel behave irregularly?";
    throw EX::syntax();
  }
  // Set on a reused form too: the key covers the text and settings but not which memory objects
  // are bound, so the lists of the latest recording have to replace the old ones.
  core->params = current_param_lists();
  core->collect = kernel.collect;

  if (needs_sync_test(device, core->tables)) {
    // The answer holds for every kernel of these sizes on the device: the test runs once.
    const auto sizes = std::make_pair(local_size, global_size);
    const auto known = device.sync_answers.find(sizes);
    if (known != device.sync_answers.end()) {
      core->sync_works = known->second;
    } else {
      // The test call runs the new form as the slot's current one.
      intrusive_ptr<kernelcore> previous = slot.core;
      slot.core = core;
      // Puts the slot's previous form back whether the test returns or throws; the caller decides
      // afterwards which form becomes current.
      struct put_back {
        core_slot& slot;
        intrusive_ptr<kernelcore>& previous;
        ~put_back() { slot.core = previous; }
      } restore{slot, previous};
      // A set sync_test takes the place of the real test. If the test throws, no answer is stored,
      // so a later build with these sizes runs it again.
      core->sync_works = sync_test ? sync_test(*core) : run_sync_test(*core);
      device.sync_answers[sizes] = core->sync_works;
    }
  }
  out = core;
}

// Returns the form for one pattern of shared arguments, building it at the first request. It takes
// the sizes of the plain form, so both run with the same groups. The slot owns the result and the
// caller gets a bare pointer.
kernelcore* get_shared_core(kernel_impl& kernel, tamrix_device_impl& device,
                            const kernelcore& plain, const memory_sharing& sharing) {
  core_slot& slot = slot_of(kernel, device);
  const auto found = slot.shared_forms.find(sharing);
  if (found != slot.shared_forms.end()) return found->second.get();
  intrusive_ptr<kernelcore> built;
  build_core(built, kernel, device, read_optimize_setting(), plain.local_size, plain.global_size,
             sharing);
  // Taken before the move below, which leaves built empty.
  kernelcore* core = built.get();
  slot.shared_forms.emplace(sharing, std::move(built));
  return core;
}

// Returns the slot's current form, building it if there is none. If the synchronisation test fails
// and no global size was asked for, the global size is halved until a form works or needs no test.
// The slot owns the returned form.
kernelcore* get_core(kernel_impl& kernel, tamrix_device_impl& device) {
  { std::lock_guard<std::mutex> lock(kernel.mutex); }
  core_slot& slot = slot_of(kernel, device);
  // A device's own probe kernels, built while it is set up, do not fail the device for a value
  // the caller's calls will refuse.
  bool optimise = true;
  try {
    // Read before the slot is consulted, so that an invalid setting is reported even when a form
    // already exists. During device setup the error is swallowed and optimise stays true.
    optimise = read_optimize_setting();
  } catch (const EX::general&) {
    if (!device_setup_running) throw;
  }
  // An existing form is returned whatever the setting says now; a changed value affects later
  // builds.
  if (slot.core) return slot.core.get();

  std::uint32_t local = 0, global = 0;
  choose_sizes(slot, device, local, global);
  // The test for 0 comes first, as the remainder by 0 would be undefined.
  if (local == 0 || global % local != 0) {
    message_stream(1) << "global size=" << global << " must be divisible by local size=" << local
                      << "!";
    throw EX::general();
  }
  intrusive_ptr<kernelcore> built;
  build_core(built, kernel, device, optimise, local, global);
  slot.core = built;
  // Only a kernel that synchronises work-groups needs them all resident at once.
  if (!needs_sync_test(device, slot.core->tables) || slot.forced_global != 0 ||
      device.set_global_size != 0)
    return slot.core.get();

  // A form that needs no test (a single group waits for no other) works as it is.
  while (needs_sync_test(device, slot.core->tables) && !slot.core->sync_works) {
    // With a local size of 256, a global size of 1024 goes to 512 and then 256. From 768 it goes
    // to 384, which 256 does not divide, so the search ends there.
    global /= 2;
    if (global % local != 0 || global == 0) {
      std::cerr << "TAMRIX: Problems synchronizing threads. Not reducing global size."
                << std::endl;
      // Returns to the sizes first chosen. Their test answer is already stored on the device, so
      // this build does not run the test again, and the form is handed out with sync_works still
      // false.
      choose_sizes(slot, device, local, global);
      build_core(built, kernel, device, optimise, local, global);
      slot.core = built;
      return slot.core.get();
    }
    // The smaller group count is part of the key text, so this build cannot pick up the form of
    // the larger size. It also sets sync_works for the new sizes, which the loop condition reads
    // next.
    build_core(built, kernel, device, optimise, local, global);
    slot.core = built;
  }
  return slot.core.get();
}

}  // namespace tamrix::impl
