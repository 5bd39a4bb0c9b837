#pragma once
// Sampler modes of image reads.

#include <cstdint>

namespace tamrix {

// How a read with floating-point coordinates samples an image: exactly one address mode (mask
// 0x3e) and one filter (mask 0xc0); the repeat modes need normalised coordinates. Other bits mean
// nothing but make a sampler of their own.
enum sampler_mode : std::uint32_t {
  coord_normalized = 0x1,
  address_mirrored_repeat = 0x2,
  address_repeat = 0x4,
  address_clamp_to_edge = 0x8,
  address_clamp_to_border = 0x10,
  address_clamp_to_zero = 0x20,
  filter_nearest = 0x40,
  filter_linear = 0x80,
};

}  // namespace tamrix
