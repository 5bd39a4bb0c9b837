#include "bits/il_writer_opbase.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bits/barrier.hpp"
#include "bits/dependencies.hpp"
#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/opt/fuse.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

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

// The index by block of the merge candidates (defined with the merging below): a node leaves it,
// or its placement changes.
void ce_forget_entry(op_base* node) noexcept;
void ce_placement_changes(op_base* node) noexcept;

void link_into_stage0(op_base* node) noexcept {
  node->opti_base::link_into(optimize_stage_list[0]);
  node->optimisation_stage = 0;
}

// put_back_to_stage0 for the callers in this file, where it can be inlined (the exported
// function may be interposed, so the compiler calls it through the PLT).
inline void back_to_stage0(op_base* node) noexcept {
  if (node->optimisation_stage != 0) link_into_stage0(node);
}

// Appends an operand entry to node->ops and lists it among the operand's users.
inline void link_operand(op_base* node, const intrusive_ptr<op_base>& operand) {
  TAMRIX_CHECK(operand.get() != nullptr);
  operand_link& link = node->ops.emplace_back(node);
  link.ptr = operand;
  link.link_after(operand->refs_op);
  forget_wanted_block(operand.get());
}

}  // namespace

void put_back_to_stage0(op_base* node) noexcept { back_to_stage0(node); }

// ---------------------------------------------------------------------------------------------
// dep_set

dep_set::dep_set() = default;

dep_set::~dep_set() { clear(); }

dep_link* dep_set::find(const op_base* key) const {
  if (index) {
    auto it = index->find(key);
    return it == index->end() ? nullptr : it->second;
  }
  for (dep_link* l = oldest; l != nullptr; l = l->newer)
    if (l->key == key) return l;
  return nullptr;
}

void dep_set::insert(dep_link* link) {
  if (index) {
    index->emplace(link->key, link);
  } else if (count + 1 >= indexed_from) {
    index = std::make_unique<std::unordered_map<const op_base*, dep_link*>>();
    index->max_load_factor(1.0f);
    for (dep_link* l = oldest; l != nullptr; l = l->newer) index->emplace(l->key, l);
    index->emplace(link->key, link);
  }
  ++count;
  link->older = newest;
  link->newer = nullptr;
  if (newest)
    newest->newer = link;
  else
    oldest = link;
  newest = link;
}

void dep_set::erase(dep_link* link) noexcept {
  if (index) index->erase(link->key);
  --count;
  (link->older ? link->older->newer : oldest) = link->newer;
  (link->newer ? link->newer->older : newest) = link->older;
  delete link;  // leaves the key's refs_dep
}

void dep_set::clear() noexcept {
  index.reset();
  count = 0;
  for (dep_link* l = oldest; l != nullptr;) {
    dep_link* next = l->newer;
    delete l;
    l = next;
  }
  oldest = newest = nullptr;
}

// ---------------------------------------------------------------------------------------------
// scope_link

namespace {
// A node's block (or recorded block) changes: the block its operands want may change with it,
// and so may its own.
void scope_link_changes(op_base* node) noexcept {
  forget_wanted_block(node);
  for (operand_link& op : node->ops) forget_wanted_block(op.get());
}

// A placement link changes: the node's block may no longer be the one its merge candidates are
// indexed by.
void placement_changes(scope_link& link) noexcept {
  if (&link == &link.THIS->placement) ce_placement_changes(link.THIS);
}
}  // namespace

void scope_link::set(const weak_intrusive_ptr<OP_SCOPE_ENTRY>& e,
                     varlist_core<scope_link>& list) {
  scope_link_changes(THIS);
  placement_changes(*this);
  if (!e.valid()) {
    clear();
    return;
  }
  entry.target = e.get();
  members = &list;
  link_after(list);
}

void scope_link::assign(const scope_link& o) {
  if (&o == this) return;
  scope_link_changes(THIS);
  placement_changes(*this);
  if (!o.is_set()) {
    clear();
    return;
  }
  entry = o.entry;
  members = o.members;
  link_after(*members);
}

void scope_link::clear() noexcept {
  scope_link_changes(THIS);
  placement_changes(*this);
  entry.reset();
  members = nullptr;
  unlink();
}

// ---------------------------------------------------------------------------------------------
// op_regbase

bool op_regbase::calc_checknan() const { return false; }

void op_regbase::raise_internal_error() const { internal_error(); }

