// Images on the Metal device and their host exports: texture shapes and pixel formats, transfers
// between the host and boxes of images (array layers, pitches), copies between images, fills,
// the host mapping by a copy of the locked region, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "buffer_fixture.hpp"

namespace buffer_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Element type indices as the create calls take them. Here type_uchar_debug serves the refusal of
// debug types in CreationRefusals.
constexpr std::int32_t type_ushort = 4, type_int = 10, type_short = 12, type_schar = 14,
                       type_double = 18, type_float = 20, type_half = 22, type_uchar_debug = 7;

struct ImageExports : BufferTest {
  // Makes an image and hands its ownership to the returned handle. The export gets the extents as
  // a bare pointer, so the vector must hold one entry per dimension, plus a last one with the
  // layer count for an array image. A failure is reported with EXPECT, because ASSERT cannot be
  // used in a function that returns a value; the handle is then empty if the export left t alone.
  buffer_handle make_image(std::int32_t type_index, std::uint32_t channels, bool normalized,
                           std::uint32_t dims, bool is_array,
                           std::vector<std::uint32_t> extents, std::int32_t access = 3) {
    texbuf* t = nullptr;
    EXPECT_EQ(tamrix_43E_image_create(&t, device, dims, extents.data(), is_array, nullptr,
                                      access, nullptr, type_index, channels, normalized),
              0)
        << tamrix_4_ex_what();
    return buffer_handle(t);
  }
  // The export hands back the base object type; the cast gives null if the object is not a
  // texture, so a caller that goes on to use the result should check it.
  static softmetal::texture* texture_of(texbuf* t) {
    softmetal::object* o = nullptr;
    EXPECT_EQ(tamrix_4E_get_metal_texbuf(&o, t), 0);
    return dynamic_cast<softmetal::texture*>(o);
  }
  // Bytes that count up from first and wrap after 255. Starting at 1 keeps test pixels apart from
  // zeroed memory; the largest pattern used below has 192 bytes, so none of them wraps round to 0.
  static std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
  }
  // The whole image, packed.
  std::vector<std::uint8_t> read_image(texbuf* t, std::size_t bytes) {
    // The export learns the target through a bare pointer, so bytes must be the full packed size
    // of the image, layers included.
    std::vector<std::uint8_t> v(bytes);
    // The image's own extents serve as the size of the region. Coordinates the image does not have
    // hold 1, as in 8, 4, 1 for an 8 x 4 image, so three entries can be passed whatever the shape.
    const std::uint32_t* e = tamrix_4_image_dimensions(t);
    const std::uint32_t zero[3] = {0, 0, 0};
    // A pitch of 0 means that rows and layers follow each other without gaps.
    const std::uint32_t no_pitch[2] = {0, 0};
    EXPECT_EQ(tamrix_4E_copy_image_to_host(t, v.data(), zero, e, no_pitch), 0)
        << tamrix_4_ex_what();
    return v;
  }
};

