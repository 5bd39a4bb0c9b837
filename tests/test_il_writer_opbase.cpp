// The operation node: construction, links and their reverse lists, dependencies, replacing a
// node by another, vector lanes, register names, lane selectors, the difference test and the
// iterative destruction of long chains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/dependencies.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/scope.hpp"

using namespace tamrix::impl;
using testing::ElementsAre;
using testing::Eq;
using testing::KilledBySignal;

namespace {

using half = half_float::half;

// A plain node.
struct tnode : op_base {
  using op_base::op_base;
  bool is_pure() override { return true; }
  std::uint64_t hash() override { return 0; }
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override {}
};

op_ptr node() { return new tnode(); }
op_ptr node(const op_ptr& a) { return new tnode(a); }
op_ptr node(const op_ptr& a, const op_ptr& b) { return new tnode(a, b); }

// A node of a given value type.
op_ptr typed(const gpu_ti_base* t, std::int32_t scope = 0) {
  op_ptr n = node();
  n->set_type_info(t);
  n->pointer_scope = scope;
  return n;
}

// A constant: differs from another constant of its class when the values differ.
template <class T>
struct tconst : op_assignment {
  T value;
  explicit tconst(T v) : value(v) { set_type_info(&gpu_ti<T>::info); }
  double to_double() override { return double(value); }
  std::uint64_t to_uint() override { return std::uint64_t(value); }
  std::int64_t to_int() override { return std::int64_t(value); }
  std::uint64_t raw_bits() override { return std::uint64_t(value); }
  bool is_integer() override { return true; }
  std::string literal() override { return std::to_string(double(value)); }
  bool differs_from(op_base& other) override {
    auto* c = dynamic_cast<tconst*>(&other);
    return c != nullptr && !(double(c->value) == double(value));
  }
  bool is_pure() override { return true; }
  std::uint64_t hash() override { return 0; }
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override {}
};

template <class T>
op_ptr constant(T v) {
  return new tconst<T>(v);
}

// A pointer constant: reading it as a double does not apply.
struct tptrconst : tconst<long long> {
  explicit tptrconst(long long v) : tconst<long long>(v) { set_type_info(&gpu_ti<int*>::info); }
  double to_double() override { internal_error(); }
};

op_ptr add(const op_ptr& a, const op_ptr& b) { return new OP_ADD(a, b); }

std::vector<op_base*> users_front_to_back(op_base* n) {
  std::vector<op_base*> out;
  walk_newest_first(n->refs_op, &operand_link::member,
                    [&](operand_link* l) { out.push_back(l->THIS); });
  return out;
}

template <class Link>
std::size_t list_size(varlist_core<Link>& head) {
  std::size_t k = 0;
  for (auto* n = head.next; n != &head; n = n->next) ++k;
  return k;
}

void move_to_stage(op_base* n, int stage) {
  n->opti_base::link_into(optimize_stage_list[stage]);
  n->optimisation_stage = stage;
}

bool stage0_holds(op_base* n) {
  if (n->optimisation_stage != 0) return false;
  bool found = false;
  walk_newest_first(optimize_stage_list[0], &stage_member, [&](op_base* m) { found |= m == n; });
  return found;
}

class build_device_guard {
 public:
  explicit build_device_guard(int backend, bool vivante = false) {
    device.backend_id = backend;
    device.vendor_vivante = vivante;
    set_current_build_device(&device);
  }
  ~build_device_guard() { set_current_build_device(nullptr); }

 private:
  tamrix_device_impl device;
};

// Every test starts and ends without live nodes.
class opbase : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(varlist<op_base>::empty()); }
  void TearDown() override { EXPECT_TRUE(varlist<op_base>::empty()); }
};

