// The compiled parts of the layer's kernel memory and images.
#include "tamrix_bits/kernel_memory.hpp"

#include <string>
#include <utility>

#include "bits/env.hpp"
#include "bits/kernel.hpp"
#include "tamrix_bits/image.hpp"
#include "tamrix_bits/kernel.hpp"

namespace tamrix::impl {

// A holder with owns false only borrows its handle and leaves it alone.
value_holder::~value_holder() {
  if (owns && handle) interface::tamrix_4_delete_gpu_writer_base_impl(handle);
}

void require_recording(const char* kind, const std::type_info& element) {
  // Before the lock, which a build on another thread holds.
  refuse_foreign_recording(kind);
  {
    // The lock covers just the look at the shared recording state; it is released before the
    // message is built and the exception thrown.
    const global_lock lock;
    if (generation_globals.kernel != nullptr) return;
  }
  // Compared as a string because == on two char pointers would compare addresses. Any other kind
  // is worded as a buffer.
  const bool image = std::string(kind) == "image_arg";
  message_stream(1) << "error: " << kind << "<" << type_name(element)
                    << "> declared outside a program function (as a member of the kernel "
                       "class?); declare "
                    << (image ? "image" : "buffer") << " arguments inside program().";
  throw EX::syntax();
}

// The handle is cleared before the delete call, so the holder no longer points at the resource
// while it is being destroyed.
resource_holder::~resource_holder() {
  resource_impl* r = std::exchange(handle, nullptr);
  if (owns && r) interface::tamrix_4_delete_resource_base(r);
}

namespace {
// The whole image as origin, size and pitch arrays (pitch 0: rows and planes without gaps).
struct whole_image {
  // Fills three extents only; the fourth entry keeps its default, size 1 at origin 0. The texbuf
  // must not be null, which both copy functions check first.
  explicit whole_image(texbuf* t) {
    const std::uint32_t* e = interface::tamrix_4_image_dimensions(t);
    for (int i = 0; i < 3; ++i) size[i] = e[i];
  }
  std::uint32_t origin[4] = {0, 0, 0, 0};
  std::uint32_t size[4] = {1, 1, 1, 1};
  std::uint32_t pitch[3] = {0, 0, 0};
};
}  // namespace

// Returns the dimensions without the layer count: 3 extents give 2 for an array and 3 otherwise. A
// single extent for an array is refused, since it would be the layer count alone.
std::uint32_t image_dims(std::size_t extents, bool is_array) {
  const std::size_t layer = is_array ? 1 : 0;
  if (extents <= layer || extents > 3) {
    message_stream(1) << "error: an image has 1 to 3 extents (its dimensions, then the layer count "
                         "of an array), with at least one dimension; "
                      << extents << " extents given" << (is_array ? " for an image array." : ".");
    throw EX::syntax();
  }
  return std::uint32_t(extents - layer);
}

void copy_image_from_host(texbuf* t, const void* host) {
  if (!t) return;
  const whole_image w(t);
  rundata* run = nullptr;
  // The code is not checked here: finish_transfer receives it together with the run, which is
  // still null if the call never set it.
  const errno_type code =
      interface::tamrix_41E_copy_image_from_host(&run, t, host, w.origin, w.size, w.pitch);
  finish_transfer(code, run);
}

// Mirrors copy_image_from_host, with the same silent return for a null image; host must have room
// for the whole image without gaps.
void copy_image_to_host(texbuf* t, void* host) {
  if (!t) return;
  const whole_image w(t);
  rundata* run = nullptr;
  const errno_type code =
      interface::tamrix_41E_copy_image_to_host(&run, t, host, w.origin, w.size, w.pitch);
  finish_transfer(code, run);
}

}  // namespace tamrix::impl
