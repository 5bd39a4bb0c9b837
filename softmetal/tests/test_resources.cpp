// Buffers and textures: creation, zero fill, no-copy rules, region copies and their bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "helpers.hpp"

using namespace softmetal;
using namespace sm_test;

namespace {

// Creates buffers and textures on the default device and compares the bytes that come back with
// copies kept on the host. Texture tests build a descriptor, mostly through make_texture, write
// with replace_region and read with get_bytes; the format and shape tables are crossed so that
// their combinations take the same path. Refusal tests expect a null object or false, then check
// that neither the host memory nor the 3D texture changed. The last test reads a texture from a
// kernel instead, so its results may be looked at only after the command buffer has completed.
class Resources : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each TEST_F, so this runs before each of their
  // bodies, and the device is fetched after the hooks are reset.
  void SetUp() override {
    test::reset_hooks();
    dev = default_device();
  }
  // Tests pass the raw pointer on, and this reference outlives their local buffers and textures:
  // locals go at the end of the test body, members with the fixture.
  ref<device> dev;
};

TEST_F(Resources, BuffersAreZeroFilledAndPadded) {
  // From 2 MiB on, buffers have mappings of their own that start at a multiple of 2 MiB.
  for (uint64_t n : {0, 1, 63, 4096, 100000, (2 << 20) - 1, 2 << 20, (3 << 20) + 12345}) {
    SCOPED_TRACE(n);
    auto b = ref<buffer>::adopt(dev->new_buffer(n, resource_storage_mode_shared));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length(), n);
    EXPECT_EQ(b->options(), 0u);
    EXPECT_EQ(b->device(), dev.get());
    // Length 0 is among the cases, so even an empty buffer must exist and have an address.
    ASSERT_NE(b->contents(), nullptr);
    const auto* p = static_cast<const uint8_t*>(b->contents());
    // Reads 64 bytes past the length on purpose, so an allocation must be at least n + 64 bytes
    // long. For n = 0 only the padding is looked at.
    for (uint64_t i = 0; i < n + 64; ++i) ASSERT_EQ(p[i], 0) << i;  // including the padding
    // Three steps of alignment: with 4 KiB pages, 63 bytes need 256, 4096 and 2 MiB - 1 need a
    // page, and 2 MiB itself needs 2 MiB.
    const uint64_t align = n >= (2 << 20) ? (2 << 20) : n >= uint64_t(getpagesize()) ? getpagesize() : 256;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
  }
  EXPECT_EQ(dev->new_buffer(UINT64_MAX, 0), nullptr);
  // UINT64_MAX + 64 wraps to 63. UINT64_MAX - 100 + 64 still fits, but rounding it up to a page
  // would wrap, so both lengths must give null and not a tiny buffer.
  EXPECT_EQ(dev->new_buffer(UINT64_MAX - 100, 0), nullptr);
}

TEST_F(Resources, NoCopyBuffersUseHostMemoryAndRefuseBadPointers) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  void* mem = nullptr;
  // Four pages starting on a page boundary, so that the case at m + page with 3 pages ends exactly
  // where the allocation does.
  ASSERT_EQ(posix_memalign(&mem, page, 4 * page), 0);
  char* m = static_cast<char*>(mem);
  struct no_copy_case {
    char* pointer;
    uint64_t length;
    bool accepted;
  };
  // Accepted are a pointer on a page boundary together with a length that is a whole, non-zero
  // number of pages. Each refused case breaks one of these rules, or passes null.
  const no_copy_case cases[] = {
      {m, page, true},           {m + page, 3 * page, true}, {m + 64, page, false},
      {m, page + 1, false},      {m, page / 2, false},       {m, 0, false},
      {nullptr, page, false},
  };
  for (const auto& c : cases) {
    // Shows the offset from m, or -1 for the null case, since subtracting m from a null pointer is
    // undefined.
    SCOPED_TRACE(testing::Message() << (c.pointer ? c.pointer - m : -1) << " " << c.length);
    auto b = ref<buffer>::adopt(dev->new_buffer_no_copy(c.pointer, c.length, 0));
    EXPECT_EQ(bool(b), c.accepted);
    if (b) {
      EXPECT_EQ(b->contents(), c.pointer);
      EXPECT_EQ(b->length(), c.length);
    }
  }
  {
    // Filled before the buffer is created: clearing at creation, as new_buffer must do, would turn
    // the first byte to 0. The enclosing block drops the buffer's reference before the memory is
    // freed.
    std::memset(m, 0x42, page);
    auto b = ref<buffer>::adopt(dev->new_buffer_no_copy(m, page, 0));
    EXPECT_EQ(static_cast<uint8_t*>(b->contents())[0], 0x42) << "not cleared: the memory stays the caller's";
  }
  std::free(mem);  // once: the buffers never free host memory
}