TEST_F(opbase, node_without_operands) {
  op_ptr first = node();
  op_ptr n = node();
  EXPECT_EQ(n->type_info(), &gpu_ti<void>::info);
  EXPECT_EQ(n->regstr(), "");
  EXPECT_EQ(n->known_zero_bits, 0);  // no integer value: no known zero bits
  EXPECT_EQ(n->align_bits(), 0);
  EXPECT_EQ(n->seq_no, first->seq_no + 1);
  EXPECT_FALSE(n->emitted);
  EXPECT_EQ(n->deps_sum, 0u);
  EXPECT_TRUE(n->ops.empty());
  // Newest node at the front of the live list and of stage list 0.
  EXPECT_EQ(varlist<op_base>::member(varlist<op_base>::head.next), n.get());
  EXPECT_EQ(stage_member(optimize_stage_list[0].next), n.get());
  EXPECT_EQ(n->optimisation_stage, 0);

  // Numbers restart with every write loop.
  reset_sequence_counters();
  EXPECT_EQ(node()->seq_no, 0u);
  EXPECT_EQ(node()->seq_no, 1u);
}

TEST_F(opbase, operands_give_type_and_scope_and_reverse_links) {
  op_ptr x = typed(&gpu_ti<float*>::info, 1);
  op_ptr y = typed(&gpu_ti<int>::info);
  op_ptr u1 = node(x, y);
  op_ptr u2 = node(x);
  EXPECT_EQ(u1->type_info(), &gpu_ti<float*>::info);
  EXPECT_EQ(u1->pointer_scope, 1);
  ASSERT_EQ(u1->ops.size(), 2u);
  EXPECT_EQ(u1->ops[0].get(), x.get());
  EXPECT_EQ(u1->ops[1].get(), y.get());
  EXPECT_EQ(u1->ops[0].THIS, u1.get());
  // Users newest first from the front: u2, u1.
  EXPECT_THAT(users_front_to_back(x.get()), ElementsAre(u2.get(), u1.get()));
  EXPECT_THAT(users_front_to_back(y.get()), ElementsAre(u1.get()));
  EXPECT_EQ(x->use_count(), 3);  // x, u1, u2

  // Operand vectors that grow keep their entries in the operands' lists.
  for (int i = 0; i < 20; ++i) push_operand(u2.get(), y);
  EXPECT_EQ(list_size(y->refs_op), 21u);
  EXPECT_EQ(y->use_count(), 22);
  u2.reset();
  EXPECT_EQ(list_size(y->refs_op), 1u);
  EXPECT_EQ(y->use_count(), 2);
}

TEST_F(opbase, operand_link_assign_moves_the_entry) {
  op_ptr x = node();
  op_ptr y = node();
  op_ptr other_user = node(y);
  op_ptr u = node(x);
  operand_link_assign(u->ops[0], y);
  EXPECT_EQ(u->ops[0].get(), y.get());
  EXPECT_FALSE(x->refs_op.linked());
  EXPECT_THAT(users_front_to_back(y.get()), ElementsAre(u.get(), other_user.get()));
  EXPECT_EQ(x->use_count(), 1);
  EXPECT_EQ(y->use_count(), 3);

  // Re-targeting from the last reference deletes the old target.
  weak_intrusive_ptr<op_base> watch(y.get());
  operand_link_assign(u->ops[0], other_user->ops[0]);  // the same node: y
  EXPECT_EQ(u->ops[0].get(), y.get());
  operand_link_assign(u->ops[0], x);
  other_user.reset();
  y.reset();
  EXPECT_FALSE(watch.valid());

  operand_link_assign(u->ops[0], nullptr);
  EXPECT_FALSE(x->refs_op.linked());
  EXPECT_EQ(x->use_count(), 1);
}

