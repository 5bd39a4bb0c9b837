#pragma once
// The per-kernel generation state and the kernel source writer.
//
// One write loop of a kernel build works on the process-wide generation_state: it is reset first,
// recording and statement emission fill it, and write_kernel_source assembles the kernel text
// from it. Everything here runs on the one thread that builds a kernel, under global_mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/text_stream.hpp"

namespace tamrix::impl {

class resource_info;
class image_resource_info;
class resource_impl;
class gpu_ti_base;
class lds_allocator;

struct generation_state {
  using writer = std::function<void(std::ostream&)>;

  generation_state();
  ~generation_state();
  generation_state(const generation_state&) = delete;
  generation_state& operator=(const generation_state&) = delete;

  // Kernel parameters not bound to a host memory object (the kernel's own buffers, pointer
  // targets and other internal memory), in creation order.
  std::vector<intrusive_ptr<resource_info>> unmapped_params;
  // Kernel parameters bound to a host memory object (buffers and images handed to the kernel),
  // in creation order. They come first in the entry signature.
  std::vector<intrusive_ptr<resource_info>> mapped_params;

  // Language extensions the text needs ("cl_khr_fp64", "cl_khr_fp16", ...); not printed on Metal.
  std::unordered_set<std::string> extensions;
  // Header names of the include lines, written in byte order.
  std::unordered_set<std::string> includes;
  // Sampler modes whose declaration has been written by an image read.
  std::unordered_set<std::uint32_t> declared_samplers;

  std::uint32_t union_counter = 0;     // unions of reinterpretation text
  std::uint32_t scope_counter = 0;     // scopes opened and closed in this write loop
  std::uint32_t reg_counter = 0;       // vector register names "v<n>"
  std::uint32_t resource_counter = 0;  // memory-resource ids; also the size of resource bit sets

  // Deferred declarations: decl_writers run before the text of decls, body_writers before the
  // text of body.
  std::vector<writer> decl_writers;
  std::vector<writer> body_writers;

  // Pools of local and private arrays: [0] thread, [1] threadgroup memory, by element type.
  // Only looked up; the declarations are written in creation order by the two writer lists
  // (local ones before decls, private ones after them).
  std::unordered_map<const gpu_ti_base*, std::shared_ptr<lds_allocator>> lds_pools[2];
  std::vector<writer> local_decl_writers;
  std::vector<writer> private_decl_writers;

  // The resources standing for memory reached through pointers: [S] for memory space S (0 thread,
  // 1 threadgroup, 2 global), by pointee type. Only looked up.
  std::unordered_map<const gpu_ti_base*, intrusive_ptr<resource_impl>> ptr_resources[3];

  // Source name of the kernel's gather buffer, set by the kernel generator.
  std::string gather_buffer_name;

  // Declarations of the body (vector registers, samplers) and its statements. Both throw on
  // failure and write numbers in the classic form whatever the host's locale; body prints
  // floating-point values with 20 significant digits. These settings are made once and survive
  // every reset.
  text_stream decls;
  text_stream body;
};

// The process-wide state (constructed at load, destroyed at exit).
generation_state& gen_state() noexcept;

// Empties the state for a new write loop: parameter lists, sets, counters, writers and both
// stream texts; unlinks every memory description of the previous loop from the registry of
// descriptions of the current generation.
void reset_generation_state();

// The fixed block of support definitions written ahead of every Metal kernel: software 64-bit
// integers over two 32-bit words, pointer offsets by them, vector building and reinterpretation.
// Its text is bits/prelude.metal, byte for byte.
std::string_view metal_prelude() noexcept;

// The scalar type of an image's texels in the kernel text: "float" for floating and normalised
// images, else "int" or "uint" by the sign of the element type.
const char* image_channel_word(const image_resource_info& image);

// The name as the text of a line comment: printable ASCII stays, any other byte and the backslash
// become \xHH, so that the comment cannot end early or take in the next line.
std::string comment_safe_name(std::string_view name);

// Assembles the kernel's whole source text from the state (no terminating zero byte): a comment
// with the kernel's name (comment_safe_name), the sorted include lines, the prelude, the entry function "tamrix_kernel"
// with one parameter per memory resource (mapped ones first), the declarations and the statements.
std::vector<char> write_kernel_source(std::string_view kernel_name);

// Flags of the write loop being run, set by the kernel generator for the length of a pass:
// whether the graph is optimised, and whether this is the last write loop (the one whose text is
// compiled and the only one that schedules and writes statements). The graph passes of a write
// loop are in bits/opt/pipeline.hpp (placement and the optimiser), bits/dependencies.hpp and
// bits/schedule.hpp.
extern bool optimise_pass;
extern bool final_writeloop;
// The same two flags under the names the graph passes were written with.
inline bool& optimize_flag = optimise_pass;
inline bool& last_loop_flag = final_writeloop;

}  // namespace tamrix::impl
