// Sampling on the host against reference tables worked out by hand: normalised and pixel
// coordinates, every address mode, nearest and linear filtering, for 1D, 2D, 3D and array
// textures, float and integer texels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "../kernel_include/softmetal_pixel.h"

namespace px = softmetal::pixel;

namespace {

// A tightly packed texture over host memory.
struct texture {
  // The view keeps a raw pointer into this vector's storage, so the vector must not be resized
  // once the constructor has run.
  std::vector<uint8_t> bytes;
  sm_texture_view view{};

  texture(uint32_t type, uint32_t format, uint32_t w, uint32_t h, uint32_t d, uint32_t layers) {
    size_t bpp = px::bytes_per_pixel(format);
    // Only a 3D texture (type 7) multiplies its storage by depth, and only the array types 1 and 3
    // by layers. Other types get one slice whatever depth or layer count is passed.
    size_t slices = type == 7 ? d : (type == 1 || type == 3) ? layers : 1;
    bytes.assign(bpp * w * h * slices, 0);
    view.data = bytes.data();
    view.texture_type = type;
    view.pixel_format = format;
    view.width = w;
    view.height = h;
    view.depth = d;
    view.array_length = layers;
    view.bytes_per_pixel = bpp;
    // Rows and images follow each other without padding, which lets tests copy raw texel bytes
    // straight into the storage. A 4 x 2 texture with 4-byte texels has rows of 16 bytes and
    // images of 32.
    view.bytes_per_row = bpp * w;
    view.bytes_per_image = bpp * w * h;
  }
  // Goes through the library's own write, so the texel is encoded for the view's format. The alpha
  // passed is 0, yet R32Float samples read alpha 1: the missing channel is filled in on reading,
  // not taken from here.
  void set_float(uint32_t x, uint32_t y, uint32_t z, uint32_t layer, float r) {
    px::texel t;
    t.f[0] = r, t.f[1] = t.f[2] = t.f[3] = 0.0f;
    px::write(&view, px::texel_float, x, y, z, layer, t);
  }
};

// Short names keep the tables readable. The values go into the sampler state unchanged, so they
// have to stay equal to the library's constants.
enum : uint8_t {
  R = px::address_repeat,
  M = px::address_mirrored_repeat,
  E = px::address_clamp_to_edge,
  Z = px::address_clamp_to_zero,
  B = px::address_clamp_to_border
};
enum : uint8_t { pixel = 0, normalized = 1 };
// Both filters belong to one enum so that the loops over {nearest, linear} can deduce a single
// element type.
enum : uint8_t { nearest = 0, linear = 1 };

// Coordinates left out of a row's braces are zero, so 1D and 2D rows list only the ones they use.
struct sample_row {
  uint8_t coords, address, filter;
  float c[3];
  float red, alpha;  // green and blue are 0 throughout
};

// Compares exactly, without tolerance, so linear rows need coordinates whose weights and results
// are exact in binary, such as quarters and halves. The text built here identifies the failing
// row, since all rows of a table share the same assertion lines.
void check(const texture& t, int dims, uint32_t layer, const sample_row& row) {
  px::sampler_state s{row.coords, row.address, row.filter};
  px::texel got = px::sample(&t.view, px::texel_float, dims, s, row.c, layer);
  std::string where = "coords " + std::to_string(row.coords) + " address " + std::to_string(row.address) +
                      " filter " + std::to_string(row.filter) + " at (" + std::to_string(row.c[0]) + ", " +
                      std::to_string(row.c[1]) + ", " + std::to_string(row.c[2]) + ")";
  EXPECT_EQ(got.f[0], row.red) << where;
  EXPECT_EQ(got.f[1], 0.0f) << where;
  EXPECT_EQ(got.f[2], 0.0f) << where;
  EXPECT_EQ(got.f[3], row.alpha) << where;
}

const float inf_f = std::numeric_limits<float>::infinity();

}  // namespace