// Each row is checked twice: first the texture that was made, then its contents, by writing a
// counting pattern and reading it back. A wrong pixel size or layer count would show up as a
// changed or misplaced byte.
TEST_F(ImageExports, ShapesAndFormatsMakeTheirTexturesAndRoundTripThroughTheHost) {
  using F = softmetal::pixel_format;
  using T = softmetal::texture_type;
  struct shape {
    std::int32_t type;
    std::uint32_t channels;
    bool normalized;
    std::uint32_t dims;
    bool is_array;
    // For an array image the last entry counts the layers, so {5, 3} with one dimension means 3
    // layers of 5 pixels.
    std::vector<std::uint32_t> extents;
    F format;
    T texture_type;
    // Bytes per pixel: the channel count times the size of one element, such as 4 channels of 2
    // bytes giving 8.
    std::uint32_t pixel;
    std::vector<std::uint32_t> texture_size;  // width, height, depth, array length
  };
  // For integer types the normalized flag chooses between the unorm or snorm formats and the uint
  // or sint ones; the float and half rows leave it false. Array rows must have their last extent
  // turn up as the array length, not as height or depth.
  const shape shapes[] = {
      {type_uchar, 1, true, 1, false, {7}, F::r8_unorm, T::type_1d, 1, {7, 1, 1, 1}},
      {type_schar, 2, false, 2, false, {3, 5}, F::rg8_sint, T::type_2d, 2, {3, 5, 1, 1}},
      {type_ushort, 4, true, 3, false, {2, 3, 4}, F::rgba16_unorm, T::type_3d, 8, {2, 3, 4, 1}},
      {type_short, 2, true, 1, true, {5, 3}, F::rg16_snorm, T::type_1d_array, 4, {5, 1, 1, 3}},
      {type_uint, 4, false, 2, true, {2, 3, 2}, F::rgba32_uint, T::type_2d_array, 16,
       {2, 3, 1, 2}},
      {type_int, 1, false, 2, false, {4, 2}, F::r32_sint, T::type_2d, 4, {4, 2, 1, 1}},
      {type_half, 2, false, 2, false, {3, 3}, F::rg16_float, T::type_2d, 4, {3, 3, 1, 1}},
      {type_float, 4, false, 2, false, {2, 2}, F::rgba32_float, T::type_2d, 16, {2, 2, 1, 1}},
      {type_schar, 4, true, 2, false, {2, 1}, F::rgba8_snorm, T::type_2d, 4, {2, 1, 1, 1}},
      {type_ushort, 1, false, 1, false, {6}, F::r16_uint, T::type_1d, 2, {6, 1, 1, 1}},
  };
  for (const shape& s : shapes) {
    // Every row has a different format, so its number is enough to tell which row failed.
    SCOPED_TRACE("format " + std::to_string(static_cast<int>(s.format)));
    buffer_handle image = make_image(s.type, s.channels, s.normalized, s.dims, s.is_array,
                                     s.extents);
    // Stops the test here if creation failed, since the lines below use the image.
    ASSERT_TRUE(image);
    softmetal::texture* t = texture_of(image.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pixel_format(), s.format);
    EXPECT_EQ(t->texture_type(), s.texture_type);
    EXPECT_THAT((std::vector<std::uint64_t>{t->width(), t->height(), t->depth(),
                                            t->array_length()}),
                ElementsAreArray(std::vector<std::uint64_t>(s.texture_size.begin(),
                                                            s.texture_size.end())));
    // Layers count like any other extent: {2, 3, 2} gives 12 pixels, and at 16 bytes each the
    // pattern is 192 bytes long.
    std::size_t pixels = 1;
    for (std::uint32_t e : s.extents) pixels *= e;
    const std::vector<std::uint8_t> data = counting(pixels * s.pixel);
    const std::uint32_t zero[3] = {0, 0, 0};
    const std::uint32_t no_pitch[2] = {0, 0};
    ASSERT_EQ(tamrix_4E_copy_image_from_host(image.get(), data.data(), zero, s.extents.data(),
                                             no_pitch),
              0)
        << tamrix_4_ex_what();
    EXPECT_EQ(read_image(image.get(), data.size()), data);
  }
}

