#pragma once
// Device memory objects: the host-side record of one buffer or image on a device. texbuf holds
// what every such object has (device, element type, reference count, weak references, the count of
// host mappings, the graphics-interop marks); texbuf_buf adds a byte size and the current host
// mapping of a byte range; texbuf_image adds dimensions, extents, channels and the host pitch.
// A backend completes them (texbuf_metal_buf in bits/metal/texbuf.hpp).
//
// Everything here is used under global_mutex: reference and map counts are plain counters.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bits/device.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/rundata.hpp"

namespace tamrix::impl {

class gpu_ti_base;
class resource_info;
class texbuf_metal;

// Access bits of host mappings and creation: read, write, contents need not be read in (only
// effective without access_read).
constexpr std::int32_t access_read = 1;
constexpr std::int32_t access_write = 2;
constexpr std::int32_t access_discard = 4;

// The access bits of the older export forms, in today's encoding.
std::int32_t convert_old_access_bits(std::int32_t old_bits) noexcept;

// What every device memory object is made from: its device (one reference) and element type.
struct texbuf_init_data {
  tamrix_device device;
  const gpu_ti_base* type = nullptr;
};

// The creation record of a buffer. Views and wrapped Metal buffers pass access 0 and no tables.
struct texbuf_buf_init_data : texbuf_init_data {
  std::int32_t access = 0;
  const void* member_table = nullptr;  // member tables of the element type (unused by Metal)
  const void* member_table2 = nullptr;
};

class texbuf : public intrusive_ptr_base<texbuf>,
               public texbuf_init_data,
               public circular_varlist<texbuf> {
 public:
  // Takes a device reference and the type. A debug element type is refused (EX::memory).
  explicit texbuf(const texbuf_init_data& init);
  texbuf(const texbuf&) = delete;
  texbuf& operator=(const texbuf&) = delete;
  ~texbuf() override;

  // The size words a kernel receives for the object bound as the resource described by info.
  virtual void get_dimensions(std::uint32_t* words, const resource_info& info) const = 0;
  // Maps the whole object for reading and writing.
  virtual void* map_all() = 0;
  // Ends the host mapping (when map_count has come back to 0).
  virtual void unmap() = 0;
  // The Metal part; an object without one refuses (EX::memory).
  virtual texbuf_metal& get_texbuf_metal();
  // Graphics interop; objects that do not support it refuse (EX::integrity).
  virtual void gl_prepare();
  virtual void gl_unprepare();
  // SHA-256 of the contents.
  virtual std::array<std::uint8_t, 32> get_hash() = 0;
  virtual std::array<std::uint8_t, 32> get_hash_ignore_uninit() = 0;

  bool gl_shared = false;
  std::shared_ptr<std::uint32_t> gl_share_count;
  std::int32_t map_count = 0;  // outstanding host mappings
};

inline void intrusive_ptr_add_ref(const texbuf* t) noexcept {
  intrusive_ptr_add_ref(static_cast<const intrusive_ptr_base<texbuf>*>(t));
}
inline void intrusive_ptr_release(const texbuf* t) noexcept {
  intrusive_ptr_release(static_cast<const intrusive_ptr_base<texbuf>*>(t));
}

// A buffer: `size` bytes. Offsets, sizes, begins and ends are byte counts; the operations that
// touch memory expect ranges the caller has checked (check_buffer_range) and return a run with
// one reference for the caller.
class texbuf_buf : public virtual texbuf {
 public:
  explicit texbuf_buf(const texbuf_init_data& init, std::uint64_t size = 0)
      : texbuf(init), size(size) {}

  // Host address of byte begin (null for an empty range), after the device work that may touch
  // the buffer has ended.
  virtual void* map(std::uint64_t begin, std::uint64_t end, std::int32_t mode) = 0;
  void* map_all() override;
  // The element count for the element type of info: one word when its size_words is 1, else two
  // words, low word first.
  void get_dimensions(std::uint32_t* words, const resource_info& info) const override;
  std::array<std::uint8_t, 32> get_hash() override;
  std::array<std::uint8_t, 32> get_hash_ignore_uninit() override;
  // Bytes begin to end (end exclusive) with the pattern of m bytes repeated from begin.
  virtual run_ptr fill(const void* pattern, std::uint64_t m, std::uint64_t begin,
                       std::uint64_t end) = 0;
  virtual run_ptr copy_to_host(void* dst, std::uint64_t offset, std::uint64_t n) = 0;
  virtual run_ptr copy_from_host(const void* src, std::uint64_t offset, std::uint64_t n) = 0;
  // A device-side copy of n bytes from s at source_offset into this buffer at dest_offset.
  virtual run_ptr copy(texbuf_buf& s, std::uint64_t source_offset, std::uint64_t dest_offset,
                       std::uint64_t n) = 0;
  // The address of byte 0 in the memory the device reaches, without waiting for anything (which
  // buffers of a call share memory); null when unknown.
  virtual const void* device_address() const { return nullptr; }

