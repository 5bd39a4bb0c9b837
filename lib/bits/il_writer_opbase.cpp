#include "bits/il_writer_opbase.hpp"

#include <cassert>
#include <cstdint>
#include <deque>
#include <string>

#include "bits/device.hpp"
#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

varlist_core<opti_base> optimize_stage_list[optimize_stage_count];

namespace {

// Nodes whose last reference is dropped while another node is being destroyed wait here, so
// that deleting a long chain never nests destructors more than one level deep. Never freed:
// nodes may still die during exit.
std::deque<op_ptr>& pending_deletions() {
  static auto* pending = new std::deque<op_ptr>();
  return *pending;
}
bool deletion_in_progress = false;

void link_into_stage0(op_base* node) noexcept {
  node->opti_base::link_into(optimize_stage_list[0]);
  node->optimisation_stage = 0;
}

}  // namespace

void put_back_to_stage0(op_base* node) noexcept {
  if (node->optimisation_stage != 0) link_into_stage0(node);
}

// ---------------------------------------------------------------------------------------------
// dep_set

dep_set::dep_set() { index.max_load_factor(1.0f); }

dep_set::~dep_set() { clear(); }

dep_link* dep_set::find(const op_base* key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

void dep_set::insert(dep_link* link) {
  index.emplace(link->key, link);
  link->older = newest;
  link->newer = nullptr;
  if (newest)
    newest->newer = link;
  else
    oldest = link;
  newest = link;
}

void dep_set::erase(dep_link* link) noexcept {
  index.erase(link->key);
  (link->older ? link->older->newer : oldest) = link->newer;
  (link->newer ? link->newer->older : newest) = link->older;
  delete link;  // leaves the key's refs_dep
}

void dep_set::clear() noexcept {
  index.clear();
  for (dep_link* l = oldest; l != nullptr;) {
    dep_link* next = l->newer;
    delete l;
    l = next;
  }
  oldest = newest = nullptr;
}

// ---------------------------------------------------------------------------------------------
// scope_link

void scope_link::set(const weak_intrusive_ptr<OP_SCOPE_ENTRY>& e,
                     varlist_core<scope_link>& list) {
  entry = e;
  if (!entry.valid()) {
    clear();
    return;
  }
  members = &list;
  link_after(list);
}

void scope_link::assign(const scope_link& o) {
  if (&o == this) return;
  if (!o.is_set()) {
    clear();
    return;
  }
  entry = o.entry;
  members = o.members;
  link_after(*members);
}

void scope_link::clear() noexcept {
  entry.reset();
  members = nullptr;
  unlink();
}

// ---------------------------------------------------------------------------------------------
// op_regbase

bool op_regbase::calc_checknan() const { return false; }

void op_regbase::raise_internal_error() const { internal_error(); }

void op_regbase::set_regstr(const std::string& name) const {
  regstr_ = name;
  const op_base& self = dynamic_cast<const op_base&>(*this);
  // A node and every node that replaces it, transitively, share one register.
  std::vector<const op_base*> todo{&self};
  while (!todo.empty()) {
    op_base* node = const_cast<op_base*>(todo.back());
    todo.pop_back();
    walk_oldest_first(node->refs_replace, &replace_link::member, [&](replace_link* link) {
      const op_base* replace = link->THIS;
      TAMRIX_CHECK(replace->regstr() == "");
      static_cast<const op_regbase*>(replace)->regstr_ = name;
      todo.push_back(replace);
    });
  }
}

op_regbase::~op_regbase() {
  for (auto it = counted_in.rbegin(); it != counted_in.rend(); ++it) *it->first -= it->second;
}

// ---------------------------------------------------------------------------------------------
// op_base

void op_base::enter_graph() {
  seq_no = op_sequence_counter.counter++;
  link_into_stage0(this);
}

op_base::op_base() { enter_graph(); }

op_base::op_base(const std::vector<intrusive_ptr<op_base>>& operands) {
  enter_graph();
  ops.reserve(operands.size());
  for (const auto& operand : operands) push_operand(this, operand);
  set_type_info(operands.front()->type_info());
  pointer_scope = operands.front()->pointer_scope;
}

op_base::op_base(intrusive_ptr<op_base> a)
    : op_base(std::vector<intrusive_ptr<op_base>>{std::move(a)}) {}

op_base::op_base(intrusive_ptr<op_base> a, intrusive_ptr<op_base> b)
    : op_base(std::vector<intrusive_ptr<op_base>>{std::move(a), std::move(b)}) {}

op_base::op_base(intrusive_ptr<op_base> a, intrusive_ptr<op_base> b, intrusive_ptr<op_base> c)
    : op_base(std::vector<intrusive_ptr<op_base>>{std::move(a), std::move(b), std::move(c)}) {}

op_base::~op_base() {
  // Operands have lost a user and may be optimised again.
  for (operand_link& e : ops)
    if (e) put_back_to_stage0(e.get());

  // Nodes that had to follow this one forget it.
  while (refs_dep.linked()) {
    dep_link* link = dep_link::member(refs_dep.prev);
    remove_dependency(link->THIS, this);
  }

  // Operands and replace target: nested deletions only queue, the outermost one drains.
  std::deque<op_ptr>& pending = pending_deletions();
  if (deletion_in_progress) {
    for (operand_link& e : ops)
      if (e) pending.push_back(e.ptr);
    if (replace) pending.push_back(replace.ptr);
  } else {
    deletion_in_progress = true;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      it->unlink();
      it->ptr.reset();
    }
    replace.unlink();
    replace.ptr.reset();
    while (!pending.empty()) {
      op_ptr next = std::move(pending.back());
      pending.pop_back();
      next.reset();
    }
    deletion_in_progress = false;
  }
  auto_deps.clear();
}