// Both the description test and the round trip walk this list, so a format left out here gets
// neither check. Adding one also means changing the expected count of 36.
const pixel_format all_formats[] = {
    pixel_format::r8_unorm,     pixel_format::r8_snorm,     pixel_format::r8_uint,      pixel_format::r8_sint,
    pixel_format::r16_unorm,    pixel_format::r16_snorm,    pixel_format::r16_uint,     pixel_format::r16_sint,
    pixel_format::r16_float,    pixel_format::rg8_unorm,    pixel_format::rg8_snorm,    pixel_format::rg8_uint,
    pixel_format::rg8_sint,     pixel_format::r32_uint,     pixel_format::r32_sint,     pixel_format::r32_float,
    pixel_format::rg16_unorm,   pixel_format::rg16_snorm,   pixel_format::rg16_uint,    pixel_format::rg16_sint,
    pixel_format::rg16_float,   pixel_format::rgba8_unorm,  pixel_format::rgba8_snorm,  pixel_format::rgba8_uint,
    pixel_format::rgba8_sint,   pixel_format::rg32_uint,    pixel_format::rg32_sint,    pixel_format::rg32_float,
    pixel_format::rgba16_unorm, pixel_format::rgba16_snorm, pixel_format::rgba16_uint,  pixel_format::rgba16_sint,
    pixel_format::rgba16_float, pixel_format::rgba32_uint,  pixel_format::rgba32_sint,  pixel_format::rgba32_float,
};

TEST(PixelFormats, NumbersAndSizes) {
  struct expect {
    pixel_format f;
    uint64_t number;
    uint32_t channels, bytes;
  };
  // Bytes are those of a whole pixel, not of a channel: rgba16_snorm has 4 channels of 2 bytes,
  // which makes 8.
  const expect table[] = {
      {pixel_format::r8_unorm, 10, 1, 1},      {pixel_format::rg8_snorm, 32, 2, 2},
      {pixel_format::r16_float, 25, 1, 2},     {pixel_format::r32_sint, 54, 1, 4},
      {pixel_format::rg16_unorm, 60, 2, 4},    {pixel_format::rgba8_uint, 73, 4, 4},
      {pixel_format::rg32_float, 105, 2, 8},   {pixel_format::rgba16_snorm, 112, 4, 8},
      {pixel_format::rgba32_float, 125, 4, 16},
  };
  for (const auto& e : table) {
    EXPECT_EQ(uint64_t(e.f), e.number);
    EXPECT_EQ(describe(e.f).channels, e.channels);
    EXPECT_EQ(describe(e.f).bytes_per_pixel(), e.bytes);
  }
  EXPECT_EQ(std::size(all_formats), 36u);
  // Zero channels is how describe reports a format it does not support, so no listed format may
  // have that.
  for (pixel_format f : all_formats) EXPECT_NE(describe(f).channels, 0u) << uint64_t(f);
  for (uint64_t n : {0, 1, 11, 71, 80, 126}) EXPECT_EQ(describe(pixel_format(n)).channels, 0u) << n;
}