  std::uint64_t size;
  void* map_ptr = nullptr;
  std::uint64_t map_begin = 0;
  std::uint64_t map_end = 0;
  std::int32_t map_mode = 0;
};

// The creation record of an image (access 0 for a wrapped Metal texture).
struct texbuf_image_init_data : texbuf_init_data {
  std::uint32_t dims = 1;
  bool is_array = false;
  std::uint32_t channels = 1;
  bool normalized = false;
  std::int32_t access = 0;
};

// Origins, sizes and extents of images (x, y, z; an array image's layer follows its last
// dimension) and host pitches (row length in pixels, image height in rows).
using image_coords = std::array<std::uint32_t, 3>;
using image_pitch = std::array<std::uint32_t, 2>;

// An image: dims + is_array coordinates, pixels of channels values of the element type. The
// operations that touch pixels return a run with one reference for the caller.
class texbuf_image : public virtual texbuf {
 public:
  explicit texbuf_image(const texbuf_image_init_data& init)
      : texbuf(init),
        dims(init.dims),
        channels(init.channels),
        normalized(init.normalized),
        is_array(init.is_array) {}

  // Host copy of the box (the lock emulator's lock).
  virtual void* map(const image_coords& origin, const image_coords& size, std::int32_t mode) = 0;
  // Maps the whole image for reading and writing.
  void* map_all() override;
  // The extent values of the dims + is_array coordinates, then dims + is_array - 1 pitch values.
  void get_dimensions(std::uint32_t* words, const resource_info& info) const override;
  // The digest of a buffer holding the packed pixels (x fastest, then y, then z or layer)
  // followed by zero bytes up to a multiple of 4.
  std::array<std::uint8_t, 32> get_hash() override;
  std::array<std::uint8_t, 32> get_hash_ignore_uninit() override;
  // Sets every pixel of the box to the pixel at value.
  virtual run_ptr fill(const void* value, const image_coords& origin,
                       const image_coords& size) = 0;
  // Transfers of the box between the image and host data laid out with x fastest, rows of
  // pitch[0] pixels and images (or layers) of pitch[1] rows.
  virtual run_ptr copy_to_host(void* host, const image_coords& origin, const image_coords& size,
                               const image_pitch& pitch) = 0;
  virtual run_ptr copy_from_host(const void* host, const image_coords& origin,
                                 const image_coords& size, const image_pitch& pitch) = 0;
  // Copies the box at source_origin of s to dest_origin of this image.
  virtual run_ptr copy(texbuf_image& s, const image_coords& source_origin,
                       const image_coords& dest_origin, const image_coords& size) = 0;

  // Bytes of one pixel.
  std::uint32_t pixel_size() const;
  // The number of coordinates, dims + is_array.
  std::uint32_t coords() const { return dims + (is_array ? 1 : 0); }

  std::uint32_t dims = 1;                        // 1 to 3
  image_coords extent{1, 1, 1};                  // the layer count follows the last dimension
  image_pitch pitch{0, 0};                       // host row length in pixels, image height in rows
  std::uint32_t channels = 1;
  bool normalized = false;
  bool is_array = false;
  void* map_ptr = nullptr;
};

// The host copy of a mapping.
struct map_data_common {
  std::vector<std::uint8_t> data;
};

// The locked region of an image and its host copy.
struct map_data_image : map_data_common {
  std::int32_t lock_count = 0;
  image_coords origin{0, 0, 0};
  image_coords region{0, 0, 0};
  std::int32_t mode = 0;
};

// Host mappings of images by copying the locked region into host memory and back. Nested locks
// must lie inside the first one's region and share its copy; the last unlock writes the copy
// back when some lock asked for writing.
class texbuf_image_lock_emulator : public virtual texbuf_image {
 public:
  // The most derived class builds the virtual bases.
  texbuf_image_lock_emulator()
      : texbuf(texbuf_init_data{}), texbuf_image(texbuf_image_init_data{}) {}

  void* lock(const image_coords& origin, const image_coords& size, std::int32_t mode);
  void unlock();
  void* map(const image_coords& origin, const image_coords& size, std::int32_t mode) override {
    return lock(origin, size, mode);
  }
  void unmap() override { unlock(); }

  map_data_image map_data;
};

// Refuses (kind-1 message, EX::memory) a range of n bytes at offset that does not lie inside a
// buffer of size bytes. Overflow-safe.
void check_buffer_range(std::uint64_t size, std::uint64_t offset, std::uint64_t n,
                        const char* what);
// The same for begin..end (begin <= end <= size).
void check_buffer_bounds(std::uint64_t size, std::uint64_t begin, std::uint64_t end,
                         const char* what);

// The fill of bytes begin to end with a pattern of m bytes whose bytes are not all equal, repeated
// from begin, by the library's fill kernels: the word kernel when m, begin and end are multiples
// of 4, else the byte kernel. A last instance that reaches past end is cut at end. Called with
// global_mutex and a rundata_lock on the target's device held.
run_ptr fill_dispatch(texbuf_buf& target, const void* pattern, std::uint64_t m,
                      std::uint64_t begin, std::uint64_t end);

// Drops one reference without the device's run throttle (for library-owned buffers such as the
// run records' parameter buffers); the last one destroys the object. Under global_mutex.
void texbuf_release(texbuf* t) noexcept;

}  // namespace tamrix::impl
