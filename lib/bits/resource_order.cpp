// Ordering of memory accesses (which earlier accesses and barriers an access may pass, the
// relaxation of the program-order chain, store forwarding, dead-store removal, the hand-over of
// a dying node's dependencies) and the merging of neighbouring linear accesses into vector
// groups. Everything here runs inside the kernel build; the merging only when optimising.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/kernelcore.hpp"
#include "bits/opt/access_groups.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

// ---------------------------------------------------------------------------------------------
// Ordering

namespace {
// The nodes a routine has marked (deps_mark 1); their marks go back to 0 before it returns.
std::vector<op_base*> work_stack;
std::vector<op_base*> visited_nodes;

template <class F>
void for_each_dep(op_base* node, F&& f) {
  std::vector<op_base*> keys;
  keys.reserve(node->deps.size());
  for (dep_link* d : node->deps) keys.push_back(d->key);
  for (op_base* k : keys) f(k);
}

bool is_ordering_node(op_base* node) { return node->as_op_mem() != nullptr; }

// Marks x and its dependencies; true when every dependency of y is marked or, unless
// any_kind, no ordering node. The marks are cleared again.
bool covered_by(op_base* x, op_base* y, bool any_kind) {
  std::vector<op_base*> marked{x};
  for (dep_link* d : x->deps) marked.push_back(d->key);
  for (op_base* m : marked) m->deps_mark = 1;
  bool all = true;
  for (dep_link* d : y->deps)
    if (d->key->deps_mark == 0 && (any_kind || is_ordering_node(d->key))) all = false;
  for (op_base* m : marked) m->deps_mark = 0;
  return all;
}
}  // namespace

bool op_mem_deporder::may_pass(op_mem_deporder&) { return false; }
bool op_mem_deporder::may_pass_read(op_mem_linear&) { return false; }
bool op_mem_deporder::may_pass_write(op_mem_linear&) { return false; }
bool op_mem_deporder::may_pass_image_read(op_mem_deporder&) { return false; }
bool op_mem_deporder::may_pass_image_write(op_mem_deporder&) { return false; }
bool op_mem_deporder::may_pass_atomic(op_mem_deporder&) { return false; }
bool op_mem_deporder::may_pass_barrier(op_mem_deporder&) { return false; }

op_mem_deporder::~op_mem_deporder() {
  // The nodes that had to follow this one now follow what it followed.
  if (!deps.empty()) {
    std::vector<op_base*> keys;
    for (dep_link* d : deps) keys.push_back(d->key);
    std::vector<op_base*> users;
    walk_oldest_first(refs_dep, &dep_link::member, [&](dep_link* l) { users.push_back(l->THIS); });
    for (op_base* u : users) {
      bool added = false;
      for (op_base* k : keys)
        if (k != u) added = add_dependency(u, k) || added;
      if (added) requeue_optimize(u);
    }
  }
}

void op_mem_deporder::order_deps() {
  if (vec_link) return;
  std::vector<op_base*> passed;
  for (dep_link* d : deps) {
    op_mem_deporder* m = d->key->as_op_mem();
    if (m != nullptr && !d->key->vec_link && may_pass(*m)) passed.push_back(d->key);
  }
  if (passed.empty()) return;
  // The later ordering nodes keep the order they had through this one.
  std::vector<op_base*> users;
  walk_oldest_first(refs_dep, &dep_link::member, [&](dep_link* l) {
    if (is_ordering_node(l->THIS)) users.push_back(l->THIS);
  });
  for (op_base* u : users) {
    bool added = false;
    for (op_base* d : passed) added = add_dependency(u, d) || added;
    if (added) requeue_optimize(u);
  }
  for (op_base* d : passed) {
    for (dep_link* dd : d->deps) {
      if (is_ordering_node(dd->key) && dd->key->deps_mark == 0) {
        work_stack.push_back(dd->key);
        dd->key->deps_mark = 1;
      }
    }
    remove_dependency(this, d);
  }
  for (op_base* n : work_stack) n->deps_mark = 0;
  while (!work_stack.empty()) {
    op_base* q = work_stack.back();
    work_stack.pop_back();
    if (q->deps_mark != 0) continue;
    q->deps_mark = 1;
    visited_nodes.push_back(q);
    if (!q->vec_link && may_pass(*q->as_op_mem())) {
      for (dep_link* dd : q->deps)
        if (is_ordering_node(dd->key)) work_stack.push_back(dd->key);
    } else {
      add_dependency(this, q);
      requeue_optimize(this);
    }
  }
  for (op_base* n : visited_nodes) n->deps_mark = 0;
  visited_nodes.clear();
}