struct type_case {
  texture_type type;
  uint64_t width, height, depth, array_length;
};
// Dimensions a type does not use are 1. The round trip patches x from 2 to 4, and two rows or
// images from index 1 where there is more than one, so a width must be at least 5 and a height or
// depth either 1 or at least 3.
const type_case all_types[] = {
    {texture_type::type_1d, 7, 1, 1, 1},       {texture_type::type_1d_array, 7, 1, 1, 3},
    {texture_type::type_2d, 7, 5, 1, 1},       {texture_type::type_2d_array, 7, 5, 1, 3},
    {texture_type::type_3d, 7, 5, 3, 1},
};

// Mipmap levels and samples keep their default of 1. The descriptor's reference is dropped on
// return, and the result is empty if the device refuses, so a caller with doubtful input must
// check it.
ref<texture> make_texture(device* dev, pixel_format f, const type_case& t, texture_usage usage = 3) {
  auto d = ref<texture_descriptor>::adopt(texture_descriptor::create());
  d->set_texture_type(t.type);
  d->set_pixel_format(f);
  d->set_width(t.width);
  d->set_height(t.height);
  d->set_depth(t.depth);
  d->set_array_length(t.array_length);
  d->set_usage(usage);
  return ref<texture>::adopt(dev->new_texture(d.get()));
}

TEST_F(Resources, DescriptorDefaults) {
  auto d = ref<texture_descriptor>::adopt(texture_descriptor::create());
  EXPECT_EQ(d->texture_type(), texture_type::type_2d);
  EXPECT_EQ(d->pixel_format(), pixel_format::invalid);
  EXPECT_EQ(d->width(), 1u);
  EXPECT_EQ(d->height(), 1u);
  EXPECT_EQ(d->depth(), 1u);
  EXPECT_EQ(d->array_length(), 1u);
  EXPECT_EQ(d->mipmap_level_count(), 1u);
  EXPECT_EQ(d->sample_count(), 1u);
  EXPECT_EQ(d->usage(), texture_usage_shader_read);
  // The defaults describe a 1×1 2D texture with one level and one sample, which leaves the invalid
  // format as the reason for refusal.
  EXPECT_EQ(dev->new_texture(d.get()), nullptr) << "no pixel format";
  EXPECT_EQ(dev->new_texture(nullptr), nullptr);
}

