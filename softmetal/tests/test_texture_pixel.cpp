// Pixel codecs and texel access of textures, on the host: every pixel format's conversions,
// bounds checks that keep reads and writes inside the texture, and texel addressing per texture
// type. Sampling has its own table in test_texture_sampling.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "../kernel_include/softmetal_pixel.h"

namespace px = softmetal::pixel;

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// One channel value: what a kernel writes, the raw channel stored, and what reading it gives.
// Integer kinds use the integer members, the others the float members.
struct channel_case {
  double in;
  uint32_t raw;
  double out;
};

struct kind_cases {
  uint8_t kind;
  uint8_t bytes;
  std::vector<channel_case> cases;
};

const std::vector<kind_cases>& all_kind_cases() {
  static const std::vector<kind_cases> table = {
      {px::kind_unorm, 1,
       {{0.0, 0, 0.0}, {1.0, 255, 1.0}, {0.5, 128, 128 / 255.0}, {2.0, 255, 1.0},
        {-1.0, 0, 0.0}, {nan_f, 0, 0.0}, {0.2, 51, 51 / 255.0}}},
      {px::kind_unorm, 2,
       {{0.5, 32768, 32768 / 65535.0}, {1.0, 65535, 1.0}, {-3.0, 0, 0.0},
        {0.25, 16384, 16384 / 65535.0}, {7.0, 65535, 1.0}}},
      {px::kind_snorm, 1,
       {{-1.0, 0x81, -1.0}, {1.0, 127, 1.0}, {0.5, 64, 64 / 127.0}, {-2.0, 0x81, -1.0},
        {nan_f, 0, 0.0}, {-0.25, 0xe0, -32 / 127.0}}},
      {px::kind_snorm, 2,
       {{-1.0, 0x8001, -1.0}, {0.5, 16384, 16384 / 32767.0}, {3.0, 32767, 1.0},
        {-0.5, 0xc000, -16384 / 32767.0}}},
      {px::kind_uint, 1, {{300, 255, 255}, {7, 7, 7}, {0, 0, 0}, {255, 255, 255}}},
      {px::kind_uint, 2, {{70000, 65535, 65535}, {1234, 1234, 1234}, {65535, 65535, 65535}}},
      {px::kind_uint, 4, {{4000000000.0, 4000000000u, 4000000000.0}, {1, 1, 1}, {0, 0, 0}}},
      {px::kind_sint, 1,
       {{-200, 0x80, -128}, {-5, 0xfb, -5}, {127, 0x7f, 127}, {1000, 0x7f, 127}}},
      {px::kind_sint, 2, {{-40000, 0x8000, -32768}, {-2, 0xfffe, -2}, {32767, 0x7fff, 32767}}},
      {px::kind_sint, 4,
       {{-7, 0xfffffff9u, -7}, {-2147483648.0, 0x80000000u, -2147483648.0}, {99, 99, 99}}},
      {px::kind_float, 2,
       {{1.0, 0x3c00, 1.0}, {-2.0, 0xc000, -2.0}, {65520.0, 0x7c00, inf_f},
        {std::ldexp(1.0, -24), 0x0001, std::ldexp(1.0, -24)}, {1 / 3.0, 0x3555, 0.333251953125},
        {65504.0, 0x7bff, 65504.0}, {1 + std::ldexp(1.0, -11), 0x3c00, 1.0},
        {1 + 3 * std::ldexp(1.0, -11), 0x3c02, 1 + std::ldexp(1.0, -9)},
        {-inf_f, 0xfc00, -inf_f}}},
      {px::kind_float, 4,
       {{1.5, 0x3fc00000u, 1.5}, {-0.125, 0xbe000000u, -0.125}, {1e30, 0x7149f2cau, 1e30f}}},
  };
  return table;
}

struct format_row {
  uint32_t number;
  uint8_t channels, bytes, kind;
};