TEST_F(ImageExports, ExtentsPitchAndUsageOfANewImage) {
  buffer_handle image = make_image(type_float, 1, false, 2, false, {8, 4});
  EXPECT_THAT(std::vector<std::uint32_t>(tamrix_4_image_dimensions(image.get()),
                                         tamrix_4_image_dimensions(image.get()) + 3),
              ElementsAre(8u, 4u, 1u));
  // A new image starts with its own width and height as pitch, counted in pixels and not in bytes.
  // A mapping replaces these values by those of its region, as the lock emulator test shows.
  EXPECT_THAT(dynamic_cast<texbuf_image&>(*image).pitch, ElementsAre(8u, 4u));

  // Usage from the access bits; the older encoding's 2 is read only.
  struct usage_case {
    std::int32_t access;
    bool old_form;
    softmetal::texture_usage usage;
  };
  // In the newer form the access bits reach the texture's usage unchanged, 0 included. The last
  // row sends 2 through the older form and must get 1 instead.
  for (const usage_case& c : {usage_case{3, false, 3}, usage_case{1, false, 1},
                              usage_case{2, false, 2}, usage_case{0, false, 0},
                              usage_case{2, true, 1}}) {
    const std::uint32_t extents[2] = {2, 2};
    texbuf* t = nullptr;
    if (c.old_form)
      ASSERT_EQ(tamrix_4E_image_create(&t, device, 99, 2, extents, false, nullptr, c.access,
                                       nullptr, type_float, 1, false),
                0);
    else
      ASSERT_EQ(tamrix_43E_image_create(&t, device, 2, extents, false, nullptr, c.access,
                                        nullptr, type_float, 1, false),
                0);
    // Takes ownership, so the image of each round is released before the next one is made.
    buffer_handle held(t);
    EXPECT_EQ(texture_of(t)->usage(), c.usage) << c.access;
  }

  // An extent of 0 is refused (an image has at least one pixel in every coordinate).
  const std::uint32_t flat[2] = {5, 0};
  // An address that is no real object, used as a marker: after a refused call it must still be
  // there, which shows that the output is written on success alone.
  texbuf* t = reinterpret_cast<texbuf*>(0x1);
  // A zero extent is reported with code 3, unlike the refusals in CreationRefusals, which give 4.
  EXPECT_EQ(tamrix_43E_image_create(&t, device, 2, flat, false, nullptr, 3, nullptr, type_uchar,
                                    1, false),
            3);
  EXPECT_EQ(t, reinterpret_cast<texbuf*>(0x1));
}

TEST_F(ImageExports, BoxesOfArrayLayersMoveWithTheirPitches) {
  // A one-dimensional array of 4 layers of 8 pixels of 2 bytes: layers 1 and 2 to the host
  // with a row pitch of 8 pixels: layer i lands at i * 8 pixels.
  buffer_handle a = make_image(type_ushort, 1, false, 1, true, {8, 4});
  const std::vector<std::uint8_t> all = counting(8 * 4 * 2);
  const std::uint32_t zero[2] = {0, 0};
  const std::uint32_t whole[2] = {8, 4};
  const std::uint32_t no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(a.get(), all.data(), zero, whole, no_pitch), 0);
  std::vector<std::uint8_t> two(8 * 2 * 2);
  // In an array image the last coordinate selects the layer, so origin {0, 1} with size {8, 2}
  // means all 8 pixels of layers 1 and 2.
  const std::uint32_t origin[2] = {0, 1};
  const std::uint32_t size[2] = {8, 2};
  const std::uint32_t pitch[1] = {8};
  ASSERT_EQ(tamrix_4E_copy_image_to_host(a.get(), two.data(), origin, size, pitch), 0);
  // A layer is 8 pixels of 2 bytes, 16 bytes in all, so layers 1 and 2 are the bytes from 16 up
  // to, but not including, 48.
  EXPECT_EQ(two, std::vector<std::uint8_t>(all.begin() + 16, all.begin() + 48));

  // A 2 x 2 x 2 box into a 4 x 3 array image of 3 layers from host rows of 5 pixels and images
  // of 4 rows: every host pixel goes where the pitches say, the rest stays 0.
  buffer_handle b = make_image(type_uchar, 1, false, 2, true, {4, 3, 3});
  // Two host images of 4 rows of 5 one-byte pixels make 40 bytes. Their values run from 100 to
  // 139, so a pixel taken from the wrong place is noticed and none looks like the untouched 0.
  std::vector<std::uint8_t> host(5 * 4 * 2);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint8_t>(100 + i);
  const std::uint32_t box_origin[3] = {1, 1, 1};
  const std::uint32_t box[3] = {2, 2, 2};
  const std::uint32_t host_pitch[2] = {5, 4};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(b.get(), host.data(), box_origin, box, host_pitch), 0);
  std::vector<std::uint8_t> expected(4 * 3 * 3, 0);
  // An image layer has 4 * 3 = 12 bytes and a host image 5 * 4 = 20. For l = 1, y = 0, x = 1 the
  // target is 2 * 12 + 4 + 2 = 30 and the source is 20 + 1 = 21, which holds 121.
  for (int l = 0; l < 2; ++l)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        expected[(1 + l) * 12 + (1 + y) * 4 + 1 + x] = host[l * 20 + y * 5 + x];
  EXPECT_EQ(read_image(b.get(), expected.size()), expected);

  // A box that leaves the image (in a coordinate or in the layers) moves nothing: code 4.
  using coords3 = std::vector<std::uint32_t>;
  // With the 2 x 2 x 2 box, x = 3 would end at 5 in a width of 4, and layer 2 would end at 4 in an
  // image of 3 layers. The other coordinates fit, so each case tests one limit.
  for (const coords3& bad : {coords3{3, 0, 0}, coords3{0, 0, 2}}) {
    EXPECT_EQ(tamrix_4E_copy_image_from_host(b.get(), host.data(), bad.data(), box, host_pitch), 4);
    EXPECT_STREQ(tamrix_4_ex_what(),
                 "error: copy_image_from_host: the image region does not lie inside the image.");
  }
  // Compares with the contents from before the refused calls, so a box written in part before the
  // refusal would be caught.
  EXPECT_EQ(read_image(b.get(), expected.size()), expected);
}

