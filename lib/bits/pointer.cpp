// Pointers into kernel memory.
#include "bits/pointer.hpp"

#include <cassert>
#include <ostream>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {
// Makes the resources that stand for memory reached through pointers, and the node that takes the
// address of an ordinary resource. The export at the end wraps a resource's description in an
// address node, stores it as the variable's value and adds the pool offset where the array does
// not start its pool. The resources per element type and memory space live in the generation
// state, so one kernel shares them.
template <int S, class MEMTYPE>
intrusive_ptr<resource_impl> new_pointer_resource(const gpu_ti_base* pointee) {
  const intrusive_ptr<resource_info> info(new buffer_resource_info_ptr<buffer_resource_info_scope<S>>(pointee));
  return intrusive_ptr<resource_impl>(new global_buffer_pointer<MEMTYPE>(info));
}
}  // namespace

// The entry is made on first use and then shared, so that accesses through pointers to one type
// and space carry the same description; op_mem::equals compares descriptions by address and could
// not merge them otherwise.
intrusive_ptr<resource_impl> get_ptr_resource_info(const gpu_ti_base* pointee, std::int32_t scope) {
  if (scope > 2 || scope < 0) internal_error();
  intrusive_ptr<resource_impl>& entry = gen_state().ptr_resources[scope][pointee];
  if (!entry) {
    switch (scope) {
      case 0: entry = new_pointer_resource<0, buffer_resource_info_scope<0>>(pointee); break;
      case 1: entry = new_pointer_resource<1, buffer_resource_info_scope<1>>(pointee); break;
      default: entry = new_pointer_resource<2, buffer_resource_info_global>(pointee); break;
    }
  }
  return entry;
}

template class global_buffer_pointer<buffer_resource_info_global>;
template class global_buffer_pointer<buffer_resource_info_scope<1>>;
template class global_buffer_pointer<buffer_resource_info_scope<0>>;

OP_GET_PTR::OP_GET_PTR(const intrusive_ptr<resource_info>& info) : op_base(), info(info) {
  set_type_info(info->type->pointer_type());
  pointer_scope = info->scope();
}

// Equal nodes have the same description and so the same id, which keeps the hash consistent with
// equals.
std::uint64_t OP_GET_PTR::hash() { return info->id; }

bool OP_GET_PTR::equals(op_base& other) {
  return dynamic_cast<OP_GET_PTR&>(other).info.get() == info.get();
}

void OP_GET_PTR::calc() {
  const std::string r = save();
  std::ostream& body = gen_state().body;
  const gpu_ti_base& t = *info->type;
  // Threadgroup memory holds 64-bit integers as uint2: the array's address becomes a pointer to
  // the element type.
  if (require_build_device().backend_id == backend_metal && info->scope() == 1 &&
      t.width() == 8 && !t.is_float()) {
    body << r << " = (" << info->addrspace_metal().first << " " << t.type_name() << "*)("
         << info->name() << ");\n";
    return;
  }
  body << r << " = " << info->name() << ";\n";
}

namespace interface {
errno_type tamrix_4E_get_ptr(resource_impl* resource, gpu_writer_base_impl* var) {
  auto* p = dynamic_cast<global_buffer_base*>(resource);
  assert(p);
  return export_frame([&] {
    check_assertion(TAMRIX_DEBUG1 ? (bool)(p->use_count() > 0) : true, "lib/tamrix_bits/memory",
                    472, "TAMRIX_DEBUG1 ? (bool)(p->use_count() > 0) : true",
                    "tamrix::impl::errno_type tamrix::impl::interface::tamrix_4E_get_ptr("
                    "tamrix::impl::resource_impl *, tamrix::impl::gpu_writer_base_impl *)",
                    "lib/tamrix_bits/memory");
    resource_info& info = *resource->mem_info;
    const op_ptr address(new OP_GET_PTR(resource->mem_info));
    // Accesses through the pointer carry the pointer description, so printing them would not mark
    // this memory; both flags are therefore set now.
    info.is_written = true;
    info.is_read = true;
    value_link_assign(var->value, address);
    // The pointer outlives the array object: its range stays reserved until the kernel ends.
    if (auto* array = dynamic_cast<tempmem_base*>(resource); array != nullptr && current != nullptr)
      if (array->lock) current->address_taken.push_back(array->lock);
    const std::uint32_t offset = resource->lds_offset();
    if (offset != 0) {
      // The node names the start of the whole pool. An array that starts at element 16 gets
      // address + 16, with a 64-bit constant for device memory and an int constant for the other
      // spaces.
      const gpu_ti_base* t = address->pointer_scope == 2
                                 ? static_cast<const gpu_ti_base*>(&gpu_ti<long long>::info)
                                 : &gpu_ti<int>::info;
      value_link_assign(var->value, op_ptr(new OP_ADD(address, t->create_constant(offset))));
    }
  });
}
}  // namespace interface

}  // namespace tamrix::impl