TEST_F(Resources, UnsupportedDescriptorsAreRefused) {
  struct bad {
    const char* what;
    std::function<void(texture_descriptor*)> set;
  };
  // Each entry spoils a descriptor that starts as a 4×4 2D rgba32_float texture, so the refusal
  // comes from what the entry sets.
  const bad cases[] = {
      {"unsupported format", [](auto* d) { d->set_pixel_format(pixel_format(11)); }},
      {"multisample type", [](auto* d) { d->set_texture_type(texture_type(4)); }},
      {"cube type", [](auto* d) { d->set_texture_type(texture_type(5)); }},
      {"width 0", [](auto* d) { d->set_width(0); }},
      {"height 0", [](auto* d) { d->set_height(0); }},
      {"1D with height", [](auto* d) {
         d->set_texture_type(texture_type::type_1d);
         d->set_height(2);
       }},
      {"2D with depth", [](auto* d) { d->set_depth(2); }},
      {"2D with layers", [](auto* d) { d->set_array_length(2); }},
      {"array of 0 layers", [](auto* d) {
         d->set_texture_type(texture_type::type_2d_array);
         d->set_array_length(0);
       }},
      {"mipmaps", [](auto* d) { d->set_mipmap_level_count(2); }},
      {"samples", [](auto* d) { d->set_sample_count(4); }},
      {"too wide", [](auto* d) { d->set_width(uint64_t(1) << 32); }},
      {"too large", [](auto* d) {
         // Each side fits in 32 bits, unlike the width of the case before, but 2^90 pixels of 16
         // bytes are 2^94 bytes, which a 64-bit product would wrap to 0.
         d->set_texture_type(texture_type::type_3d);
         d->set_width(1u << 30);
         d->set_height(1u << 30);
         d->set_depth(1u << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = ref<texture_descriptor>::adopt(texture_descriptor::create());
    d->set_pixel_format(pixel_format::rgba32_float);
    d->set_width(4);
    d->set_height(4);
    // Must come after the base values, or they would overwrite the bad ones.
    c.set(d.get());
    EXPECT_EQ(dev->new_texture(d.get()), nullptr);
  }
}

TEST_F(Resources, TextureRegionsRoundTripForEveryFormatAndType) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (pixel_format f : all_formats) {
    for (const type_case& t : all_types) {
      SCOPED_TRACE(testing::Message() << "format " << uint64_t(f) << " type " << uint64_t(t.type));
      auto tex = make_texture(dev.get(), f, t);
      ASSERT_TRUE(tex);
      EXPECT_EQ(tex->pixel_format(), f);
      EXPECT_EQ(tex->texture_type(), t.type);
      EXPECT_EQ(tex->width(), t.width);
      EXPECT_EQ(tex->height(), t.height);
      EXPECT_EQ(tex->depth(), t.depth);
      EXPECT_EQ(tex->array_length(), t.array_length);
      EXPECT_EQ(tex->usage(), 3u);
      const uint64_t bpp = describe(f).bytes_per_pixel();
      // Host layout with gaps between rows and images.
      const uint64_t bpr = t.width * bpp + 5, bpi = bpr * t.height + 3;
      // Counts the gap after the last row and image too. For an 8-bit 2D texture a row takes 7 + 5
      // = 12 bytes and the image 12 * 5 + 3 = 63.
      const size_t host_size = size_t(bpi * t.depth);
      const region whole{{0, 0, 0}, {t.width, t.height, t.depth}};
      std::vector<std::vector<uint8_t>> slices;
      for (uint64_t s = 0; s < t.array_length; ++s) {
        std::vector<uint8_t> data(host_size);
        // The gaps get random bytes as well, so a copy that ignored the pitches would bring them
        // into the pixels. Float formats may receive NaN patterns, which is why all comparisons
        // are of bytes, not values.
        for (auto& byte : data) byte = uint8_t(rng());
        ASSERT_TRUE(tex->replace_region(whole, 0, s, data.data(), bpr, bpi));
        slices.push_back(data);
      }
      // Read back whole slices, tightly packed.
      for (uint64_t s = 0; s < t.array_length; ++s) {
        std::vector<uint8_t> back(size_t(t.width * t.height * t.depth * bpp), 0xcd);
        // The pitches differ from those of the write, so the texture cannot simply hand back the
        // host's layout.
        ASSERT_TRUE(tex->get_bytes(back.data(), t.width * bpp, t.width * t.height * bpp, whole, 0, s));
        for (uint64_t z = 0; z < t.depth; ++z)
          for (uint64_t y = 0; y < t.height; ++y)
            ASSERT_EQ(0, std::memcmp(&back[size_t((z * t.height + y) * t.width * bpp)],
                                     &slices[s][size_t(z * bpi + y * bpr)], size_t(t.width * bpp)))
                << "slice " << s << " row " << y << " image " << z;
      }
      // A sub-region of the last slice: written and read on its own, the rest unchanged.
      const uint64_t last = t.array_length - 1;
      const uint64_t tall = t.height > 1, deep = t.depth > 1;
      // One-row or one-image types get origin 0 and size 1 there. So 1D gives origin (2,0,0) and
      // size (3,1,1), 2D (2,1,0) and (3,2,1), 3D (2,1,1) and (3,2,2).
      const region sub{{2, tall, deep}, {3, 1 + tall, 1 + deep}};
      // Sized for the largest sub-region, 3×2×2. Smaller ones use only the front, hence the
      // shorter comparison below.
      std::vector<uint8_t> patch(size_t(3 * 2 * 2 * bpp));
      for (auto& byte : patch) byte = uint8_t(rng());
      ASSERT_TRUE(tex->replace_region(sub, 0, last, patch.data(), 3 * bpp, 3 * 2 * bpp));
      std::vector<uint8_t> got(patch.size(), 0);
      ASSERT_TRUE(tex->get_bytes(got.data(), 3 * bpp, 3 * 2 * bpp, sub, 0, last));
      const size_t used = size_t(sub.size.width * sub.size.height * sub.size.depth * bpp);
      EXPECT_EQ(0, std::memcmp(got.data(), patch.data(), used));
      std::vector<uint8_t> full(host_size);
      ASSERT_TRUE(tex->get_bytes(full.data(), bpr, bpi, whole, 0, last));
      for (uint64_t z = 0; z < t.depth; ++z)
        for (uint64_t y = 0; y < t.height; ++y)
          for (uint64_t x = 0; x < t.width; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= sub.origin.y && y < sub.origin.y + sub.size.height &&
                                z >= sub.origin.z && z < sub.origin.z + sub.size.depth;
            // The patch is tightly packed, so its index counts from the region's origin. In 3D,
            // pixel (3,2,1) is at ((1 - 1) * 2 + (2 - 1)) * 3 + (3 - 2) = 4; pixels outside must
            // still have their first upload.
            const uint8_t* want =
                inside ? &patch[size_t((((z - sub.origin.z) * sub.size.height + (y - sub.origin.y)) * 3 + (x - 2)) * bpp)]
                       : &slices[last][size_t(z * bpi + y * bpr + x * bpp)];
            ASSERT_EQ(0, std::memcmp(&full[size_t(z * bpi + y * bpr + x * bpp)], want, size_t(bpp)))
                << x << "," << y << "," << z;
          }
      // Other slices untouched.
      if (last > 0) {
        // A wrong slice offset could put the patch into an earlier layer, which reading only the
        // last one would not show.
        std::vector<uint8_t> first(host_size);
        ASSERT_TRUE(tex->get_bytes(first.data(), bpr, bpi, whole, 0, 0));
        for (uint64_t z = 0; z < t.depth; ++z)
          for (uint64_t y = 0; y < t.height; ++y)
            ASSERT_EQ(0, std::memcmp(&first[size_t(z * bpi + y * bpr)], &slices[0][size_t(z * bpi + y * bpr)],
                                     size_t(t.width * bpp)));
      }
    }
  }
}

TEST_F(Resources, NewTexturesAreZero) {
  auto tex = make_texture(dev.get(), pixel_format::rgba16_float, {texture_type::type_2d_array, 5, 4, 1, 2});
  // Starts as 0xff so that a read that copies nothing fails. Pixels have 8 bytes, which gives rows
  // of 40 and images of 160; the layer read is the second.
  std::vector<uint8_t> back(5 * 4 * 8, 0xff);
  ASSERT_TRUE(tex->get_bytes(back.data(), 40, 160, {{0, 0, 0}, {5, 4, 1}}, 0, 1));
  for (uint8_t b : back) ASSERT_EQ(b, 0);
}

TEST_F(Resources, OutOfRangeRegionsAreRefused) {
  // 2D array 8×4 of 2 layers and a 3D texture 8×4×3, RGBA8 (4 bytes per pixel).
  auto arr = make_texture(dev.get(), pixel_format::rgba8_uint, {texture_type::type_2d_array, 8, 4, 1, 2});
  auto vol = make_texture(dev.get(), pixel_format::rgba8_uint, {texture_type::type_3d, 8, 4, 3, 1});
  auto line = make_texture(dev.get(), pixel_format::rgba8_uint, {texture_type::type_1d, 8, 1, 1, 1});
  std::vector<uint8_t> host(4096, 0x77);
  struct bad {
    const char* what;
    texture* t;
    region r;
    // The pitch cases miss by one byte: 8 pixels of 4 bytes need 32, not 31, and 4 such rows need
    // 128, not 127. Four rows of UINT64_MAX / 2 do not fit in 64 bits.
    uint64_t level, slice, bpr, bpi;
    const void* host;
  };
  const uint8_t* h = host.data();
  // The wrapping cases catch a check that adds first: UINT64_MAX + 2 and 4 + (UINT64_MAX - 2) both
  // come to 1, which is below the width of 8. An origin of 9 is refused even with width 0, because
  // an empty region must lie inside too.
  const bad cases[] = {
      {"x past the width", arr.get(), {{1, 0, 0}, {8, 1, 1}}, 0, 0, 32, 128, h},
      {"origin past the width", arr.get(), {{9, 0, 0}, {0, 1, 1}}, 0, 0, 32, 128, h},
      {"y past the height", arr.get(), {{0, 3, 0}, {8, 2, 1}}, 0, 0, 32, 128, h},
      {"z on a 2D texture", arr.get(), {{0, 0, 1}, {8, 1, 1}}, 0, 0, 32, 128, h},
      {"depth 2 on a 2D texture", arr.get(), {{0, 0, 0}, {8, 1, 2}}, 0, 0, 32, 128, h},
      {"slice past the layers", arr.get(), {{0, 0, 0}, {8, 4, 1}}, 0, 2, 32, 128, h},
      {"slice 1 of a 3D texture", vol.get(), {{0, 0, 0}, {1, 1, 1}}, 0, 1, 32, 128, h},
      {"mipmap level 1", arr.get(), {{0, 0, 0}, {1, 1, 1}}, 1, 0, 32, 128, h},
      {"z past the depth", vol.get(), {{0, 0, 2}, {8, 4, 2}}, 0, 0, 32, 128, h},
      {"y on a 1D texture", line.get(), {{0, 1, 0}, {8, 1, 1}}, 0, 0, 32, 32, h},
      {"wrapping origin", arr.get(), {{UINT64_MAX, 0, 0}, {2, 1, 1}}, 0, 0, 32, 128, h},
      {"wrapping size", vol.get(), {{4, 0, 0}, {UINT64_MAX - 2, 1, 1}}, 0, 0, 32, 128, h},
      {"rows too short", arr.get(), {{0, 0, 0}, {8, 2, 1}}, 0, 0, 31, 128, h},
      {"images too short", vol.get(), {{0, 0, 0}, {8, 4, 2}}, 0, 0, 32, 127, h},
      {"wrapping row pitch", vol.get(), {{0, 0, 0}, {8, 4, 1}}, 0, 0, UINT64_MAX / 2, 0, h},
      {"null host", arr.get(), {{0, 0, 0}, {1, 1, 1}}, 0, 0, 32, 128, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One pointer serves as source and destination. Casting const away is allowed because it
    // points into a vector that is not const.
    auto* w = const_cast<void*>(c.host);
    EXPECT_FALSE(c.t->replace_region(c.r, c.level, c.slice, c.host, c.bpr, c.bpi));
    EXPECT_FALSE(c.t->get_bytes(w, c.bpr, c.bpi, c.r, c.level, c.slice));
  }
  // The textures are still zero, so any bytes a refused read copied would replace the 0x77 here.
  for (uint8_t b : host) ASSERT_EQ(b, 0x77) << "a refused read wrote to the host";
  std::vector<uint8_t> back(4 * 8 * 4 * 3, 0xff);
  ASSERT_TRUE(vol->get_bytes(back.data(), 32, 128, {{0, 0, 0}, {8, 4, 3}}, 0, 0));
  for (uint8_t b : back) ASSERT_EQ(b, 0) << "a refused write changed the texture";
  // Empty regions inside the texture are fine and copy nothing.
  EXPECT_TRUE(arr->replace_region({{8, 4, 0}, {0, 0, 1}}, 0, 1, nullptr, 0, 0));
  // No bytes move, so a null host and zero pitches are accepted, though null is refused above for
  // a single pixel. The call before this one starts exactly at the far corner, which is allowed
  // for a size of 0.
  EXPECT_TRUE(line->get_bytes(nullptr, 0, 0, {{3, 0, 0}, {0, 1, 1}}, 0, 0));
  // A single row needs no row pitch.
  uint32_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(line->replace_region({{0, 0, 0}, {8, 1, 1}}, 0, 0, px, 0, 0));
}

TEST_F(Resources, KernelsSeeTextureStorageThroughTheView) {
  const type_case t{texture_type::type_2d_array, 6, 3, 1, 2};
  auto tex = make_texture(dev.get(), pixel_format::rg16_uint, t);
  // Pixel (x, y) of layer s holds (x + 10y, s).
  for (uint64_t s = 0; s < 2; ++s) {
    std::vector<uint16_t> px(6 * 3 * 2);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) {
        px[(y * 6 + x) * 2] = uint16_t(x + 10 * y);
        px[(y * 6 + x) * 2 + 1] = uint16_t(s);
      }
    // Two 16-bit channels make 4 bytes per pixel, so a row is 24 bytes and a layer of 3 rows is
    // 72.
    ASSERT_TRUE(tex->replace_region({{0, 0, 0}, {6, 3, 1}}, 0, s, px.data(), 24, 72));
  }
  // Two 32-bit results for each of the 36 pixels, 288 bytes in all.
  auto out = ref<buffer>::adopt(dev->new_buffer(6 * 3 * 2 * 8, 0));
  auto p = native_pipeline(dev.get(), "reads", [](const sm_launch_args& a) {
    const sm_texture_view& v = *a.textures[0];
    const uint32_t x = a.ids->thread_position_in_grid[0], y = a.ids->thread_position_in_grid[1],
                   s = a.ids->thread_position_in_grid[2];
    // Steps in bytes with the view's own pitches, which need not be the 24 and 72 of the upload. A
    // layer spans depth images, here one.
    const auto* px = reinterpret_cast<const uint16_t*>(static_cast<const char*>(v.data) +
                                                       s * v.depth * v.bytes_per_image + y * v.bytes_per_row +
                                                       x * v.bytes_per_pixel);
    // Each thread writes a pair of its own, so none need to wait for another: layer 1, y 2, x 4
    // starts at ((1 * 3 + 2) * 6 + 4) * 2 = 68. The check at the end uses the same formula.
    auto* o = static_cast<uint32_t*>(a.buffers[0]) + ((s * 3 + y) * 6 + x) * 2;
    o[0] = px[0];
    // Carries the check of the view's fields out to the host: if one of the four is wrong, the 100
    // is missing and the result is s instead of s + 100.
    o[1] = px[1] + 100 * (v.texture_type == 3 && v.pixel_format == 63 && v.array_length == 2 && v.height == 3);
  });
  auto q = ref<command_queue>::adopt(dev->new_command_queue(4));
  auto cb = ref<command_buffer>::adopt(q->command_buffer());
  auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p.get());
  enc->set_buffer(out.get(), 0, 0);
  enc->set_texture(tex.get(), 0);
  // Two groups along z of 6×3×1 threads make a 6×3×2 grid, so the thread's z position is the
  // layer.
  enc->dispatch_threadgroups({1, 1, 2}, {6, 3, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  // Stops here with the error text if the kernel failed, since the output would then mean nothing.
  ASSERT_EQ(cb->status(), command_buffer_status::completed) << error_text(cb.get());
  const auto* o = static_cast<const uint32_t*>(out->contents());
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 6; ++x) {
        EXPECT_EQ(o[((s * 3 + y) * 6 + x) * 2], x + 10 * y);
        EXPECT_EQ(o[((s * 3 + y) * 6 + x) * 2 + 1], s + 100);
      }
}

}  // namespace