TEST_F(ImageExports, CopiesBetweenImagesAndFillsOfEveryPixelSize) {
  buffer_handle s = make_image(type_uint, 1, false, 2, false, {4, 4});
  buffer_handle d = make_image(type_uint, 1, false, 2, false, {3, 3});
  const std::vector<std::uint8_t> src = counting(4 * 4 * 4);
  const std::uint32_t zero[2] = {0, 0};
  const std::uint32_t whole[2] = {4, 4};
  const std::uint32_t no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(s.get(), src.data(), zero, whole, no_pitch), 0);
  // The copy takes the target image first, but the source origin before the target origin. The box
  // ends exactly at the right edge of both images, 2 + 2 = 4 and 0 + 2 = 2 of 3 in the target
  // being inside.
  const std::uint32_t from[2] = {2, 1};
  const std::uint32_t to[2] = {0, 1};
  const std::uint32_t size[2] = {2, 2};
  ASSERT_EQ(tamrix_4E_copy_image(d.get(), s.get(), from, to, size), 0) << tamrix_4_ex_what();
  std::vector<std::uint8_t> expected(3 * 3 * 4, 0);
  // Each row of the box is 2 pixels of 4 bytes. For y = 0 the bytes come from offset (4 + 2) * 4 =
  // 24 of the source and go to offset 3 * 4 = 12 of the target.
  for (int y = 0; y < 2; ++y)
    std::memcpy(&expected[((1 + y) * 3) * 4], &src[((1 + y) * 4 + 2) * 4], 8);
  EXPECT_EQ(read_image(d.get(), expected.size()), expected);

  // Fills write the first pixel-size bytes of the value into every pixel of the box.
  struct fill_case {
    std::int32_t type;
    std::uint32_t channels;
    std::uint32_t pixel;
  };
  // As long as the largest pixel below, 16 bytes. All bytes differ, so a fill that repeats a
  // shorter part of the value would fail the comparison.
  std::uint8_t value[16];
  for (int i = 0; i < 16; ++i) value[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (const fill_case& c : {fill_case{type_uchar, 1, 1}, fill_case{type_uchar, 2, 2},
                             fill_case{type_half, 2, 4}, fill_case{type_ushort, 4, 8},
                             fill_case{type_float, 4, 16}}) {
    buffer_handle image = make_image(c.type, c.channels, false, 1, false, {5});
    // Fills pixels 1 to 3 of 5, so that pixels 0 and 4 show whether the fill stays inside its box.
    const std::uint32_t o[1] = {1};
    const std::uint32_t n[1] = {3};
    ASSERT_EQ(tamrix_4E_fill_image(image.get(), value, o, n), 0) << tamrix_4_ex_what();
    std::vector<std::uint8_t> want(5 * c.pixel, 0);
    for (int i = 1; i < 4; ++i) std::memcpy(&want[i * c.pixel], value, c.pixel);
    EXPECT_EQ(read_image(image.get(), want.size()), want) << c.pixel;
  }

  // A wrapped texture whose record gives 3 channels of float (12 bytes) cannot be filled.
  auto descriptor = softmetal::ref<softmetal::texture_descriptor>::adopt(
      softmetal::texture_descriptor::create());
  // The texture itself has four channels; the 3 channels come from the arguments of the wrapping
  // call below. The refusal names 12 bytes, so the fill goes by the record and not by the
  // texture's format.
  descriptor->set_pixel_format(softmetal::pixel_format::rgba32_float);
  descriptor->set_width(4);
  descriptor->set_height(4);
  auto texture = softmetal::ref<softmetal::texture>::adopt(
      device->metal_device_object->new_texture(descriptor.get()));
  texbuf* t = nullptr;
  ASSERT_EQ(tamrix_4E_image_create_metal(&t, device, 2, false, type_float, 3, false,
                                         texture.get()),
            0);
  buffer_handle wrapped(t);
  // The 2 x 2 box lies inside the 4 x 4 texture, so the pixel size is what gets refused.
  EXPECT_EQ(tamrix_4E_fill_image(t, value, zero, size), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "Sorry, not implemented: fill_image with pixel size 12");
}