bool disjoint_memory(op_mem& first, op_mem& second) {
  if (first.mem_info->scope() != second.mem_info->scope()) return true;
  if (!first.mem_info->is_ptr() && !second.mem_info->is_ptr())
    return !same_memory(*first.mem_info, *second.mem_info);
  const node_bitset& a = first.storage_bits.get();
  const node_bitset& b = second.storage_bits.get();
  if (a.size() == 0 || a.size() != b.size()) return false;
  return !a.intersects(b);
}

namespace {
// Whether write w and the other linear access x cannot touch the same element.
bool address_test(op_mem_linear& w, op_mem_linear& x) {
  if (disjoint_memory(w, x)) return true;
  op_base* a = w.ops[0].get();
  op_base* b = x.ops[0].get();
  return a->type_info() == b->type_info() && ops_differ(a, b);
}
}  // namespace

op_mem_linear::access_kind op_mem_linear::kind() {
  if (kind_ < 0) {
    const bool r = dynamic_cast<op_mem_read*>(this) != nullptr;
    const bool w = dynamic_cast<op_mem_write*>(this) != nullptr;
    kind_ = r && w ? atomic_access : w ? write_access : read_access;
  }
  return access_kind(kind_);
}

bool op_mem_linear::may_pass(op_mem_deporder& earlier) {
  switch (kind()) {
    case read_access: return earlier.may_pass_read(*this);
    case write_access: return earlier.may_pass_write(*this);
    default: return earlier.may_pass_atomic(*this);
  }
}

bool op_mem_linear::may_pass_read(op_mem_linear& later) {
  switch (kind()) {
    case read_access: return true;
    case write_access: return address_test(*this, later);
    default: return false;
  }
}

bool op_mem_linear::may_pass_write(op_mem_linear& later) {
  switch (kind()) {
    case read_access: return address_test(later, *this);
    case write_access:
      return address_test(later, *this) ||
             (ops.size() > 1 && later.ops.size() > 1 && ops[1].get() == later.ops[1].get());
    default: return false;
  }
}

bool op_mem_linear::may_pass_barrier(op_mem_deporder& later) {
  switch (kind()) {
    case read_access: return later.may_pass_read(*this);
    case write_access: return later.may_pass_write(*this);
    default: return false;
  }
}

void op_mem_linear::optimize_self() {
  const op_ptr self(this);
  order_deps();
  if (kind() == read_access)
    forward_stored_value();
  else if (kind() == write_access)
    remove_dead_store();
}

namespace {
// The plain store w to the same memory and the same address op as x, held by the block s.
op_mem_linear* same_store(op_base* w, op_mem_linear& x, OP_SCOPE_ENTRY* s) {
  if (!w->recorded_in.is_set() || w->recorded_in.get() != s) return nullptr;
  if (w->ops.empty() || w->ops[0].get() != x.ops[0].get()) return nullptr;
  auto* store = dynamic_cast<op_mem_linear*>(w);
  if (store == nullptr || store->kind() != op_mem_linear::write_access) return nullptr;
  return store->mem_info.get() == x.mem_info.get() ? store : nullptr;
}
}  // namespace

void op_mem_linear::forward_stored_value() {
  // A read nobody uses has no place and needs no value.
  if (vec_link || !placement.is_set()) return;
  OP_SCOPE_ENTRY* here = placement.get();
  std::vector<op_base*> candidates;
  for (dep_link* d : deps) candidates.push_back(d->key);
  for (op_base* w : candidates) {
    op_mem_linear* store = same_store(w, *this, here);
    // A value of another type than the element read would reach the readers unconverted.
    if (store == nullptr || store->ops[1]->type_info() != type_info()) continue;
    if (!covered_by(store, this, false)) continue;
    move_lists(op_ptr(this), store->ops[1].ptr);
    return;
  }
}

