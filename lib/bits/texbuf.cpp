/*
 * Answers size queries on device buffers and images, hashes their contents, fills buffers with a
 * pattern and lends host copies of image regions. An image is hashed by way of a temporary word
 * buffer, whose get_hash runs the SHA-256 kernel and then digests the per-thread results on the
 * host. Image locks share one host copy, counted in map_data: the first lock creates it, and the
 * last unlock writes it back if write access was requested.
 */
#include "bits/texbuf.hpp"

#include <cstring>
#include <vector>

#include <cryptopp/sha.h>

#include "bits/gpu_types.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernel.hpp"
#include "bits/ops/image.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/reinterpret.hpp"
#include "tamrix_bits/sha256.hpp"

namespace tamrix::impl {

// Old bit 0 yields 3 and overrides bits 1 and 2; without it those two move down one place. Old bit
// 3 then adds 6. So 2 becomes 1, 4 becomes 2, 1 becomes 3 and 8 becomes 6.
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

// Counts whole elements: 10 bytes of a 4-byte type give 2. Unless size_words is 1, the caller's
// array must hold two words, low word first; 2^34 bytes of a 4-byte type are 2^32 elements, stored
// as 0 and 1.
void texbuf_buf::get_dimensions(std::uint32_t* words, const resource_info& info) const {
  const auto* buffer_info = dynamic_cast<const buffer_resource_info*>(&info);
  if (!buffer_info || !info.type || info.type->width() == 0) internal_error();
  const std::uint64_t count = size / info.type->width();
  words[0] = static_cast<std::uint32_t>(count);
  if (buffer_info->size_words != 1) words[1] = static_cast<std::uint32_t>(count >> 32);
}

namespace {

// A memory object handle released at the end of its scope.
struct unlock_on_exit {
  texbuf* t = nullptr;
  unlock_on_exit() = default;
  unlock_on_exit(const unlock_on_exit&) = delete;
  unlock_on_exit& operator=(const unlock_on_exit&) = delete;
  ~unlock_on_exit() { interface::tamrix_4_tab_unlock(t); }
};

// SHA-256 of the empty message.
constexpr std::uint8_t empty_message_digest[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

}  // namespace

// The hash kernel splits the words among the device's default global size G of threads; the
// digest is the SHA-256 of their G digests (and so depends on G).
std::array<std::uint8_t, 32> texbuf_buf::get_hash() {
  const std::int32_t uint_index = type_index_of(&gpu_ti<unsigned int>::info);
  unlock_on_exit view;
  check(interface::tamrix_4E_tex_create_re(&view.t, this, uint_index));
  sha256_impl& kernel = process_kernel<sha256_impl>();
  tamrix_device_impl* d = device.get();
  const std::uint32_t threads = d->default_global_size;
  interface::tamrix_4_fk_force_set(kernel.handle(), d, 1, threads);

  tamrix::texture<unsigned int, unsigned int> constants(tamrix::device(d), 64);
  check(interface::tamrix_4E_copy_from_host(constants.object(), sha256_round_constants, 0,
                                            sizeof sha256_round_constants));
  unlock_on_exit digests;
  const sitem_table_base& record = tamrix::impl::member_table<eight_uint<tamrix::host>>();
  // Eight words per thread hold one 32-byte digest: 256 threads need 2048 words or 8192 bytes,
  // which is also the size of block.
  check(interface::tamrix_43E_tex_create(&digests.t, d, std::uint64_t(threads) * 8,
                                         access_read | access_write, 0, nullptr, uint_index,
                                         &record, &record));
  std::vector<std::uint8_t> block(std::size_t(threads) * 32);
  if (interface::tamrix_4_tab_size(view.t) >= 4) {
    texbuf* const buffers[3] = {view.t, digests.t, constants.object()};
    rundata* run = nullptr;
    {
      const any_element_types views;
      check(interface::tamrix_4E_fk_arun(&run, d, kernel.handle(), buffers, 3, nullptr, 1));
    }
    interface::tamrix_4_rd_release(run);
    check(interface::tamrix_4E_copy_to_host(digests.t, block.data(), 0, block.size()));
  } else {
    // No kernel runs for a size below 4. Each thread's slot gets the digest of an empty message
    // instead, so the final hash still covers threads × 32 bytes.
    for (std::uint32_t t = 0; t < threads; ++t)
      std::memcpy(block.data() + std::size_t(t) * 32, empty_message_digest, 32);
  }
  std::array<std::uint8_t, 32> digest;
  CryptoPP::SHA256().CalculateDigest(digest.data(), block.data(), block.size());
  return digest;
}

std::array<std::uint8_t, 32> texbuf_buf::get_hash_ignore_uninit() {
  // The constructor refuses debug element types: every buffer's cells are initialised.
  return get_hash();
}

// The caller must provide 2n - 1 words: n extents, then n - 1 pitches. A 2D image fills extent[0],
// extent[1], pitch[0]; a 3D one fills five words.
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

// Only the packed bytes count, not the shape: 2 × 8 and 4 × 4 images with the same bytes and pixel
// size hash alike. A size of 5 bytes takes (5 + 3) / 4 = 2 words, the last three bytes being zero.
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
  // A lock from 4 with region 8 ends at 12, so a box at 6 of size 6 fits and one of size 7 does
  // not. Sums in 32 bits could wrap to a small number and pass.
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
    // A further lock reads nothing from the device. It adds its mode bits, so one writer among
    // several locks is enough for the write-back, and it must stay inside the first region, the
    // only part the copy holds.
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
  // The copy is packed: rows lie size[0] pixels apart and slices size[1] rows apart. unlock writes
  // back with this same pitch.
  pitch = {size[0], size[1]};
  // Discard without read skips the download and leaves the zeros from assign. If write was
  // requested too, unlock stores the whole region, so pixels the caller left alone become zero on
  // the device.
  if (!((mode & access_discard) && !(mode & access_read))) {
    try {
      run_ptr run = copy_to_host(m.data.data(), origin, size, pitch);
      wait_for_outcome(*run);
    } catch (...) {
      std::vector<std::uint8_t>().swap(m.data);
      throw;
    }
  }
  // The count rises only once the download has succeeded; after a failure it is still 0, and the
  // next lock starts afresh.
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
    // The transfer reads from the local vector, so it has to end before that is destroyed on
    // return.
    wait_for_outcome(*run);
  }
}

