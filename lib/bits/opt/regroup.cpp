// Value regrouping.
#include "bits/opt/regroup.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bits/device.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

namespace {

// Whether lane values of the type can live in one vector register of `lanes` lanes: plain
// numbers of at most 32 bits (there are no vectors of bool, of pointers, of the emulated 64-bit
// integers or of double), and on Metal no more than four lanes.
bool has_vector_form(const gpu_ti_base* type, std::size_t lanes) {
  if (type->is_pointer() || type->is_checknan() || type->width() > 4) return false;
  if (type->release_type() == &gpu_ti<bool>::info) return false;
  const std::size_t most = require_build_device().backend_id == backend_metal ? 4 : 16;
  return lanes <= most;
}

// Whether the node's statement, written for several lanes at once, is the scalar statement on
// vectors of its type: a copy, an infix operator (not an integer division or remainder, which
// must fault as the scalar ones do) or a multiply-add. Function calls, selects, conversions and
// rotations are not: their texts cast operands or take a scalar where a vector cannot stand.
bool has_vector_text(op_base* node) {
  if (dynamic_cast<OP_COPY*>(node) != nullptr || dynamic_cast<OP_BITNOT*>(node) != nullptr)
    return true;
  if (dynamic_cast<OP_MAD*>(node) != nullptr) return node->type_info()->is_float();
  if (dynamic_cast<op_calc_common*>(node) == nullptr) return false;
  const bool divides = dynamic_cast<OP_DIV*>(node) != nullptr || dynamic_cast<OP_MOD*>(node) != nullptr;
  return !(divides && node->type_info()->is_integral());
}

// Whether node may become a lane of a group of values of the given type that this stage makes.
// It must be in no group yet (a node of another group keeps its lane: the group's statements read
// it as a whole), be a value and no memory access, and be the one writer of its register: a node
// that writes another node's register, or whose register others write, would have the other
// writers write or read the vector register as a scalar, or in another lane. Its type and every
// operand's must be the lanes' type, so that a statement over several lanes mixes no vectors of
// other element sizes, and its text must take vectors.
bool may_join(op_base* node, const gpu_ti_base* type) {
  if (node->vec_link || node->as_op_mem() != nullptr || !node->can_vectorize()) return false;
  if (node->type_info() != type || node->checknan_flag) return false;
  if (node->replace || node->refs_replace.linked()) return false;
  for (const operand_link& op : node->ops)
    if (op->type_info() != type) return false;
  return has_vector_text(node);
}

op_base* slot_node(const weak_intrusive_ptr<op_base>& slot) {
  if (!slot.valid()) {
    std::cerr << "Calling get() on invalid weak_intrusive_ptr!" << std::endl;
    std::abort();
  }
  return slot.get();
}

// When some nodes are the lanes of one vector register, those of their users that may join
// become the same lanes of a parallel group (a new one), and so on for the groups made, each
// group once. Each lane takes the first user that may join; the others stay scalar.
void regroup(vec_info* first, const gpu_ti_base* type) {
  std::vector<intrusive_ptr<vec_info>> todo{intrusive_ptr<vec_info>(first)};
  std::unordered_set<vec_info*> done;
  while (!todo.empty()) {
    const intrusive_ptr<vec_info> v = std::move(todo.back());
    todo.pop_back();
    if (!done.insert(v.get()).second) continue;
    intrusive_ptr<vec_info> w;
    for (std::size_t i = 0; i < v->slots.size(); ++i) {
      if (!v->slots[i].valid()) continue;
      op_base* n = v->slots[i].get();
      std::vector<op_ptr> users;
      for_each_user(n, [&](op_base* u) { users.emplace_back(u); });
      for (const op_ptr& u : users) {
        if (!may_join(u.get(), type)) continue;
        if (!w) w = intrusive_ptr<vec_info>(new vec_info);
        set_vec_info(u.get(), w, n->vec_lane);
        break;
      }
      slot_node(v->slots[i]);
    }
    if (w) todo.push_back(w);
  }
}

}  // namespace

void regroup_written_values() {
  std::vector<intrusive_ptr<vec_info>> groups;
  varlist<vec_info>::for_each_oldest_first([&](vec_info* g) { groups.emplace_back(g); });
  for (const intrusive_ptr<vec_info>& g : groups) {
    std::vector<op_ptr> writes;
    for (const weak_intrusive_ptr<op_base>& slot : g->slots) {
      if (!slot.valid()) continue;
      op_base* w = slot.get();
      if (dynamic_cast<op_mem_write*>(w) != nullptr && w->ops.size() > 1 && !w->ops[1]->vec_link)
        writes.emplace_back(w);
    }
    if (writes.size() < 2) continue;
    const gpu_ti_base* type = writes.front()->ops[1]->type_info();
    if (!has_vector_form(type, g->slots.size())) continue;
    const intrusive_ptr<vec_info> v(new vec_info);
    for (const op_ptr& w : writes) {
      op_ptr x = w->ops[1].ptr;
      if (x->vec_link == v || x->type_info() != type) continue;
      // A constant keeps its literal text for its other readers; the lane gets a copy.
      if (!may_join(x.get(), type) || constant_node(x.get()) != nullptr) {
        const op_ptr copy = make_op_copy(x);
        put_back_to_stage0(x.get());
        operand_link_assign(w->ops[1], copy);
        copy->placement.assign(w->placement);
        x = copy;
      }
      set_vec_info(x.get(), v, dynamic_cast<op_mem&>(*w).vec_lane);
    }
    std::size_t members = 0;
    op_base* last = nullptr;
    for (const weak_intrusive_ptr<op_base>& slot : v->slots)
      if (slot.valid()) {
        ++members;
        last = slot.get();
      }
    if (members == 1) {
      last->vec_link->slots[last->vec_lane].reset();
      last->vec_link.reset();
    } else if (members > 1) {
      regroup(v.get(), type);
    }
  }
}

}  // namespace tamrix::impl
