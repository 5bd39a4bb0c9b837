// References of kernel variables to elements of memory.
#pragma once

#include <cstdint>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/resource.hpp"
#include "tamrix_bits/sitem.hpp"

namespace tamrix::impl {

// The reference of one variable to its place in memory: a value of type `type` that covers
// width / elesize consecutive elements of the resource, the first at `position`.
class sitem_ti_ref : public resource_ref_impl_base {
 public:
  sitem_ti_ref(const op_ptr& position, bool aligned, const gpu_ti_base* type,
               const intrusive_ptr<resource_impl>& resource, std::uint32_t elesize);

  // Loads the elements and joins them into one value of `type`, the first element least
  // significant.
  op_ptr read() override;
  // Splits the value into elements of the resource's element type and stores them.
  void write(const op_ptr& value) override;
  intrusive_ptr<resource_impl> get_resource() override;
  ~sitem_ti_ref() override;

  op_ptr position;
  bool aligned;
  const gpu_ti_base* type;
  weak_intrusive_ptr<resource_impl> resource;
  intrusive_ptr<resource_impl> strong_resource;  // held for global memory only
  std::uint32_t elesize;

 private:
  // position + i, in a type that suits the position.
  op_ptr position_of_part(std::uint32_t i) const;
};

namespace interface {
extern "C" {
// Binds every member of the holder (a host object holding one variable handle per member, at the
// holder layout's offsets) to its part of the record at the position's element of resource (null:
// the memory the pointer position points into). elesize is the width of the resource's elements.
// A holder layout with fewer members than the memory layout is refused (EX::syntax).
void tamrix_4_sitem_set_memref(const sitem_table_base* layout,
                               const sitem_table_base* holder_layout,
                               gpu_writer_base_impl* position, resource_impl* resource,
                               std::uint32_t elesize, void* holder);
// result := cond ? a : b, member by member (a, b and result are holders of the layout's type). A
// result member bound to memory is written through its reference.
void tamrix_4_struct_cond(const sitem_table_base* layout, gpu_writer_base_impl* cond, void* a,
                          void* b, void* result);
}
}  // namespace interface

}  // namespace tamrix::impl