bool op_base::is_scope_marker() { return false; }

op_mem_deporder* op_base::as_op_mem() { return nullptr; }

bool op_base::can_vectorize() { return type_info() != &gpu_ti<bool>::info; }

bool op_base::can_vectorize_with(op_base&) {
  tamrix_device_impl* device = current_build_device();
  if (device == nullptr || !device->vendor_vivante) return true;
  if (type_info() != &gpu_ti<float>::info) return false;
  for (const operand_link& e : ops)
    if (e->type_info() != &gpu_ti<float>::info) return false;
  return true;
}

void op_base::optimize_ce(Tbool) {}
void op_base::optimize_self() {}
void op_base::optimize_commutative() {}
void op_base::optimize_associative() {}
void op_base::optimize_nullele() {}
void op_base::optimize_other() {}
void op_base::optimize_align() {}
std::int32_t op_base::align_bits() { return known_zero_bits; }

bool op_base::compute_constant(long long) { return false; }
bool op_base::compute_constant(int) { return false; }
bool op_base::compute_constant(short) { return false; }
bool op_base::compute_constant(signed char) { return false; }
bool op_base::compute_constant(unsigned long long) { return false; }
bool op_base::compute_constant(unsigned int) { return false; }
bool op_base::compute_constant(unsigned short) { return false; }
bool op_base::compute_constant(unsigned char) { return false; }
bool op_base::compute_constant(half_float::half) { return false; }
bool op_base::compute_constant(float) { return false; }
bool op_base::compute_constant(double) { return false; }
bool op_base::compute_constant(bool) { return false; }

bool op_base::differs_from(op_base&) { return false; }

std::string op_base::swiz(const std::vector<Tuint>& swizzle) const {
  if (require_build_device().backend_id == backend_metal) {
    if (vec_link && swizzle.size() == vec_link->slots.size()) {
      bool in_order = true;
      for (std::size_t i = 0; i < swizzle.size(); ++i) in_order = in_order && swizzle[i] == i;
      if (in_order) return "";
    }
    std::string text = ".";
    for (Tuint s : swizzle) {
      if (s < 4)
        text += "xyzw"[s];
      else
        text += " BAD: s=" + std::to_string(s);
    }
    return text;
  }
  TAMRIX_CHECK(swizzle.size() == 1);
  return "[" + std::to_string(swizzle[0]) + "]";
}

// ---------------------------------------------------------------------------------------------
// Graph edits

void push_operand(op_base* node, const intrusive_ptr<op_base>& operand) {
  TAMRIX_CHECK(operand.get() != nullptr);
  node->ops.emplace_back(node);
  operand_link& link = node->ops.back();
  link.ptr = operand;
  link.link_after(operand->refs_op);
}

namespace {
// Re-targets a strong link; the list node moves to the front of the new target's list.
template <class Link, class Head>
void link_assign(Link& link, const intrusive_ptr<op_base>& target, Head op_base::*list) noexcept {
  op_ptr old = std::move(link.ptr);  // released last: it may delete the old target
  link.ptr = target;
  if (target)
    link.link_after(target.get()->*list);
  else
    link.unlink();
}
}  // namespace

void operand_link_assign(operand_link& link, const intrusive_ptr<op_base>& target) noexcept {
  link_assign(link, target, &op_base::refs_op);
}

void operand_link_assign(operand_link& link, const operand_link& other) noexcept {
  op_ptr target = other.ptr;
  link_assign(link, target, &op_base::refs_op);
}

void replace_link_assign(replace_link& link, const intrusive_ptr<op_base>& target) noexcept {
  link_assign(link, target, &op_base::refs_replace);
}

void replace_link_assign_op(op_base* node, op_base* target) noexcept {
  op_ptr held(target);
  replace_link_assign(node->replace, held);
}

void value_link_assign(value_link& link, const intrusive_ptr<op_base>& target) noexcept {
  link_assign(link, target, &op_base::refs_holder);
}