TEST_F(ImageExports, WrappedTexturesTakeTheirExtentsAndOtherDevicesRefuse) {
  auto descriptor = softmetal::ref<softmetal::texture_descriptor>::adopt(
      softmetal::texture_descriptor::create());
  descriptor->set_texture_type(softmetal::texture_type::type_2d_array);
  descriptor->set_pixel_format(softmetal::pixel_format::r8_uint);
  descriptor->set_width(6);
  descriptor->set_height(5);
  descriptor->set_array_length(3);
  auto texture = softmetal::ref<softmetal::texture>::adopt(
      device->metal_device_object->new_texture(descriptor.get()));
  texbuf* t = nullptr;
  // No extents are passed: they are read from the texture, with the array length as the last one,
  // giving 6, 5, 3.
  ASSERT_EQ(tamrix_4E_image_create_metal(&t, device, 2, true, type_uchar, 1, false,
                                         texture.get()),
            0);
  buffer_handle wrapped(t);
  EXPECT_THAT(std::vector<std::uint32_t>(tamrix_4_image_dimensions(t),
                                         tamrix_4_image_dimensions(t) + 3),
              ElementsAre(6u, 5u, 3u));
  // The wrapper refers to the very same texture object and not to a copy of it.
  EXPECT_EQ(texture_of(t), texture.get());

  // A device that adds nothing to the base type, so the call reaches the base behaviour, which
  // refuses Metal images.
  struct plain_device final : tamrix_device_impl {};
  tamrix_device other = tamrix_device::adopt(new plain_device);
  t = nullptr;
  EXPECT_EQ(tamrix_4E_image_create_metal(&t, other.get(), 2, true, type_uchar, 1, false,
                                         texture.get()),
            4);
  EXPECT_STREQ(tamrix_4_ex_what(), "Device cannot handle Metal images");
  EXPECT_EQ(t, nullptr);
}

