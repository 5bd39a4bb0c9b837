#pragma once
// Kernel-side images: the image resource a program function reads, samples, writes and queries,
// the sampler modes, and the nodes of those accesses with their Metal texts.
//
// A read records four OP_IMAGE_READ nodes, one per channel, that form one four-lane vector group
// (the texel register); a write records one OP_IMAGE_WRITE whose value operands are four copies
// forming one four-lane group; a size query is an OP_IMAGE_INFO. Image accesses keep program
// order among themselves except where the image test below lets a write move.

#include <array>
#include <cstdint>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/resource.hpp"
#include "tamrix_bits/sampler.hpp"

namespace tamrix::impl {

class gpu_writer_base_impl;
class texbuf;

// An image parameter of the kernel being generated. Resources over the same device image in one
// write loop share one description (one parameter, one name "image<id>").
class image_resource_impl : public global_buffer_type_base<image_resource_info>, public uav_base {
 public:
  // An image of the element type (the type of one channel) with dims dimensions, an extra layer
  // coordinate when is_array, bound to tex (null: supplied by every call). With tex, the
  // dimensions and the debug flavour of the type must be the image's (else the process stops on
  // an assertion); a device buffer as tex throws std::bad_cast.
  image_resource_impl(const gpu_ti_base& type, Tuint dims, Tbool is_array, image_format format,
                      texbuf* tex);

  // An image has no element references.
  void set_ref(const intrusive_ptr<op_base>& pos, gpu_writer_base_impl& var) override;

  // Records one read at the coordinates (x first, the layer last) and returns its four channel
  // nodes, of channel_type. Integer coordinates read a pixel; floating ones sample with mode.
  virtual std::array<intrusive_ptr<op_base>, 4> read_image(
      const std::vector<intrusive_ptr<op_base>>& coords, const gpu_ti_base* channel_type,
      std::uint32_t mode);
  // Records one write of the four channel values at the coordinates in the current block.
  virtual void write_image(const std::vector<intrusive_ptr<op_base>>& coords,
                           const std::array<intrusive_ptr<op_base>, 4>& values);
};

// ---------------------------------------------------------------------------------------------
// Nodes.

// What every image access answers to the ordering questions: a later linear write, atomic or
// barrier may pass it.
class op_image : public virtual op_mem {
 public:
  bool may_pass_read(op_mem_linear&) override { return true; }
  bool may_pass_write(op_mem_linear&) override { return true; }
  bool may_pass_atomic(op_mem_deporder&) override { return true; }
  bool may_pass_barrier(op_mem_deporder&) override { return true; }
};

// One channel of an image read (lane `channel` of the read's group).
class OP_IMAGE_READ : public op_image, public virtual op_mem_read_mt<image_resource_info> {
 public:
  OP_IMAGE_READ(std::uint32_t channel, std::uint32_t mode)
      : op_base(), channel(channel), mode(mode) {
    walk_kind |= image_read_kind;
  }

  // The statement of the whole group: "v = image.read(...);" or, for floating coordinates, the
  // sampler declaration (once per mode and write loop) and "v = image.sample(...);".
  void calc() override;
  // The same class, type, channel, mode and memory access (std::bad_cast for another class).
  bool equals(op_base& other) override;
  // Whether this read may run before the earlier access: the earlier one's answer.
  bool may_pass(op_mem_deporder& earlier) override;
  // Answers of this (earlier) read to a later image access.
  bool may_pass_image_read(op_mem_deporder& later) override;
  bool may_pass_image_write(op_mem_deporder& later) override;

  std::uint32_t channel;
  std::uint32_t mode;
};

// An image write; its operands are the coordinates and then the four channel copies.
class OP_IMAGE_WRITE : public op_image, public virtual op_mem_write_mt<image_resource_info> {
 public:
  OP_IMAGE_WRITE() : op_base() {}

  // "image.write(v, coordinates[, layer]);"
  void calc() override;
  bool may_pass(op_mem_deporder& earlier) override;
  bool may_pass_image_read(op_mem_deporder& later) override;
  bool may_pass_image_write(op_mem_deporder& later) override;
};

// A size of an image: its width, height, depth (which 0 to 2) or, for which equal to dims, its
// array size.
class OP_IMAGE_INFO : public op_pure, public virtual op_no_compute_constant {
 public:
  OP_IMAGE_INFO(const intrusive_ptr<image_resource_info>& info, std::uint32_t which)
      : op_base(), info(info), which(which) {}

  // "r = image.get_width();" and the others.
  void calc() override;
  // which + 4 × the image's id.
  std::uint64_t hash() override;
  // The same class (std::bad_cast otherwise), image and which.
  bool equals(op_base& other) override;
  bool can_vectorize_with(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }

  intrusive_ptr<image_resource_info> info;
  std::uint32_t which;
};

// The image test between an image write and another image access: true when they touch
// different memory, when a coordinate is known to differ, or when both are channels of one
// image operation.
bool image_accesses_independent(op_mem& write, op_mem& other);

// The sampler-mode checks of a read (kind-1 message and EX::syntax).
void check_sampler_mode(std::uint32_t mode);

namespace interface {
extern "C" {
// A new image resource (one reference in *out) over the device image tex, or without one an
// image every call supplies; link set with a null tex is refused (code 4).
errno_type tamrix_4E_image_resource_create(resource_impl** out, std::uint32_t dims,
                                           bool is_array, texbuf* tex, bool link,
                                           std::uint32_t type_index, std::uint32_t channels,
                                           bool normalized);
// Records a read of the image at the coordinate variables (dims + is_array of them, the layer
// last) into the four result variables; the channel type is the first result variable's.
errno_type tamrix_4E_image_read(resource_impl* image, gpu_writer_base_impl* const* coords,
                                gpu_writer_base_impl* const* results, std::uint32_t mode);
// Records a write of the four value variables at the coordinate variables.
errno_type tamrix_4E_image_write(resource_impl* image, gpu_writer_base_impl* const* coords,
                                 gpu_writer_base_impl* const* values);
// The result variable receives size value which of the resource: on Metal an image's query;
// otherwise a value of the kernel's parameter words (reserved on first use).
void tamrix_4_resource_info(resource_impl* resource, gpu_writer_base_impl* result,
                            std::uint32_t which);
}
}  // namespace interface

}  // namespace tamrix::impl