void op_regbase::set_regstr(const std::string& name) const {
  regstr_.make() = name;
  // Every register part is the first base of a node.
  const op_base& self = static_cast<const op_base&>(*this);
  // A node and every node that replaces it, transitively, share one register.
  if (!self.refs_replace.linked()) return;
  std::vector<const op_base*> todo{&self};
  while (!todo.empty()) {
    op_base* node = const_cast<op_base*>(todo.back());
    todo.pop_back();
    walk_oldest_first(node->refs_replace, &replace_link::member, [&](replace_link* link) {
      const op_base* replace = link->THIS;
      TAMRIX_CHECK(replace->regstr() == "");
      static_cast<const op_regbase*>(replace)->regstr_.make() = name;
      todo.push_back(replace);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// op_base

inline void op_base::enter_graph() {
  seq_no = op_sequence_counter.counter++;
  link_into_stage0(this);
}

op_base::op_base() { enter_graph(); }

op_base::op_base(const std::vector<intrusive_ptr<op_base>>& operands) {
  enter_graph();
  ops.reserve(operands.size());
  for (const auto& operand : operands) link_operand(this, operand);
  set_type_info(operands.front()->type_info());
  pointer_scope = operands.front()->pointer_scope;
}

op_base::op_base(const intrusive_ptr<op_base>& a) : op_base({&a}) {}

op_base::op_base(const intrusive_ptr<op_base>& a, const intrusive_ptr<op_base>& b)
    : op_base({&a, &b}) {}

op_base::op_base(const intrusive_ptr<op_base>& a, const intrusive_ptr<op_base>& b,
                 const intrusive_ptr<op_base>& c)
    : op_base({&a, &b, &c}) {}

op_base::op_base(std::initializer_list<const intrusive_ptr<op_base>*> operands) {
  enter_graph();
  ops.reserve(operands.size());
  for (const intrusive_ptr<op_base>* operand : operands) link_operand(this, *operand);
  set_type_info((**operands.begin())->type_info());
  pointer_scope = (**operands.begin())->pointer_scope;
}

namespace {
// The automatic dependencies set since they were last removed, (node, dependency) in the order
// they came. Never destroyed: nodes may die during exit.
std::vector<std::pair<op_base*, op_base*>>& auto_dependency_records() {
  static auto* const records = new std::vector<std::pair<op_base*, op_base*>>;
  return *records;
}

// A dying node's records go with it.
void forget_auto_dependencies(const op_base* node) noexcept {
  auto& records = auto_dependency_records();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [node](const auto& r) { return r.first == node; }),
                records.end());
}
}  // namespace

op_base::~op_base() {
  ce_forget_entry(this);
  if (has_auto_deps) forget_auto_dependencies(this);
  // Operands have lost a user and may be optimised again.
  for (operand_link& e : ops) {
    if (!e) continue;
    back_to_stage0(e.get());
    forget_wanted_block(e.get());
  }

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
    if (vec_link) {
      // All lanes in order name the whole register. The register of a one-slot group is
      // declared as a scalar and has no lanes: read in several lanes of a statement, it is spread
      // over them as any scalar operand is.
      const std::size_t slots = vec_link->slots.size();
      bool in_order = swizzle.size() == slots;
      bool scalar = slots == 1;
      for (std::size_t i = 0; i < swizzle.size(); ++i) {
        in_order = in_order && swizzle[i] == i;
        scalar = scalar && swizzle[i] == 0;
      }
      if (in_order || scalar) return "";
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
  link_operand(node, operand);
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
  forget_wanted_block(link.get());
  forget_wanted_block(target.get());
  link_assign(link, target, &op_base::refs_op);
}

void operand_link_assign(operand_link& link, const operand_link& other) noexcept {
  op_ptr target = other.ptr;
  operand_link_assign(link, target);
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
std::uint64_t dependency_edits = 0;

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
  ++dependency_edits;
  return true;
}

void remove_dependency(op_base* node, op_base* dep) noexcept {
  dep_link* link = node->deps.find(dep);
  if (link == nullptr) return;
  node->deps_sum -= reinterpret_cast<std::uintptr_t>(dep);
  node->deps.erase(link);
  ++dependency_edits;
}

void add_auto_dependency(op_base* node, op_base* dep) {
  if (node->deps.contains(dep)) return;
  // Room first, so that the record cannot fail once the dependency is in.
  auto& records = auto_dependency_records();
  if (records.size() == records.capacity())
    records.reserve(std::max<std::size_t>(64, records.size() + records.size() / 2));
  add_dependency(node, dep);
  records.emplace_back(node, dep);
  node->has_auto_deps = true;
}

std::vector<op_base*> recorded_auto_dependencies(const op_base* node) {
  std::vector<op_base*> deps;
  for (const auto& r : auto_dependency_records())
    if (r.first == node) deps.push_back(r.second);
  return deps;
}

void remove_auto_dependencies() noexcept {
  auto& records = auto_dependency_records();
  for (const auto& [node, dep] : records) {
    remove_dependency(node, dep);
    node->has_auto_deps = false;
  }
  records.clear();
}

bool fold_stage_running = false;

namespace {

// A node queued again for an edit of its operands (or of theirs, or of their known bits) keeps its
// block: blocks follow from users, recorded blocks and register writers. While the fold stage
// runs, a node still waiting for it in this round (in stage 1) is folded later in the round
// anyway, with the edit: it stays, so that an edit along a chain does not send the rest of the
// chain to the next round.
void requeue_for_fold(op_base* node) noexcept {
  if (fold_stage_running && node->optimisation_stage == 1) return;
  put_back_to_stage0(node);
}

}  // namespace

void requeue_optimize(op_base* node) noexcept {
  requeue_for_fold(node);
  for_each_user(node, [](op_base* user) {
    requeue_for_fold(user);
    for_each_user(user, requeue_for_fold);
  });
  if (node->replace) put_back_to_stage0(node->replace.get());
  walk_oldest_first(node->refs_replace, &replace_link::member,
                    [](replace_link* link) { put_back_to_stage0(link->THIS); });
}

void move_lists(const intrusive_ptr<op_base>& old_ref,
                const intrusive_ptr<op_base>& replacement_ref) {
  // Own references: the arguments may be links that this function re-targets.
  const op_ptr old = old_ref;
  if (old == replacement_ref) return;
  // A node that shares a register with others (a variable's value, which later assignments
  // overwrite) stands in through a copy: the old node's users read the value it had here, not
  // what the register holds when they run. The copy goes away again where nothing overwrites
  // the register in between.
  const bool shared = replacement_ref->replace || replacement_ref->refs_replace.linked();
  const op_ptr replacement = shared ? make_op_copy(replacement_ref) : replacement_ref;

  // The replacement computes where the old node did. One that has a block already may have
  // users outside the old node's (a stored value forwarded to a read in a nested block): it
  // keeps a block holding both, and what it reads is placed again when that block is wider.
  OP_SCOPE_ENTRY* const had = replacement->placement.get();
  if (!old->placement.is_set()) {
    replacement->placement.clear();
  } else if (OP_SCOPE_ENTRY* block = common_scope(old->placement.get(), had); block != had) {
    replacement->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(block), block->placed_members);
    if (had != nullptr)
      for (operand_link& op : replacement->ops) put_back_to_stage0(op.get());
  }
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

struct label_list::text {
  std::string value;
  std::size_t uses;
};

namespace {

using label_table = std::unordered_map<std::string_view, label_list::text*>;

// Never destroyed: nodes may die during exit.
label_table& label_texts() {
  static auto* const table = new label_table();
  return *table;
}

label_list::text* share_text(const std::string& label) {
  label_table& table = label_texts();
  if (auto found = table.find(label); found != table.end()) {
    ++found->second->uses;
    return found->second;
  }
  auto made = std::make_unique<label_list::text>(label_list::text{label, 1});
  table.emplace(made->value, made.get());
  return made.release();
}

void drop_text(label_list::text* t) noexcept {
  if (--t->uses != 0) return;
  label_texts().erase(t->value);
  delete t;
}

}  // namespace

std::size_t label_texts_held() noexcept { return label_texts().size(); }

label_list& label_list::operator=(const list& l) {
  clear();
  for (const std::string& label : l) push_back(label);
  return *this;
}

std::size_t label_list::size() const noexcept {
  if (bits == 0) return 0;
  if (const many* m = more()) return m->size();
  return 1;
}

const std::string& label_list::operator[](std::size_t i) const noexcept {
  if (const many* m = more()) return (*m)[i]->value;
  return reinterpret_cast<const text*>(bits)->value;
}

void label_list::push_back(const std::string& label) {
  text* const t = share_text(label);
  if (bits == 0) {
    bits = reinterpret_cast<std::uintptr_t>(t);
    return;
  }
  try {
    many* m = more();
    if (m == nullptr) {
      auto made = std::make_unique<many>();
      made->reserve(2);
      made->push_back(reinterpret_cast<text*>(bits));
      m = made.release();
      bits = reinterpret_cast<std::uintptr_t>(m) | 1;
    }
    m->push_back(t);
  } catch (...) {
    drop_text(t);
    throw;
  }
}

void label_list::sort() {
  if (many* m = more())
    std::sort(m->begin(), m->end(), [](const text* a, const text* b) { return a->value < b->value; });
}

void label_list::clear() noexcept {
  if (many* m = more()) {
    for (text* t : *m) drop_text(t);
    delete m;
  } else if (bits != 0) {
    drop_text(reinterpret_cast<text*>(bits));
  }
  bits = 0;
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
  auto* constant = constant_node(node);
  return constant != nullptr && !node->type_info()->is_pointer() && constant->to_double() != 0;
}

}  // namespace

bool ops_differ(op_base* a, op_base* b) {
  if (a->differs_from(*b)) return true;
  auto* add_a = a->as_add();
  auto* add_b = b->as_add();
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

// ---------------------------------------------------------------------------------------------
// Optimiser work on one node

namespace {

std::size_t user_count(op_base* node) {
  std::size_t n = 0;
  for (varlist_core<operand_link>* l = node->refs_op.next; l != &node->refs_op; l = l->next) ++n;
  return n;
}

// Whether a has no more users than b: both lists are walked side by side, so that a node with a
// few users is told apart from one with thousands (a constant that has taken over the users of
// its copies) in as many steps as the few.
bool no_more_users(op_base* a, op_base* b) {
  varlist_core<operand_link>* x = a->refs_op.next;
  varlist_core<operand_link>* y = b->refs_op.next;
  for (; x != &a->refs_op; x = x->next, y = y->next)
    if (y == &b->refs_op) return false;
  return true;
}

// Whether every user of the node, and of every node whose register it writes, is a block exit:
// nobody reads the shared register.
bool register_unread(op_base* node) {
  for (op_base* n = node; n != nullptr; n = n->replace.get()) {
    bool unread = true;
    for_each_user(n, [&](op_base* user) {
      if (user->as_scope_exit() == nullptr) unread = false;
    });
    if (!unread) return false;
  }
  return true;
}

}  // namespace

void op_base::optimize_base() {
  if (!ops.empty()) {
    const gpu_ti_base* first = ops[0]->type_info();
    if (!first->is_pointer() && first->compute_constant(*this)) return;
  }
  optimize_self();
  optimize_commutative();
  optimize_associative();
  optimize_nullele();
  optimize_other();

  std::int32_t v = 0;
  if (type_info()->is_integral()) {
    v = calc_align_bits();
    if (std::int64_t(v) >= 8 * std::int64_t(width())) v = 1000000;
    walk_oldest_first(refs_replace, &replace_link::member, [&](replace_link* link) {
      check_assertion(link->THIS != nullptr, "lib/bits/il_writer_opbase", 358,
                      "link.THIS != nullptr", "void tamrix::impl::op_base::optimize_base()",
                      "lib/bits/il_writer_opbase");
      v = std::min(v, link->THIS->known_zero_bits);
    });
    if (replace) v = std::min(v, replace->known_zero_bits);
  }
  if (v != known_zero_bits) {
    known_zero_bits = v;
    requeue_optimize(this);
  }

  if (replace && !refs_replace.linked() && register_unread(this)) {
    replace_link_assign_op(this, nullptr);
    requeue_optimize(this);
  }
}

// ---------------------------------------------------------------------------------------------
// Merging of equal nodes

// The merge candidates of one class and key, each under the block it is placed in (null:
// unplaced) and in the order of the list, so that a merge within one block looks at the
// candidates that can share its block alone: a list holds the equal constants of every block,
// and walking all of them for every node made the stage quadratic in the size of the kernel. The
// index holds while no member's placement has changed since it was built; a change makes it
// invalid, and the next merge within one block builds it anew. A node that joins the list while
// it is valid becomes its newest entry.
struct ce_block_list;
struct ce_block_entry {
  std::uint64_t order;  // rises along the list, oldest first
  op_base* node;        // null once the node has left the list, or died
  ce_block_list* list;  // the block's entries this one is among
};
// The entries of one block. A node that is looked at again leaves an entry without a node behind
// and gets a new one; those are dropped once they are as many as the others, so that a walk does
// not pass over every entry the block ever had.
struct ce_block_list {
  std::deque<ce_block_entry> entries;
  std::size_t left = 0;  // entries without a node
};
struct ce_block_index {
  std::unordered_map<OP_SCOPE_ENTRY*, ce_block_list> blocks;
  std::uint64_t next_order = 0;
  bool valid = false;
};

struct ce_list {
  varlist_core<ce_base> members;
  // Made once a walk within one block has passed over many candidates of other blocks.
  std::unique_ptr<ce_block_index> by_block;
  std::uint64_t key = 0;
};

namespace {
// Walks within one block longer than this make the list an index.
constexpr std::size_t ce_walk_to_index = 16;

// The candidate lists of one class. by_operands: its equal nodes have the same operands (the
// default, order-free and memory equalities), so the key also tells nodes over different operands
// apart. Their hash cannot: it sums the operands' sequence numbers, and the copies a variable gets
// at the start of a block share one, so that every node over such copies would share one list.
struct ce_lists {
  std::unordered_map<std::uint64_t, ce_list> by_key;
  bool by_operands = false;
};

// Candidates by dynamic class and key. Lists are walked oldest first, so the merges do not
// depend on addresses. Never freed: nodes may still die during exit.
std::unordered_map<std::type_index, ce_lists>& ce_candidates() {
  static auto* candidates = [] {
    auto* m = new std::unordered_map<std::type_index, ce_lists>();
    m->max_load_factor(1.0f);
    return m;
  }();
  return *candidates;
}

// The candidate lists of one dynamic class, from the classes met last: finding a class in
// ce_candidates hashes its name, for every node the merge stages look at. A slot remembers the
// class by the address of its type_info and only saves that lookup: a class with a second
// type_info object costs a lookup more, never another list. Emptied with ce_candidates.
struct ce_class_slot {
  const std::type_info* type = nullptr;
  ce_lists* lists = nullptr;
};
ce_class_slot ce_class_slots[16];

ce_lists& ce_lists_of(op_base& node) {
  const std::type_info& type = typeid(node);
  ce_class_slot& slot = ce_class_slots[(reinterpret_cast<std::uintptr_t>(&type) >> 4) % 16];
  if (slot.type != &type) {
    const auto [at, added] = ce_candidates().try_emplace(std::type_index(type));
    if (added) {
      // A barrier is equal to any of its class, whatever its operands.
      const bool by_operands = dynamic_cast<op_ce_default*>(&node) != nullptr ||
                               dynamic_cast<op_commutative*>(&node) != nullptr ||
                               dynamic_cast<op_mem*>(&node) != nullptr;
      at->second.by_operands = by_operands && dynamic_cast<op_barrier*>(&node) == nullptr;
    }
    slot = {&type, &at->second};
  }
  return *slot.lists;
}

op_base* ce_member(varlist_core<ce_base>* n) {
  return static_cast<op_base*>(static_cast<ce_base*>(dynamic_varlist<ce_base>::member(n)));
}

void ce_add_entry(ce_block_index& index, op_base* node) {
  ce_block_list& block = index.blocks[node->placement.get()];
  block.entries.push_back({index.next_order++, node, &block});
  node->ce_entry = &block.entries.back();
  node->ce_index = &index;
}

// Drops the entries without a node, keeping the order of the others.
void ce_compact(ce_block_list& block) {
  std::deque<ce_block_entry> kept;
  for (const ce_block_entry& e : block.entries) {
    if (e.node == nullptr) continue;
    kept.push_back(e);
    e.node->ce_entry = &kept.back();
  }
  block.entries.swap(kept);
  block.left = 0;
}

void ce_clear_index(ce_block_index& index) noexcept {
  for (auto& block : index.blocks)
    for (ce_block_entry& e : block.second.entries) {
      if (e.node == nullptr) continue;
      e.node->ce_entry = nullptr;
      e.node->ce_index = nullptr;
    }
  index.blocks.clear();
  index.next_order = 0;
  index.valid = false;
}

void ce_build_index(ce_block_index& index, varlist_core<ce_base>& members) {
  ce_clear_index(index);
  for (varlist_core<ce_base>* n = members.prev; n != &members; n = n->prev)
    ce_add_entry(index, ce_member(n));
  index.valid = true;
}

// Calls f on the candidates of the index that a node placed in block may merge with (those of
// the block and the unplaced ones), oldest first, until f returns true (then true) or the index
// becomes invalid (then false, f having been called on the candidate `last`).
template <class F>
bool ce_walk_block(ce_block_index& index, OP_SCOPE_ENTRY* block, op_base*& last, F&& f) {
  ce_block_list& same_block = index.blocks[block];
  if (same_block.left > same_block.entries.size() / 2) ce_compact(same_block);
  const std::deque<ce_block_entry>& same = same_block.entries;
  const auto u = index.blocks.find(nullptr);
  ce_block_list* unplaced_block = u == index.blocks.end() ? nullptr : &u->second;
  if (unplaced_block != nullptr && unplaced_block->left > unplaced_block->entries.size() / 2)
    ce_compact(*unplaced_block);
  const std::deque<ce_block_entry>* unplaced =
      unplaced_block == nullptr ? nullptr : &unplaced_block->entries;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < same.size() && same[i].node == nullptr) ++i;
    if (unplaced != nullptr)
      while (j < unplaced->size() && (*unplaced)[j].node == nullptr) ++j;
    const bool in_same = i < same.size();
    const bool in_unplaced = unplaced != nullptr && j < unplaced->size();
    op_base* y;
    if (in_same && (!in_unplaced || same[i].order < (*unplaced)[j].order))
      y = same[i++].node;
    else if (in_unplaced)
      y = (*unplaced)[j++].node;
    else
      return false;
    last = y;
    if (f(y)) return true;
    if (!index.valid) return false;
  }
}

void ce_forget_entry(op_base* node) noexcept {
  if (node->ce_entry == nullptr) return;
  node->ce_entry->node = nullptr;
  ++node->ce_entry->list->left;
  node->ce_entry = nullptr;
  node->ce_index = nullptr;
}

void ce_placement_changes(op_base* node) noexcept {
  if (node->ce_index != nullptr) node->ce_index->valid = false;
}

// The block a node was recorded in; for a memory read, the block it reads in (merged with a read
// of another block, it could move out of the condition that guards its address).
OP_SCOPE_ENTRY* recorded_block(op_base& node) {
  if (OP_SCOPE_ENTRY* block = node.recorded_in.get()) return block;
  // Most nodes are no memory access: the cheap test first, the cast only for those that are.
  op_mem_deporder* access = node.as_op_mem();
  if (access == nullptr) return nullptr;
  if (auto* read = dynamic_cast<op_mem_read*>(access)) return read->read_scope.get();
  return nullptr;
}

std::uint64_t ce_key(op_base& node, bool by_operands) {
  std::uint64_t key = node.hash();
  if (OP_SCOPE_ENTRY* block = recorded_block(node)) key += std::uint32_t(block->seq_no << 16);
  if (by_operands)
    for (const operand_link& e : node.ops) {  // a sum: either order of the operands alike
      std::uint64_t a = reinterpret_cast<std::uintptr_t>(e.get());
      a *= 0x9e3779b97f4a7c15ull;
      key += a ^ (a >> 29);
    }
  return key;
}

bool in_same_block(op_base* a, op_base* b) {
  if (!a->placement.is_set() || !b->placement.is_set()) return true;
  return a->placement.get() == b->placement.get();
}

bool shares_register(op_base* node) { return node->replace || node->refs_replace.linked(); }

bool same_dependencies(op_base* x, op_base* y) {
  if (x->deps.empty() && y->deps.empty()) return true;
  if (!in_same_block(x, y) || x->deps_sum != y->deps_sum || x->deps.size() != y->deps.size())
    return false;
  for (dep_link* d : y->deps)
    if (!x->deps.contains(d->key)) return false;
  return true;
}

void set_scope_link(scope_link& link, OP_SCOPE_ENTRY* block,
                    varlist_core<scope_link> OP_SCOPE_ENTRY::*members) {
  if (block == nullptr)
    link.clear();
  else if (link.get() != block)
    link.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(block), block->*members);
}

// Moves the users and dependency users of victim to survivor, remembering what it did so that
// the move can be undone.
class relink_deps {
 public:
  relink_deps(op_base& a, op_base& b) : victim(&a), survivor(&b) {
    walk_oldest_first(a.refs_op, &operand_link::member,
                      [&](operand_link* link) { users.push_back(link); });
    for (operand_link* link : users) operand_link_assign(*link, survivor);
    std::vector<op_base*> dep_users;
    walk_oldest_first(a.refs_dep, &dep_link::member,
                      [&](dep_link* link) { dep_users.push_back(link->THIS); });
    for (op_base* d : dep_users) {
      (add_dependency(d, &b) ? added : present).push_back(d);
      remove_dependency(d, &a);
    }
    check_assertion(!a.refs_replace.linked(), "lib/bits/il_writer2", 1642,
                    "a.refs_replace.empty()", "relink_deps::relink_deps", "lib/bits/il_writer2");
    old_placement = b.placement.get();
    old_recorded = b.recorded_in.get();
    set_scope_link(b.placement, common_scope(a.placement.get(), old_placement),
                   &OP_SCOPE_ENTRY::placed_members);
    set_scope_link(b.recorded_in, common_scope(a.recorded_in.get(), old_recorded),
                   &OP_SCOPE_ENTRY::recorded_members);
  }

  void undo() {
    for (operand_link* link : users) operand_link_assign(*link, victim);
    for (op_base* d : added) {
      remove_dependency(d, survivor.get());
      add_dependency(d, victim.get());
    }
    for (op_base* d : present) add_dependency(d, victim.get());
    set_scope_link(survivor->placement, old_placement, &OP_SCOPE_ENTRY::placed_members);
    set_scope_link(survivor->recorded_in, old_recorded, &OP_SCOPE_ENTRY::recorded_members);
  }

  // Whether the graph, with the move, has a dependency cycle.
  bool closes_cycle() const {
    std::vector<op_base*> user_nodes;
    user_nodes.reserve(users.size());
    for (operand_link* link : users) user_nodes.push_back(link->THIS);
    std::vector<op_base*> dependency_users(added);
    dependency_users.insert(dependency_users.end(), present.begin(), present.end());
    const bool moved = survivor->placement.get() != old_placement ||
                       survivor->recorded_in.get() != old_recorded;
    return merge_closes_cycle(survivor.get(), user_nodes, dependency_users, moved);
  }

  void requeue() {
    for (operand_link* link : users) requeue_optimize(link->THIS);
    for (op_base* d : added) requeue_optimize(d);
    for (op_base* d : present) requeue_optimize(d);
  }

  const op_ptr victim;  // held: it may lose its last user here
  const op_ptr survivor;
  std::vector<operand_link*> users;
  std::vector<op_base*> added;    // dependency users that did not depend on the survivor
  std::vector<op_base*> present;  // those that did already
  OP_SCOPE_ENTRY* old_placement = nullptr;
  OP_SCOPE_ENTRY* old_recorded = nullptr;
};

}  // namespace