// Every pixel format with its layout.
const std::vector<format_row> all_formats = {
    {10, 1, 1, px::kind_unorm},  {12, 1, 1, px::kind_snorm},  {13, 1, 1, px::kind_uint},
    {14, 1, 1, px::kind_sint},   {20, 1, 2, px::kind_unorm},  {22, 1, 2, px::kind_snorm},
    {23, 1, 2, px::kind_uint},   {24, 1, 2, px::kind_sint},   {25, 1, 2, px::kind_float},
    {30, 2, 1, px::kind_unorm},  {32, 2, 1, px::kind_snorm},  {33, 2, 1, px::kind_uint},
    {34, 2, 1, px::kind_sint},   {53, 1, 4, px::kind_uint},   {54, 1, 4, px::kind_sint},
    {55, 1, 4, px::kind_float},  {60, 2, 2, px::kind_unorm},  {62, 2, 2, px::kind_snorm},
    {63, 2, 2, px::kind_uint},   {64, 2, 2, px::kind_sint},   {65, 2, 2, px::kind_float},
    {70, 4, 1, px::kind_unorm},  {72, 4, 1, px::kind_snorm},  {73, 4, 1, px::kind_uint},
    {74, 4, 1, px::kind_sint},   {103, 2, 4, px::kind_uint},  {104, 2, 4, px::kind_sint},
    {105, 2, 4, px::kind_float}, {110, 4, 2, px::kind_unorm}, {112, 4, 2, px::kind_snorm},
    {113, 4, 2, px::kind_uint},  {114, 4, 2, px::kind_sint},  {115, 4, 2, px::kind_float},
    {123, 4, 4, px::kind_uint},  {124, 4, 4, px::kind_sint},  {125, 4, 4, px::kind_float},
};

const kind_cases& cases_for(const format_row& f) {
  for (const kind_cases& k : all_kind_cases())
    if (k.kind == f.kind && k.bytes == f.bytes) return k;
  throw std::logic_error("no cases");
}

// The texel type a kernel uses for a format: float for normalised and float formats.
px::texel_type natural_texel(uint8_t kind) {
  return kind == px::kind_uint ? px::texel_uint : kind == px::kind_sint ? px::texel_int : px::texel_float;
}

void set_lane(px::texel& t, px::texel_type type, int c, double v) {
  if (type == px::texel_float) t.f[c] = float(v);
  else if (type == px::texel_int) t.i[c] = int32_t(int64_t(v));
  else t.u[c] = uint32_t(int64_t(v));
}

double get_lane(const px::texel& t, px::texel_type type, int c) {
  return type == px::texel_float ? double(t.f[c]) : type == px::texel_int ? double(t.i[c]) : double(t.u[c]);
}

// Float lanes compare as floats: the reference quotients are worked out in double.
void expect_lane(px::texel_type type, double got, double want, const std::string& where) {
  if (type == px::texel_float) EXPECT_EQ(float(got), float(want)) << where;
  else EXPECT_EQ(got, want) << where;
}

}  // namespace

TEST(TexturePixel, FormatTableHasEveryFormat) {
  for (const format_row& f : all_formats) {
    px::format_info fi = px::describe(f.number);
    EXPECT_EQ(fi.channels, f.channels) << f.number;
    EXPECT_EQ(fi.channel_bytes, f.bytes) << f.number;
    EXPECT_EQ(fi.kind, f.kind) << f.number;
    EXPECT_EQ(px::bytes_per_pixel(f.number), uint32_t(f.channels) * f.bytes) << f.number;
  }
  for (uint32_t unknown : {0u, 1u, 11u, 71u, 80u, 126u, 0xffffffffu}) {
    EXPECT_EQ(px::describe(unknown).channels, 0) << unknown;
    EXPECT_EQ(px::bytes_per_pixel(unknown), 0u) << unknown;
  }
}