// 1D, four texels 1, 2, 4, 8 in R32Float (so alpha reads 1 inside, and clamp to zero gives
// opaque black while clamp to border gives transparent black).
TEST(TextureSampling, OneDimensionalReferenceTable) {
  texture t(0, px::r32float, 4, 1, 1, 1);
  const float texels[4] = {1, 2, 4, 8};
  for (uint32_t x = 0; x < 4; ++x) t.set_float(x, 0, 0, 0, texels[x]);
  // Traces for the less obvious rows: nearest at -0.1 gives floor(-0.4) = -1, which repeat wraps
  // to texel 3 (8) and mirrored repeat reflects to texel 0 (1). Linear at 0.5625 lies at 1.75, so
  // 2 * 0.25 + 4 * 0.75 = 3.5. Linear at 0 lies at -0.5, half outside: both clamp to zero and
  // border give red 0.5, but alpha is 1 for the first and 0.5 for the second. Mirrored linear at
  // 1.5625 lies at 5.75, where texels 5 and 6 reflect to 2 and 1: 4 * 0.25 + 2 * 0.75 = 2.5.
  const sample_row table[] = {
      // nearest, normalised: texel floor(4u)
      {normalized, R, nearest, {0.3f}, 2, 1}, {normalized, M, nearest, {0.3f}, 2, 1},
      {normalized, E, nearest, {0.3f}, 2, 1}, {normalized, Z, nearest, {0.3f}, 2, 1},
      {normalized, B, nearest, {0.3f}, 2, 1},
      {normalized, R, nearest, {-0.1f}, 8, 1}, {normalized, M, nearest, {-0.1f}, 1, 1},
      {normalized, E, nearest, {-0.1f}, 1, 1}, {normalized, Z, nearest, {-0.1f}, 0, 1},
      {normalized, B, nearest, {-0.1f}, 0, 0},
      {normalized, R, nearest, {1.3f}, 2, 1}, {normalized, M, nearest, {1.3f}, 4, 1},
      {normalized, E, nearest, {1.3f}, 8, 1}, {normalized, Z, nearest, {1.3f}, 0, 1},
      {normalized, B, nearest, {1.3f}, 0, 0},
      {normalized, R, nearest, {2.1f}, 1, 1}, {normalized, M, nearest, {2.1f}, 1, 1},
      {normalized, E, nearest, {2.1f}, 8, 1},
      {normalized, R, nearest, {-1.1f}, 8, 1}, {normalized, M, nearest, {-1.1f}, 8, 1},
      {normalized, E, nearest, {-1.1f}, 1, 1},
      {normalized, R, nearest, {1.0f}, 1, 1}, {normalized, E, nearest, {1.0f}, 8, 1},
      // linear, normalised: between texels floor(4u - 0.5) and the next
      {normalized, R, linear, {0.375f}, 2, 1}, {normalized, B, linear, {0.375f}, 2, 1},
      {normalized, R, linear, {0.5f}, 3, 1}, {normalized, M, linear, {0.5f}, 3, 1},
      {normalized, E, linear, {0.5f}, 3, 1}, {normalized, Z, linear, {0.5f}, 3, 1},
      {normalized, B, linear, {0.5f}, 3, 1},
      {normalized, E, linear, {0.5625f}, 3.5f, 1},
      {normalized, R, linear, {0.0f}, 4.5f, 1}, {normalized, M, linear, {0.0f}, 1, 1},
      {normalized, E, linear, {0.0f}, 1, 1}, {normalized, Z, linear, {0.0f}, 0.5f, 1},
      {normalized, B, linear, {0.0f}, 0.5f, 0.5f},
      {normalized, R, linear, {1.0f}, 4.5f, 1}, {normalized, M, linear, {1.0f}, 8, 1},
      {normalized, E, linear, {1.0f}, 8, 1}, {normalized, Z, linear, {1.0f}, 4, 1},
      {normalized, B, linear, {1.0f}, 4, 0.5f},
      {normalized, R, linear, {1.5625f}, 3.5f, 1}, {normalized, M, linear, {1.5625f}, 2.5f, 1},
      // pixel coordinates
      {pixel, E, nearest, {2.7f}, 4, 1}, {pixel, Z, nearest, {2.7f}, 4, 1},
      {pixel, E, nearest, {-0.5f}, 1, 1}, {pixel, Z, nearest, {-0.5f}, 0, 1},
      {pixel, B, nearest, {-0.5f}, 0, 0},
      {pixel, E, nearest, {4.0f}, 8, 1}, {pixel, Z, nearest, {4.0f}, 0, 1},
      {pixel, E, linear, {2.0f}, 3, 1}, {pixel, Z, linear, {2.0f}, 3, 1},
      {pixel, E, linear, {0.25f}, 1, 1}, {pixel, Z, linear, {0.25f}, 0.75f, 1},
      {pixel, B, linear, {0.25f}, 0.75f, 0.75f},
      {pixel, E, linear, {3.75f}, 8, 1}, {pixel, Z, linear, {3.75f}, 6, 1},
      {pixel, B, linear, {3.75f}, 6, 0.75f},
      // coordinates far outside or not numbers stay inside the texture
      {normalized, E, nearest, {1e30f}, 8, 1}, {normalized, E, nearest, {-inf_f}, 1, 1},
      {normalized, E, linear, {inf_f}, 8, 1}, {normalized, Z, nearest, {1e30f}, 0, 1},
      {normalized, E, nearest, {std::numeric_limits<float>::quiet_NaN()}, 1, 1},
      // pixel coordinates at the 32-bit boundaries clamp into the texture
      {pixel, E, nearest, {2147483520.0f}, 8, 1}, {pixel, E, nearest, {2147483648.0f}, 8, 1},
      {pixel, E, nearest, {3e9f}, 8, 1}, {pixel, E, nearest, {4294967296.0f}, 8, 1},
      {pixel, E, nearest, {-0.0f}, 1, 1}, {pixel, E, nearest, {-2147483648.0f}, 1, 1},
  };
  for (const sample_row& row : table) check(t, 1, 0, row);
  // repeat and mirrored repeat far away land on some texel of the texture
  for (uint8_t mode : {R, M})
    for (float u : {1e30f, -1e30f, inf_f, std::numeric_limits<float>::quiet_NaN()}) {
      // The linear filter is held to the same rule as nearest: for these inputs it has to return
      // one whole texel, not a blend.
      for (uint8_t f : {nearest, linear}) {
        px::texel got = px::sample(&t.view, px::texel_float, 1, px::sampler_state{normalized, mode, f}, &u, 0);
        // Which texel comes back is left open. A NaN result fails too, because it compares unequal
        // to all four values, and so does a blend such as 3.
        EXPECT_TRUE(got.f[0] == 1 || got.f[0] == 2 || got.f[0] == 4 || got.f[0] == 8) << u;
      }
    }
}