void check_buffer_range(std::uint64_t size, std::uint64_t offset, std::uint64_t n,
                        const char* what) {
  // Testing offset first keeps size - offset from wrapping. With size 16 and offset 8, n = 2^64 -
  // 4 would make offset + n wrap to 4 and seem to fit; here n is compared with 8 and refused. Zero
  // bytes at offset 16 are accepted.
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

namespace {

// Fills elements begin to end (parameter words 2, 3 and 0, 1) of the target (buffer 0) with the
// pattern (buffer 1) repeated from begin: each thread writes the instances that start at
// begin + i × n for i = its global id, + global size, ...; a last instance that reaches past end
// is cut at end.
template <class T>
run_ptr fill_help(texbuf_buf& target, const void* pattern, std::uint64_t m, std::uint64_t begin,
                  std::uint64_t end) {
  class fillprog : public tamrix::kernel<fillprog> {
   public:
    fillprog() : tamrix::kernel<fillprog>(4) {}
    void program() override {
      using u64 = tamrix::gpu_type<unsigned long long>;
      using tamrix::convert;
      resource_impl* target_r = nullptr;
      resource_impl* pattern_r = nullptr;
      // Refers to the two pointers rather than copying them, so it can be set up while both are
      // null and still release the first resource if creating the second throws.
      struct release {
        resource_impl*& a;
        resource_impl*& b;
        ~release() {
          interface::tamrix_4_delete_resource_base(b);
          interface::tamrix_4_delete_resource_base(a);
        }
      } hold{target_r, pattern_r};
      check(interface::tamrix_4E_uav_create(&target_r, tamrix::impl::type_index_v<T>, 2));
      check(interface::tamrix_4E_uav_create(&pattern_r, tamrix::impl::type_index_v<T>, 1));
      const u64 first = tamrix::impl::read_param_ulong(2);
      const u64 last = tamrix::impl::read_param_ulong(0);
      tamrix::gpu_type<unsigned int> count;
      interface::tamrix_4_resource_info(pattern_r, count.handle(), 0);
      const u64 n = convert<unsigned long long>(count);
      const u64 step = n * static_cast<unsigned long long>(tamrix::global_size());
      // With two threads, n = 3 and elements 10 up to but not including 18, the step is 6: thread
      // 0 takes the instances at 10 and 16, thread 1 the one at 13. The instance at 16 would reach
      // element 18, which the test against last drops.
      const u64 start = first + convert<unsigned long long>(tamrix::global_id()) * n;
      for (auto& pos : tamrix::range(start, last, step)) {
        for (auto& k : tamrix::range(0u, count)) {
          const u64 at = pos + convert<unsigned long long>(k);
          tamrix_if (at < last) {
            tamrix::impl::bind_element<T>(target_r, at) =
                tamrix::impl::bind_element<T>(pattern_r, k);
          }
        }
      }
    }
  };
  fillprog& kernel = process_kernel<fillprog>();
  tamrix_device_impl* d = target.device.get();
  const std::int32_t type = tamrix::impl::type_index_v<T>;
  unlock_on_exit pattern_buffer;
  const sitem_table_base& table = tamrix::impl::member_table<T>();
  check(interface::tamrix_43E_tex_create(&pattern_buffer.t, d, m / sizeof(T),
                                         access_read | access_write, 0, nullptr, type, &table,
                                         &table));
  check(interface::tamrix_4E_copy_from_host(pattern_buffer.t, pattern, 0, m));
  unlock_on_exit view;
  check(interface::tamrix_4E_tex_create_re(&view.t, &target, type));
  const std::uint64_t b = begin / sizeof(T), e = end / sizeof(T);
  // Each index is split low word first. The end comes before the begin because the kernel reads
  // last from word 0 and first from word 2.
  const std::uint32_t params[4] = {std::uint32_t(e), std::uint32_t(e >> 32), std::uint32_t(b),
                                   std::uint32_t(b >> 32)};
  texbuf* const buffers[2] = {view.t, pattern_buffer.t};
  rundata* run = nullptr;
  {
    const any_element_types views;
    check(interface::tamrix_4E_fk_arun(&run, d, kernel.handle(), buffers, 2, params, 1));
  }
  // result takes hold of the run before the launch's reference is released; in the other order the
  // run could already be gone.
  run_ptr result(run);
  interface::tamrix_4_rd_release(run);
  return result;
}

}  // namespace

run_ptr fill_dispatch(texbuf_buf& target, const void* pattern, std::uint64_t m,
                      std::uint64_t begin, std::uint64_t end) {
  // Words only when the pattern and both ends of the range are whole words.
  if (m % 4 != 0 || begin % 4 != 0 || end % 4 != 0)
    return fill_help<unsigned char>(target, pattern, m, begin, end);
  // An 8-byte pattern over bytes [4, 20) becomes 2 words over elements [1, 5). With an end of 18,
  // no multiple of 4, the same fill goes byte by byte.
  return fill_help<unsigned int>(target, pattern, m, begin, end);
}

void texbuf_release(texbuf* t) noexcept {
  if (t) intrusive_ptr_release(t);
}

}  // namespace tamrix::impl