// Each format stores exactly its channels with the format's conversion and reads them back, with
// missing channels reading 0 and alpha 1; every case visits every channel position.
TEST(TexturePixel, EveryFormatEncodesAndDecodesItsChannels) {
  for (const format_row& f : all_formats) {
    const std::vector<channel_case>& cases = cases_for(f).cases;
    px::texel_type type = natural_texel(f.kind);
    for (size_t rot = 0; rot < cases.size(); ++rot) {
      std::string where = "format " + std::to_string(f.number) + " rotation " + std::to_string(rot);
      px::texel in;
      for (int c = 0; c < 4; ++c) set_lane(in, type, c, cases[(rot + c) % cases.size()].in);
      uint8_t pixel[24];
      std::memset(pixel, 0xa5, sizeof pixel);
      px::encode(pixel, f.number, type, in);
      for (int c = 0; c < f.channels; ++c) {
        uint32_t raw = 0;
        std::memcpy(&raw, pixel + c * f.bytes, f.bytes);
        EXPECT_EQ(raw, cases[(rot + c) % cases.size()].raw) << where << " channel " << c;
      }
      for (size_t b = size_t(f.channels) * f.bytes; b < sizeof pixel; ++b)
        ASSERT_EQ(pixel[b], 0xa5) << where << ": byte " << b << " past the pixel written";
      px::texel out = px::decode(pixel, f.number, type);
      for (int c = 0; c < 4; ++c) {
        double want = c < f.channels ? cases[(rot + c) % cases.size()].out : c == 3 ? 1.0 : 0.0;
        expect_lane(type, get_lane(out, type, c), want, where + " channel " + std::to_string(c));
      }
    }
  }
}

TEST(TexturePixel, SnormReadsMostNegativeAsMinusOne) {
  uint8_t b8 = 0x80;
  EXPECT_EQ(px::decode(&b8, px::r8snorm, px::texel_float).f[0], -1.0f);
  uint16_t b16 = 0x8000;
  EXPECT_EQ(px::decode(&b16, px::r16snorm, px::texel_float).f[0], -1.0f);
}

TEST(TexturePixel, HalfDecodesSpecialValues) {
  struct { uint16_t bits; float want; } table[] = {
      {0x0000, 0.0f}, {0x8000, -0.0f}, {0x03ff, std::ldexp(1023.0f, -24)}, {0x0400, std::ldexp(1.0f, -14)},
      {0x7c00, inf_f}, {0xfc00, -inf_f}, {0x3800, 0.5f}, {0xc400, -4.0f},
  };
  for (auto& row : table) {
    float got = px::half_to_float(row.bits);
    EXPECT_EQ(got, row.want) << std::hex << row.bits;
    EXPECT_EQ(std::signbit(got), std::signbit(row.want)) << std::hex << row.bits;
    EXPECT_EQ(px::float_to_half(row.want), row.bits) << std::hex << row.bits;
  }
  EXPECT_TRUE(std::isnan(px::half_to_float(0x7e00)));
  uint16_t h = px::float_to_half(nan_f);
  EXPECT_EQ(h & 0x7c00, 0x7c00);
  EXPECT_NE(h & 0x3ff, 0);
  // a value below half the smallest subnormal rounds to zero; a tie below the normals rounds even
  EXPECT_EQ(px::float_to_half(std::ldexp(1.0f, -26)), 0x0000);
  EXPECT_EQ(px::float_to_half(std::ldexp(3.0f, -25)), 0x0002);
  EXPECT_EQ(px::float_to_half(std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25)), 0x0400);
}

// Through a texture of another scalar type: integer formats give their values to float textures,
// float formats convert toward zero with saturation for integer textures.
TEST(TexturePixel, ReadsThroughAnotherTexelType) {
  uint8_t u8[4] = {200, 1, 2, 3};
  EXPECT_EQ(px::decode(u8, px::rgba8uint, px::texel_float).f[0], 200.0f);
  int8_t s8 = -3;
  EXPECT_EQ(px::decode(&s8, px::r8sint, px::texel_float).f[0], -3.0f);
  EXPECT_EQ(px::decode(&s8, px::r8sint, px::texel_float).f[3], 1.0f);
  float f[2] = {-2.75f, 5e9f};
  px::texel asint = px::decode(f, px::rg32float, px::texel_int);
  EXPECT_EQ(asint.i[0], -2);
  EXPECT_EQ(asint.i[1], 2147483647);
  EXPECT_EQ(asint.i[3], 1);
  px::texel asuint = px::decode(f, px::rg32float, px::texel_uint);
  EXPECT_EQ(asuint.u[0], 0u);
  EXPECT_EQ(asuint.u[1], 4294967295u);
  uint8_t unorm = 255;
  EXPECT_EQ(px::decode(&unorm, px::r8unorm, px::texel_uint).u[0], 1u);
  px::texel t;
  t.f[0] = 3.9f;
  uint8_t out = 0;
  px::encode(&out, px::r8uint, px::texel_float, t);
  EXPECT_EQ(out, 3);
}

