#pragma once
// Device memory of the Metal backend: the Metal part every Metal memory object has (its Metal
// buffer or texture) and the Metal buffer. Buffers use shared storage: the host reaches their
// contents directly, after waiting for the device work that may touch them.

#include <cstdint>

#include "bits/env.hpp"
#include "bits/texbuf.hpp"
#include "softmetal/softmetal.hpp"

namespace tamrix::impl {

class metal_device;

// The Metal part of a device memory object. The exit-time cleanup walk releases the Metal object;
// the object then lives on without it, and every access to its memory is refused (EX::memory).
class texbuf_metal : public cleanup_t, public virtual texbuf {
 public:
  explicit texbuf_metal(const texbuf_init_data& init) : texbuf(init) {}
  ~texbuf_metal() override;

  void cleanup() override;
  virtual void noop_1() {}
  texbuf_metal& get_texbuf_metal() override { return *this; }

  // The Metal buffer; refuses (EX::memory) when the object is a texture or was released at exit.
  softmetal::buffer& require_buffer();
  // The Metal device of the object's device.
  metal_device& require_metal_device();
  // Waits for every run of the device and for the blits committed on this object, so that the
  // host may touch its contents.
  void wait_for_device_work();
  // Remembers the blit command buffer as the last device work on this object.
  void note_blit(const softmetal::ref<softmetal::command_buffer>& blit);

  softmetal::ref<softmetal::object> metal_object;  // a buffer or texture; null after cleanup
  bool is_texture = false;
  // The last blit committed that reads or writes this object (runs of a queue complete in commit
  // order, so it stands for all earlier ones).
  softmetal::ref<softmetal::command_buffer> last_blit;
};

class texbuf_metal_buf : public virtual texbuf_metal, public virtual texbuf_buf {
 public:
  // n bytes; over the host memory at host when not null (page aligned; the Metal buffer's length
  // is n rounded up to the page size, a size of 0 gets a buffer of its own). Without host memory
  // a size of 0 gets a one-byte Metal buffer. Refuses with EX::memory when Metal has no memory.
  texbuf_metal_buf(const texbuf_buf_init_data& init, std::uint64_t n, void* host);
  // Wraps an existing Metal buffer; the size is its length.
  texbuf_metal_buf(const texbuf_buf_init_data& init, softmetal::buffer* existing);

  void* map(std::uint64_t begin, std::uint64_t end, std::int32_t mode) override;
  void unmap() override {}
  run_ptr copy_to_host(void* dst, std::uint64_t offset, std::uint64_t n) override;
  run_ptr copy_from_host(const void* src, std::uint64_t offset, std::uint64_t n) override;
  run_ptr copy(texbuf_buf& s, std::uint64_t source_offset, std::uint64_t dest_offset,
               std::uint64_t n) override;
  run_ptr fill(const void* pattern, std::uint64_t m, std::uint64_t begin,
               std::uint64_t end) override;
  const void* device_address() const override;

 private:
  // A run record of the device holding a new command buffer; encode(blit encoder) records the
  // work, which is committed as a transfer (never entered in the activequeue).
  template <class F>
  run_ptr blit(F&& encode);
};

// The Metal pixel format of images of the element type, channel count and normalisation; invalid
// for a combination without one.
softmetal::pixel_format pixel_format_of(const gpu_ti_base* type, std::uint32_t channels,
                                        bool normalized);

// A Metal image: a texture with one mipmap level. Host copies read and write the texture
// directly, one transfer per array layer; copies between images and fills go through a host
// staging block. Every operation is complete when it returns (the device's dummy run).
class texbuf_metal_image : public texbuf_metal,
                           public virtual texbuf_image,
                           public texbuf_image_lock_emulator {
 public:
  // A new texture of the extent (each of the coordinates' values of 0 makes a texture of 1). A
  // format without a Metal pixel format, initial host data and a texture Metal cannot make are
  // refused (EX::memory).
  texbuf_metal_image(const texbuf_image_init_data& init, const image_coords& extent,
                     const void* host, const image_pitch& pitch);
  // Wraps an existing texture; extent from the texture (the array length after the last
  // dimension for an array image), the shape fields from init.
  texbuf_metal_image(const texbuf_image_init_data& init, softmetal::texture* existing);

  void gl_prepare() override { internal_error(); }
  void gl_unprepare() override { internal_error(); }
  run_ptr copy_to_host(void* host, const image_coords& origin, const image_coords& size,
                       const image_pitch& pitch) override;
  run_ptr copy_from_host(const void* host, const image_coords& origin, const image_coords& size,
                         const image_pitch& pitch) override;
  run_ptr copy(texbuf_image& s, const image_coords& source_origin,
               const image_coords& dest_origin, const image_coords& size) override;
  run_ptr fill(const void* value, const image_coords& origin, const image_coords& size) override;

 private:
  // The texture; refuses (EX::memory) once released at exit.
  softmetal::texture& require_texture();
  // One transfer per layer of the box (to_host: texture to host data, else host data to texture).
  // A box outside the texture is refused (EX::memory) before anything moves.
  void transfer(bool to_host, void* host, const image_coords& origin, const image_coords& size,
                const image_pitch& pitch);
};

namespace interface {
// The Metal buffer or texture behind a device memory object (null once released at exit); valid
// while the object lives. An object without a Metal part gives code 4.
errno_type tamrix_4E_get_metal_texbuf(softmetal::object** out, texbuf* t);
}  // namespace interface

}  // namespace tamrix::impl
