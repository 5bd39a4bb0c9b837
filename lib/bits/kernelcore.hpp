#pragma once
// A compiled kernel: one compiled form of a kernel for one device and one pair of sizes. Runs of
// it hold a reference; when a run is retired its after-functions run.
//
// Every compiled form is named by its kernel_key (SHA-256 of the unoptimised kernel text followed
// by the key text) and listed in the corehash of its kernel's core slot for as long as it lives.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class kernel_impl;
class rundata;
class resource_info;
class tamrix_device_impl;
class texbuf;

// Work done on the host for every retired run of a compiled form (collecting assertion reports
// and the output stream). Called under global_mutex and the kernel's mutex.
using after_function = std::function<void(tamrix_device_impl&, rundata&)>;

// One assertion recorded in the last write loop. The file name is copied.
struct assertion_entry {
  std::string file;
  std::int32_t line = 0;
  std::string expression;
};

// Combines the gathered words of one entry: (first word of the entry's block, number of
// work-groups, the caller's argument).
using collect_fn = void (*)(const std::uint32_t* words, std::uint32_t groups, void* user);

// A gather entry: the block index k of the words and the function that combines them.
struct collect_entry {
  std::int32_t index = 0;
  collect_fn combine = nullptr;
};

// The header layer's object of an output-stream write (defined there).
class dumpinfo_base;

// One writer of the kernel output stream: the caller's object (freed through its deleter when the
// table lets go of it), its print function and its number of values.
struct stream_writer_record {
  std::shared_ptr<dumpinfo_base> object;
  void (*print)(dumpinfo_base* object, const std::uint32_t* values) = nullptr;
  std::uint32_t count = 0;
};

// A local or private array of the last write loop, as its fault texts name it: the array's
// ordinal among the program's arrays of its memory space (from 1), its element type's kernel name
// and count, the pool it lies in (named as in the kernel text) and its start there.
struct array_entry {
  std::string pool;
  bool local = false;
  std::uint32_t ordinal = 0;
  std::string type;
  std::uint32_t count = 0;
  std::uint32_t start = 0;
};

// What a build records for its compiled form (the kernel-side library's tables).
struct kernel_tables {
  std::vector<array_entry> arrays;
  std::vector<assertion_entry> assertions;
  bool assertions_used = false;
  bool unused_flag = false;
  bool ostream_used = false;
  std::vector<stream_writer_record> stream_writers;
  std::vector<after_function> after_functions;
  // The longest stream record (words) the earlier write loops wrote.
  std::uint32_t ostream_longest_record = 0;
  // The program needs all its work-groups resident at once (it synchronises work-groups): on a
  // device that synchronises groups through a buffer, the kernel carries the synchronisation
  // preamble and its builds take the synchronisation test's answer.
  bool groups_synchronised = false;
};

// The parameters a generation pass records.
struct kernel_param_lists {
  // Defined where the description and memory classes are complete.
  kernel_param_lists();
  kernel_param_lists(const kernel_param_lists& o);
  kernel_param_lists& operator=(const kernel_param_lists& o);
  ~kernel_param_lists();

  // Build-assigned parameter words (after the caller's).
  std::int32_t word_count = 0;
  // Memory objects the kernel binds itself; copies of entries are weak references too.
  std::vector<weak_intrusive_ptr<texbuf>> own_buffers;
  // Parameter word of the output-stream position; -1 when the kernel has no stream.
  std::int32_t ostream_slot = -1;
  // Descriptions of own_buffers, same order.
  std::vector<intrusive_ptr<resource_info>> own_infos;
  // Descriptions of the buffers of every call: parameter buffer, gather buffer, then the caller's.
  std::vector<intrusive_ptr<resource_info>> param_infos;

  void clear();
};

// The process-wide lists of the pass being run.
kernel_param_lists& current_param_lists() noexcept;
// The process-wide tables of the build being run.
kernel_tables& current_kernel_tables() noexcept;

// Which memory the buffers of a call share, for a build of the kernel for such calls. The buffers
// are numbered in call order, then the buffers the kernel binds itself in the order of
// kernel_param_lists::own_buffers; each entry is the number of the first buffer of its class of
// buffers over overlapping memory, or -1 for a buffer that shares memory with none. Empty: no
// buffer shares memory (the usual case).
struct memory_sharing {
  std::vector<std::int32_t> arguments;  // one per buffer argument
  std::vector<std::int32_t> own;        // one per buffer the kernel binds itself
  bool empty() const noexcept { return arguments.empty() && own.empty(); }
  bool operator<(const memory_sharing& o) const {
    return arguments < o.arguments || (arguments == o.arguments && own < o.own);
  }
};
// The sharing of the build being run (empty outside builds for calls whose buffers share memory).
memory_sharing& current_memory_sharing() noexcept;

