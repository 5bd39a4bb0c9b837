// Textures and texture descriptors.
#include <cstdlib>
#include <cstring>

#include "objects.hpp"

namespace softmetal {

// Creates CPU-side textures and copies texel regions between them and host memory. A descriptor is
// validated and turned into one zeroed, linear allocation plus an sm_texture_view holding its
// address, extents and strides. Both copy directions pass through check, which validates the
// request and yields the byte offset of the region's origin, and then move one row at a time. The
// strides fixed at creation serve as the basis of all later addressing.
texture_descriptor* texture_descriptor::create() { return new texture_descriptor(); }

namespace detail {

namespace {

// Least number of spare bytes kept behind the last texel, before the size is rounded up.
constexpr uint64_t texture_padding = 64;

bool is_array(texture_type t) { return t == texture_type::type_1d_array || t == texture_type::type_2d_array; }

}  // namespace

// Returns null for an unsupported descriptor, an overflowing size or a failed allocation;
// otherwise the new object takes over the memory.
texture_impl* texture_impl::create(device_impl* dev, const texture_descriptor& d) {
  const softmetal::texture_type type = d.texture_type();
  const pixel_format_info info = describe(d.pixel_format());
  if (info.channels == 0) return nullptr;
  if (d.mipmap_level_count() != 1 || d.sample_count() != 1) return nullptr;
  const uint64_t w = d.width(), h = d.height(), z = d.depth(), a = d.array_length();
  switch (type) {
    case texture_type::type_1d:
    case texture_type::type_1d_array:
      if (h != 1 || z != 1) return nullptr;
      break;
    case texture_type::type_2d:
    case texture_type::type_2d_array:
      if (z != 1) return nullptr;
      break;
    case texture_type::type_3d:
      break;
    default:
      return nullptr;
  }
  if (!is_array(type) && a != 1) return nullptr;
  // The view stores extents as 32-bit values, so this bound keeps the casts below from truncating.
  // Rejecting zero means no texture is empty.
  for (uint64_t v : {w, h, z, a})
    if (v == 0 || v > UINT32_MAX) return nullptr;

  const uint64_t bpp = info.bytes_per_pixel();
  uint64_t row = 0, image = 0, slice = 0, total = 0;
  // Each product builds on the previous one, from row to image to slice to total. The last test
  // leaves room for the padding and rounding added next.
  if (__builtin_mul_overflow(w, bpp, &row) || __builtin_mul_overflow(row, h, &image) ||
      __builtin_mul_overflow(image, z, &slice) || __builtin_mul_overflow(slice, a, &total) ||
      total > SIZE_MAX - texture_padding - 255)
    return nullptr;
  // Rounds up to a multiple of 256 after adding the padding: 192 texel bytes give 511 / 256 = 1
  // block, exactly 256 bytes, while 256 texel bytes give 575 / 256 = 2 blocks, or 512.
  const size_t bytes = size_t((total + texture_padding + 255) / 256 * 256);
  void* data = nullptr;
  if (posix_memalign(&data, 256, bytes) != 0) return nullptr;
  std::memset(data, 0, bytes);

  sm_texture_view view{};
  view.data = data;
  view.texture_type = uint32_t(type);
  view.pixel_format = uint32_t(d.pixel_format());
  view.width = uint32_t(w);
  view.height = uint32_t(h);
  view.depth = uint32_t(z);
  view.array_length = uint32_t(a);
  view.bytes_per_pixel = size_t(bpp);
  view.bytes_per_row = size_t(row);
  view.bytes_per_image = size_t(image);
  return new texture_impl(dev, type, d.pixel_format(), d.usage(), view);
}

texture_impl::texture_impl(device_impl* dev, softmetal::texture_type type, softmetal::pixel_format format,
                           texture_usage usage, const sm_texture_view& view)
    : device_(ref<device_impl>::retain(dev)), type_(type), format_(format), usage_(usage), view_(view) {}

// The view's pointer came from posix_memalign, so free is its matching release.
texture_impl::~texture_impl() { std::free(view_.data); }

// Leaves offset unset when the level, slice or region is out of range; callers must use it only
// after a true result.
bool texture_impl::check(const softmetal::region& r, uint64_t level, uint64_t slice, const void* host,
                         uint64_t bytes_per_row, uint64_t bytes_per_image, size_t* offset) const {
  if (level != 0 || slice >= view_.array_length) return false;
  // Subtracting instead of adding avoids wraparound for huge origins or sizes. With origin 3, size
  // 2 and extent 4, 2 <= 1 fails.
  auto fits = [](uint64_t o, uint64_t s, uint64_t extent) { return o <= extent && s <= extent - o; };
  if (!fits(r.origin.x, r.size.width, view_.width) || !fits(r.origin.y, r.size.height, view_.height) ||
      !fits(r.origin.z, r.size.depth, view_.depth))
    return false;
  *offset = size_t(slice * view_.depth * view_.bytes_per_image + r.origin.z * view_.bytes_per_image +
                   r.origin.y * view_.bytes_per_row + r.origin.x * view_.bytes_per_pixel);
  // An empty region within bounds succeeds even with a null host pointer, and its strides are not
  // examined.
  if (r.size.width == 0 || r.size.height == 0 || r.size.depth == 0) return true;
  if (!host) return false;
  // Host rows and images must not overlap, and the last byte must be addressable.
  const uint64_t row = r.size.width * view_.bytes_per_pixel;
  // The row stride matters only with several rows, so a single-row copy may pass 0.
  if (r.size.height > 1 && bytes_per_row < row) return false;
  const uint64_t rows = r.size.height > 1 ? (r.size.height - 1) * bytes_per_row : 0;
  // Dividing back detects a product that wrapped around 64 bits.
  if (r.size.height > 1 && rows / (r.size.height - 1) != bytes_per_row) return false;
  uint64_t image = 0;
  // The last row counts without its stride gap: 3 rows of 64 bytes at stride 100 span 200 + 64 =
  // 264 bytes.
  if (__builtin_add_overflow(rows, row, &image)) return false;
  // As with rows, the image stride is ignored for a single image.
  if (r.size.depth > 1) {
    uint64_t images = 0, end = 0;
    if (bytes_per_image < image || __builtin_mul_overflow(r.size.depth - 1, bytes_per_image, &images) ||
        __builtin_add_overflow(images, image, &end) ||
        end > UINTPTR_MAX - reinterpret_cast<uintptr_t>(host))
      return false;
  } else if (image > UINTPTR_MAX - reinterpret_cast<uintptr_t>(host)) {
    return false;
  }
  return true;
}

bool texture_impl::get_bytes(void* host, uint64_t bytes_per_row, uint64_t bytes_per_image,
                             const softmetal::region& from, uint64_t mipmap_level, uint64_t slice) const {
  size_t offset = 0;
  if (!check(from, mipmap_level, slice, host, bytes_per_row, bytes_per_image, &offset)) return false;
  const size_t row = size_t(from.size.width * view_.bytes_per_pixel);
  const char* src = static_cast<const char*>(view_.data) + offset;
  // Only the texel bytes of each row are written, so gaps between host rows keep their contents.
  for (uint64_t z = 0; z < from.size.depth; ++z)
    for (uint64_t y = 0; y < from.size.height; ++y)
      std::memcpy(static_cast<char*>(host) + z * bytes_per_image + y * bytes_per_row,
                  src + z * view_.bytes_per_image + y * view_.bytes_per_row, row);
  return true;
}

bool texture_impl::replace_region(const softmetal::region& to, uint64_t mipmap_level, uint64_t slice,
                                  const void* host, uint64_t bytes_per_row, uint64_t bytes_per_image) {
  size_t offset = 0;
  if (!check(to, mipmap_level, slice, host, bytes_per_row, bytes_per_image, &offset)) return false;
  const size_t row = size_t(to.size.width * view_.bytes_per_pixel);
  char* dst = static_cast<char*>(view_.data) + offset;
  for (uint64_t z = 0; z < to.size.depth; ++z)
    for (uint64_t y = 0; y < to.size.height; ++y)
      std::memcpy(dst + z * view_.bytes_per_image + y * view_.bytes_per_row,
                  static_cast<const char*>(host) + z * bytes_per_image + y * bytes_per_row, row);
  return true;
}

}  // namespace detail
}  // namespace softmetal
