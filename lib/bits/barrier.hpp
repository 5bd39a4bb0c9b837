// Barriers: the barrier nodes of global and threadgroup memory, the exports that choose them, and
// the software barrier across work-groups over the device's barrier buffers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bits/il_writer_ops.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

// A barrier: an ordering node without operands or value, held by the block it was recorded in.
// Accesses recorded before it are written before it, those recorded after it after it.
class op_barrier : public op_nopure,
                   public varlist<op_barrier>,
                   public op_mem_deporder,
                   public op_ce_default {
 public:
  // Barriers of one class are interchangeable.
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override { return 0; }

 protected:
  op_barrier() = default;
};

template <class MEMTYPE>
class op_barrier_membase : public op_barrier, public varlist<op_barrier_membase<MEMTYPE>> {
 public:
  // When optimising, only the loads and stores of its own memory space keep their order around
  // a barrier; image accesses and other barriers pass it, atomics never do.
  static constexpr std::int32_t space =
      std::is_same_v<MEMTYPE, buffer_resource_info_global> ? 2 : 1;
  bool may_pass(op_mem_deporder& earlier) override { return earlier.may_pass_barrier(*this); }
  bool may_pass_read(op_mem_linear& later) override { return later.mem_info->scope() != space; }
  bool may_pass_write(op_mem_linear& later) override { return later.mem_info->scope() != space; }
  bool may_pass_image_read(op_mem_deporder&) override { return true; }
  bool may_pass_image_write(op_mem_deporder&) override { return true; }
  bool may_pass_barrier(op_mem_deporder&) override { return true; }
  // Metal: "threadgroup_barrier(mem_flags::mem_device);" for global memory,
  // "threadgroup_barrier(mem_flags::mem_threadgroup);" for threadgroup memory; other backends
  // write nothing.
  void calc() override;
};

template <class MEMTYPE, bool B>
class OP_BARRIER;

template <class MEMTYPE>
class OP_BARRIER<MEMTYPE, false> : public op_barrier_membase<MEMTYPE>,
                                   public virtual op_no_compute_constant,
                                   public varlist<OP_BARRIER<MEMTYPE, false>> {
 public:
  OP_BARRIER() : op_base() {}
};

// The barrier of a whole work-group over both memories, one statement: ordered against the
// loads and stores of global and of threadgroup memory.
class OP_BARRIER_GROUP : public op_barrier,
                         public virtual op_no_compute_constant,
                         public varlist<OP_BARRIER_GROUP> {
 public:
  OP_BARRIER_GROUP() : op_base() {}
  bool may_pass(op_mem_deporder& earlier) override { return earlier.may_pass_barrier(*this); }
  bool may_pass_read(op_mem_linear& later) override { return !ordered(later); }
  bool may_pass_write(op_mem_linear& later) override { return !ordered(later); }
  bool may_pass_image_read(op_mem_deporder&) override { return true; }
  bool may_pass_image_write(op_mem_deporder&) override { return true; }
  bool may_pass_barrier(op_mem_deporder&) override { return true; }
  // Metal: "threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);"; other
  // backends write nothing.
  void calc() override;

 private:
  static bool ordered(op_mem_linear& access) {
    const std::int32_t space = access.mem_info->scope();
    return space == 1 || space == 2;
  }
};

// Record one barrier of global (threadgroup) memory in the current block; accesses recorded
// afterwards belong to a new barrier epoch of that memory.
void record_global_memory_barrier();
void record_threadgroup_memory_barrier();
// Record the barrier of both memories in one statement; accesses recorded afterwards belong to a
// new barrier epoch of each.
void record_group_barrier();

// Marks the kernel being built as one whose work-groups must all be resident at once: on a
// device that synchronises groups through a buffer it carries the synchronisation preamble, and
// its builds take the synchronisation test's answer (the global size halves while it fails).
void require_resident_groups();

// The software barrier across work-groups: every set of width / local size consecutive groups
// (all groups when width is the global size) waits until all of its groups arrived, through the
// words of the device's barrier buffer (one per group, 0 outside barriers). width is a multiple
// of the local size.
void full_barrier(std::uint32_t width);

namespace interface {
extern "C" {
// Orders the resource's memory inside a work-group: a threadgroup barrier for local memory, a
// device barrier for global memory, nothing for private memory and images; once a local array
// was accessed in the current block, the barrier of both. An exception ends the process.
void tamrix_4_mem_barrier(resource_impl* resource) noexcept;
// Synchronises width threads: with the local size, the barrier of both memories;
// with more, the software barrier across the sets of work-groups. Pending local-memory ranges
// are released first when width covers a work-group. An exception ends the process.
void tamrix_4_mem_global_barrier(std::uint32_t width) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
