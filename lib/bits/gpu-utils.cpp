/*
 * Records unsigned arithmetic, indexing, atomics and conditional blocks into the kernel being
 * built, by way of the library's exports. An operation takes an empty record from fresh_value,
 * lets an export fill it and hands it to the caller as an owning handle. Calls must therefore come
 * in the order the kernel is to run them.
 */
#include "bits/gpu-utils.hpp"

#include "bits/atomic.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl::kernel_code {

void check(errno_type code) {
  if (code != 0) errno_to_exception(code);
}

owned_variable uint_value(std::uint32_t v) {
  return owned_variable(interface::tamrix_4_gpu_type_assign(&v, uint_index));
}

owned_variable fresh_value() { return owned_variable(interface::tamrix_4_gpu_type_new_impl()); }

owned_variable copy_of(gpu_writer_base_impl* a) {
  owned_variable r = fresh_value();
  interface::tamrix_4_gpu_type_copyassign(r.get(), a);
  return r;
}

owned_variable calc(std::int32_t code, gpu_writer_base_impl* a, gpu_writer_base_impl* b) {
  owned_variable r = fresh_value();
  interface::tamrix_4_gpu_type_op2(op2_code(code), r.get(), a, b);
  return r;
}

// Multiplying by 0xFFFFFFFF negates modulo 2^32, so a wrapped result is still the right distance:
// 3 − 5 gives 3 + 0xFFFFFFFB = 0xFFFFFFFE.
owned_variable difference(gpu_writer_base_impl* a, gpu_writer_base_impl* b) {
  owned_variable minus_one = uint_value(0xFFFFFFFFu);
  owned_variable negated = calc(op_mul, b, minus_one.get());
  return calc(op_add, a, negated.get());
}

// The result is a plain host number, known while the kernel is built; uint_value turns it into a
// kernel value.
std::uint32_t build_size(std::int32_t what) {
  std::uint32_t v = 0;
  check(interface::tamrix_4E_thread(&v, what));
  return v;
}

owned_variable local_id() {
  owned_variable r = fresh_value();
  interface::tamrix_4_thread_local_id(r.get());
  return r;
}

// With a local size of 64, thread 5 of group 2 gets 2 × 64 + 5 = 133.
owned_variable global_id() {
  owned_variable g = fresh_value();
  interface::tamrix_4_thread_group_id(g.get());
  owned_variable l = uint_value(build_size(0));
  owned_variable gl = calc(op_mul, g.get(), l.get());
  owned_variable id = local_id();
  return calc(op_add, gl.get(), id.get());
}

owned_variable element(resource_impl* resource, gpu_writer_base_impl* index) {
  owned_variable r = fresh_value();
  interface::tamrix_4_res_ref(resource, index, r.get());
  return r;
}

owned_variable atomic(gpu_writer_base_impl* ref, gpu_writer_base_impl* value, std::int32_t op) {
  owned_variable old = fresh_value();
  check(interface::tamrix_41E_atomic_func(ref, value, old.get(), op));
  return old;
}

if_block::if_block(const char* file, int line, gpu_writer_base_impl* cond)
    : handle(interface::tamrix_4_if_create(file, line, cond)) {}

// Scope decides what is conditional: operations recorded while the object lives belong to the
// block.
if_block::~if_block() { interface::tamrix_4_delete_gpu_if_impl(handle); }

}  // namespace tamrix::impl::kernel_code
