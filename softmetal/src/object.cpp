// Reference counting, strings, errors and pixel formats.
#include <cstdio>
#include <cstdlib>

#include "hooks.hpp"
#include "objects.hpp"

namespace softmetal {

namespace detail {
// Implements the reference counts that decide when an object dies, the creation of strings and
// errors, and the table of pixel format layouts. Every object enters the live count in its base
// constructor and leaves it in the base destructor, which release reaches through delete when the
// last reference goes. A count found at zero is misuse and ends in fatal, which flushes its
// message first because abort need not flush streams. The format table stands apart and shares no
// state with the rest.
void fatal(const char* what) {
  std::fprintf(stderr, "softmetal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

object::object() noexcept { detail::hooks::object_created(); }
object::~object() { detail::hooks::object_destroyed(); }

void object::retain() const noexcept {
  // fetch_add returns the count before the addition, so 0 means the last reference was already
  // gone. Relaxed order suffices because a caller must already hold a reference, which keeps the
  // object alive meanwhile.
  if (refs_.fetch_add(1, std::memory_order_relaxed) == 0) detail::fatal("retain of a destroyed object");
}

void object::release() const noexcept {
  // The release half publishes this thread's writes to the object, and the acquire half lets the
  // thread that drops the last reference see them before it deletes. Only one thread can get 1
  // back, so the delete runs once.
  uint32_t before = refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete this;
  } else if (before == 0) {
    // The subtraction has already taken place, so the count is no longer usable and the process
    // cannot carry on.
    detail::fatal("release of an object without references");
  }
}

string* string::create(std::string_view text) { return new string(text); }

error* error::create(std::string_view description, std::string_view failure_reason,
                     std::string_view function_name) {
  return new error(description, failure_reason, function_name);
}

// Empty text creates no string object and leaves that member as it was default-constructed, so an
// absent reason or function name can be told from a given one.
error::error(std::string_view description, std::string_view failure_reason, std::string_view function_name) {
  if (!description.empty()) description_ = ref<string>::adopt(string::create(description));
  if (!failure_reason.empty()) reason_ = ref<string>::adopt(string::create(failure_reason));
  if (!function_name.empty()) function_ = ref<string>::adopt(string::create(function_name));
}

pixel_format_info describe(pixel_format format) noexcept {
  using k = component_kind;
  // The arguments are channels first, then bytes per component. Their product is the size of a
  // pixel: r16_unorm (1, 2) and rg8_unorm (2, 1) both take 2 bytes, rgba16_float (4, 2) takes 8.
  auto info = [](uint32_t channels, uint32_t bytes, k kind) {
    pixel_format_info i;
    i.channels = channels;
    i.bytes_per_component = bytes;
    i.kind = kind;
    return i;
  };
  switch (format) {
    case pixel_format::r8_unorm: return info(1, 1, k::unorm);
    case pixel_format::r8_snorm: return info(1, 1, k::snorm);
    case pixel_format::r8_uint: return info(1, 1, k::uint);
    case pixel_format::r8_sint: return info(1, 1, k::sint);
    case pixel_format::r16_unorm: return info(1, 2, k::unorm);
    case pixel_format::r16_snorm: return info(1, 2, k::snorm);
    case pixel_format::r16_uint: return info(1, 2, k::uint);
    case pixel_format::r16_sint: return info(1, 2, k::sint);
    case pixel_format::r16_float: return info(1, 2, k::float16);
    case pixel_format::rg8_unorm: return info(2, 1, k::unorm);
    case pixel_format::rg8_snorm: return info(2, 1, k::snorm);
    case pixel_format::rg8_uint: return info(2, 1, k::uint);
    case pixel_format::rg8_sint: return info(2, 1, k::sint);
    case pixel_format::r32_uint: return info(1, 4, k::uint);
    case pixel_format::r32_sint: return info(1, 4, k::sint);
    case pixel_format::r32_float: return info(1, 4, k::float32);
    case pixel_format::rg16_unorm: return info(2, 2, k::unorm);
    case pixel_format::rg16_snorm: return info(2, 2, k::snorm);
    case pixel_format::rg16_uint: return info(2, 2, k::uint);
    case pixel_format::rg16_sint: return info(2, 2, k::sint);
    case pixel_format::rg16_float: return info(2, 2, k::float16);
    case pixel_format::rgba8_unorm: return info(4, 1, k::unorm);
    case pixel_format::rgba8_snorm: return info(4, 1, k::snorm);
    case pixel_format::rgba8_uint: return info(4, 1, k::uint);
    case pixel_format::rgba8_sint: return info(4, 1, k::sint);
    case pixel_format::rg32_uint: return info(2, 4, k::uint);
    case pixel_format::rg32_sint: return info(2, 4, k::sint);
    case pixel_format::rg32_float: return info(2, 4, k::float32);
    case pixel_format::rgba16_unorm: return info(4, 2, k::unorm);
    case pixel_format::rgba16_snorm: return info(4, 2, k::snorm);
    case pixel_format::rgba16_uint: return info(4, 2, k::uint);
    case pixel_format::rgba16_sint: return info(4, 2, k::sint);
    case pixel_format::rgba16_float: return info(4, 2, k::float16);
    case pixel_format::rgba32_uint: return info(4, 4, k::uint);
    case pixel_format::rgba32_sint: return info(4, 4, k::sint);
    case pixel_format::rgba32_float: return info(4, 4, k::float32);
    // Listed by name instead of a default label, so a compiler that checks enum switches can warn
    // when a new format has no case.
    case pixel_format::invalid: break;
  }
  // Also reached by a value outside the enumeration, which gets the same default-constructed info
  // as invalid.
  return {};
}

}  // namespace softmetal
