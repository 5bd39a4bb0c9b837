#include "bits/texbuf.hpp"

#include "bits/gpu_types.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

std::int32_t convert_old_access_bits(std::int32_t old_bits) noexcept {
  const std::int32_t bits = (old_bits & 1) ? 3 : (old_bits >> 1) & 3;
  return bits | ((old_bits & 8) ? 6 : 0);
}

texbuf::texbuf(const texbuf_init_data& init) : texbuf_init_data(init) {
  if (type && type->is_checknan()) {
    message_stream(1) << "Sorry, buffers with debug data types are only supported in CPU mode.";
    throw EX::memory();
  }
}

texbuf::~texbuf() = default;

texbuf_metal& texbuf::get_texbuf_metal() {
  message_stream(1) << "Cannot get metal memory from non-metal buffer";
  throw EX::memory();
}

void texbuf::gl_prepare() {
  message_stream(1) << "BAD: gl_prepare(metal) on wrong resource";
  throw EX::integrity();
}

void texbuf::gl_unprepare() {
  message_stream(1) << "BAD: gl_unprepare(metal) on wrong resource";
  throw EX::integrity();
}

void* texbuf_buf::map_all() { return map(0, size, access_read | access_write); }

void texbuf_buf::get_dimensions(std::uint32_t* words, const resource_info& info) const {
  const auto* buffer_info = dynamic_cast<const buffer_resource_info*>(&info);
  if (!buffer_info || !info.type || info.type->width() == 0) internal_error();
  const std::uint64_t count = size / info.type->width();
  words[0] = static_cast<std::uint32_t>(count);
  if (buffer_info->size_words != 1) words[1] = static_cast<std::uint32_t>(count >> 32);
}

std::array<std::uint8_t, 32> texbuf_buf::get_hash() {
  message_stream(1) << "Sorry, not implemented: content hashes of device memory need the "
                       "SHA-256 kernel.";
  throw EX::integrity();
}

std::array<std::uint8_t, 32> texbuf_buf::get_hash_ignore_uninit() {
  // The constructor refuses debug element types: every buffer's cells are initialised.
  return get_hash();
}

void texbuf_image::get_dimensions(std::uint32_t* words, const resource_info&) const {
  const std::uint32_t coords = dims + (is_array ? 1 : 0);
  if (coords == 0 || coords > 3) internal_error();
  for (std::uint32_t i = 0; i < coords; ++i) *words++ = extent[i];
  for (std::uint32_t i = 0; i + 1 < coords; ++i) *words++ = pitch[i];
}

void check_buffer_range(std::uint64_t size, std::uint64_t offset, std::uint64_t n,
                        const char* what) {
  if (offset <= size && n <= size - offset) return;
  message_stream(1) << "error: " << what << ": " << n << " bytes at offset " << offset
                    << " do not lie inside a buffer of " << size << " bytes.";
  throw EX::memory();
}

void check_buffer_bounds(std::uint64_t size, std::uint64_t begin, std::uint64_t end,
                         const char* what) {
  if (begin <= end && end <= size) return;
  message_stream(1) << "error: " << what << ": the range [" << begin << ", " << end
                    << ") does not lie inside a buffer of " << size << " bytes.";
  throw EX::memory();
}

run_ptr fill_dispatch(texbuf_buf&, const void*, std::uint64_t, std::uint64_t, std::uint64_t) {
  message_stream(1) << "Sorry, not implemented: filling a buffer with a pattern whose bytes "
                       "differ needs the fill kernels.";
  throw EX::integrity();
}

void texbuf_release(texbuf* t) noexcept {
  if (t) intrusive_ptr_release(t);
}

}  // namespace tamrix::impl