TEST_F(opbase, replace_and_value_links) {
  op_ptr target = node();
  op_ptr a = node();
  op_ptr b = node();
  replace_link_assign_op(a.get(), target.get());
  replace_link_assign(b->replace, target);
  EXPECT_EQ(a->replace.get(), target.get());
  EXPECT_EQ(a->replace.THIS, a.get());
  EXPECT_EQ(list_size(target->refs_replace), 2u);
  EXPECT_EQ(replace_link::member(target->refs_replace.next)->THIS, b.get());
  EXPECT_EQ(target->use_count(), 3);
  replace_link_assign_op(a.get(), nullptr);
  EXPECT_FALSE(a->replace);
  EXPECT_EQ(list_size(target->refs_replace), 1u);
  EXPECT_EQ(target->use_count(), 2);

  value_link holder;
  value_link_assign_op(holder, target.get());
  EXPECT_EQ(holder.get(), target.get());
  EXPECT_EQ(value_link::member(target->refs_holder.next), &holder);
  value_link_assign(holder, a);
  EXPECT_FALSE(target->refs_holder.linked());
  EXPECT_EQ(value_link::member(a->refs_holder.next), &holder);
  a.reset();
  EXPECT_EQ(holder->use_count(), 1);  // the holder keeps it alive
  value_link_assign_op(holder, nullptr);
  EXPECT_FALSE(holder);
}

TEST_F(opbase, dependencies_and_their_sum) {
  op_ptr n = node();
  op_ptr d1 = node(), d2 = node(), d3 = node();
  auto addr = [](const op_ptr& p) { return std::uint64_t(reinterpret_cast<std::uintptr_t>(p.get())); };

  EXPECT_TRUE(add_dependency(n.get(), d2.get()));
  EXPECT_FALSE(add_dependency(n.get(), d2.get()));
  EXPECT_EQ(n->deps.size(), 1u);
  EXPECT_EQ(list_size(d2->refs_dep), 1u);
  EXPECT_EQ(n->deps_sum, addr(d2));  // a repeated add leaves the sum alone
  EXPECT_EQ(d2->use_count(), 1);     // dependencies do not own

  add_dependency(n.get(), d3.get());
  add_dependency(n.get(), d1.get());
  EXPECT_EQ(n->deps_sum, addr(d1) + addr(d2) + addr(d3));
  std::vector<op_base*> order;
  for (dep_link* l : n->deps) {
    EXPECT_EQ(l->THIS, n.get());
    order.push_back(l->key);
  }
  EXPECT_THAT(order, ElementsAre(d2.get(), d3.get(), d1.get()));  // insertion order

  remove_dependency(n.get(), d3.get());
  EXPECT_EQ(n->deps_sum, addr(d1) + addr(d2));
  EXPECT_FALSE(d3->refs_dep.linked());
  remove_dependency(n.get(), d3.get());  // absent: nothing changes
  EXPECT_EQ(n->deps_sum, addr(d1) + addr(d2));

  // A node that dies is forgotten by the nodes that depended on it.
  d2.reset();
  EXPECT_EQ(n->deps.size(), 1u);
  EXPECT_EQ(n->deps_sum, addr(d1));

  // Automatic dependencies remember only what they added.
  add_auto_dependency(n.get(), d1.get());
  add_auto_dependency(n.get(), d3.get());
  EXPECT_THAT(recorded_auto_dependencies(n.get()), ElementsAre(d3.get()));
  EXPECT_EQ(n->deps.size(), 2u);

  // A depending node that dies leaves the lists of its dependencies, and its automatic
  // dependency's record goes with it: the removal of the recorded ones does not reach it.
  op_ptr other = node();
  add_auto_dependency(other.get(), d3.get());
  const op_base* const dead = n.get();
  n.reset();
  EXPECT_TRUE(recorded_auto_dependencies(dead).empty());  // compares addresses only
  EXPECT_FALSE(d1->refs_dep.linked());
  EXPECT_TRUE(d3->refs_dep.linked());
  remove_auto_dependencies();
  EXPECT_TRUE(other->deps.empty());
  EXPECT_FALSE(d3->refs_dep.linked());
}