void clear_ce_candidates() noexcept {
  for (auto& by_class : ce_candidates())
    for (auto& list : by_class.second.by_key) {
      if (list.second.by_block) ce_clear_index(*list.second.by_block);
      while (list.second.members.linked()) list.second.members.next->unlink();
    }
  ce_candidates().clear();
  for (ce_class_slot& slot : ce_class_slots) slot = {};
}

void op_base::optimize_ce(Tbool same_block_only) {
  if (refs_holder.linked()) return;
  ce_base& membership = *this;
  ce_forget_entry(this);
  if (shares_register(this)) {
    membership.unlink();
    return;
  }
  const op_ptr self(this);
  // A node looked at again mostly keeps its key: its list is then found without the lookup,
  // which in a large kernel misses the cache on every node.
  ce_lists& lists = ce_lists_of(*this);
  const std::uint64_t key = ce_key(*this, lists.by_operands);
  if (ce_in == nullptr || !membership.linked() || ce_in->key != key) {
    ce_in = &lists.by_key[key];
    ce_in->key = key;
  }
  ce_list& candidates = *ce_in;
  varlist_core<ce_base>& list = candidates.members;
  membership.link_into(list);
  ce_block_index* index = candidates.by_block.get();
  if (index != nullptr && index->valid) ce_add_entry(*index, this);

  // Merges with candidate y. A node that takes over the users of a candidate goes on along the
  // list and takes over those of every other equal candidate it meets: stopping at the first one
  // left the others to merge pairwise, one level of a tree per round of the optimiser, and each
  // round looked again at all the users gathered so far.
  enum class merge_result { apart, took_over, given_away };
  bool took_over = false;
  auto merge = [&](op_base* y) {
    if (same_block_only && !in_same_block(this, y)) return merge_result::apart;
    if (y == this || shares_register(y)) return merge_result::apart;
    if (!same_dependencies(this, y)) return merge_result::apart;
    if (!equals(*y) || recorded_block(*this) != recorded_block(*y)) return merge_result::apart;

    op_base* victim = this;
    op_base* survivor = y;
    if (no_more_users(y, this) && (!y->vec_link || vec_link)) std::swap(victim, survivor);
    if (victim->vec_link || !survivor->refs_op.linked()) return merge_result::apart;
    if (!victim->regstr().empty()) {
      if (victim->regstr() != survivor->regstr()) return merge_result::apart;
      check_assertion(dynamic_cast<op_hwparam*>(victim) != nullptr, "lib/bits/il_writer_opbase",
                      545, "dynamic_cast<op_hwparam*>(&b)",
                      "virtual void tamrix::impl::op_base::optimize_ce(Tbool)",
                      "lib/bits/il_writer_opbase");
    }

    relink_deps moved(*victim, *survivor);
    if (!same_block_only && moved.closes_cycle()) {
      moved.undo();
      return merge_result::apart;
    }
    moved.requeue();
    check_assertion(user_count(victim) <= moved.users.size(), "lib/bits/il_writer_opbase", 594,
                    "new_refs <= old_refs",
                    "virtual void tamrix::impl::op_base::optimize_ce(Tbool)",
                    "lib/bits/il_writer_opbase");
    if (moved.users.empty()) return merge_result::apart;
    for (const std::string& name : victim->name_list) add_name(survivor, name);
    if (victim != this) {
      took_over = true;
      return merge_result::took_over;
    }
    requeue_optimize(this);
    return merge_result::given_away;
  };
  // This node, having taken over users, is looked at again with them (once, however many).
  const auto done = [&] {
    if (took_over) requeue_optimize(this);
  };
  // Oldest first; the candidate is held until the walk has moved past it.
  varlist_core<ce_base>* n = list.prev;
  OP_SCOPE_ENTRY* block = placement.get();
  if (same_block_only && index != nullptr && block != nullptr) {
    if (!index->valid) ce_build_index(*index, list);
    op_base* last = nullptr;
    op_ptr last_held;  // a candidate merged away stays a member of the list while it is held
    const bool given_away = ce_walk_block(*index, block, last, [&](op_base* y) {
      last_held = y;
      return merge(y) == merge_result::given_away;
    });
    if (given_away || last == nullptr || index->valid) return done();
    // A merge moved a candidate to another block: the rest of the walk goes along the list.
    n = static_cast<ce_base*>(last)->prev;
  }
  std::size_t walked = 0;
  for (; n != &list; ++walked) {
    const op_ptr y(ce_member(n));
    if (merge(y.get()) == merge_result::given_away) return done();
    n = n->prev;
  }
  if (same_block_only && index == nullptr && walked > ce_walk_to_index)
    candidates.by_block = std::make_unique<ce_block_index>();
  done();
}

