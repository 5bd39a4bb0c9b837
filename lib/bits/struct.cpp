/*
 * Turns reads and writes of kernel variables that live in memory into element loads and stores,
 * and handles structures one member at a time. A sitem_ti_ref steps through the width / elesize
 * parts of its value and gets the place of each from position_of_part. The exported functions find
 * a member's variable handle by its offset in a host object, then bind it to memory or give it a
 * selected value.
 */
#include "bits/struct.hpp"

#include <typeinfo>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"

namespace tamrix::impl {

sitem_ti_ref::sitem_ti_ref(const op_ptr& pos, bool aligned, const gpu_ti_base* type,
                           const intrusive_ptr<resource_impl>& res, std::uint32_t elesize)
    : position(pos), aligned(aligned), type(type), resource(res.get()), elesize(elesize) {
  // The base's view of the place, for the element-index conversion.
  resource_ref_impl_base::pos = pos;
  // These base copies must agree with this object's own members: the conversion uses the base's,
  // while read and write use position.
  resource_ref_impl_base::aligned = aligned;
  if (res && res->mem_info && res->mem_info->scope() == 2) strong_resource = res;
}

sitem_ti_ref::~sitem_ti_ref() {
  strong_resource.reset();
  resource.reset();
  position.reset();
}

op_ptr sitem_ti_ref::position_of_part(std::uint32_t i) const {
  op_ptr k;
  if (position->type_info()->is_pointer()) {
    // A long long offset into global memory, an int offset elsewhere.
    gpu_writer_base_impl* constant;
    if (position->pointer_scope == 2) {
      const long long v = i;
      constant = interface::tamrix_4_gpu_type_assign(&v, 8);
    } else {
      const int v = int(i);
      constant = interface::tamrix_4_gpu_type_assign(&v, 10);
    }
    // The node belongs to the handle's value, so k must take hold of it before the handle is
    // deleted.
    k = constant->value.node();
    interface::tamrix_4_delete_gpu_writer_base_impl(constant);
  } else {
    k = position->type_info()->create_constant(i);
  }
  return op_ptr(new OP_ADD(position, k));
}

// A 64-bit type over 32-bit elements gives 64 / 32 = 2 loads, at position + 0 and position + 1,
// and part 0 becomes the low half.
op_ptr sitem_ti_ref::read() {
  const std::uint32_t w = type->width();
  const std::uint32_t e = elesize;
  op_vector parts;
  if (e <= w)
    for (std::uint32_t i = 0; i < w / e; ++i)
      parts.push_back(resource.get()->read(position_of_part(i)));
  return type->create_combine(parts);
}

void sitem_ti_ref::write(const op_ptr& value) {
  const std::uint32_t w = type->width();
  const std::uint32_t e = elesize;
  resource_impl* res = resource.get();
  const gpu_ti_base* element_type = dynamic_cast<buffer_resource_info&>(*res->mem_info).type;
  const op_vector r = element_type->create_split(value);
  const std::size_t N = e == 0 ? 0 : w / e;
  // create_split cuts by the element type while the loop counts by elesize, so the two are
  // compared before the first store. A 128-bit value over 32-bit elements needs 4 parts.
  check_assertion(r.size() == N, "lib/bits/struct", 80, "r.size() == N",
                  "virtual void tamrix::impl::sitem_ti_ref::write(const "
                  "intrusive_ptr<tamrix::impl::op_base> &)",
                  "lib/bits/gpu_types");
  if (e <= w)
    for (std::uint32_t i = 0; i < w / e; ++i)
      resource.get()->write(position_of_part(i), r[i]);
}

intrusive_ptr<resource_impl> sitem_ti_ref::get_resource() {
  return intrusive_ptr<resource_impl>(resource.get());
}

// ---------------------------------------------------------------------------------------------
// Structure exports

namespace {
gpu_writer_base_impl*& member_handle(void* holder, const sitem_entry& e) {
  return *reinterpret_cast<gpu_writer_base_impl**>(static_cast<char*>(holder) + e.offset);
}
}  // namespace

namespace interface {
extern "C" {

void tamrix_4_sitem_set_memref(const sitem_table_base* layout,
                               const sitem_table_base* holder_layout,
                               gpu_writer_base_impl* position, resource_impl* resource,
                               std::uint32_t elesize, void* holder) {
  // Members pair up by index: layout's offset finds the part in memory, holder_layout's offset
  // finds the handle on the host. Checking the counts first keeps the loop inside the holder's
  // entries; surplus holder members stay untouched.
  if (holder_layout->count < layout->count) {
    message_stream(1) << "error: a structure holder with " << holder_layout->count
                      << " members cannot stand for a record of " << layout->count
                      << " members.";
    throw EX::syntax();
  }
  for (std::uint32_t i = 0; i < layout->count; ++i) {
    const sitem_entry& e = layout->entries[i];
    const op_ptr pos = position->read();
    intrusive_ptr<resource_impl> r(resource);
    gpu_writer_base_impl** target = &member_handle(holder, holder_layout->entries[i]);
    type_from_index(int(e.type))->makeref(pos, e.offset, layout->size, r, elesize, target);
  }
}

void tamrix_4_struct_cond(const sitem_table_base* layout, gpu_writer_base_impl* cond, void* a,
                          void* b, void* result) {
  for (std::uint32_t i = 0; i < layout->count; ++i) {
    const sitem_entry& e = layout->entries[i];
    // Both sources are read whatever the condition is, and before this member of result is set, so
    // result may be the same holder as a or b.
    const op_ptr c = cond->read();
    const op_ptr x = member_handle(a, e)->read();
    const op_ptr y = member_handle(b, e)->read();
    op_ptr selected(new OP_CND(c, x, y));
    gpu_writer_base_impl* r = member_handle(result, e);
    if (r->memref)
      r->assign(selected);
    else
      value_link_assign(r->value, selected);
  }
}

}  // extern "C"
}  // namespace interface

}  // namespace tamrix::impl