// 2D, 4 x 2 texels x + 10 y.
TEST(TextureSampling, TwoDimensionalReferenceTable) {
  texture t(2, px::r32float, 4, 2, 1, 1);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) t.set_float(x, y, 0, 0, float(x + 10 * y));
  // The units digit of a result shows the column and the tens digit the row, so a swapped axis is
  // visible. Mirrored nearest at (1.1, -0.2) finds column 4 and row -1, which reflect to 3 and 0,
  // giving 3. Pixel linear at (2.25, 1.0) lies at column 1.75 and row 0.5: 1.75 + 10 * 0.5 = 6.75.
  const sample_row table[] = {
      {normalized, E, linear, {0.5f, 0.5f}, 6.5f, 1},
      {normalized, R, linear, {0.125f, 0.0f}, 5, 1},    // rows 1 and 0 by repeat
      {normalized, M, linear, {1.0f, 0.75f}, 13, 1},
      {normalized, E, linear, {0.0f, 0.0f}, 0, 1},
      {normalized, B, linear, {0.375f, 1.0f}, 5.5f, 0.5f}, // row 1 and the border, columns 1 and 2
      {normalized, R, nearest, {-0.1f, 1.7f}, 13, 1},
      {normalized, M, nearest, {1.1f, -0.2f}, 3, 1},
      {pixel, E, nearest, {3.9f, 1.2f}, 13, 1},
      {pixel, Z, nearest, {1.5f, 2.0f}, 0, 1},
      {pixel, B, linear, {1.5f, 0.0f}, 0.5f, 0.5f},
      {pixel, E, linear, {2.25f, 1.0f}, 6.75f, 1},
  };
  for (const sample_row& row : table) check(t, 2, 0, row);
}

// 3D, 2 x 2 x 2 texels x + 2 y + 4 z: trilinear filtering of a linear function is exact.
TEST(TextureSampling, ThreeDimensionalReferenceTable) {
  texture t(7, px::r32float, 2, 2, 2, 1);
  for (uint32_t z = 0; z < 2; ++z)
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x) t.set_float(x, y, z, 0, float(x + 2 * y + 4 * z));
  // The weights 1, 2 and 4 give each texel its own value, so nearest results name the exact texel.
  // Pixel (1.0, 0.75, 1.25) lies at (0.5, 0.25, 0.75): 0.5 + 2 * 0.25 + 4 * 0.75 = 4. At
  // normalised z = 1.0 the sample is halfway between plane 1, whose average is 5.5, and the
  // outside: 2.75, with alpha again telling clamp to zero from border.
  const sample_row table[] = {
      {normalized, E, linear, {0.5f, 0.5f, 0.5f}, 3.5f, 1},
      {pixel, E, linear, {1.0f, 0.75f, 1.25f}, 4.0f, 1},
      {normalized, R, nearest, {0.9f, 1.6f, -0.2f}, 7, 1},
      {normalized, Z, linear, {0.5f, 0.5f, 1.0f}, 2.75f, 1},
      {normalized, B, linear, {0.5f, 0.5f, 1.0f}, 2.75f, 0.5f},
      {normalized, M, nearest, {-0.3f, 0.2f, 1.2f}, 4, 1},
      {pixel, Z, nearest, {1.0f, 1.0f, 2.0f}, 0, 1},
  };
  for (const sample_row& row : table) check(t, 3, 0, row);
}