void value_link_assign_op(value_link& link, op_base* target) noexcept {
  op_ptr held(target);
  value_link_assign(link, held);
}

// deps_sum is kept equal to the sum of the addresses in deps, so that equal sets have equal
// sums.
bool add_dependency(op_base* node, op_base* dep) {
  if (node->deps.contains(dep)) return false;
  auto* link = new dep_link(dep, node);
  link->link_after(dep->refs_dep);
  try {
    node->deps.insert(link);
  } catch (...) {
    delete link;
    throw;
  }
  node->deps_sum += reinterpret_cast<std::uintptr_t>(dep);
  return true;
}

void remove_dependency(op_base* node, op_base* dep) noexcept {
  dep_link* link = node->deps.find(dep);
  if (link == nullptr) return;
  node->deps_sum -= reinterpret_cast<std::uintptr_t>(dep);
  node->deps.erase(link);
}

void add_auto_dependency(op_base* node, op_base* dep) {
  if (node->deps.contains(dep)) return;
  node->auto_deps.reserve(node->auto_deps.size() + 1);
  add_dependency(node, dep);
  node->auto_deps.push_back(dep);
}

void requeue_optimize(op_base* node) noexcept {
  put_back_to_stage0(node);
  for_each_user(node, [](op_base* user) {
    put_back_to_stage0(user);
    for_each_user(user, [](op_base* user2) { put_back_to_stage0(user2); });
  });
  if (node->replace) put_back_to_stage0(node->replace.get());
  walk_oldest_first(node->refs_replace, &replace_link::member,
                    [](replace_link* link) { put_back_to_stage0(link->THIS); });
}

void move_lists(const intrusive_ptr<op_base>& old_ref,
                const intrusive_ptr<op_base>& replacement_ref) {
  // Own references: the arguments may be links that this function re-targets.
  const op_ptr old = old_ref;
  const op_ptr replacement = replacement_ref;
  if (old == replacement) return;

  replacement->placement.assign(old->placement);
  for (const std::string& name : old->name_list) add_name(replacement.get(), name);

  // Users move to the front of the replacement's user list, in their previous order.
  while (old->refs_op.linked()) {
    operand_link& link = *operand_link::member(old->refs_op.prev);
    assert(link.THIS != nullptr);
    put_back_to_stage0(old.get());
    operand_link_assign(link, replacement);
    requeue_optimize(link.THIS);
  }
  if (old->replace) requeue_optimize(old->replace.get());
  if (old->vec_link) set_vec_info(replacement.get(), old->vec_link, old->vec_lane);
  replacement->known_zero_bits = old->known_zero_bits;
}

void set_vec_info(op_base* node, const intrusive_ptr<vec_info>& group_ref, std::uint32_t lane) {
  const intrusive_ptr<vec_info> group = group_ref;
  if (node->vec_link && node->vec_lane < node->vec_link->slots.size()) {
    // Only the node's own slot: another node may have taken the lane meanwhile.
    weak_intrusive_ptr<op_base>& slot = node->vec_link->slots[node->vec_lane];
    if (slot.valid() && slot.get() == node) slot.reset();
  }
  node->vec_link = group;
  node->vec_lane = lane;
  if (group->slots.size() <= lane) group->slots.resize(std::size_t(lane) + 1);
  group->slots[lane] = node;
}

void add_name(op_base* node, const std::string& text) {
  for (const std::string& name : node->name_list)
    if (name == text) return;
  node->name_list.push_back(text);
}

namespace {

// x + c differs from x for a non-zero c only where addition wraps around: integer and pointer
// additions. Floating additions (x + 1 == x for large x) and bool additions do not qualify.
bool add_always_moves(const op_base* add) {
  const gpu_ti_base* t = add->type_info();
  return t->is_pointer() || (t->is_integral() && t->release_type() != &gpu_ti<bool>::info);
}

bool is_nonzero_constant(op_base* node) {
  auto* constant = dynamic_cast<op_assignment*>(node);
  return constant != nullptr && !node->type_info()->is_pointer() && constant->to_double() != 0;
}

}  // namespace

bool ops_differ(op_base* a, op_base* b) {
  if (a->differs_from(*b)) return true;
  auto* add_a = dynamic_cast<OP_ADD*>(a);
  auto* add_b = dynamic_cast<OP_ADD*>(b);
  if (add_a && add_b && add_always_moves(add_a) && add_always_moves(add_b) &&
      add_a->ops[0].get() == add_b->ops[0].get() &&
      add_a->ops[1]->differs_from(*add_b->ops[1].get()))
    return true;
  if (add_a && add_always_moves(add_a) && add_a->ops[0].get() == b &&
      is_nonzero_constant(add_a->ops[1].get()))
    return true;
  if (add_b && add_always_moves(add_b) && add_b->ops[0].get() == a &&
      is_nonzero_constant(add_b->ops[1].get()))
    return true;
  return false;
}

}  // namespace tamrix::impl