TEST(TexturePixel, UnknownFormatDecodesZeroAndWritesNothing) {
  uint8_t p[16];
  std::memset(p, 0x5a, sizeof p);
  px::texel t = px::decode(p, 999u, px::texel_uint);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(t.u[c], 0u);
  t.u[0] = t.u[1] = t.u[2] = t.u[3] = 7;
  px::encode(p, 999u, px::texel_uint, t);
  for (uint8_t b : p) EXPECT_EQ(b, 0x5a);
}

namespace {

// A texture's storage with guard bytes on both sides, laid out with padded rows and images.
struct storage {
  static constexpr size_t guard = 64;
  std::vector<uint8_t> bytes;
  sm_texture_view view{};

  storage(uint32_t type, uint32_t format, uint32_t w, uint32_t h, uint32_t d, uint32_t layers) {
    size_t bpp = px::bytes_per_pixel(format);
    size_t row = w * bpp + 8, image = row * h + 16;
    size_t slices = type == 7 ? d : (type == 1 || type == 3) ? layers : 1;
    bytes.assign(guard + image * slices + guard, 0xee);
    view.data = bytes.data() + guard;
    view.texture_type = type;
    view.pixel_format = format;
    view.width = w;
    view.height = h;
    view.depth = d;
    view.array_length = layers;
    view.bytes_per_pixel = bpp;
    view.bytes_per_row = row;
    view.bytes_per_image = image;
  }
  size_t offset(uint32_t x, uint32_t y, uint32_t slice) const {
    return guard + x * view.bytes_per_pixel + y * view.bytes_per_row + slice * view.bytes_per_image;
  }
  bool guards_intact() const {
    for (size_t i = 0; i < guard; ++i)
      if (bytes[i] != 0xee || bytes[bytes.size() - 1 - i] != 0xee) return false;
    return true;
  }
};

px::texel uint_texel(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  px::texel t;
  t.u[0] = a, t.u[1] = b, t.u[2] = c, t.u[3] = d;
  return t;
}

}  // namespace

// Texel (x, y, z, layer) lies at x * pixel + y * row + slice * image for every texture type, where
// the slice is the depth of a 3D texture or the layer of an array.
TEST(TextureAccess, EveryTextureTypeAddressesItsTexels) {
  struct row {
    uint32_t type, w, h, d, layers;
    uint32_t x, y, z, layer, slice;
  } table[] = {
      {0, 5, 1, 1, 1, 4, 0, 0, 0, 0},    {1, 5, 1, 1, 3, 3, 0, 0, 2, 2},
      {2, 4, 3, 1, 1, 3, 2, 0, 0, 0},    {3, 4, 3, 1, 4, 1, 2, 0, 3, 3},
      {7, 3, 2, 5, 1, 2, 1, 4, 0, 4},
  };
  for (const row& r : table) {
    storage s(r.type, px::rg16uint, r.w, r.h, r.d, r.layers);
    px::write(&s.view, px::texel_uint, r.x, r.y, r.z, r.layer, uint_texel(0x1234, 0xabcd));
    uint16_t got[2];
    std::memcpy(got, &s.bytes[s.offset(r.x, r.y, r.slice)], 4);
    EXPECT_EQ(got[0], 0x1234) << "type " << r.type;
    EXPECT_EQ(got[1], 0xabcd) << "type " << r.type;
    px::texel back = px::read(&s.view, px::texel_uint, r.x, r.y, r.z, r.layer);
    EXPECT_EQ(back.u[0], 0x1234u);
    EXPECT_EQ(back.u[1], 0xabcdu);
    EXPECT_EQ(back.u[2], 0u);
    EXPECT_EQ(back.u[3], 1u);
    size_t written = 0;
    for (uint8_t b : s.bytes) written += b != 0xee;
    EXPECT_EQ(written, 4u) << "type " << r.type;
  }
}