// A set past the size from which it keeps an index answers like a small one: membership,
// insertion order, removal (by the node and by the dependency's death) and refills.
TEST_F(opbase, a_large_dependency_set_keeps_membership_and_order) {
  op_ptr n = node();
  std::vector<op_ptr> deps;
  for (int i = 0; i < 30; ++i) deps.push_back(node());
  std::vector<op_base*> expected;
  for (std::size_t i = 0; i < deps.size(); ++i) {
    EXPECT_TRUE(add_dependency(n.get(), deps[i].get())) << i;
    EXPECT_FALSE(add_dependency(n.get(), deps[i].get())) << i;
    expected.push_back(deps[i].get());
    EXPECT_EQ(n->deps.size(), i + 1);
  }
  const auto keys = [&] {
    std::vector<op_base*> out;
    for (dep_link* l : n->deps) out.push_back(l->key);
    return out;
  };
  EXPECT_EQ(keys(), expected);
  for (std::size_t i = 0; i < deps.size(); i += 2) remove_dependency(n.get(), deps[i].get());
  for (std::size_t i = 3; i < deps.size(); i += 4) deps[i].reset();  // dies: forgotten
  expected.clear();
  for (std::size_t i = 1; i < deps.size(); i += 2)
    if (deps[i]) expected.push_back(deps[i].get());
  EXPECT_EQ(keys(), expected);
  EXPECT_EQ(n->deps.size(), expected.size());
  for (std::size_t i = 0; i < deps.size(); ++i) {
    if (!deps[i]) continue;
    EXPECT_EQ(n->deps.contains(deps[i].get()), i % 2 == 1) << i;
  }
  // Back below the indexed size and up again: every key is found once.
  for (std::size_t i = 1; i < deps.size(); i += 2)
    if (deps[i]) remove_dependency(n.get(), deps[i].get());
  EXPECT_TRUE(n->deps.empty());
  for (std::size_t i = 0; i < deps.size(); ++i) {
    if (!deps[i]) continue;
    EXPECT_TRUE(add_dependency(n.get(), deps[i].get())) << i;
  }
  for (std::size_t i = 0; i < deps.size(); ++i) {
    if (!deps[i]) continue;
    EXPECT_NE(n->deps.find(deps[i].get()), nullptr) << i;
  }
  n.reset();
  for (const op_ptr& d : deps) {
    if (!d) continue;
    EXPECT_FALSE(d->refs_dep.linked());
  }
}

TEST_F(opbase, move_lists_hands_everything_to_the_replacement) {
  intrusive_ptr<OP_SCOPE_ENTRY> entry(new OP_SCOPE_ENTRY);
  op_ptr target = node();
  op_ptr old = node();
  op_ptr repl = node();
  op_ptr earlier_user = node(repl);
  op_ptr u1 = node(old), u2 = node(old), u3 = node(old);
  op_ptr u3_user = node(u3);
  add_name(old.get(), "a");
  add_name(old.get(), "b");
  add_name(repl.get(), "b");
  add_name(repl.get(), "c");
  old->known_zero_bits = 3;
  old->placement.set(entry.get(), entry->placed_members);
  replace_link_assign_op(old.get(), target.get());
  intrusive_ptr<vec_info> group(new vec_info);
  set_vec_info(old.get(), group, 2);
  for (op_base* n : {old.get(), u1.get(), u2.get(), u3.get(), u3_user.get(), target.get()})
    move_to_stage(n, 3);

  move_lists(old, repl);

  EXPECT_FALSE(old->refs_op.linked());
  EXPECT_THAT(users_front_to_back(repl.get()),
              ElementsAre(u3.get(), u2.get(), u1.get(), earlier_user.get()));
  for (op_base* u : {u1.get(), u2.get(), u3.get()}) EXPECT_EQ(u->ops[0].get(), repl.get());
  for (op_base* n : {old.get(), u1.get(), u2.get(), u3.get(), u3_user.get(), target.get()})
    EXPECT_TRUE(stage0_holds(n));
  EXPECT_THAT(repl->name_list, ElementsAre("b", "c", "a"));
  EXPECT_EQ(repl->known_zero_bits, 3);
  EXPECT_EQ(repl->placement.get(), entry.get());
  EXPECT_EQ(scope_link::member(entry->placed_members.next), &repl->placement);
  EXPECT_EQ(repl->vec_link.get(), group.get());
  EXPECT_EQ(repl->vec_lane, 2u);
  EXPECT_EQ(group->slots[2].get(), repl.get());
  // The old node keeps its own links.
  EXPECT_EQ(old->replace.get(), target.get());
  EXPECT_EQ(old->vec_link.get(), group.get());

  // Without a placement the replacement's placement is cleared too.
  op_ptr old2 = node();
  move_lists(old2, repl);
  EXPECT_FALSE(repl->placement.is_set());
  EXPECT_EQ(list_size(entry->placed_members), 1u);  // the old node's own placement
}

