#pragma once
// Pointers into kernel memory: the node that takes the address of a resource's first element,
// the resources that stand for all memory of one element type and memory space reached through
// pointers, and their descriptions. A read or write through a pointer is an element access on
// such a resource whose position is the pointer value itself.

#include <cstdint>
#include <string>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

// The description of memory reached through a pointer.
class buffer_resource_info_ptr_base : public virtual buffer_resource_info {
 public:
  bool is_ptr() const override { return true; }

 protected:
  buffer_resource_info_ptr_base() : resource_info(nullptr) {}
};

// The description of memory of space S reached through a pointer: the answers of space S, except
// that it is pointer memory. It takes the next id and never becomes a kernel parameter.
template <class SPACE>
class buffer_resource_info_ptr;
template <int S>
class buffer_resource_info_ptr<buffer_resource_info_scope<S>>
    : public buffer_resource_info_ptr_base, public buffer_resource_info_scope<S> {
 public:
  explicit buffer_resource_info_ptr(const gpu_ti_base* pointee) : resource_info(pointee) {
    this->size_words = S == 2 ? 2 : 1;
  }
};

// Base of the pointer resources.
class global_buffer_pointer_base : public virtual global_buffer_base {};

// The resource reached through pointers of one element type into memory MEMTYPE; its mem_info is
// a pointer description.
template <class MEMTYPE>
class global_buffer_pointer : public global_buffer_type_base<MEMTYPE>,
                              public global_buffer_pointer_base,
                              public varlist<global_buffer_pointer<MEMTYPE>> {
 public:
  explicit global_buffer_pointer(const intrusive_ptr<resource_info>& info) {
    this->mem_info = info;
  }
};

// The address of the first element of a resource ("rN = gbM;"): a pointer to the description's
// element type into the description's memory space. Two of one description are equal.
class OP_GET_PTR : public op_pure, public virtual op_no_compute_constant {
 public:
  explicit OP_GET_PTR(const intrusive_ptr<resource_info>& info);
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override { return 4; }
  void calc() override;

  intrusive_ptr<resource_info> info;
};

namespace interface {
extern "C" {
// The variable's value becomes a pointer to the resource's first element (inside its pool for a
// local or private array); the memory counts as read and written from then on.
errno_type tamrix_4E_get_ptr(resource_impl* resource, gpu_writer_base_impl* var);
}
}  // namespace interface

}  // namespace tamrix::impl