void op_mem_linear::remove_dead_store() {
  if (vec_link) return;
  std::vector<op_base*> candidates;
  for (dep_link* d : deps) candidates.push_back(d->key);
  for (op_base* w : candidates) {
    if (!w->recorded_in.is_set()) continue;
    OP_SCOPE_ENTRY* here = recorded_in.entry.get();
    op_mem_linear* earlier = same_store(w, *this, here);
    if (earlier == nullptr || earlier->vec_link || !covered_by(earlier, this, true)) continue;
    move_lists(op_ptr(earlier), op_ptr(this));
    return;
  }
}

namespace {
// Adds to the bits of a storage set the buffers over the same memory as those it holds.
void add_shared_memory(node_bitset& bits) {
  if (current_memory_sharing().empty()) return;
  std::vector<std::int32_t> classes;
  varlist<resource_info>::for_each_oldest_first([&](resource_info* r) {
    if (r->shared_memory != -1 && r->id < bits.size() && bits.test(r->id))
      classes.push_back(r->shared_memory);
  });
  if (classes.empty()) return;
  varlist<resource_info>::for_each_oldest_first([&](resource_info* r) {
    if (r->id < bits.size() &&
        std::find(classes.begin(), classes.end(), r->shared_memory) != classes.end())
      bits.set(r->id);
  });
}
}  // namespace

void op_mem_linear::set_resource_set() {
  op_base* address = ops[0].get();
  node_bitset& bits = storage_bits.make();
  if (address->type_info()->is_pointer())
    bits = address->storage_bits.get();
  else if (mem_info->id < bits.size())
    bits.set(mem_info->id);
  add_shared_memory(bits);
}

// ---------------------------------------------------------------------------------------------
// Merging

std::uint32_t log2_exact(std::uint32_t n) {
  if (n == 0 || (n & (n - 1)) != 0) {
    message_stream(1) << "log2_exact: bad a=" << n;
    throw EX::general();
  }
  std::uint32_t e = 0;
  while ((std::uint32_t(1) << e) != n) ++e;
  return e;
}

namespace {
// Accesses that may join one group: the same class, memory, barrier epoch and base.
struct linear_key {
  std::type_index cls;
  std::uint32_t id;
  std::uint32_t epoch;
  op_base* base;
  bool operator==(const linear_key& o) const {
    return cls == o.cls && id == o.id && epoch == o.epoch && base == o.base;
  }
};
struct linear_key_hash {
  std::size_t operator()(const linear_key& k) const {
    return std::hash<std::type_index>()(k.cls) ^ (std::size_t(k.id) * 1000003u) ^
           (std::size_t(k.epoch) * 7919u) ^ std::hash<op_base*>()(k.base);
  }
};
// The accesses of one key by offset, each list in insertion order. Only looked up.
using leaf_map = std::unordered_map<std::int64_t, varlist_core<op_mem_optibase>>;
std::unordered_map<linear_key, leaf_map, linear_key_hash> linear_access_index;

linear_key key_of(op_mem_linear& x) {
  return {std::type_index(typeid(x)), x.mem_info->id, x.barrier_epoch, x.base};
}

op_mem_linear* linear_member(varlist_core<op_mem_optibase>* n) {
  op_mem* m = static_cast<op_mem*>(dynamic_varlist<op_mem_optibase>::member(n));
  return dynamic_cast<op_mem_linear*>(m);
}

bool has_bit(const node_bitset& bits, std::int32_t n) {
  return n >= 0 && std::size_t(n) < bits.size() && bits.test(std::size_t(n));
}

// Takes a member out of its group.
void leave_group(op_base* m) {
  if (m->vec_link && m->vec_lane < m->vec_link->slots.size()) m->vec_link->slots[m->vec_lane].reset();
  m->vec_link.reset();
  m->vec_lane = 0;
  if (auto* a = dynamic_cast<op_mem*>(m)) a->vec_lane = 0;
}
}  // namespace

void clear_linear_access_index() {
  for (auto& entry : linear_access_index)
    for (auto& leaf : entry.second)
      while (leaf.second.linked()) leaf.second.next->unlink();
  linear_access_index.clear();
}

std::int32_t number_group_candidates() {
  std::int32_t count = 0;
  varlist<op_mem_linear>::for_each_oldest_first([&count](op_mem_linear* m) {
    if (!static_cast<op_mem_optibase&>(*m).linked()) return;
    const auto entry = linear_access_index.find(key_of(*m));
    if (entry != linear_access_index.end() && entry->second.size() > 1) m->mem_order = ++count;
  });
  return count;
}

