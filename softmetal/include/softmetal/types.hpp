#pragma once
// Value types and the numbers the runtime uses for statuses, formats and options.
#include <cstdint>

namespace softmetal {

struct size {
  uint64_t width = 0, height = 0, depth = 0;
};

struct origin {
  uint64_t x = 0, y = 0, z = 0;
};

struct region {
  softmetal::origin origin;
  softmetal::size size;
};

struct range {
  uint64_t location = 0, length = 0;
};

enum class command_buffer_status : uint64_t {
  not_enqueued = 0,
  enqueued = 1,
  committed = 2,
  scheduled = 3,
  completed = 4,
  error = 5,
};

enum class texture_type : uint64_t {
  type_1d = 0,
  type_1d_array = 1,
  type_2d = 2,
  type_2d_array = 3,
  type_3d = 7,
};

enum class pixel_format : uint64_t {
  invalid = 0,
  r8_unorm = 10,
  r8_snorm = 12,
  r8_uint = 13,
  r8_sint = 14,
  r16_unorm = 20,
  r16_snorm = 22,
  r16_uint = 23,
  r16_sint = 24,
  r16_float = 25,
  rg8_unorm = 30,
  rg8_snorm = 32,
  rg8_uint = 33,
  rg8_sint = 34,
  r32_uint = 53,
  r32_sint = 54,
  r32_float = 55,
  rg16_unorm = 60,
  rg16_snorm = 62,
  rg16_uint = 63,
  rg16_sint = 64,
  rg16_float = 65,
  rgba8_unorm = 70,
  rgba8_snorm = 72,
  rgba8_uint = 73,
  rgba8_sint = 74,
  rg32_uint = 103,
  rg32_sint = 104,
  rg32_float = 105,
  rgba16_unorm = 110,
  rgba16_snorm = 112,
  rgba16_uint = 113,
  rgba16_sint = 114,
  rgba16_float = 115,
  rgba32_uint = 123,
  rgba32_sint = 124,
  rgba32_float = 125,
};

// How the components of a pixel are stored.
enum class component_kind : uint32_t { unorm, snorm, uint, sint, float16, float32 };

struct pixel_format_info {
  uint32_t channels = 0;           // 1, 2 or 4; 0 for a format Soft Metal does not support
  uint32_t bytes_per_component = 0;
  component_kind kind = component_kind::unorm;
  uint32_t bytes_per_pixel() const { return channels * bytes_per_component; }
};

// Describes a pixel format; channels is 0 for an unsupported one.
pixel_format_info describe(pixel_format format) noexcept;

// Texture usage bits.
using texture_usage = uint64_t;
constexpr texture_usage texture_usage_unknown = 0;
constexpr texture_usage texture_usage_shader_read = 1;
constexpr texture_usage texture_usage_shader_write = 2;

// Resource options. All storage is shared between host and kernels.
using resource_options = uint64_t;
constexpr resource_options resource_storage_mode_shared = 0;
constexpr resource_options resource_cpu_cache_mode_default_cache = 0;

}  // namespace softmetal