// Coordinates outside the texture, or a coordinate its type does not have, read 0 and write
// nothing; neither the guard bytes nor the padding of rows and images are touched.
TEST(TextureAccess, OutOfRangeNeverTouchesForeignMemory) {
  struct row {
    uint32_t type, w, h, d, layers;
  } textures[] = {{0, 3, 1, 1, 1}, {1, 3, 1, 1, 2}, {2, 3, 2, 1, 1}, {3, 3, 2, 1, 2}, {7, 3, 2, 2, 1}};
  const uint32_t big = 0xffffffffu;
  for (const row& t : textures) {
    storage s(t.type, px::rgba32uint, t.w, t.h, t.d, t.layers);
    // fill the texels so reads of them are distinguishable from zero
    for (uint32_t l = 0; l < t.layers; ++l)
      for (uint32_t z = 0; z < t.d; ++z)
        for (uint32_t y = 0; y < t.h; ++y)
          for (uint32_t x = 0; x < t.w; ++x) px::write(&s.view, px::texel_uint, x, y, z, l, uint_texel(9, 9, 9, 9));
    std::vector<uint8_t> before = s.bytes;
    struct { uint32_t x, y, z, layer; } outside[] = {
        {t.w, 0, 0, 0}, {0, t.h, 0, 0}, {0, 0, t.d, 0}, {0, 0, 0, t.layers}, {big, 0, 0, 0},
        {0, big, 0, 0}, {0, 0, big, 0}, {0, 0, 0, big}, {big, big, big, big}, {t.w - 1, t.h, 0, 0},
    };
    for (auto& o : outside) {
      px::write(&s.view, px::texel_uint, o.x, o.y, o.z, o.layer, uint_texel(1, 2, 3, 4));
      px::texel r = px::read(&s.view, px::texel_uint, o.x, o.y, o.z, o.layer);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(r.u[c], 0u) << "type " << t.type << " at " << o.x << "," << o.y << "," << o.z << "," << o.layer;
    }
    EXPECT_TRUE(s.bytes == before) << "type " << t.type;
    EXPECT_TRUE(s.guards_intact());
  }
}

// A view that cannot be used safely reads 0 and writes nothing: no view, no storage, an unknown
// format, a pixel size that disagrees with the format, an unknown texture type, empty extents.
TEST(TextureAccess, UnusableViewsAreEmpty) {
  EXPECT_EQ(px::read(nullptr, px::texel_uint, 0, 0, 0, 0).u[0], 0u);
  px::write(nullptr, px::texel_uint, 0, 0, 0, 0, uint_texel(1));
  float c[3] = {0.5f, 0.5f, 0.5f};
  EXPECT_EQ(px::sample(nullptr, px::texel_float, 2, px::sampler_state{1, 2, 1}, c, 0).f[3], 0.0f);

  auto check = [&](storage& s, const char* what) {
    std::vector<uint8_t> before = s.bytes;
    px::write(&s.view, px::texel_uint, 0, 0, 0, 0, uint_texel(1, 1, 1, 1));
    EXPECT_TRUE(s.bytes == before) << what;
    EXPECT_EQ(px::read(&s.view, px::texel_uint, 0, 0, 0, 0).u[3], 0u) << what;
    EXPECT_EQ(px::sample(&s.view, px::texel_uint, 2, px::sampler_state{1, 2, 0}, c, 0).u[3], 0u) << what;
  };
  storage no_data(2, px::r8uint, 4, 4, 1, 1);
  no_data.view.data = nullptr;
  px::write(&no_data.view, px::texel_uint, 0, 0, 0, 0, uint_texel(1));
  EXPECT_EQ(px::read(&no_data.view, px::texel_uint, 0, 0, 0, 0).u[3], 0u);
  storage unknown(2, px::r8uint, 4, 4, 1, 1);
  unknown.view.pixel_format = 71;
  check(unknown, "unknown format");
  storage mismatch(2, px::r8uint, 4, 4, 1, 1);
  mismatch.view.pixel_format = px::rgba32uint;
  check(mismatch, "pixel size of another format");
  storage bad_type(2, px::r8uint, 4, 4, 1, 1);
  bad_type.view.texture_type = 5;
  check(bad_type, "unknown texture type");
  storage empty(3, px::r8uint, 4, 4, 1, 0);
  check(empty, "array without layers");
}