// The name of a compiled form: a SHA-256 digest as eight words (the digest's bytes in order).
struct kernel_key {
  std::array<std::uint32_t, 8> words{};
  bool operator==(const kernel_key& o) const noexcept { return words == o.words; }
  bool operator!=(const kernel_key& o) const noexcept { return !(*this == o); }
  const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(words.data());
  }
};

// Hashes a key by its first word (digest bytes 0-3, little-endian).
struct filehashfunc {
  std::size_t operator()(const kernel_key& k) const noexcept {
    const unsigned char* b = k.bytes();
    return static_cast<std::size_t>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                    std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
  }
};

class kernelcore;
// The living compiled forms of one kernel on one device.
using corehash = std::unordered_map<kernel_key, kernelcore*, filehashfunc>;
// A new empty map (maximum load factor 1).
std::shared_ptr<corehash> make_corehash();

// SHA-256 of [first, last).
void sha256_bytes(kernel_key& out, const void* first, const void* last);
// The text that follows the source in a key: device name, ":40300:0", 5, ":", optimise (0/1),
// 8, local size, ":", work-groups, ":".
std::string kernel_key_text(const std::string& device_name, bool optimise,
                            std::uint32_t local_size, std::uint32_t global_size);
// SHA-256 of the source followed by the key text.
kernel_key make_kernel_key(const std::vector<char>& source, const std::string& key_text);

class kernelcore : public intrusive_ptr_base<kernelcore>, public varlist<kernelcore> {
 public:
  // A form outside every map (run-record tests and the like).
  kernelcore(kernel_impl* kernel, tamrix_device_impl* device);
  // A form named key that lists itself in map (when the map does not hold the key yet); tables
  // are taken over.
  kernelcore(kernel_impl* kernel, tamrix_device_impl* device, const kernel_key& key,
             std::shared_ptr<corehash> map, kernel_tables&& tables);
  kernelcore(const kernelcore&) = delete;
  kernelcore& operator=(const kernelcore&) = delete;
  // Leaves the map, when the map's entry for the key is this form.
  virtual ~kernelcore();

  // Encodes and starts one call.
  virtual void run(rundata& run, texbuf* const* buffers, std::uint32_t count,
                   std::uint32_t param_words, std::uint32_t gather_words);
  virtual std::ostream& print(std::ostream& os) const;
  // Compiles the form for its device when its build left that to the form's first use (see
  // deferred_compile), throwing what a compile during the build would have; again at each use
  // while it fails. Forms compiled when built have nothing to do.
  virtual void ensure_compiled() {}

  // Work-groups of a call: global / local size, 0 for local size 0.
  std::uint32_t num_groups() const { return local_size == 0 ? 0 : global_size / local_size; }

  kernel_key key;
  // Not counted; null once the kernel is gone (its runs may outlive it). What a run needs of its
  // kernel after the call is copied below.
  kernel_impl* kernel;
  tamrix_device_impl* device;  // not counted
  std::shared_ptr<corehash> map;
  kernel_tables tables;
  kernel_param_lists params;
  std::int32_t unused_int0 = -1;
  std::uint32_t local_size = 0;
  std::uint32_t global_size = 0;
  std::uint32_t gather_size = 0;  // words of each call's gather buffer
  bool sync_works = false;        // result of the synchronisation test
  std::int32_t unused_int1 = 0;
  // Copied from the kernel: its caller parameter words, its name, and its gather entries as the
  // build left them.
  std::uint32_t param_words = 0;
  std::string kernel_name;
  std::vector<collect_entry> collect;
};

// The memory of a compiled form as the program function declared it, by the device's numbers:
// its buffers ("argument 1 (buffer_arg<float>)", "the parameter words"), its images and its
// arrays.
struct fault_names {
  std::vector<std::string> buffers;
  std::vector<std::string> textures;
  std::vector<array_entry> arrays;
  // Buffers of words the program names one by one (the parameter words, the gathered words):
  // index `first` of buffer `buffer` is `word` 0.
  struct word_buffer {
    std::size_t buffer;
    std::string word;
    std::uint64_t first;
  };
  std::vector<word_buffer> word_buffers;

  // A device fault text "<access> outside <object> at index <i>" with the object (and the index,
  // for an array in a shared pool) in the program's terms, a word of a word buffer as that word
  // ("load of parameter word 3, outside the parameter words of the call"); any other text as it
  // is.
  std::string translate(const std::string& reason) const;
};

// The names of the memory the compiled form binds, in the order its calls bind it: the kernel's
// own objects, the parameter and gather buffers, then the caller's arguments.
std::shared_ptr<const fault_names> make_fault_names(const kernel_param_lists& params,
                                                    const kernel_tables& tables);

// The kernel is going away: its compiled forms (kept alive by runs) forget it.
void detach_cores(const kernel_impl& kernel) noexcept;

}  // namespace tamrix::impl