// Arrays sample inside one layer; a layer past the last samples the last.
TEST(TextureSampling, ArraysSampleWithinTheClampedLayer) {
  texture a1(1, px::r32float, 2, 1, 1, 3);
  for (uint32_t l = 0; l < 3; ++l)
    for (uint32_t x = 0; x < 2; ++x) a1.set_float(x, 0, 0, l, float(x + 10 * l));
  check(a1, 1, 1, {normalized, E, linear, {0.5f}, 10.5f, 1});
  // Layer 7 of 3 falls back to layer 2, whose texels 20 and 21 average to 20.5.
  check(a1, 1, 7, {normalized, E, linear, {0.5f}, 20.5f, 1});
  // Repeat wraps from texel 0 to texel 1 of the same layer: (1 + 0) / 2 = 0.5. Taking a neighbour
  // from another layer would change the result.
  check(a1, 1, 0, {normalized, R, linear, {0.0f}, 0.5f, 1});

  texture a2(3, px::r8unorm, 2, 1, 1, 2);
  const uint8_t bytes[4] = {0, 255, 255, 51};
  // Layer 0 becomes {0, 255} and layer 1 {255, 51}, one row of two bytes each.
  std::memcpy(a2.bytes.data(), bytes, 4);
  px::sampler_state s{pixel, E, linear};
  // Pixel x = 1.0 is the boundary between the two texels, so both weigh one half; y = 0.5 is the
  // centre of the only row.
  float c[3] = {1.0f, 0.5f, 0.0f};
  EXPECT_EQ(px::sample(&a2.view, px::texel_float, 2, s, c, 0).f[0], 0.5f);
  // (1 + 51/255) / 2 = 0.6 has no exact binary form, so this check alone allows a rounding
  // tolerance.
  EXPECT_FLOAT_EQ(px::sample(&a2.view, px::texel_float, 2, s, c, 1).f[0], 0.6f);
  EXPECT_EQ(px::sample(&a2.view, px::texel_float, 2, s, c, 1).f[3], 1.0f);
}

// Clamp to zero gives transparent black for a format with alpha, and normalised formats sample as
// their [0,1] values.
TEST(TextureSampling, ClampToZeroWithAlphaIsTransparent) {
  texture t(2, px::rgba8unorm, 1, 1, 1, 1);
  std::memset(t.bytes.data(), 255, 4);
  // With one texel, x = 1.5 lies a full texel past its centre, so the linear filter finds both
  // neighbours outside and returns pure black. At 0.5 the sample is on the centre and the outside
  // gets no weight.
  float inside[3] = {0.5f, 0.5f, 0}, outside[3] = {1.5f, 0.5f, 0};
  for (uint8_t f : {nearest, linear}) {
    px::sampler_state s{normalized, Z, f};
    px::texel in = px::sample(&t.view, px::texel_float, 2, s, inside, 0);
    px::texel out = px::sample(&t.view, px::texel_float, 2, s, outside, 0);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(in.f[c], 1.0f);
      EXPECT_EQ(out.f[c], 0.0f);
    }
  }
}

// Integer textures take the nearest texel even with a linear filter.
TEST(TextureSampling, IntegerTexturesSampleNearest) {
  texture t(0, px::r8uint, 4, 1, 1, 1);
  const uint8_t v[4] = {10, 20, 30, 40};
  std::memcpy(t.bytes.data(), v, 4);
  // At 0.49 the coordinate is 1.96, so texel 1 (20) is expected under both filters; blending would
  // mix in a neighbour. With no alpha stored, clamp to zero reads alpha 1 outside and border reads
  // 0.
  struct { uint8_t address; float u; uint32_t red, alpha; } table[] = {
      {E, 0.5f, 30, 1}, {E, 0.49f, 20, 1}, {R, 1.1f, 10, 1}, {Z, 1.1f, 0, 1}, {B, -0.1f, 0, 0},
  };
  for (auto& row : table) {
    for (uint8_t f : {nearest, linear}) {
      px::texel got = px::sample(&t.view, px::texel_uint, 1, px::sampler_state{normalized, row.address, f}, &row.u, 0);
      EXPECT_EQ(got.u[0], row.red) << row.u;
      EXPECT_EQ(got.u[1], 0u);
      EXPECT_EQ(got.u[3], row.alpha) << row.u;
    }
  }
  texture s(0, px::r16sint, 2, 1, 1, 1);
  const int16_t w[2] = {-5, 7};
  std::memcpy(s.bytes.data(), w, 4);
  float u = 0.2f;
  // The signed member is read, so the 16-bit -5 must keep its sign and not arrive as 65531.
  EXPECT_EQ(px::sample(&s.view, px::texel_int, 1, px::sampler_state{normalized, E, linear}, &u, 0).i[0], -5);
}
