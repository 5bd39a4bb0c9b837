/*
 * Records a work-group reduction or scan as one node and writes it into the kernel as a call of
 * the function the node names. The exports go through record_vote, which reads the operand, builds
 * the node, links it to result and adds it to the current block. Over a constant operand,
 * optimize_self swaps the sum scans for a product with the local id and the inclusive minimum and
 * maximum for a copy.
 */
#include "bits/ops/workgroup.hpp"

#include <cstdint>
#include <string>

#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

// A sum, minimum or maximum of values with k known zero low bits has at least k of them, and so
// has the identity 0 of a sum.
std::int32_t op_vote::calc_align_bits() { return ops[0]->align_bits(); }

void op_vote::calc() {
  const std::string x = operand_text(*this, 0);
  write_statement(save() + " = " + name + "(" + x + ");");
}

std::int32_t OP_SCAN_EXCLUSIVE_MAX::calc_align_bits() {
  // The result is either an operand value or the identity of the first thread. For unsigned types
  // that identity is 0, which has every low bit clear, so multiples of 8 still give three known
  // zero bits. For other types nothing is promised.
  return type_info()->is_unsigned() ? ops[0]->align_bits() : 0;
}

// Folding a constant sum needs this number: 3 over a local size of 64 becomes 192. A failed query
// leaves as an exception, so no fold goes on with n still 0.
std::uint32_t vote_local_size() {
  std::uint32_t n = 0;
  const errno_type code = interface::tamrix_4E_thread(&n, 0);
  if (code != 0) errno_to_exception(code);
  return n;
}

namespace {

// The operand when the node's only operand is a constant, else null.
op_base* constant_operand(op_base& node) {
  op_base* c = node.ops.empty() ? nullptr : node.ops[0].get();
  return constant_node(c) != nullptr ? c : nullptr;
}

// c times the thread's local id plus add, converted to c's type.
void replace_by_multiple(op_base& node, std::uint32_t add) {
  const op_ptr c(constant_operand(node));
  op_ptr id(new OP_TIDINGRP());
  if (add != 0) id = op_ptr(new OP_ADD(id, op_ptr(new OP_ASSIGN<unsigned int>(add))));
  move_lists(op_ptr(&node), op_ptr(new OP_MUL(c, c->type_info()->create_convert(id))));
}

void replace_by_copy(op_base& node) {
  move_lists(op_ptr(&node), make_op_copy(op_ptr(constant_operand(node))));
}

// Records the node over value's value as result's value, in the current block.
template <class OP>
errno_type record_vote(gpu_writer_base_impl* result, gpu_writer_base_impl* value) noexcept {
  return export_frame([&] {
    require_recording_thread("A work-group reduction or scan");
    // The operand is read before result is assigned, so result and value may be the same handle.
    const op_ptr x = operand_value(value);
    const op_ptr node(new OP(x));
    value_link_assign(result->value, node);
    current->add_op(node);
  });
}

}  // namespace

void OP_SCAN_EXCLUSIVE_ADD::optimize_self() {
  if (constant_operand(*this)) replace_by_multiple(*this, 0);
}
void OP_SCAN_INCLUSIVE_ADD::optimize_self() {
  if (constant_operand(*this)) replace_by_multiple(*this, 1);
}
// A minimum over equal values is that value in every thread. The exclusive form has no such
// shortcut, since its first thread gets the identity instead of the constant.
void OP_SCAN_INCLUSIVE_MIN::optimize_self() {
  if (constant_operand(*this)) replace_by_copy(*this);
}
void OP_SCAN_INCLUSIVE_MAX::optimize_self() {
  if (constant_operand(*this)) replace_by_copy(*this);
}

namespace interface {

errno_type tamrix_4E_work_group_reduce_add(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_REDUCE_ADD>(result, value);
}
errno_type tamrix_4E_work_group_reduce_min(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_REDUCE_MIN>(result, value);
}
errno_type tamrix_4E_work_group_reduce_max(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_REDUCE_MAX>(result, value);
}
// For the values 3, 1, 4 in local id order, the exclusive sums are 0, 3, 4 and the inclusive ones
// 3, 4, 8.
errno_type tamrix_4E_work_group_scan_exclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_EXCLUSIVE_ADD>(result, value);
}
errno_type tamrix_4E_work_group_scan_inclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_INCLUSIVE_ADD>(result, value);
}
errno_type tamrix_4E_work_group_scan_exclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_EXCLUSIVE_MIN>(result, value);
}
errno_type tamrix_4E_work_group_scan_inclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_INCLUSIVE_MIN>(result, value);
}
errno_type tamrix_4E_work_group_scan_exclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_EXCLUSIVE_MAX>(result, value);
}
errno_type tamrix_4E_work_group_scan_inclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept {
  return record_vote<OP_SCAN_INCLUSIVE_MAX>(result, value);
}

}  // namespace interface

}  // namespace tamrix::impl
