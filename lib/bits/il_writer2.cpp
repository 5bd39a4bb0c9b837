// The generation state, its reset, the Metal prelude and the kernel source writer.
#include "bits/il_writer2.hpp"

#include <algorithm>
#include <cstddef>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

// The bytes of bits/prelude.metal, embedded at build time by a generated source. A real Metal
// compiler must accept the prelude as it stands: it relies only on the standard Metal library
// (as_type, clz, popcount, mulhi, vector types, address spaces).
extern const char prelude_metal_text[];
extern const std::size_t prelude_metal_size;

namespace {

template <class Set>
void fresh_hash_set(Set& set) {
  Set().swap(set);
  set.max_load_factor(1.0f);
}

template <class Vector>
void fresh_vector(Vector& v) {
  Vector().swap(v);
}

}  // namespace

generation_state::generation_state() {
  for (auto* set : {&extensions, &includes}) set->max_load_factor(1.0f);
  declared_samplers.max_load_factor(1.0f);
  const auto all = std::ios::badbit | std::ios::failbit | std::ios::eofbit;
  decls.exceptions(all);
  body.exceptions(all);
  body.precision(20);
}

generation_state::~generation_state() = default;

generation_state& gen_state() noexcept {
  static generation_state state;
  return state;
}

namespace {
// The state exists from load on, before any kernel is built.
[[maybe_unused]] const bool state_made_at_load = (gen_state(), true);
}  // namespace

void reset_generation_state() {
  generation_state& g = gen_state();
  fresh_vector(g.unmapped_params);
  fresh_vector(g.mapped_params);
  fresh_hash_set(g.extensions);
  fresh_hash_set(g.includes);
  fresh_hash_set(g.declared_samplers);
  g.union_counter = 0;
  g.scope_counter = 0;
  g.reg_counter = 0;
  g.resource_counter = 0;
  fresh_vector(g.decl_writers);
  fresh_vector(g.body_writers);
  for (auto& pools : g.lds_pools) std::remove_reference_t<decltype(pools)>().swap(pools);
  for (auto& table : g.ptr_resources) std::remove_reference_t<decltype(table)>().swap(table);
  fresh_vector(g.local_decl_writers);
  fresh_vector(g.private_decl_writers);
  std::string().swap(g.gather_buffer_name);
  g.decls.str(std::string());
  g.body.str(std::string());
  auto& head = varlist<resource_info>::head;
  while (head.linked()) head.next->unlink();
}

std::string_view metal_prelude() noexcept {
  return std::string_view(prelude_metal_text, prelude_metal_size);
}

const char* image_channel_word(const image_resource_info& image) {
  if (image.type->is_float() || image.format.normalized) return "float";
  return image.type->is_signed() ? "int" : "uint";
}

namespace {

const char* image_access_word(const image_resource_info& image) {
  if (!image.is_written) return "access::sample";
  return image.is_read ? "access::read_write" : "access::write";
}

// Whether the kernel stores to the memory of the buffer: through it, or through another buffer
// of the call over the same memory (such a buffer is no read-only memory either).
bool memory_written(const resource_info& resource) {
  if (resource.is_written || resource.shared_memory == -1) return resource.is_written;
  bool written = false;
  varlist<resource_info>::for_each_oldest_first([&](resource_info* r) {
    if (r->is_written && same_memory(*r, resource)) written = true;
  });
  return written;
}

void write_parameter(std::ostream& out, const resource_info& resource) {
  if (auto* image = dynamic_cast<const image_resource_info*>(&resource)) {
    out << "texture" << image->dims << "d" << (image->is_array ? "_array" : "") << "<"
        << image_channel_word(*image) << ", " << image_access_word(*image) << "> "
        << image->name();
    return;
  }
  out << resource.addrspace_metal().second << " " << (memory_written(resource) ? "" : "const ")
      << resource.ptr_type_name() << " " << resource.name();
}

}  // namespace

std::string comment_safe_name(std::string_view name) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // No line break, backslash (which would join the next line to the comment) or other control
    // or non-ASCII byte reaches the text.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 15];
    }
  }
  return text;
}

std::vector<char> write_kernel_source(std::string_view kernel_name) {
  generation_state& g = gen_state();
  text_stream out;
  out.exceptions(std::ios::badbit | std::ios::failbit);
  out << "// Kernel: " << comment_safe_name(kernel_name) << "\n\n";

  std::vector<std::string> includes(g.includes.begin(), g.includes.end());
  std::sort(includes.begin(), includes.end());
  for (const auto& name : includes) out << "#include \"" << name << "\"\n";

  out << metal_prelude();
  out << "using namespace metal;\n"
         "kernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]]";

  // Parameters bound to host memory objects first, then the kernel's own, all on one line.
  const auto mapped = g.mapped_params;
  const auto unmapped = g.unmapped_params;
  // A kernel without memory parameters ends its parameter list here.
  out << (mapped.empty() && unmapped.empty() ? "\n" : ",\n");
  bool first = true;
  for (const auto* list : {&mapped, &unmapped}) {
    for (const auto& resource : *list) {
      if (!first) out << ", ";
      first = false;
      write_parameter(out, *resource);
    }
  }
  out << "\n)\n{\n";

  for (const auto& w : g.local_decl_writers) w(out);
  for (const auto& w : g.decl_writers) w(out);
  out << g.decls.str();
  for (const auto& w : g.private_decl_writers) w(out);
  for (const auto& w : g.body_writers) w(out);

  // The statements are most of a long kernel's text: they are copied once, into the result.
  const std::string head = out.str();
  const std::string body = g.body.str();
  static constexpr char tail[] = "}\n";
  std::vector<char> text;
  text.reserve(head.size() + body.size() + sizeof tail - 1);
  text.insert(text.end(), head.begin(), head.end());
  text.insert(text.end(), body.begin(), body.end());
  text.insert(text.end(), tail, tail + sizeof tail - 1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Flags of the write loop

bool optimise_pass = false;
bool final_writeloop = false;

}  // namespace tamrix::impl
