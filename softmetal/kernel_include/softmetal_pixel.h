/* Pixel formats of Soft Metal textures and texel access over a sm_texture_view: the pixel codecs
 * (normalised, integer, half and float channels), bounds-checked reads and writes of one texel,
 * and sampling with the address modes and filters of a sampler.
 *
 * Plain C++ without the standard library: the kernel-side texture types compile it into kernel
 * objects, and the host side (and its tests) use the same code, so a texture reads the same
 * everywhere. Nothing here touches memory outside the view's storage: every coordinate is checked
 * against the view's extents, and a view whose pixel size does not match its format is treated as
 * empty. */
#ifndef SOFTMETAL_PIXEL_H
#define SOFTMETAL_PIXEL_H

#include "softmetal_abi.h"

namespace softmetal {
namespace pixel {

/* The codec and access functions a kernel calls per texel: inlined wherever they are used, so that
 * a format known at the call site folds into straight loads and conversions. */
#define SOFTMETAL_PIXEL_INLINE inline __attribute__((always_inline))

/* ---- Pixel formats ---------------------------------------------------------------------------- */

/* How the channels of a format are stored. */
enum channel_kind : uint8_t {
  kind_none = 0,  /* unknown format */
  kind_unorm,     /* unsigned integer read as [0,1] */
  kind_snorm,     /* signed integer read as [-1,1] */
  kind_uint,
  kind_sint,
  kind_float      /* 16-bit: IEEE binary16; 32-bit: float */
};

/* Pixel format numbers of the runtime. */
enum format_number : uint32_t {
  r8unorm = 10, r8snorm = 12, r8uint = 13, r8sint = 14,
  r16unorm = 20, r16snorm = 22, r16uint = 23, r16sint = 24, r16float = 25,
  rg8unorm = 30, rg8snorm = 32, rg8uint = 33, rg8sint = 34,
  r32uint = 53, r32sint = 54, r32float = 55,
  rg16unorm = 60, rg16snorm = 62, rg16uint = 63, rg16sint = 64, rg16float = 65,
  rgba8unorm = 70, rgba8snorm = 72, rgba8uint = 73, rgba8sint = 74,
  rg32uint = 103, rg32sint = 104, rg32float = 105,
  rgba16unorm = 110, rgba16snorm = 112, rgba16uint = 113, rgba16sint = 114, rgba16float = 115,
  rgba32uint = 123, rgba32sint = 124, rgba32float = 125
};

struct format_info {
  uint8_t channels;       /* 1, 2 or 4; 0 for an unknown format */
  uint8_t channel_bytes;  /* 1, 2 or 4 */
  uint8_t kind;           /* channel_kind */
  constexpr uint32_t bytes_per_pixel() const { return uint32_t(channels) * channel_bytes; }
  constexpr bool has_alpha() const { return channels == 4; }
};

/* The layout of a pixel format; channels 0 for a number that is no format. */
constexpr format_info describe(uint32_t format) {
  switch (format) {
    case r8unorm: return {1, 1, kind_unorm};
    case r8snorm: return {1, 1, kind_snorm};
    case r8uint: return {1, 1, kind_uint};
    case r8sint: return {1, 1, kind_sint};
    case r16unorm: return {1, 2, kind_unorm};
    case r16snorm: return {1, 2, kind_snorm};
    case r16uint: return {1, 2, kind_uint};
    case r16sint: return {1, 2, kind_sint};
    case r16float: return {1, 2, kind_float};
    case rg8unorm: return {2, 1, kind_unorm};
    case rg8snorm: return {2, 1, kind_snorm};
    case rg8uint: return {2, 1, kind_uint};
    case rg8sint: return {2, 1, kind_sint};
    case r32uint: return {1, 4, kind_uint};
    case r32sint: return {1, 4, kind_sint};
    case r32float: return {1, 4, kind_float};
    case rg16unorm: return {2, 2, kind_unorm};
    case rg16snorm: return {2, 2, kind_snorm};
    case rg16uint: return {2, 2, kind_uint};
    case rg16sint: return {2, 2, kind_sint};
    case rg16float: return {2, 2, kind_float};
    case rgba8unorm: return {4, 1, kind_unorm};
    case rgba8snorm: return {4, 1, kind_snorm};
    case rgba8uint: return {4, 1, kind_uint};
    case rgba8sint: return {4, 1, kind_sint};
    case rg32uint: return {2, 4, kind_uint};
    case rg32sint: return {2, 4, kind_sint};
    case rg32float: return {2, 4, kind_float};
    case rgba16unorm: return {4, 2, kind_unorm};
    case rgba16snorm: return {4, 2, kind_snorm};
    case rgba16uint: return {4, 2, kind_uint};
    case rgba16sint: return {4, 2, kind_sint};
    case rgba16float: return {4, 2, kind_float};
    case rgba32uint: return {4, 4, kind_uint};
    case rgba32sint: return {4, 4, kind_sint};
    case rgba32float: return {4, 4, kind_float};
    default: return {0, 0, kind_none};
  }
}

/* Bytes of one pixel of a format; 0 for an unknown format. */
constexpr uint32_t bytes_per_pixel(uint32_t format) { return describe(format).bytes_per_pixel(); }

/* ---- Scalar conversions ----------------------------------------------------------------------- */

inline uint32_t float_bits(float f) {
  uint32_t u;
  __builtin_memcpy(&u, &f, 4);
  return u;
}

inline float bits_float(uint32_t u) {
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}

inline bool is_nan(float f) { return f != f; }

/* IEEE binary16 to float (exact). */
inline float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
  if (e == 0) {
    float v = float(m) * 5.9604644775390625e-8f; /* m * 2^-24 */
    return sign ? -v : v;
  }
  if (e == 31) return bits_float(sign | 0x7f800000u | (m << 13));
  return bits_float(sign | ((e + 112) << 23) | (m << 13));
}

/* float to IEEE binary16, rounding to nearest even; overflow gives infinity, NaN stays NaN. */
inline uint16_t float_to_half(float f) {
  uint32_t x = float_bits(f);
  uint32_t sign = (x >> 16) & 0x8000u, a = x & 0x7fffffffu;
  if (a > 0x7f800000u) return uint16_t(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
  if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00u); /* 65520 and above round to infinity */
  if (a < 0x38800000u) {                                 /* below 2^-14: subnormal or zero */
    float scaled = bits_float(a) * 16777216.0f;          /* exact: times 2^24 */
    return uint16_t(sign | uint32_t(__builtin_rintf(scaled)));
  }
  uint32_t h = (((a >> 23) - 112) << 10) | ((a >> 13) & 0x3ffu);
  uint32_t rest = a & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h; /* a carry moves into the exponent */
  return uint16_t(sign | h);
}

/* float to 32-bit integers as kernels convert: toward zero, saturating, NaN gives 0. */
inline int32_t float_to_int(float f) {
  if (is_nan(f)) return 0;
  if (f >= 2147483648.0f) return 2147483647;
  if (f <= -2147483648.0f) return -2147483647 - 1;
  return int32_t(f);
}

inline uint32_t float_to_uint(float f) {
  if (is_nan(f) || f <= 0.0f) return 0;
  if (f >= 4294967296.0f) return 4294967295u;
  return uint32_t(f);
}

/* float to a 64-bit integer, toward zero, saturating far beyond every channel's range. */
inline int64_t float_to_wide(float f) {
  if (is_nan(f)) return 0;
  if (f >= 4611686018427387904.0f) return int64_t(1) << 62;
  if (f <= -4611686018427387904.0f) return -(int64_t(1) << 62);
  return int64_t(f);
}

/* Normalised channels: unorm n reads c / (2^n - 1); snorm n reads max(c / (2^(n-1) - 1), -1).
 * Writing clamps to the range (NaN gives 0) and rounds to nearest even. */
inline float unorm_to_float(uint32_t c, uint32_t max) { return float(c) / float(max); }

inline uint32_t float_to_unorm(float f, uint32_t max) {
  if (is_nan(f) || f <= 0.0f) return 0;
  if (f >= 1.0f) return max;
  return uint32_t(__builtin_rintf(f * float(max)));
}

inline float snorm_to_float(int32_t c, int32_t max) {
  float v = float(c) / float(max);
  return v < -1.0f ? -1.0f : v;
}

inline int32_t float_to_snorm(float f, int32_t max) {
  if (is_nan(f)) return 0;
  if (f <= -1.0f) return -max;
  if (f >= 1.0f) return max;
  return int32_t(__builtin_rintf(f * float(max)));
}

/* ---- Texels ------------------------------------------------------------------------------------ */

/* The scalar type a kernel sees a texture through: texture<float>, <int> or <uint>. */
enum texel_type : uint8_t { texel_float = 0, texel_int, texel_uint };

/* Four channels as a kernel reads or writes them; the member in use follows the texel_type. */
union texel {
  float f[4];
  int32_t i[4];
  uint32_t u[4];
};

inline texel zero_texel() {
  texel t;
  for (int c = 0; c < 4; ++c) t.u[c] = 0;
  return t;
}

/* A channel of 1, 2 or 4 bytes, little endian, as the low bytes of a word: loads and stores of
 * their own width whether the width is known where they are used or not. */
SOFTMETAL_PIXEL_INLINE uint32_t load_bytes(const uint8_t* p, uint32_t bytes) {
  if (bytes == 1) return *p;
  if (bytes == 2) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

SOFTMETAL_PIXEL_INLINE void store_bytes(uint8_t* p, uint32_t raw, uint32_t bytes) {
  if (bytes == 1) {
    *p = uint8_t(raw);
  } else if (bytes == 2) {
    uint16_t v = uint16_t(raw);
    __builtin_memcpy(p, &v, 2);
  } else {
    __builtin_memcpy(p, &raw, 4);
  }
}

/* One channel of a stored pixel before it is given a texel type. */
struct channel_value {
  bool integer; /* uint and sint formats */
  float f;
  int64_t i;
};

SOFTMETAL_PIXEL_INLINE channel_value load_channel(const uint8_t* p, format_info fi, int c) {
  if (c >= fi.channels) { /* missing channels read 0, alpha 1 */
    bool integer = fi.kind == kind_uint || fi.kind == kind_sint;
    return {integer, c == 3 ? 1.0f : 0.0f, c == 3 ? 1 : 0};
  }
  p += c * fi.channel_bytes;
  uint32_t raw = load_bytes(p, fi.channel_bytes);
  switch (fi.kind) {
    case kind_unorm:
      return {false, unorm_to_float(raw, fi.channel_bytes == 1 ? 0xffu : 0xffffu), 0};
    case kind_snorm:
      return fi.channel_bytes == 1 ? channel_value{false, snorm_to_float(int8_t(raw), 127), 0}
                                   : channel_value{false, snorm_to_float(int16_t(raw), 32767), 0};
    case kind_uint: return {true, 0.0f, int64_t(raw)};
    case kind_sint:
      return {true, 0.0f,
              fi.channel_bytes == 1 ? int64_t(int8_t(raw))
              : fi.channel_bytes == 2 ? int64_t(int16_t(raw)) : int64_t(int32_t(raw))};
    case kind_float:
      return {false, fi.channel_bytes == 2 ? half_to_float(uint16_t(raw)) : bits_float(raw), 0};
    default: return {false, 0.0f, 0};
  }
}

SOFTMETAL_PIXEL_INLINE void store_channel(uint8_t* p, format_info fi, int c, channel_value v) {
  p += c * fi.channel_bytes;
  uint32_t raw = 0;
  switch (fi.kind) {
    case kind_unorm: {
      float f = v.integer ? float(v.i) : v.f;
      raw = float_to_unorm(f, fi.channel_bytes == 1 ? 0xffu : 0xffffu);
      break;
    }
    case kind_snorm: {
      float f = v.integer ? float(v.i) : v.f;
      raw = uint32_t(float_to_snorm(f, fi.channel_bytes == 1 ? 127 : 32767));
      break;
    }
    case kind_uint:
    case kind_sint: {
      /* integer channels saturate to the channel's range */
      int64_t i = v.integer ? v.i : float_to_wide(v.f);
      int64_t lo, hi;
      if (fi.kind == kind_uint) {
        lo = 0;
        hi = (int64_t(1) << (8 * fi.channel_bytes)) - 1;
      } else {
        hi = (int64_t(1) << (8 * fi.channel_bytes - 1)) - 1;
        lo = -hi - 1;
      }
      raw = uint32_t(i < lo ? lo : i > hi ? hi : i);
      break;
    }
    case kind_float: {
      float f = v.integer ? float(v.i) : v.f;
      raw = fi.channel_bytes == 2 ? float_to_half(f) : float_bits(f);
      break;
    }
    default: return;
  }
  store_bytes(p, raw, fi.channel_bytes);
}

/* Decodes the pixel at p (format fi) as a texel of the given type. Integer formats read through a
 * float texture give their values; float and normalised formats read through an integer texture
 * convert toward zero with saturation. */
SOFTMETAL_PIXEL_INLINE texel decode(const void* p, format_info fi, texel_type type) {
  texel t;
  for (int c = 0; c < 4; ++c) {
    channel_value v = load_channel(static_cast<const uint8_t*>(p), fi, c);
    switch (type) {
      case texel_float: t.f[c] = v.integer ? float(v.i) : v.f; break;
      case texel_int: t.i[c] = v.integer ? int32_t(uint32_t(v.i)) : float_to_int(v.f); break;
      case texel_uint: t.u[c] = v.integer ? uint32_t(v.i) : float_to_uint(v.f); break;
    }
  }
  return t;
}

/* Encodes a texel into the pixel at p (format fi): only the format's channels are written. */
SOFTMETAL_PIXEL_INLINE void encode(void* p, format_info fi, texel_type type, const texel& t) {
  for (int c = 0; c < fi.channels; ++c) {
    channel_value v;
    switch (type) {
      case texel_float: v = {false, t.f[c], 0}; break;
      case texel_int: v = {true, 0.0f, int64_t(t.i[c])}; break;
      default: v = {true, 0.0f, int64_t(t.u[c])}; break;
    }
    store_channel(static_cast<uint8_t*>(p), fi, c, v);
  }
}

/* Convenience forms taking a format number; an unknown format decodes as zero, encodes nothing. */
inline texel decode(const void* p, uint32_t format, texel_type type) {
  format_info fi = describe(format);
  return fi.channels ? decode(p, fi, type) : zero_texel();
}

inline void encode(void* p, uint32_t format, texel_type type, const texel& t) {
  format_info fi = describe(format);
  if (fi.channels) encode(p, fi, type, t);
}

/* ---- Texel addressing -------------------------------------------------------------------------- */

/* What texel access needs of a view, taken once when a kernel receives its texture: the extents as
 * texel coordinates see them (coordinates a texture type does not have are 1; layers counts the
 * images of a 2D or 1D array; all 0 for an unusable view, so that every texel lies outside), the
 * strides and the format. Kernels keep it by value: its fields stay in registers across a kernel's
 * loops, and the format test of every access is the same at every texel. */
struct bound_view {
  uint8_t* data;
  uint32_t width, height, depth, layers;
  uint32_t format;      /* the runtime's format number; 0 for an unusable view */
  format_info layout;   /* describe(format) */
  size_t bytes_per_pixel, bytes_per_row, bytes_per_image;
  bool empty() const { return !width || !height || !depth || !layers; }
};

/* The bound form of a view; a null or unusable view (unknown format, a pixel size that does not
 * match the format, an unknown texture type) binds as empty. */
inline bound_view bind(const sm_texture_view* v) {
  bound_view b = {nullptr, 0, 0, 0, 0, 0, {0, 0, kind_none}, 0, 0, 0};
  if (!v || !v->data) return b;
  format_info fi = describe(v->pixel_format);
  if (!fi.channels || fi.bytes_per_pixel() != v->bytes_per_pixel) return b;
  uint32_t h = 1, d = 1, a = 1;
  switch (v->texture_type) {
    case 0: break;                                     /* 1D */
    case 1: a = v->array_length; break;                /* 1D array */
    case 2: h = v->height; break;                      /* 2D */
    case 3: h = v->height; a = v->array_length; break; /* 2D array */
    case 7: h = v->height; d = v->depth; break;        /* 3D */
    default: return b;
  }
  b.data = static_cast<uint8_t*>(v->data);
  b.width = v->width;
  b.height = h;
  b.depth = d;
  b.layers = a;
  b.format = v->pixel_format;
  b.layout = fi;
  b.bytes_per_pixel = v->bytes_per_pixel;
  b.bytes_per_row = v->bytes_per_row;
  b.bytes_per_image = v->bytes_per_image;
  return b;
}

/* Address of texel (x, y, z, layer), or null when it lies outside the view. */
SOFTMETAL_PIXEL_INLINE uint8_t* locate(const bound_view& b, uint32_t x, uint32_t y, uint32_t z,
                                       uint32_t layer) {
  if (x >= b.width || y >= b.height || z >= b.depth || layer >= b.layers) return nullptr;
  /* depth or layers is 1, so one of z and layer is 0: the slice is their sum */
  return b.data + size_t(x) * b.bytes_per_pixel + size_t(y) * b.bytes_per_row +
         size_t(z + layer) * b.bytes_per_image;
}

/* The general codec for the pixel at p of a view with the layout, out of line: one copy per texel
 * type serves the formats that have no inline form below. */
template <texel_type Type>
__attribute__((noinline)) texel load_general(const uint8_t* p, format_info layout) {
  return decode(p, layout, Type);
}
template <texel_type Type>
__attribute__((noinline)) void store_general(uint8_t* p, format_info layout, const texel& t) {
  encode(p, layout, Type, t);
}

/* Calls fixed(layout) with the layout of the view's format as a constant for the formats that
 * textures of the texel type usually have, whose codecs fold into a few plain loads, stores and
 * conversions (4 x 32-bit, 1 x 32-bit and 4 x 8-bit unorm channels for float texels; 4 x 32-bit
 * channels, and 4 x 8-bit for uint, for integer texels); calls general() for every other format.
 * Every fixed format costs code at every access of a kernel, so the list stays short. */
template <texel_type Type, class Fixed, class General>
SOFTMETAL_PIXEL_INLINE auto with_layout(const bound_view& b, Fixed fixed, General general)
    -> decltype(general()) {
#define SOFTMETAL_PIXEL_FIXED(FORMAT) \
  case FORMAT: return fixed(describe(FORMAT));
  if constexpr (Type == texel_float) {
    switch (b.format) {
      SOFTMETAL_PIXEL_FIXED(rgba32float)
      SOFTMETAL_PIXEL_FIXED(r32float)
      SOFTMETAL_PIXEL_FIXED(rgba8unorm)
      default: break;
    }
  } else if constexpr (Type == texel_int) {
    switch (b.format) {
      SOFTMETAL_PIXEL_FIXED(rgba32sint)
      default: break;
    }
  } else {
    switch (b.format) {
      SOFTMETAL_PIXEL_FIXED(rgba32uint)
      SOFTMETAL_PIXEL_FIXED(rgba8uint)
      default: break;
    }
  }
#undef SOFTMETAL_PIXEL_FIXED
  return general();
}

/* The pixel at p (inside the view) as a texel of the type. */
template <texel_type Type>
struct pixel_load {
  const uint8_t* p;
  SOFTMETAL_PIXEL_INLINE texel operator()(format_info fi) const { return decode(p, fi, Type); }
  SOFTMETAL_PIXEL_INLINE texel operator()() const { return load_general<Type>(p, layout); }
  format_info layout;
};
template <texel_type Type>
SOFTMETAL_PIXEL_INLINE texel load(const bound_view& b, const uint8_t* p) {
  const pixel_load<Type> f = {p, b.layout};
  return with_layout<Type>(b, f, f);
}

/* Stores a texel of the type into the pixel at p (inside the view). */
template <texel_type Type>
struct pixel_store {
  uint8_t* p;
  const texel& t;
  format_info layout;
  SOFTMETAL_PIXEL_INLINE void operator()(format_info fi) const { encode(p, fi, Type, t); }
  SOFTMETAL_PIXEL_INLINE void operator()() const { store_general<Type>(p, layout, t); }
};
template <texel_type Type>
SOFTMETAL_PIXEL_INLINE void store(const bound_view& b, uint8_t* p, const texel& t) {
  const pixel_store<Type> f = {p, t, b.layout};
  with_layout<Type>(b, f, f);
}

/* Reads one texel; outside the texture every channel reads 0. */
inline texel read(const sm_texture_view* v, texel_type type, uint32_t x, uint32_t y, uint32_t z,
                  uint32_t layer) {
  bound_view b = bind(v);
  const uint8_t* p = locate(b, x, y, z, layer);
  return p ? decode(p, b.layout, type) : zero_texel();
}

/* Writes one texel; outside the texture nothing is written. */
inline void write(const sm_texture_view* v, texel_type type, uint32_t x, uint32_t y, uint32_t z,
                  uint32_t layer, const texel& t) {
  bound_view b = bind(v);
  uint8_t* p = locate(b, x, y, z, layer);
  if (p) encode(p, b.layout, type, t);
}

/* ---- Sampling ---------------------------------------------------------------------------------- */

/* Address modes and filters; the kernel-side enums use the same numbers. */
enum address_mode : uint8_t {
  address_repeat = 0,
  address_mirrored_repeat,
  address_clamp_to_edge,
  address_clamp_to_zero,   /* outside: 0 in every channel, alpha 1 for formats without alpha */
  address_clamp_to_border  /* outside: transparent black */
};

struct sampler_state {
  uint8_t normalized; /* 1: coordinates in [0,1] across the texture; 0: in pixels */
  uint8_t address;    /* address_mode, for every coordinate */
  uint8_t linear;     /* 1: linear filter; 0: nearest */
};

/* Maps a texel index to one inside [0, n) by the address mode; -1 stands for the border. */
SOFTMETAL_PIXEL_INLINE int64_t wrap_index(int64_t i, uint32_t n, uint8_t mode) {
  int64_t size = n;
  switch (mode) {
    case address_repeat: {
      int64_t r = i % size;
      return r < 0 ? r + size : r;
    }
    case address_mirrored_repeat: {
      int64_t period = 2 * size, r = i % period;
      if (r < 0) r += period;
      return r < size ? r : period - 1 - r;
    }
    case address_clamp_to_edge: return i < 0 ? 0 : i >= size ? size - 1 : i;
    default: return i < 0 || i >= size ? -1 : i;
  }
}

/* The texel index below a coordinate in texel units; NaN counts as 0. */
SOFTMETAL_PIXEL_INLINE int64_t floor_index(float x) { return float_to_wide(__builtin_floorf(x)); }

/* floor(x) clamped into [0, n) (NaN gives 0) for n > 0: wrap_index(floor_index(x), n,
 * address_clamp_to_edge) without a branch, so that the samples of a kernel that share a
 * coordinate share its index. */
SOFTMETAL_PIXEL_INLINE int64_t clamped_index(float x, uint32_t n) {
  float f = __builtin_floorf(x);
  f = f > 0.0f ? f : 0.0f;                   /* below 0, or NaN */
  f = f < 4294967296.0f ? f : 4294967296.0f; /* past every index alike */
  const uint64_t i = uint64_t(int64_t(f));   /* a whole number in [0, 2^32] */
  return i < n ? int64_t(i) : int64_t(n) - 1;
}

/* The one or two texel indices a coordinate touches along one axis of n texels, and the weight of
 * the second. */
struct axis_taps {
  int64_t index[2];
  float weight1;
  int count;
};

SOFTMETAL_PIXEL_INLINE axis_taps taps_along(float coord, uint32_t n, const sampler_state& s,
                                            bool linear) {
  axis_taps t;
  float x = s.normalized ? coord * float(n) : coord;
  if (linear) {
    x -= 0.5f;
    float fl = __builtin_floorf(x);
    int64_t i0 = float_to_wide(fl);
    t.index[0] = wrap_index(i0, n, s.address);
    t.index[1] = wrap_index(i0 + 1, n, s.address);
    float w = x - fl;
    t.weight1 = w >= 0.0f && w < 1.0f ? w : 0.0f; /* 0 for coordinates that are no finite number */
    t.count = 2;
  } else {
    t.index[0] = t.index[1] = s.address == address_clamp_to_edge && n > 0 ? clamped_index(x, n)
                                                                          : wrap_index(floor_index(x), n, s.address);
    t.weight1 = 0.0f;
    t.count = 1;
  }
  return t;
}

/* The sample outside the texture for the address mode (clamp to zero or clamp to border). */
SOFTMETAL_PIXEL_INLINE texel border_texel(const bound_view& b, texel_type type, uint8_t mode) {
  texel t = zero_texel();
  if (mode == address_clamp_to_zero && !b.layout.has_alpha()) {
    if (type == texel_float) t.f[3] = 1.0f;
    else t.u[3] = 1;
  }
  return t;
}

/* The one or two taps of every axis for a sample at coord[0..dims-1] (coordinates past dims take
 * texel 0 alone). */
SOFTMETAL_PIXEL_INLINE void taps_of(const bound_view& b, int dims, const sampler_state& s,
                                    const float* coord, bool linear, axis_taps axis[3]) {
  const uint32_t size[3] = {b.width, b.height, b.depth};
  for (int k = 0; k < 3; ++k) {
    if (k < dims) {
      axis[k] = taps_along(coord[k], size[k], s, linear);
    } else {
      axis[k].index[0] = axis[k].index[1] = 0;
      axis[k].weight1 = 0.0f;
      axis[k].count = 1;
    }
  }
}

/* A linear sample of a float view (see sample below), out of line: the weighted taps. */
inline __attribute__((noinline)) texel sample_linear(const bound_view b, int dims,
                                                     sampler_state s, const float* coord,
                                                     uint32_t layer) {
  axis_taps axis[3];
  taps_of(b, dims, s, coord, true, axis);
  const texel border = border_texel(b, texel_float, s.address);
  texel out;
  for (int c = 0; c < 4; ++c) out.f[c] = 0.0f;
  for (int tz = 0; tz < axis[2].count; ++tz) {
    float wz = axis[2].count == 1 ? 1.0f : tz ? axis[2].weight1 : 1.0f - axis[2].weight1;
    for (int ty = 0; ty < axis[1].count; ++ty) {
      float wy = axis[1].count == 1 ? 1.0f : ty ? axis[1].weight1 : 1.0f - axis[1].weight1;
      for (int tx = 0; tx < axis[0].count; ++tx) {
        float wx = axis[0].count == 1 ? 1.0f : tx ? axis[0].weight1 : 1.0f - axis[0].weight1;
        float w = wx * wy * wz;
        if (w == 0.0f) continue; /* a tap without weight contributes nothing, not even NaN */
        int64_t ix = axis[0].index[tx], iy = axis[1].index[ty], iz = axis[2].index[tz];
        texel t = border;
        if (ix >= 0 && iy >= 0 && iz >= 0) {
          const uint8_t* p = locate(b, uint32_t(ix), uint32_t(iy), uint32_t(iz), layer);
          if (p) t = load<texel_float>(b, p);
        }
        for (int c = 0; c < 4; ++c) out.f[c] += w * t.f[c];
      }
    }
  }
  return out;
}

/* The pixel a nearest sample of the (non-empty) view at coord[0..dims-1] takes in the given array
 * layer (see sample below), or null where it takes the border. */
SOFTMETAL_PIXEL_INLINE const uint8_t* nearest_pixel(const bound_view& b, int dims, const sampler_state& s,
                                                    const float* coord, uint32_t layer) {
  layer = layer < b.layers ? layer : b.layers - 1;
  axis_taps axis[3];
  taps_of(b, dims, s, coord, false, axis);
  const int64_t ix = axis[0].index[0], iy = axis[1].index[0], iz = axis[2].index[0];
  /* A border index is -1; every other index of the address modes lies inside the view, and the
   * layer was clamped into it above: the pixel is addressed without locate's tests. */
  if (ix < 0 || iy < 0 || iz < 0) return nullptr;
  return b.data + size_t(ix) * b.bytes_per_pixel + size_t(iy) * b.bytes_per_row +
         size_t(uint32_t(iz) + layer) * b.bytes_per_image;
}

/* The byte offset of the pixel a nearest, clamp-to-edge sample of the (non-empty) view at
 * coord[0..dims-1] takes in the given array layer, for pixels of the given size: nearest_pixel's
 * pixel in a few branch-free steps, which a kernel may work out before it knows the view usable. */
SOFTMETAL_PIXEL_INLINE size_t clamped_offset(const bound_view& b, int dims, const sampler_state& s,
                                             const float* coord, uint32_t layer, size_t pixel_bytes) {
  const uint32_t size[3] = {b.width, b.height, b.depth};
  size_t at[3] = {0, 0, 0};
  for (int k = 0; k < dims && k < 3; ++k)
    at[k] = size_t(clamped_index(s.normalized ? coord[k] * float(size[k]) : coord[k], size[k]));
  layer = layer < b.layers ? layer : b.layers - 1;
  return at[0] * pixel_bytes + at[1] * b.bytes_per_row + size_t(uint32_t(at[2]) + layer) * b.bytes_per_image;
}

/* Samples the view at coord[0..dims-1] (dims 1 to 3; coordinates past dims are 0) in the given
 * array layer, clamped into the array. Integer texels always take the nearest texel. An empty view
 * samples 0. The nearest texel is inlined where a kernel samples, so that its sampler's constant
 * modes fold; a linear sample (four taps in 2D) is a call. */
template <texel_type Type>
SOFTMETAL_PIXEL_INLINE texel sample(const bound_view& b, int dims, const sampler_state& s,
                                    const float* coord, uint32_t layer) {
  if (b.empty()) return zero_texel();
  layer = layer < b.layers ? layer : b.layers - 1;
  if (s.linear && Type == texel_float) return sample_linear(b, dims, s, coord, layer);
  const uint8_t* p = nearest_pixel(b, dims, s, coord, layer);
  return p ? load<Type>(b, p) : border_texel(b, Type, s.address);
}

/* Samples a view (see sample above) with the texel type given at run time: the host's form. */
inline texel sample(const sm_texture_view* v, texel_type type, int dims, const sampler_state& s,
                    const float* coord, uint32_t layer) {
  bound_view b = bind(v);
  switch (type) {
    case texel_float: return sample<texel_float>(b, dims, s, coord, layer);
    case texel_int: return sample<texel_int>(b, dims, s, coord, layer);
    default: return sample<texel_uint>(b, dims, s, coord, layer);
  }
}

}  // namespace pixel
}  // namespace softmetal

#endif