// ---------------------------------------------------------------------------------------------
// Multiply-add fusion

namespace {
// The fusions of the running stage that may close a cycle: the addition and the fused node.
std::vector<std::pair<op_ptr, op_ptr>>& risky_fusions() {
  static auto* fusions = new std::vector<std::pair<op_ptr, op_ptr>>();
  return *fusions;
}
}  // namespace

fusion_stage::~fusion_stage() { risky_fusions().clear(); }

void fusion_stage::undo_cyclic_fusions() {
  std::vector<std::pair<op_ptr, op_ptr>> fusions;
  fusions.swap(risky_fusions());
  // One check for the stage; the other fusions add no ordering, so without these the graph is
  // as acyclic as before the stage.
  if (fusions.empty() || !gb_contains_loops()) return;
  for (auto f = fusions.rbegin(); f != fusions.rend(); ++f) move_lists(f->second, f->first);
}

void op_base::optimize_mad(Tuint pass) {
  if (as_add() == nullptr || type_info()->is_pointer() || ops.size() != 2)
    return;
  // An addition that writes a variable's register keeps its statement: the register is declared
  // for it, and a new node would write a register of its own.
  if (shares_register(this)) return;
  auto is_product = [](op_base* node) { return node->as_mul() != nullptr; };
  for (std::size_t m = 0; m < 2; ++m) {
    op_base* product = ops[m].get();
    if (!is_product(product) || product->emitted) continue;
    check_assertion(product->refs_op.linked(), "lib/bits/il_writer_opbase", 681,
                    "!this->ops[mpos]->refs_op.empty()",
                    "void tamrix::impl::op_base::optimize_mad(Tuint)", "lib/bits/il_writer_opbase");
    Tuint cost = user_count(product) >= 2 ? 2 : 0;
    if (is_product(ops[1 - m].get())) cost += 1;
    if (cost > pass) continue;
    const op_ptr self(this);
    const op_ptr fused(new OP_MAD(product->ops[0].ptr, product->ops[1].ptr, ops[1 - m].ptr));
    // It computes in the addition's block.
    fused->recorded_in.assign(recorded_in);
    move_lists(self, fused);
    // The fused node reads the product's operands where the addition runs. An operand that is a
    // variable's value may be overwritten in between (v = a; p = v * k; v = ...; s = p + v): the
    // fused node would have to run before that assignment and after it, a cycle. Only an operand
    // whose register a later node writes orders a node after its readers, so only such a fusion
    // can close one; the stage's end looks (fusion_stage).
    const auto overwritten = [](op_base* operand) { return operand->refs_replace.linked(); };
    if (overwritten(product->ops[0].get()) || overwritten(product->ops[1].get()))
      risky_fusions().emplace_back(self, fused);
    return;
  }
}

}  // namespace tamrix::impl
