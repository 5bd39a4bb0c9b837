#include "bits/texbuf.hpp"

#include <vector>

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
  const std::uint32_t n = coords();
  if (n == 0 || n > 3) internal_error();
  for (std::uint32_t i = 0; i < n; ++i) *words++ = extent[i];
  for (std::uint32_t i = 0; i + 1 < n; ++i) *words++ = pitch[i];
}

std::uint32_t texbuf_image::pixel_size() const {
  return channels * static_cast<std::uint32_t>(type->width());
}

void* texbuf_image::map_all() { return map({0, 0, 0}, extent, access_read | access_write); }

std::array<std::uint8_t, 32> texbuf_image::get_hash() {
  const std::uint64_t n = std::uint64_t(extent[0]) * extent[1] * extent[2] * pixel_size();
  std::vector<std::uint32_t> block((n + 3) / 4);
  {
    global_lock lock;
    run_ptr run = copy_to_host(block.data(), {0, 0, 0}, extent, {extent[0], extent[1]});
    rundata::wait_all(*device);
  }
  // The packed pixels, padded with zero bytes, as a buffer of unsigned int words.
  texbuf* words = nullptr;
  if (const errno_type code = interface::tamrix_43E_tex_create(
          &words, device.get(), block.size(), access_read | access_write, 0, nullptr,
          type_index_of(&gpu_ti<unsigned int>::info), nullptr, nullptr))
    errno_to_exception(code);
  struct release_words {
    texbuf* t;
    ~release_words() { interface::tamrix_4_tab_unlock(t); }
  } hold{words};
  if (const errno_type code = interface::tamrix_4E_copy_from_host(words, block.data(), 0,
                                                                  block.size() * 4))
    errno_to_exception(code);
  return words->get_hash();
}

std::array<std::uint8_t, 32> texbuf_image::get_hash_ignore_uninit() {
  // The constructor refuses debug element types: every image's cells are initialised.
  return get_hash();
}

namespace {

// The box [origin, origin + size) lies inside [lock_origin, lock_origin + region) in every
// coordinate (sums without wrapping).
bool box_inside(const image_coords& lock_origin, const image_coords& region,
                const image_coords& origin, const image_coords& size) {
  for (int i = 0; i < 3; ++i) {
    if (origin[i] < lock_origin[i]) return false;
    if (std::uint64_t(origin[i]) + size[i] > std::uint64_t(lock_origin[i]) + region[i])
      return false;
  }
  return true;
}

}  // namespace

void* texbuf_image_lock_emulator::lock(const image_coords& origin, const image_coords& size,
                                       std::int32_t mode) {
  map_data_image& m = map_data;
  if (m.lock_count != 0) {
    m.mode |= mode;
    if (!box_inside(m.origin, m.region, origin, size)) {
      message_stream(1) << "Sorry, cannot map different image regions of the same image with the "
                           "CUDA backend. Try locking a larger image region first, followed by "
                           "the smaller image regions.";
      throw EX::memory();
    }
    ++m.lock_count;
    return m.data.data();
  }
  const std::uint64_t n = std::uint64_t(size[0]) * size[1] * size[2] * pixel_size();
  if (n > UINT32_MAX) {
    message_stream(1) << "error: image_map: a mapped image region must hold fewer than 2^32 "
                         "bytes.";
    throw EX::memory();
  }
  m.mode = mode;
  m.data.assign(n, 0);
  pitch = {size[0], size[1]};
  if (!((mode & access_discard) && !(mode & access_read))) {
    try {
      run_ptr run = copy_to_host(m.data.data(), origin, size, pitch);
      wait_for_run(*run);
    } catch (...) {
      std::vector<std::uint8_t>().swap(m.data);
      throw;
    }
  }
  m.origin = origin;
  m.region = size;
  ++m.lock_count;
  return m.data.data();
}

void texbuf_image_lock_emulator::unlock() {
  map_data_image& m = map_data;
  if (--m.lock_count != 0) return;
  // The copy goes whether or not the write-back succeeds.
  std::vector<std::uint8_t> copy;
  copy.swap(m.data);
  if (m.mode & access_write) {
    run_ptr run = copy_from_host(copy.data(), m.origin, m.region, pitch);
    wait_for_run(*run);
  }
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