TEST_F(ImageExports, CreationRefusals) {
  struct refusal {
    std::int32_t type;
    std::uint32_t channels;
    bool normalized;
    bool host;
    const char* message;
  };
  // The first three rows ask for combinations that have no pixel format, and the message repeats
  // the type, channel count and flag. The fourth has a valid format, so the host pointer alone
  // causes its refusal.
  const refusal refusals[] = {
      {type_float, 4, true, false,
       "Sorry, not implemented: metal image format type enum float, num_channels=4, "
       "normalized=1"},
      {type_uchar, 3, false, false,
       "Sorry, not implemented: metal image format type enum uchar, num_channels=3, "
       "normalized=0"},
      {type_int, 2, true, false,
       "Sorry, not implemented: metal image format type enum int, num_channels=2, "
       "normalized=1"},
      {type_float, 1, false, true,
       "Sorry, user-specified host_ptr not supported by the metal backend for macOS"},
      {type_uchar_debug, 1, false, false, "Sorry, debug data types in GPU memory not supported!"},
  };
  std::uint8_t host[64] = {};
  const std::uint32_t extents[2] = {4, 4};
  const std::uint32_t pitches[1] = {4};
  for (const refusal& r : refusals) {
    texbuf* t = reinterpret_cast<texbuf*>(0x1);
    EXPECT_EQ(tamrix_43E_image_create(&t, device, 2, extents, false, pitches, 3,
                                      r.host ? host : nullptr, r.type, r.channels, r.normalized),
              4);
    EXPECT_STREQ(tamrix_4_ex_what(), r.message);
    EXPECT_EQ(t, reinterpret_cast<texbuf*>(0x1));
  }
  // Shapes without a texture type: no dimensions, four, or an array of three.
  struct shape {
    std::uint32_t dims;
    bool is_array;
    const char* what;
  };
  // Four entries cover the longest shapes tried: four dimensions, or three dimensions and a layer
  // count.
  const std::uint32_t extents4[4] = {2, 2, 2, 2};
  for (const shape& s :
       {shape{0, false, "0."}, shape{4, false, "4."}, shape{3, true, "3 (array)."}}) {
    texbuf* t = reinterpret_cast<texbuf*>(0x1);
    EXPECT_EQ(tamrix_43E_image_create(&t, device, s.dims, extents4, s.is_array, nullptr, 3,
                                      nullptr, type_float, 1, false),
              4);
    EXPECT_EQ(std::string(tamrix_4_ex_what()),
              std::string("error: an image has 1 to 3 dimensions and an array image 1 or 2, not ") +
                  s.what);
    EXPECT_EQ(t, reinterpret_cast<texbuf*>(0x1));
  }

  buffer_handle b = make(4);
  testing::internal::CaptureStderr();
  // This export returns a pointer and no error code, so a wrong kind of object is reported on
  // stderr. The result can still be read and starts with 0.
  EXPECT_EQ(tamrix_4_image_dimensions(b.get())[0], 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: error: tamrix_4_image_dimensions: the image is a buffer, not an image.\n");
}

TEST_F(ImageExports, ATextureMetalCannotMakeIsRefused) {
  // Every extent is above 0, so the check for empty extents does not apply; the refusal comes as a
  // failed allocation, with code 4.
  const std::uint32_t huge[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  texbuf* t = reinterpret_cast<texbuf*>(0x1);
  EXPECT_EQ(tamrix_43E_image_create(&t, device, 3, huge, false, nullptr, 3, nullptr, type_float,
                                    4, false),
            4);
  EXPECT_STREQ(tamrix_4_ex_what(), "Cannot allocate device memory.");
  EXPECT_EQ(t, reinterpret_cast<texbuf*>(0x1));
}

// Locks nest: each successful mapping needs its own release, and the changed bytes reach the
// texture with the last one.
TEST_F(ImageExports, AMappingIsACopyOfTheFirstRegionWrittenBackByTheLastRelease) {
  buffer_handle image = make_image(type_uchar, 2, false, 2, false, {4, 3});
  const std::vector<std::uint8_t> data = counting(4 * 3 * 2);
  const std::uint32_t zero[2] = {0, 0};
  const std::uint32_t whole[2] = {4, 3};
  const std::uint32_t no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(image.get(), data.data(), zero, whole, no_pitch), 0);

  const std::uint32_t origin[2] = {1, 1};
  const std::uint32_t size[2] = {3, 2};
  void* p = nullptr;
  std::uint32_t pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_image_lock_map(image.get(), origin, size, &p, pitch), 0);
  // The mapping is packed to the region, so its rows are 3 pixels apart and not 4 as in the image.
  EXPECT_EQ(pitch[0], 3u);
  auto* bytes = static_cast<std::uint8_t*>(p);
  // Pixel (1, 1) of the image starts at byte (4 + 1) * 2 = 10; one row further on, the image moves
  // by 8 bytes but the mapping by 6.
  EXPECT_EQ(bytes[0], data[(1 * 4 + 1) * 2]);
  EXPECT_EQ(bytes[3 * 2], data[(2 * 4 + 1) * 2]);  // the next row of the region

  // A second mapping of the same box gives the same pointer; copies and fills are refused.
  void* q = nullptr;
  ASSERT_EQ(tamrix_43E_image_lock_map(image.get(), origin, size, &q, pitch, 1), 0);
  EXPECT_EQ(q, p);
  std::vector<std::uint8_t> out(data.size());
  EXPECT_EQ(tamrix_4E_copy_image_to_host(image.get(), out.data(), zero, whole, no_pitch), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before copy operation");
  // The same image is source and target, and it is mapped, so the call is refused before any pixel
  // moves.
  EXPECT_EQ(tamrix_4E_copy_image(image.get(), image.get(), zero, zero, size), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before copy operation");
  EXPECT_EQ(tamrix_4E_fill_image(image.get(), data.data(), zero, size), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before filling image.");

  bytes[0] = 0xee;
  ASSERT_EQ(tamrix_4E_tex_release_map(image.get()), 0);
  std::uint8_t pixel[2] = {};
  // Reads the texture directly, since the copy exports refuse a mapped image and one mapping is
  // still held.
  ASSERT_TRUE(texture_of(image.get())->get_bytes(pixel, 2, 0, {{1, 1, 0}, {1, 1, 1}}, 0, 0));
  EXPECT_EQ(pixel[0], data[(1 * 4 + 1) * 2]);  // not yet written back
  ASSERT_EQ(tamrix_4E_tex_release_map(image.get()), 0);
  std::vector<std::uint8_t> expected = data;
  expected[(1 * 4 + 1) * 2] = 0xee;
  EXPECT_EQ(read_image(image.get(), data.size()), expected);
}

TEST_F(ImageExports, TheLockEmulatorKeepsItsRegionAndWritesBackOnlyForWriting) {
  buffer_handle handle = make_image(type_uchar, 1, false, 2, false, {4, 4});
  // The tests below call lock and unlock on the object itself, to reach the pitch, the lock count
  // and the mode bits that the exports do not return.
  auto& image = dynamic_cast<texbuf_image_lock_emulator&>(*handle);
  const std::vector<std::uint8_t> data = counting(16);
  const std::uint32_t zero[2] = {0, 0};
  const std::uint32_t whole[2] = {4, 4};
  const std::uint32_t no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(handle.get(), data.data(), zero, whole, no_pitch), 0);

  // Nested boxes inside the locked one share its copy; a box reaching outside is refused and
  // leaves the lock as it was (its mode bits stay).
  global_lock lock;
  auto* p = static_cast<std::uint8_t*>(image.lock({1, 1, 0}, {2, 2, 1}, access_read));
  EXPECT_THAT(image.pitch, ElementsAre(2u, 2u));
  // Pixel (2, 2) is the last one of the locked box, so the request fits. The result is the start
  // of the shared copy.
  EXPECT_EQ(image.lock({2, 2, 0}, {1, 1, 1}, access_read), p);
  // Two pixels from x = 2 would end at 4, while the locked box ends at 3.
  EXPECT_THROW(image.lock({2, 2, 0}, {2, 1, 1}, access_write), EX::memory);
  EXPECT_STREQ(tamrix_4_ex_what(),
               "Sorry, cannot map different image regions of the same image with the CUDA "
               "backend. Try locking a larger image region first, followed by the smaller image "
               "regions.");
  // The two successful locks are counted and the refused one is not, so exactly two unlocks are
  // due.
  EXPECT_EQ(image.map_data.lock_count, 2);
  EXPECT_EQ(image.map_data.mode, access_read | access_write);
  // Row 1, column 1 of a 4 pixel wide image is byte 5, which is the first byte of the copy.
  EXPECT_EQ(p[0], data[5]);
  p[0] = 0;
  image.unlock();
  image.unlock();
  // The refused lock's write bit made the last unlock write back.
  std::vector<std::uint8_t> expected = data;
  expected[5] = 0;
  EXPECT_EQ(read_image(handle.get(), 16), expected);

  // Read only: nothing goes back.
  p = static_cast<std::uint8_t*>(image.lock({0, 0, 0}, {4, 4, 1}, access_read));
  p[0] = 99;
  image.unlock();
  EXPECT_EQ(read_image(handle.get(), 16), expected);

  // Contents that need not be read in: a zero-filled copy, written back whole.
  p = static_cast<std::uint8_t*>(image.lock({0, 0, 0}, {2, 1, 1}, access_write | access_discard));
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  p[1] = 7;
  image.unlock();
  expected[0] = 0;
  expected[1] = 7;
  EXPECT_EQ(read_image(handle.get(), 16), expected);
  // The last unlock also empties the copy, so the next lock starts afresh with a region of its
  // own.
  EXPECT_TRUE(image.map_data.data.empty());
}

TEST_F(ImageExports, AnImageReleasedAtExitRefusesTransfers) {
  buffer_handle image = make_image(type_uchar, 1, false, 1, false, {4});
  // Releases the texture memory while the handle still holds the object; later transfers must find
  // this out and fail with an error.
  dynamic_cast<texbuf_metal&>(*image).cleanup();
  std::uint8_t bytes[4] = {};
  const std::uint32_t zero[1] = {0};
  const std::uint32_t size[1] = {4};
  EXPECT_EQ(tamrix_4E_copy_image_to_host(image.get(), bytes, zero, size, nullptr), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: the device memory was released at process exit.");
  EXPECT_EQ(tamrix_4E_fill_image(image.get(), bytes, zero, size), 4);
}

TEST_F(ImageExports, AnImageHashesAsABufferOfItsPackedPixels) {
  device->default_local_size = 4;
  device->default_global_size = 8;
  // 3 x 3 pixels of 2 bytes: 18 bytes, hashed as 5 words whose last two bytes are 0.
  buffer_handle image = make_image(type_uchar, 2, false, 2, false, {3, 3});
  const std::vector<std::uint8_t> pixels = counting(18, 0x41);
  const std::uint32_t zero[3] = {0, 0, 0};
  const std::uint32_t whole[3] = {3, 3, 1};
  const std::uint32_t no_pitch[2] = {0, 0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(image.get(), pixels.data(), zero, whole, no_pitch), 0);
  std::vector<std::uint8_t> padded = pixels;
  // Rounds the 18 bytes up to the next multiple of 4, which makes 20, with zeros in the added
  // bytes.
  padded.resize(20, 0);
  buffer_handle words = make(20);
  ASSERT_EQ(tamrix_4E_copy_from_host(words.get(), padded.data(), 0, 20), 0);
  std::uint8_t expected[32] = {}, digest[32] = {}, ignoring[32] = {};
  // The buffer's digest is the reference, so the test needs no fixed hash value: both objects go
  // through the same export.
  ASSERT_EQ(tamrix_4E_utils_get_hash(words.get(), expected), 0) << tamrix_4_ex_what();
  ASSERT_EQ(tamrix_4E_utils_get_hash(image.get(), digest), 0) << tamrix_4_ex_what();
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
  // The variant that ignores uninitialized memory must give the same digest for this image.
  ASSERT_EQ(tamrix_4E_utils_get_hash_ignore_uninit(image.get(), ignoring), 0);
  EXPECT_EQ(std::memcmp(ignoring, expected, 32), 0);
}

}  // namespace
}  // namespace buffer_test