void op_mem_linear::split_address() {
  op_mem_optibase& link = *this;
  if (vec_link) {
    link.unlink();
    return;
  }
  if (kind() == atomic_access) return;
  op_base* e = ops[0].get();
  auto constant_offset = [](op_base* c) -> std::int64_t {
    auto* a = constant_node(c);
    return a->is_integer() ? a->to_int() : std::int64_t(a->to_double());
  };
  auto is_constant = [](op_base* c) {
    return constant_node(c) != nullptr && !c->type_info()->is_pointer();
  };
  if (dynamic_cast<OP_ADD*>(e) != nullptr && e->ops.size() == 2 && is_constant(e->ops[1].get())) {
    base = e->ops[0].get();
    offset = constant_offset(e->ops[1].get());
  } else if (is_constant(e)) {
    base = nullptr;
    offset = constant_offset(e);
  } else {
    base = e;
    offset = 0;
  }
  link.link_into(linear_access_index[key_of(*this)][offset]);
}

void op_mem_linear::group_accesses(std::uint32_t i, std::uint32_t n, std::uint32_t m) {
  if (kind() == atomic_access || i >= n || n < 2 || vec_link) return;
  if (std::uint64_t(offset) % n != i) return;
  if (metal_build() && type_info()->width() == 8) return;
  const auto entry = linear_access_index.find(key_of(*this));
  if (entry == linear_access_index.end()) return;
  leaf_map& leaves = entry->second;
  std::uint32_t found = 0;
  for (std::uint32_t k = 0; k < n; ++k) found += leaves.count(offset + std::int64_t(k)) != 0;
  if (found < m) return;

  const intrusive_ptr<vec_info> group(new vec_info);
  group->slots.resize(n);
  std::vector<op_ptr> members{op_ptr(this)};
  set_vec_info(this, group, 0);
  vec_lane = 0;
  OP_SCOPE_ENTRY* holder = recorded_in.is_set() ? recorded_in.get() : nullptr;
  for (std::uint32_t k = 1; k < n; ++k) {
    const auto leaf = leaves.find(offset + std::int64_t(k));
    if (leaf == leaves.end()) continue;
    op_mem_linear* taken = nullptr;
    for (varlist_core<op_mem_optibase>* l = leaf->second.prev; l != &leaf->second; l = l->prev) {
      op_mem_linear* p = linear_member(l);
      if (p->vec_link) continue;
      if (holder != nullptr && p->recorded_in.entry.get() != holder) continue;
      // Both lie at two offsets of one key at least, so both are numbered.
      if (mem_order == 0 || p->mem_order == 0) internal_error();
      if (has_bit(pred_bits, p->mem_order) || has_bit(p->pred_bits, mem_order)) continue;
      taken = p;
      break;
    }
    if (taken == nullptr) continue;
    set_vec_info(taken, group, k);
    taken->vec_lane = k;
    members.emplace_back(taken);
  }
  if (members.size() < m) {
    for (const op_ptr& p : members) leave_group(p.get());
    return;
  }

  // A complete group whose address is a multiple of n is read as whole vectors: its address then
  // counts in units of n elements. (A group with an empty lane stays element-wise, so that no
  // load reaches past the memory.)
  const op_ptr old_address = ops[0].ptr;
  const std::int32_t a = old_address->align_bits();
  const bool aligned = a >= 32 || (std::uint64_t(1) << a) % n == 0;
  if (aligned && members.size() == n) {
    vec_width = n;
    const op_ptr count(new OP_ASSIGN<unsigned int>(log2_exact(n)));
    const op_ptr address(new OP_SHR(old_address, count));
    if (old_address->optimisation_stage != 0) put_back_to_stage0(old_address.get());
    operand_link_assign(ops[0], address);
  }
  const op_ptr shared = ops[0].ptr;
  for (const op_ptr& p : members) {
    auto* member = dynamic_cast<op_mem_linear*>(p.get());
    const op_ptr previous = member->ops[0].ptr;
    requeue_optimize(shared.get());
    requeue_optimize(previous.get());
    put_back_to_stage0(previous.get());
    if (previous != shared) operand_link_assign(member->ops[0], shared);
    requeue_optimize(member);
    member->vec_width = vec_width;
  }
  requeue_optimize(this);
  static_cast<op_mem_optibase&>(*this).unlink();
}

}  // namespace tamrix::impl