TEST_F(opbase, move_lists_keeps_a_placed_replacement_in_a_block_holding_both) {
  intrusive_ptr<OP_SCOPE_ENTRY> outer(new OP_SCOPE_ENTRY), inner(new OP_SCOPE_ENTRY);
  inner->parent_entry = outer;
  inner->depth = 1;
  // A replacement placed in one block stands in for a node of the other: it ends in the outer
  // block, and what it reads is placed again only when it moved out.
  const struct {
    OP_SCOPE_ENTRY* replacement;
    OP_SCOPE_ENTRY* old;
  } cases[] = {{outer.get(), inner.get()}, {inner.get(), outer.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement == outer.get() ? "old node nested" : "replacement nested");
    op_ptr operand = node();
    move_to_stage(operand.get(), 3);
    op_ptr repl = node(operand), old = node();
    op_ptr user = node(old);
    repl->placement.set(c.replacement, c.replacement->placed_members);
    old->placement.set(c.old, c.old->placed_members);
    move_lists(old, repl);
    EXPECT_EQ(repl->placement.get(), outer.get());
    EXPECT_EQ(stage0_holds(operand.get()), c.replacement == inner.get());
  }
}

TEST_F(opbase, move_lists_asserts_that_user_links_have_owners) {
  // Platform assertions stay on in every build type.
  EXPECT_EXIT(
      {
        op_ptr old = node();
        op_ptr repl = node();
        operand_link stray;  // no owner
        operand_link_assign(stray, old);
        move_lists(old, repl);
      },
      KilledBySignal(SIGABRT), testing::HasSubstr("link.THIS != nullptr"));
}

TEST_F(opbase, scope_links_become_unset_when_the_entry_dies) {
  // Links of both member lists, set directly and copied from another link.
  intrusive_ptr<OP_SCOPE_ENTRY> entry(new OP_SCOPE_ENTRY);
  op_ptr n = node(), placed = node(), copied = node();
  n->recorded_in.set(entry.get(), entry->recorded_members);
  placed->placement.set(entry.get(), entry->placed_members);
  copied->placement.assign(placed->placement);
  const scope_link* links[] = {&n->recorded_in, &placed->placement, &copied->placement};
  for (const scope_link* link : links) EXPECT_EQ(link->get(), entry.get());
  entry.reset();
  for (const scope_link* link : links) {
    EXPECT_FALSE(link->is_set());
    EXPECT_EQ(link->get(), nullptr);
    EXPECT_FALSE(link->linked());
  }
  EXPECT_DEATH(static_cast<void>(placed->placement.entry.get()),
               "Calling get\\(\\) on invalid weak_intrusive_ptr!");
  op_ptr m = node();
  m->placement.assign(n->recorded_in);
  EXPECT_FALSE(m->placement.is_set());
}

TEST_F(opbase, requeue_optimize_reaches_two_user_levels_and_replace_links) {
  op_ptr n = node();
  op_ptr target = node();
  op_ptr user = node(n);
  op_ptr user2 = node(user);
  op_ptr user3 = node(user2);
  op_ptr replacer = node();
  replace_link_assign_op(n.get(), target.get());
  replace_link_assign_op(replacer.get(), n.get());
  for (op_base* x : {n.get(), target.get(), user.get(), user2.get(), user3.get(), replacer.get()})
    move_to_stage(x, 4);
  requeue_optimize(n.get());
  for (op_base* x : {n.get(), target.get(), user.get(), user2.get(), replacer.get()})
    EXPECT_TRUE(stage0_holds(x));
  EXPECT_EQ(user3->optimisation_stage, 4);
}

