#include "bits/metal/texbuf.hpp"

#include <unistd.h>

#include <cstring>
#include <typeinfo>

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

void texbuf_metal::cleanup() {
  last_blit.reset();
  metal_object.reset();
}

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

void texbuf_metal::wait_for_device_work() {
  if (const errno_type code = interface::tamrix_4E_rd_wait_all(device.get()))
    errno_to_exception(code);
  if (last_blit) {
    last_blit->wait_until_completed();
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
  if (host && n != 0) {
    const auto page = static_cast<std::uint64_t>(getpagesize());
    if (reinterpret_cast<std::uintptr_t>(host) % page != 0) {
      message_stream(1) << "error: host memory for a buffer must be page aligned (page size "
                        << page << " bytes).";
      throw EX::memory();
    }
    if (n > UINT64_MAX - (page - 1)) no_device_memory();
    const std::uint64_t length = (n + page - 1) / page * page;
    b = metal->new_buffer_no_copy(host, length, softmetal::resource_storage_mode_shared);
  } else {
    // Without host memory (or with none to share) the buffer has memory of its own.
    b = metal->new_buffer(n == 0 ? 1 : n, softmetal::resource_storage_mode_shared);
  }
  if (!b) no_device_memory();
  metal_object = softmetal::ref<softmetal::object>::adopt(b);
}

texbuf_metal_buf::texbuf_metal_buf(const texbuf_buf_init_data& init, softmetal::buffer* existing)
    : texbuf(init), texbuf_metal(init), texbuf_buf(init, existing->length()) {
  metal_object = softmetal::ref<softmetal::object>::retain(existing);
}

void* texbuf_metal_buf::map(std::uint64_t begin, std::uint64_t end, std::int32_t) {
  softmetal::buffer& b = require_buffer();
  wait_for_device_work();
  if (!metal_object) memory_released();
  if (begin == end) return nullptr;
  return static_cast<char*>(b.contents()) + begin;
}

run_ptr texbuf_metal_buf::copy_to_host(void* dst, std::uint64_t offset, std::uint64_t n) {
  softmetal::buffer& b = require_buffer();
  wait_for_device_work();
  if (!metal_object) memory_released();
  if (n != 0) std::memcpy(dst, static_cast<const char*>(b.contents()) + offset, n);
  return run_ptr(&device->dummy_run);
}

run_ptr texbuf_metal_buf::copy_from_host(const void* src, std::uint64_t offset, std::uint64_t n) {
  softmetal::buffer& b = require_buffer();
  wait_for_device_work();
  if (!metal_object) memory_released();
  if (n != 0) std::memcpy(static_cast<char*>(b.contents()) + offset, src, n);
  return run_ptr(&device->dummy_run);
}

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
  encoder->end_encoding();
  encoder->release();
  metal_run.set_command_buffer(buffer);
  buffer->commit();
  note_blit(buffer);
  return run;
}

run_ptr texbuf_metal_buf::copy(texbuf_buf& s, std::uint64_t source_offset,
                               std::uint64_t dest_offset, std::uint64_t n) {
  texbuf_metal& source = s.get_texbuf_metal();
  softmetal::buffer& from = source.require_buffer();
  softmetal::buffer& to = require_buffer();
  run_ptr run = blit([&](softmetal::blit_command_encoder& e) {
    e.copy_buffer(&from, source_offset, &to, dest_offset, n);
  });
  source.note_blit(last_blit);
  return run;
}

run_ptr texbuf_metal_buf::fill(const void* pattern, std::uint64_t m, std::uint64_t begin,
                               std::uint64_t end) {
  const auto* bytes = static_cast<const unsigned char*>(pattern);
  bool one_byte = true;
  for (std::uint64_t i = 1; i < m && one_byte; ++i) one_byte = bytes[i] == bytes[0];
  if (!one_byte) return fill_dispatch(*this, pattern, m, begin, end);
  softmetal::buffer& to = require_buffer();
  return blit([&](softmetal::blit_command_encoder& e) {
    e.fill_buffer(&to, {begin, end - begin}, bytes[0]);
  });
}

// ---------------------------------------------------------------------------------------------
// The Metal device's buffer factories

texbuf* metal_device::create_buffer(const texbuf_buf_init_data& init, std::uint64_t count,
                                    std::uint64_t interop, void* host, const gpu_ti_base* type) {
  if (interop != 0) {
    message_stream(1) << "Sorry, buffers over graphics buffers are not supported on Metal.";
    throw EX::backend();
  }
  const std::uint64_t width = type->width();
  if (width != 0 && count > UINT64_MAX / width) no_device_memory();
  texbuf* t = new texbuf_metal_buf(init, count * width, host);
  intrusive_ptr_add_ref(t);
  return t;
}

texbuf* metal_device::create_buffer_metal(const texbuf_buf_init_data& init,
                                          softmetal::object* metal_buffer) {
  auto* b = dynamic_cast<softmetal::buffer*>(metal_buffer);
  if (!b) {
    message_stream(1) << "error: the Metal object to wrap is not a Metal buffer.";
    throw EX::memory();
  }
  texbuf* t = new texbuf_metal_buf(init, b);
  intrusive_ptr_add_ref(t);
  return t;
}

namespace interface {

errno_type tamrix_4E_get_metal_texbuf(softmetal::object** out, texbuf* t) {
  return export_frame([&] { *out = t->get_texbuf_metal().metal_object.get(); });
}

}  // namespace interface

}  // namespace tamrix::impl
