#pragma once
// Buffers, textures and texture descriptors.
#include "softmetal/object.hpp"
#include "softmetal/types.hpp"

namespace softmetal {

class device;

class buffer : public object {
 public:
  virtual softmetal::device* device() const = 0;
  // Stable host address of the contents, shared with kernels.
  virtual void* contents() const = 0;
  virtual uint64_t length() const = 0;
  virtual resource_options options() const = 0;
};

// What new_texture makes. Defaults: 2D, invalid pixel format, 1×1×1, array length 1, one mipmap
// level, one sample, usage shader read.
class texture_descriptor final : public object {
 public:
  static texture_descriptor* create();

  softmetal::texture_type texture_type() const { return type_; }
  void set_texture_type(softmetal::texture_type t) { type_ = t; }
  softmetal::pixel_format pixel_format() const { return format_; }
  void set_pixel_format(softmetal::pixel_format f) { format_ = f; }
  uint64_t width() const { return width_; }
  void set_width(uint64_t v) { width_ = v; }
  uint64_t height() const { return height_; }
  void set_height(uint64_t v) { height_ = v; }
  uint64_t depth() const { return depth_; }
  void set_depth(uint64_t v) { depth_ = v; }
  uint64_t array_length() const { return array_length_; }
  void set_array_length(uint64_t v) { array_length_ = v; }
  uint64_t mipmap_level_count() const { return mipmap_levels_; }
  void set_mipmap_level_count(uint64_t v) { mipmap_levels_ = v; }
  uint64_t sample_count() const { return samples_; }
  void set_sample_count(uint64_t v) { samples_ = v; }
  texture_usage usage() const { return usage_; }
  void set_usage(texture_usage u) { usage_ = u; }

 private:
  texture_descriptor() = default;
  softmetal::texture_type type_ = softmetal::texture_type::type_2d;
  softmetal::pixel_format format_ = softmetal::pixel_format::invalid;
  uint64_t width_ = 1, height_ = 1, depth_ = 1, array_length_ = 1, mipmap_levels_ = 1, samples_ = 1;
  texture_usage usage_ = texture_usage_shader_read;
};

// Storage: mipmap level 0 only. Slice s (array layer) holds depth images of height rows of width
// pixels, rows and images packed without gaps.
class texture : public object {
 public:
  virtual softmetal::device* device() const = 0;
  virtual softmetal::texture_type texture_type() const = 0;
  virtual softmetal::pixel_format pixel_format() const = 0;
  virtual uint64_t width() const = 0;
  virtual uint64_t height() const = 0;
  virtual uint64_t depth() const = 0;
  virtual uint64_t array_length() const = 0;
  virtual uint64_t mipmap_level_count() const = 0;
  virtual uint64_t sample_count() const = 0;
  virtual texture_usage usage() const = 0;

  // Copy a region of one slice to host memory, or from host memory into the texture. Host row r
  // of image z of the region is at z·bytes_per_image + r·bytes_per_row (bytes_per_image is used
  // only when the region is deeper than 1). Returns false and copies nothing when the region,
  // level or slice lies outside the texture, bytes_per_row (or bytes_per_image) is too small
  // for the region, or the host pointer is null for a non-empty region.
  virtual bool get_bytes(void* host, uint64_t bytes_per_row, uint64_t bytes_per_image,
                         const softmetal::region& from, uint64_t mipmap_level,
                         uint64_t slice) const = 0;
  virtual bool replace_region(const softmetal::region& to, uint64_t mipmap_level, uint64_t slice,
                              const void* host, uint64_t bytes_per_row,
                              uint64_t bytes_per_image) = 0;
};

}  // namespace softmetal