// While the fold stage runs, what still waits for it in this round (stage 1) keeps its place: the
// stage folds it later in the round, after the edit. What it has passed goes back to stage 0, and
// so do the writers of the register, and everything once the stage is over.
TEST_F(opbase, requeue_optimize_in_the_fold_stage_leaves_what_waits_for_it) {
  const op_ptr n = node(), target = node();
  const op_ptr user = node(n), other = node(n);
  const op_ptr user2 = node(user);
  replace_link_assign_op(n.get(), target.get());
  const struct {
    const char* name;
    bool folding;
    int n, target, user, user2, other;  // stages before; after: 0, or kept where 1
  } rows[] = {
      {"folding, all waiting", true, 1, 1, 1, 1, 3},
      {"folding, node visited", true, 2, 1, 1, 5, 1},
      {"not folding", false, 1, 1, 1, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::pair<op_base*, int> nodes[] = {{n.get(), row.n},         {target.get(), row.target},
                                              {user.get(), row.user},   {user2.get(), row.user2},
                                              {other.get(), row.other}};
    for (const auto& [x, stage] : nodes) move_to_stage(x, stage);
    fold_stage_running = row.folding;
    requeue_optimize(n.get());
    fold_stage_running = false;
    for (const auto& [x, stage] : nodes) {
      const bool kept = row.folding && stage == 1 && x != target.get();
      if (kept)
        EXPECT_EQ(x->optimisation_stage, 1);
      else
        EXPECT_TRUE(stage0_holds(x));
    }
  }
}

TEST_F(opbase, destroyed_node_requeues_its_operands) {
  op_ptr x = node();
  move_to_stage(x.get(), 5);
  op_ptr u = node(x);
  u.reset();
  EXPECT_TRUE(stage0_holds(x.get()));
  EXPECT_FALSE(x->refs_op.linked());
}

TEST_F(opbase, set_vec_info_grows_and_moves_lanes) {
  intrusive_ptr<vec_info> g1(new vec_info), g2(new vec_info);
  op_ptr a = node(), b = node();
  set_vec_info(a.get(), g1, 3);
  EXPECT_EQ(g1->slots.size(), 4u);
  EXPECT_FALSE(g1->slots[0].valid());
  EXPECT_EQ(g1->slots[3].get(), a.get());
  EXPECT_EQ(g1->use_count(), 2);

  // b takes a's lane; a keeps its link, and moving a later leaves b's slot alone.
  set_vec_info(b.get(), g1, 3);
  EXPECT_EQ(g1->slots[3].get(), b.get());
  EXPECT_EQ(a->vec_link.get(), g1.get());
  set_vec_info(a.get(), g2, 0);
  EXPECT_EQ(g1->slots[3].get(), b.get());
  EXPECT_EQ(g2->slots[0].get(), a.get());

  // Moving b empties its old slot.
  set_vec_info(b.get(), g2, 1);
  EXPECT_FALSE(g1->slots[3].valid());
  EXPECT_EQ(g1->use_count(), 1);

  // A group dies with its last reference; a node that dies empties its slot.
  weak_intrusive_ptr<vec_info> watch(g1.get());
  g1.reset();
  EXPECT_FALSE(watch.valid());
  a.reset();
  EXPECT_FALSE(g2->slots[0].valid());
}

TEST_F(opbase, set_regstr_names_all_nodes_that_replace) {
  op_ptr p = node(), a = node(), b = node(), c = node(), other = node();
  replace_link_assign_op(a.get(), p.get());
  replace_link_assign_op(b.get(), p.get());
  replace_link_assign_op(c.get(), b.get());
  p->set_regstr("r7");
  for (op_base* n : {p.get(), a.get(), b.get(), c.get()}) EXPECT_EQ(n->regstr(), "r7");
  EXPECT_EQ(other->regstr(), "");
}

TEST_F(opbase, set_regstr_refuses_a_named_replacer) {
  EXPECT_EXIT(
      {
        op_ptr p = node();
        op_ptr a = node();
        replace_link_assign_op(a.get(), p.get());
        a->set_regstr("r1");
        p->set_regstr("r2");
      },
      KilledBySignal(SIGABRT),
      testing::StartsWith("Assertion failed: replace->regstr() == \"\"\nIn file "));
}

TEST_F(opbase, swiz_on_metal_and_elsewhere) {
  op_ptr n = node();
  intrusive_ptr<vec_info> g(new vec_info);
  set_vec_info(n.get(), g, 3);  // four slots
  {
    build_device_guard metal(8);
    EXPECT_EQ(n->swiz({0, 1, 2, 3}), "");
    EXPECT_EQ(n->swiz({2, 0}), ".zx");
    EXPECT_EQ(n->swiz({3}), ".w");
    EXPECT_EQ(n->swiz({1, 0, 2, 3}), ".yxzw");
    EXPECT_EQ(n->swiz({5}), ". BAD: s=5");
  }
  {
    build_device_guard other(4);
    EXPECT_EQ(n->swiz({3}), "[3]");
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(n->swiz({0}), EX::integrity);  // no build device
  testing::internal::GetCapturedStderr();
}

TEST_F(opbase, swiz_elsewhere_takes_one_lane) {
  EXPECT_EXIT(
      {
        build_device_guard other(4);
        op_ptr n = node();
        n->swiz({0, 1});
      },
      KilledBySignal(SIGABRT),
      testing::StartsWith("Assertion failed: swizzle.size() == 1\nIn file "));
}

TEST_F(opbase, add_name_keeps_first_seen_order_without_duplicates) {
  op_ptr n = node();
  for (const char* s : {"x", "", "y", "x", ""}) add_name(n.get(), s);
  EXPECT_THAT(n->name_list, ElementsAre("x", "", "y"));
}

// Nodes share one copy of a label text while any of them holds it; a node's labels keep their
// order, sort by text, and go when it dies.
TEST_F(opbase, label_texts_are_shared_and_go_with_their_last_node) {
  const std::size_t before = label_texts_held();
  op_ptr a = node(), b = node(), c = node();
  add_name(a.get(), "shared label");
  add_name(b.get(), "shared label");
  for (const char* s : {"z", "shared label", "a"}) add_name(c.get(), s);
  EXPECT_EQ(label_texts_held(), before + 3);
  a.reset();
  EXPECT_THAT(b->name_list, ElementsAre("shared label"));
  EXPECT_THAT(c->name_list, ElementsAre("z", "shared label", "a"));
  c->name_list.sort();
  EXPECT_THAT(c->name_list, ElementsAre("a", "shared label", "z"));
  c->name_list = {"only", "only"};  // assigned as given
  EXPECT_THAT(c->name_list, ElementsAre("only", "only"));
  EXPECT_EQ(label_texts_held(), before + 2);
  b.reset();
  c.reset();
  EXPECT_EQ(label_texts_held(), before);
}

TEST_F(opbase, vectorisation_defaults) {
  op_ptr f = typed(&gpu_ti<float>::info);
  op_ptr i = typed(&gpu_ti<int>::info);
  op_ptr flag = typed(&gpu_ti<bool>::info);
  op_ptr ff = node(f, f);
  op_ptr fi = node(f, i);
  EXPECT_FALSE(flag->can_vectorize());
  EXPECT_TRUE(i->can_vectorize());
  EXPECT_TRUE(fi->can_vectorize_with(*ff));
  {
    build_device_guard plain(8, false);
    EXPECT_TRUE(fi->can_vectorize_with(*ff));
  }
  build_device_guard vivante(8, true);
  EXPECT_TRUE(ff->can_vectorize_with(*fi));
  EXPECT_FALSE(fi->can_vectorize_with(*ff));
  EXPECT_FALSE(i->can_vectorize_with(*i));
}

// ops_differ, as a table: builders make the pair (a, b).
struct differ_case {
  const char* name;
  std::function<std::pair<op_ptr, op_ptr>()> make;
  bool expected;
};

TEST_F(opbase, ops_differ_table) {
  auto var = [](const gpu_ti_base* t) { return typed(t); };
  op_ptr xi = var(&gpu_ti<int>::info);
  op_ptr xu = var(&gpu_ti<unsigned int>::info);
  op_ptr yi = var(&gpu_ti<int>::info);
  op_ptr xf = var(&gpu_ti<float>::info);
  op_ptr xd = var(&gpu_ti<double>::info);
  op_ptr xh = var(&gpu_ti<half>::info);
  op_ptr xb = var(&gpu_ti<bool>::info);
  op_ptr p = var(&gpu_ti<int*>::info);
  const differ_case cases[] = {
      {"int x+1 vs x", [&] { return std::pair(add(xi, constant(1)), xi); }, true},
      {"int x vs x+1", [&] { return std::pair(xi, add(xi, constant(1))); }, true},
      {"int x+(-1) vs x", [&] { return std::pair(add(xi, constant(-1)), xi); }, true},
      {"int x+0 vs x", [&] { return std::pair(add(xi, constant(0)), xi); }, false},
      {"int x+1 vs x+2", [&] { return std::pair(add(xi, constant(1)), add(xi, constant(2))); }, true},
      {"int x+1 vs x+1", [&] { return std::pair(add(xi, constant(1)), add(xi, constant(1))); }, false},
      {"int x+1 vs y+2", [&] { return std::pair(add(xi, constant(1)), add(yi, constant(2))); }, false},
      {"int x+1 vs y", [&] { return std::pair(add(xi, constant(1)), yi); }, false},
      {"int x+y vs x", [&] { return std::pair(add(xi, yi), xi); }, false},
      {"uint x+0xffffffff vs x",
       [&] { return std::pair(add(xu, constant(0xffffffffu)), xu); }, true},
      {"int* p+4 vs p", [&] { return std::pair(add(p, constant(4LL)), p); }, true},
      {"int* p+pointer constant vs p",
       [&] { return std::pair(add(p, op_ptr(new tptrconst(4))), p); }, false},
      {"constants 1 vs 2", [&] { return std::pair(constant(1), constant(2)); }, true},
      {"constants 3 vs 3", [&] { return std::pair(constant(3), constant(3)); }, false},
      {"float x+1 vs x", [&] { return std::pair(add(xf, constant(1.0f)), xf); }, false},
      {"float x vs x+1", [&] { return std::pair(xf, add(xf, constant(1.0f))); }, false},
      {"float x+1 vs x+2",
       [&] { return std::pair(add(xf, constant(1.0f)), add(xf, constant(2.0f))); }, false},
      {"double x+1e-300 vs x", [&] { return std::pair(add(xd, constant(1e-300)), xd); }, false},
      {"half x+1 vs x", [&] { return std::pair(add(xh, constant(half(1.0f))), xh); }, false},
      {"float constants 1 vs 2", [&] { return std::pair(constant(1.0f), constant(2.0f)); }, true},
      {"float constants 2 vs 2", [&] { return std::pair(constant(2.0f), constant(2.0f)); }, false},
      {"bool x+true vs x", [&] { return std::pair(add(xb, constant(true)), xb); }, false},
  };
  for (const differ_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = c.make();
    EXPECT_EQ(ops_differ(a.get(), b.get()), c.expected);
  }
}

// Destroys a chain of nodes on a thread with a small stack.
void* drop_on_small_stack(void* arg) {
  static_cast<op_ptr*>(arg)->reset();
  return nullptr;
}

void drop_with_small_stack(op_ptr& last) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &drop_on_small_stack, &last), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST_F(opbase, long_chains_are_destroyed_iteratively) {
  constexpr int length = 100000;
  op_ptr last = node();
  for (int i = 1; i < length; ++i) last = node(last);  // each the only operand of the next
  drop_with_small_stack(last);
  EXPECT_TRUE(varlist<op_base>::empty());

  // The same through replace links, and with two operands per node.
  op_ptr side = node();
  last = node();
  for (int i = 1; i < length; ++i) {
    op_ptr next = (i % 2) ? node(side) : node(last, side);
    replace_link_assign_op(next.get(), last.get());
    last = std::move(next);
  }
  side.reset();
  drop_with_small_stack(last);
  EXPECT_TRUE(varlist<op_base>::empty());
}

}  // namespace
