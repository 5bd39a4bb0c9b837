/*
 * Implements Metal device memory: buffers, images and the device's factories that make them. Host
 * transfers wait for the device's runs and the object's last blit, then move the data directly and
 * return the device's dummy run, since nothing is left to wait for. Buffer copies and fills with
 * one repeated byte are committed as blits instead, and last_blit is how a later host access
 * learns of them. Images take each copy or fill through host memory. The factories return a raw
 * pointer that already carries one reference for the caller.
 */
#include "bits/metal/texbuf.hpp"

#include <unistd.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/arguments.hpp"
#include "bits/gpu_types.hpp"
#include "bits/metal/device.hpp"

namespace tamrix::impl {

namespace {

[[noreturn]] void no_device_memory() {
  message_stream(1) << "Cannot allocate device memory.";
  throw EX::memory();
}

[[noreturn]] void memory_released() {
  message_stream(1) << "error: the device memory was released at process exit.";
  throw EX::memory();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// texbuf_metal

texbuf_metal::~texbuf_metal() {
  last_blit.reset();
  metal_object.reset();
}

// After this, metal_object is null, which is the state require_buffer, require_texture and map
// test before they touch memory.
void texbuf_metal::cleanup() {
  last_blit.reset();
  metal_object.reset();
}

// The release test comes first because is_texture keeps its value after cleanup: a released image
// is reported as released, not as the wrong kind. The cast relies on is_texture being false just
// for objects built around a buffer.
softmetal::buffer& texbuf_metal::require_buffer() {
  if (!metal_object) memory_released();
  if (is_texture) {
    message_stream(1) << "error: the device memory object is an image, not a buffer.";
    throw EX::memory();
  }
  return static_cast<softmetal::buffer&>(*metal_object);
}

metal_device& texbuf_metal::require_metal_device() {
  if (!device) internal_error();
  return *device->get_metal_device();
}

// Two waits are needed because blits are not entered in the activequeue: the first covers the
// device's runs, the second the last blit noted on this object. A failed first wait leaves as an
// exception, with last_blit kept.
void texbuf_metal::wait_for_device_work() {
  if (const errno_type code = interface::tamrix_4E_rd_wait_all(device.get()))
    errno_to_exception(code);
  if (last_blit) {
    // The status is read before blocking, so a blit that has already completed or failed skips the
    // fork check. One still unfinished reaches that check before the wait.
    const softmetal::command_buffer_status status = last_blit->status();
    if (status != softmetal::command_buffer_status::completed &&
        status != softmetal::command_buffer_status::error)
      refuse_in_forked_child("A transfer after a device copy or fill that was going at the fork");
    last_blit->wait_until_completed();
    // Dropping the reference lets the next host access skip this wait until another blit is noted.
    last_blit.reset();
  }
}

void texbuf_metal::note_blit(const softmetal::ref<softmetal::command_buffer>& blit) {
  last_blit = blit;
}

// ---------------------------------------------------------------------------------------------
// texbuf_metal_buf

texbuf_metal_buf::texbuf_metal_buf(const texbuf_buf_init_data& init, std::uint64_t n, void* host)
    : texbuf(init), texbuf_metal(init), texbuf_buf(init, n) {
  softmetal::device* metal = require_metal_device().metal_device_object.get();
  if (!metal) no_device_memory();
  softmetal::buffer* b = nullptr;
  // Sharing needs both a host pointer and a size above 0. In the other branch a size of 0 becomes
  // a one-byte allocation, while texbuf_buf is still given n = 0.
  if (host && n != 0) {
    const auto page = static_cast<std::uint64_t>(getpagesize());
    // Metal's no-copy buffers take page-aligned memory and a length in whole pages, hence this
    // test and the rounding below.
    if (reinterpret_cast<std::uintptr_t>(host) % page != 0) {
      message_stream(1) << "error: host memory for a buffer must be page aligned (page size "
                        << page << " bytes).";
      throw EX::memory();
    }
    // Keeps n + page - 1 from wrapping, which would turn a huge request into a tiny length.
    if (n > UINT64_MAX - (page - 1)) no_device_memory();
    // With 16384-byte pages, n = 20000 gives 36383 / 16384 = 2 pages, so 32768 bytes. The Metal
    // buffer then reaches past n to the end of the last page, and texbuf_buf keeps the size 20000.
    const std::uint64_t length = (n + page - 1) / page * page;
    // The buffer works on the caller's memory itself, so that memory has to stay valid as long as
    // the buffer does.
    b = metal->new_buffer_no_copy(host, length, softmetal::resource_storage_mode_shared);
  } else {
    // Without host memory (or with none to share) the buffer has memory of its own.
    b = metal->new_buffer(n == 0 ? 1 : n, softmetal::resource_storage_mode_shared);
  }
  if (!b) no_device_memory();
  // adopt takes over the reference that creation returned, without adding another.
  metal_object = softmetal::ref<softmetal::object>::adopt(b);
}

// The length is read in the initialiser list, so existing must not be null; create_buffer_metal
// tests that first. Here retain adds a reference, because the caller keeps its own.
texbuf_metal_buf::texbuf_metal_buf(const texbuf_buf_init_data& init, softmetal::buffer* existing)
    : texbuf(init), texbuf_metal(init), texbuf_buf(init, existing->length()) {
  metal_object = softmetal::ref<softmetal::object>::retain(existing);
}

// This is the host pointer to the shared contents. Nothing is waited for, and a released object
// gives null instead of an exception.
const void* texbuf_metal_buf::device_address() const {
  if (!metal_object || is_texture) return nullptr;
  return static_cast<const softmetal::buffer&>(*metal_object).contents();
}

// Hands out a pointer into the shared storage, so host writes need no copy back and unmap has
// nothing to do. The mode is ignored, and end matters just for recognising an empty range.
void* texbuf_metal_buf::map(std::uint64_t begin, std::uint64_t end, std::int32_t) {
  softmetal::buffer& b = require_buffer();
  wait_for_device_work();
  // Tested again because the object may have been released during the wait, and b would then refer
  // to a buffer that is gone.
  if (!metal_object) memory_released();
  if (begin == end) return nullptr;
  return static_cast<char*>(b.contents()) + begin;
}

// A transfer waits for the device's work before it starts (the export waited for most of it
// without holding up other threads' calls, see wait_for_device_first).
run_ptr texbuf_metal_buf::copy_to_host(void* dst, std::uint64_t offset, std::uint64_t n) {
  // Waiting before fetching the buffer means a release during the wait is still noticed by
  // require_buffer.
  wait_for_device_work();
  softmetal::buffer& b = require_buffer();
  // The size test keeps memcpy from being called with a pointer that may be null when there is
  // nothing to copy.
  if (n != 0) std::memcpy(dst, static_cast<const char*>(b.contents()) + offset, n);
  return run_ptr(&device->dummy_run);
}

run_ptr texbuf_metal_buf::copy_from_host(const void* src, std::uint64_t offset, std::uint64_t n) {
  wait_for_device_work();
  softmetal::buffer& b = require_buffer();
  if (n != 0) std::memcpy(static_cast<char*>(b.contents()) + offset, src, n);
  return run_ptr(&device->dummy_run);
}

// Takes a run record, lets encode record into a fresh command buffer, commits it and returns
// without waiting. The blit is noted on this object alone; a caller whose work touches a second
// object has to note it there too.
template <class F>
run_ptr texbuf_metal_buf::blit(F&& encode) {
  metal_device& m = require_metal_device();
  run_ptr run;
  rundata::acquire(run, m, 0);
  auto& metal_run = dynamic_cast<rundata_metal&>(*run);
  auto buffer =
      softmetal::ref<softmetal::command_buffer>::adopt(m.command_queue->command_buffer());
  if (!buffer) {
    message_stream(1) << "Could not get a command buffer for a blit.";
    throw EX::backend();
  }
  softmetal::blit_command_encoder* encoder = buffer->blit_command_encoder();
  encode(*encoder);
  // Metal requires encoding to be ended before the command buffer is committed. The encoder is a
  // raw pointer here, so its reference is released by hand.
  encoder->end_encoding();
  encoder->release();
  // The run gets the command buffer before the commit, so it can already be waited on once the
  // work starts.
  metal_run.set_command_buffer(buffer);
  buffer->commit();
  note_blit(buffer);
  return run;
}

run_ptr texbuf_metal_buf::copy(texbuf_buf& s, std::uint64_t source_offset,
                               std::uint64_t dest_offset, std::uint64_t n) {
  texbuf_metal& source = s.get_texbuf_metal();
  // Both buffers are resolved before a command buffer is requested, so a released object or a
  // texture is refused with nothing recorded.
  softmetal::buffer& from = source.require_buffer();
  softmetal::buffer& to = require_buffer();
  run_ptr run = blit([&](softmetal::blit_command_encoder& e) {
    e.copy_buffer(&from, source_offset, &to, dest_offset, n);
  });
  // blit noted the work on the destination only. Without this line a host write to the source
  // could overtake the copy still reading it.
  source.note_blit(last_blit);
  return run;
}

// Metal's blit fill repeats a single byte, so it serves patterns whose bytes are all equal, such
// as a 4-byte 0 or -1. An int 1 has differing bytes and goes to fill_dispatch. The pattern must
// have at least one byte, as bytes[0] is read.
run_ptr texbuf_metal_buf::fill(const void* pattern, std::uint64_t m, std::uint64_t begin,
                               std::uint64_t end) {
  const auto* bytes = static_cast<const unsigned char*>(pattern);
  bool one_byte = true;
  for (std::uint64_t i = 1; i < m && one_byte; ++i) one_byte = bytes[i] == bytes[0];
  if (!one_byte) return fill_dispatch(*this, pattern, m, begin, end);
  softmetal::buffer& to = require_buffer();
  return blit([&](softmetal::blit_command_encoder& e) {
    // The range is a start and a length: begin 16 and end 64 give {16, 48}.
    e.fill_buffer(&to, {begin, end - begin}, bytes[0]);
  });
}

// ---------------------------------------------------------------------------------------------
// texbuf_metal_image

softmetal::pixel_format pixel_format_of(const gpu_ti_base* type, std::uint32_t channels,
                                        bool normalized) {
  using F = softmetal::pixel_format;
  struct row {
    const gpu_ti_base* type;
    bool normalized;
    F formats[3];  // 1, 2 and 4 channels
  };
  // Rows are matched by the address of the type's info object. Each pair of type and normalized
  // occurs once, so row order does not matter. Normalised formats exist here for 8-bit and 16-bit
  // integers only.
  static const row table[] = {
      {&gpu_ti<unsigned char>::info, true, {F::r8_unorm, F::rg8_unorm, F::rgba8_unorm}},
      {&gpu_ti<signed char>::info, true, {F::r8_snorm, F::rg8_snorm, F::rgba8_snorm}},
      {&gpu_ti<unsigned short>::info, true, {F::r16_unorm, F::rg16_unorm, F::rgba16_unorm}},
      {&gpu_ti<short>::info, true, {F::r16_snorm, F::rg16_snorm, F::rgba16_snorm}},
      {&gpu_ti<unsigned char>::info, false, {F::r8_uint, F::rg8_uint, F::rgba8_uint}},
      {&gpu_ti<signed char>::info, false, {F::r8_sint, F::rg8_sint, F::rgba8_sint}},
      {&gpu_ti<unsigned short>::info, false, {F::r16_uint, F::rg16_uint, F::rgba16_uint}},
      {&gpu_ti<short>::info, false, {F::r16_sint, F::rg16_sint, F::rgba16_sint}},
      {&gpu_ti<unsigned int>::info, false, {F::r32_uint, F::rg32_uint, F::rgba32_uint}},
      {&gpu_ti<int>::info, false, {F::r32_sint, F::rg32_sint, F::rgba32_sint}},
      {&gpu_ti<half_float::half>::info, false, {F::r16_float, F::rg16_float, F::rgba16_float}},
      {&gpu_ti<float>::info, false, {F::r32_float, F::rg32_float, F::rgba32_float}},
  };
  // Maps the channel count to a formats index: float with 2 channels, not normalized, takes column
  // 1 and gives rg32_float. Three channels have no column and give invalid.
  int column;
  switch (channels) {
    case 1: column = 0; break;
    case 2: column = 1; break;
    case 4: column = 2; break;
    default: return F::invalid;
  }
  for (const row& r : table)
    if (r.type == type && r.normalized == normalized) return r.formats[column];
  return F::invalid;
}

namespace {

// Expects dims already accepted by check_image_shape, since other values would fall through to the
// last case of each branch.
softmetal::texture_type texture_type_of(std::uint32_t dims, bool is_array) {
  using T = softmetal::texture_type;
  if (is_array) return dims == 1 ? T::type_1d_array : T::type_2d_array;
  if (dims == 1) return T::type_1d;
  if (dims == 2) return T::type_2d;
  return T::type_3d;
}

// The element type's kernel-source name on the image's device (the build's device while a
// kernel is built).
std::string type_name_on(const gpu_ti_base& type, tamrix_device_impl* device) {
  // A build in progress keeps its device. Otherwise the device is set just for this call and put
  // back to null on both the normal and the throwing path, or later code would believe a build was
  // running.
  if (current_build_device() != nullptr) return type.type_name();
  set_current_build_device(device);
  try {
    std::string name = type.type_name();
    set_current_build_device(nullptr);
    return name;
  } catch (...) {
    set_current_build_device(nullptr);
    throw;
  }
}

// Images have 1 to 3 dimensions; array images 1 or 2 (the layer takes the third coordinate).
void check_image_shape(std::uint32_t dims, bool is_array) {
  // The limit of 2 for arrays also keeps extent[dims], where the layer count is stored, inside the
  // three coordinates.
  if (dims >= 1 && dims <= (is_array ? 2u : 3u)) return;
  message_stream(1) << "error: an image has 1 to 3 dimensions and an array image 1 or 2, not "
                    << dims << (is_array ? " (array)." : ".");
  throw EX::memory();
}

[[noreturn]] void region_outside(const char* what) {
  message_stream(1) << "error: " << what << ": the image region does not lie inside the image.";
  throw EX::memory();
}

}  // namespace

texbuf_metal_image::texbuf_metal_image(const texbuf_image_init_data& init,
                                       const image_coords& extent, const void* host,
                                       const image_pitch& pitch)
    : texbuf(init), texbuf_image(init), texbuf_metal(init) {
  check_image_shape(dims, is_array);
  this->extent = extent;
  this->pitch = host ? pitch : image_pitch{extent[0], extent[1]};
  is_texture = true;
  if (host) {
    message_stream(1) << "Sorry, user-specified host_ptr not supported by the metal backend for "
                         "macOS";
    throw EX::memory();
  }
  // Metal accepts no zero dimension, so the zeros are raised to 1 in this copy alone; the extent
  // member still reports what was asked for.
  image_coords d = extent;
  for (std::uint32_t i = 0; i < coords() && i < 3; ++i)
    if (d[i] == 0) d[i] = 1;
  const softmetal::pixel_format format = pixel_format_of(type, channels, normalized);
  if (format == softmetal::pixel_format::invalid) {
    message_stream(1) << "Sorry, not implemented: metal image format type enum "
                      << type_name_on(*type, device.get()) << ", num_channels=" << channels
                      << ", normalized=" << (normalized ? 1 : 0);
    throw EX::memory();
  }
  auto descriptor =
      softmetal::ref<softmetal::texture_descriptor>::adopt(softmetal::texture_descriptor::create());
  descriptor->set_texture_type(texture_type_of(dims, is_array));
  descriptor->set_pixel_format(format);
  descriptor->set_width(d[0]);
  if (dims >= 2) descriptor->set_height(d[1]);
  if (dims >= 3) descriptor->set_depth(d[2]);
  descriptor->set_mipmap_level_count(1);
  descriptor->set_sample_count(1);
  // The layer count follows the last dimension: a 1D array of width 100 with 8 layers has extent
  // {100, 8}, so d[1] = 8 is the array length.
  if (is_array) descriptor->set_array_length(d[dims]);
  // Metal lets shaders use a texture only as its usage declares, so the access bits given here
  // limit what kernels can do with the image later.
  softmetal::texture_usage usage = softmetal::texture_usage_unknown;
  if (init.access & access_read) usage |= softmetal::texture_usage_shader_read;
  if (init.access & access_write) usage |= softmetal::texture_usage_shader_write;
  descriptor->set_usage(usage);
  softmetal::device* metal = require_metal_device().metal_device_object.get();
  softmetal::texture* t = metal ? metal->new_texture(descriptor.get()) : nullptr;
  if (!t) no_device_memory();
  metal_object = softmetal::ref<softmetal::object>::adopt(t);
}

texbuf_metal_image::texbuf_metal_image(const texbuf_image_init_data& init,
                                       softmetal::texture* existing)
    : texbuf(init), texbuf_image(init), texbuf_metal(init) {
  check_image_shape(dims, is_array);
  extent = {static_cast<std::uint32_t>(existing->width()),
            static_cast<std::uint32_t>(existing->height()),
            static_cast<std::uint32_t>(existing->depth())};
  // Replaces the height (1D array) or depth (2D array) read just above, which says nothing about
  // the layers.
  if (is_array) extent[dims] = static_cast<std::uint32_t>(existing->array_length());
  pitch = {extent[0], extent[1]};
  is_texture = true;
  metal_object = softmetal::ref<softmetal::object>::retain(existing);
}

// No test of is_texture is needed, as both constructors set it.
softmetal::texture& texbuf_metal_image::require_texture() {
  if (!metal_object) memory_released();
  return static_cast<softmetal::texture&>(*metal_object);
}

void texbuf_metal_image::transfer(bool to_host, void* host, const image_coords& origin,
                                  const image_coords& size, const image_pitch& pitch) {
  const char* what = to_host ? "copy_image_to_host" : "copy_image_from_host";
  // Kernels and blits in flight may touch the texture.
  wait_for_device_work();
  softmetal::texture& t = require_texture();
  const std::uint64_t p = pixel_size();
  // Pitch counts pixels per row and rows per slice: pitch {100, 50} with 4-byte pixels gives 400
  // bytes per row and 20000 per image.
  const std::uint64_t bytes_per_row = std::uint64_t(pitch[0]) * p;
  const std::uint64_t bytes_per_image = std::uint64_t(pitch[0]) * pitch[1] * p;
  softmetal::region region;
  // Coordinates beyond dims are fixed to origin 0 and size 1. For an array image the layer's entry
  // therefore stays out of the region and is passed as the slice.
  region.origin = {origin[0], dims >= 2 ? origin[1] : 0, dims >= 3 ? origin[2] : 0};
  region.size = {size[0], dims >= 2 ? size[1] : 1, dims >= 3 ? size[2] : 1};
  const auto one = [&](std::uint64_t slice, std::uint64_t offset) {
    char* at = static_cast<char*>(host) + offset;
    const bool done = to_host ? t.get_bytes(at, bytes_per_row, bytes_per_image, region, 0, slice)
                              : t.replace_region(region, 0, slice, at, bytes_per_row,
                                                 bytes_per_image);
    if (!done) region_outside(what);
  };
  if (!is_array) {
    one(0, 0);
  } else {
    // Checking the layers up front avoids stopping halfway through them. The sum is made in 64
    // bits so that a large origin cannot wrap back into range.
    if (std::uint64_t(origin[dims]) + size[dims] > t.array_length()) region_outside(what);
    // Layers of a 1D array lie one row apart, those of a 2D array pitch[1] rows apart: pitch {64,
    // 32} with 4-byte pixels gives 256 or 8192 bytes.
    const std::uint64_t layer_bytes =
        std::uint64_t(pitch[0]) * (dims == 2 ? pitch[1] : 1) * p;
    // Host data starts at the first layer copied: origin 3 with size 2 moves slices 3 and 4 at
    // offsets 0 and layer_bytes.
    for (std::uint32_t i = 0; i < size[dims]; ++i) one(origin[dims] + i, i * layer_bytes);
  }
}

run_ptr texbuf_metal_image::copy_to_host(void* host, const image_coords& origin,
                                         const image_coords& size, const image_pitch& pitch) {
  transfer(true, host, origin, size, pitch);
  return run_ptr(&device->dummy_run);
}

run_ptr texbuf_metal_image::copy_from_host(const void* host, const image_coords& origin,
                                           const image_coords& size, const image_pitch& pitch) {
  // The cast only serves the signature shared by both directions; with to_host false the host data
  // is read, not written.
  transfer(false, const_cast<void*>(host), origin, size, pitch);
  return run_ptr(&device->dummy_run);
}

// The source box is read completely before the destination is written, so overlapping boxes of one
// image work. The block is sized with this image's pixel size, so the source's pixels must have
// the same size.
run_ptr texbuf_metal_image::copy(texbuf_image& s, const image_coords& source_origin,
                                 const image_coords& dest_origin, const image_coords& size) {
  const std::uint64_t n = std::uint64_t(size[0]) * size[1] * size[2] * pixel_size();
  std::vector<std::uint8_t> block(n);
  const image_pitch packed{size[0], size[1]};
  { run_ptr run = s.copy_to_host(block.data(), source_origin, size, packed); }
  { run_ptr run = copy_from_host(block.data(), dest_origin, size, packed); }
  return run_ptr(&device->dummy_run);
}

namespace {
template <std::size_t N>
struct pixel_unit {
  unsigned char bytes[N];
};

// The block must already hold n * N bytes. Value's N bytes are copied out once and then written n
// times, so n = 3 with N = 4 fills 12 bytes.
template <std::size_t N>
void repeat_pixel(std::vector<std::uint8_t>& block, const void* value, std::uint64_t n) {
  pixel_unit<N> unit;
  std::memcpy(unit.bytes, value, N);
  for (std::uint64_t i = 0; i < n; ++i) std::memcpy(block.data() + i * N, unit.bytes, N);
}
}  // namespace

run_ptr texbuf_metal_image::fill(const void* value, const image_coords& origin,
                                 const image_coords& size) {
  const std::uint32_t p = pixel_size();
  const std::uint64_t n = std::uint64_t(size[0]) * size[1] * size[2];
  std::vector<std::uint8_t> block;
  // The block is allocated only after the switch has accepted the pixel size, so an unsupported
  // one is refused before memory is taken.
  const auto make = [&](auto fill_with) {
    block.resize(n * p);
    fill_with(block, value, n);
  };
  // These sizes cover the format table: 1, 2 or 4 channels of 1, 2 or 4 bytes give from 1 to 16
  // bytes.
  switch (p) {
    case 1: make(repeat_pixel<1>); break;
    case 2: make(repeat_pixel<2>); break;
    case 4: make(repeat_pixel<4>); break;
    case 8: make(repeat_pixel<8>); break;
    case 16: make(repeat_pixel<16>); break;
    default:
      message_stream(1) << "Sorry, not implemented: fill_image with pixel size " << p;
      throw EX::memory();
  }
  { run_ptr run = copy_from_host(block.data(), origin, size, {size[0], size[1]}); }
  return run_ptr(&device->dummy_run);
}

// ---------------------------------------------------------------------------------------------
// The Metal device's buffer and image factories

texbuf* metal_device::create_buffer(const texbuf_buf_init_data& init, std::uint64_t count,
                                    std::uint64_t interop, void* host, const gpu_ti_base* type) {
  if (interop != 0) {
    message_stream(1) << "Sorry, buffers over graphics buffers are not supported on Metal.";
    throw EX::backend();
  }
  const std::uint64_t width = type->width();
  // Dividing avoids the overflow being tested for: at width 4 a count of 2^62 - 1 passes, while
  // 2^62 would multiply to 2^64 and wrap to 0. A width of 0 skips the division.
  if (width != 0 && count > UINT64_MAX / width) {
    message_stream(1) << "Cannot allocate device memory: a buffer of " << count
                      << " elements of " << width << " bytes has more bytes than 64 bits can count.";
    throw EX::memory();
  }
  texbuf* t = new texbuf_metal_buf(init, count * width, host);
  // Counts the reference handed to the caller, who has to release it.
  intrusive_ptr_add_ref(t);
  return t;
}

texbuf* metal_device::create_buffer_metal(const texbuf_buf_init_data& init,
                                          softmetal::object* metal_buffer) {
  // The cast gives null both for a null pointer and for an object of another kind, so the two are
  // refused alike.
  auto* b = dynamic_cast<softmetal::buffer*>(metal_buffer);
  if (!b) {
    message_stream(1) << "error: the Metal object to wrap is not a Metal buffer.";
    throw EX::memory();
  }
  texbuf* t = new texbuf_metal_buf(init, b);
  intrusive_ptr_add_ref(t);
  return t;
}

texbuf* metal_device::create_image(const texbuf_image_init_data& init,
                                   const std::array<std::uint32_t, 3>& extent, const void* host,
                                   const std::array<std::uint32_t, 2>& pitch) {
  if (init.type->is_checknan()) {
    message_stream(1) << "Sorry, debug data types in GPU memory not supported!";
    throw EX::memory();
  }
  texbuf* t = new texbuf_metal_image(init, extent, host, pitch);
  intrusive_ptr_add_ref(t);
  return t;
}

texbuf* metal_device::create_image_metal(const texbuf_image_init_data& init,
                                         softmetal::object* metal_texture) {
  auto* texture = dynamic_cast<softmetal::texture*>(metal_texture);
  if (!texture) {
    message_stream(1) << "error: the Metal object to wrap is not a Metal texture.";
    throw EX::memory();
  }
  texbuf* t = new texbuf_metal_image(init, texture);
  intrusive_ptr_add_ref(t);
  return t;
}

namespace interface {

// The pointer written is borrowed: no reference is added, so a caller that needs the Metal object
// for longer must retain it.
errno_type tamrix_4E_get_metal_texbuf(softmetal::object** out, texbuf* t) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_get_metal_texbuf"};
    args.nonnull(out, "the result pointer");
    *out = args.ref(t, "the memory object").get_texbuf_metal().metal_object.get();
  });
}

}  // namespace interface

}  // namespace tamrix::impl
