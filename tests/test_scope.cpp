// The scope stack, the block markers, their texts and the pruning of a block's closing marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/schedule.hpp"
#include "bits/scope.hpp"
#include "recording_fixture.hpp"

using namespace tamrix::impl;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

namespace {

// A node that computes a value (pure) or has a side effect.
struct tnode : op_base {
  // Nodes are pure unless told otherwise; passing false makes one with a side effect, which the
  // pruning of a closing marker has to keep.
  explicit tnode(bool pure = true) : pure(pure) {}
  bool is_pure() override { return pure; }
  std::uint64_t hash() override { return 0; }
  // Every node hashes to 0, so equality is denied even for a node compared with itself; no two
  // nodes here can pass for the same value.
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override {}
  bool pure;
};

// Gives the operands in list order as raw pointers, so that they can be compared directly with
// markers and nodes. The pointers are borrowed: a caller must hold the nodes itself while it looks
// at them.
std::vector<op_base*> operands(op_base* n) {
  std::vector<op_base*> v;
  for (auto& l : n->ops) v.push_back(l.get());
  return v;
}

// A dependency is a link object rather than a node; its key is the node that has to come first.
std::vector<op_base*> dependencies(op_base* n) {
  std::vector<op_base*> v;
  for (dep_link* d : n->deps) v.push_back(d->key);
  return v;
}

bool depends_on(op_base* n, op_base* dep) { return n->deps.contains(dep); }

class scopes : public tamrix::test::recording_fixture {};

TEST_F(scopes, outermost_block) {
  {
    scope s;
    EXPECT_EQ(current, &s);
    EXPECT_EQ(s.parent, nullptr);
    EXPECT_EQ(s.scope_serial, 1u);
    OP_SCOPE_ENTRY* e = s.entry.get();
    OP_SCOPE_EXIT* x = s.exit.get();
    EXPECT_EQ(e->depth, 0);
    EXPECT_FALSE(e->parent_entry);
    EXPECT_TRUE(e->ops.empty());
    EXPECT_TRUE(e->deps.empty());
    EXPECT_FALSE(e->recorded_in.is_set());
    EXPECT_FALSE(e->child_link.linked());
    EXPECT_EQ(e->exit.get(), x);
    EXPECT_EQ(x->entry.get(), e);
    EXPECT_THAT(operands(x), ElementsAre(e));
    EXPECT_TRUE(x->open);
    EXPECT_EQ(order_marker.get(), e);
    EXPECT_EQ(last_marker.get(), e);
  }
  // Opening took number 1 and closing took number 2, so the counter has moved on by two for a
  // single block.
  EXPECT_EQ(gen_state().scope_counter, 2u);
}

TEST_F(scopes, nested_blocks_link_their_markers) {
  scope outer;
  scope middle;
  OP_SCOPE_EXIT* first_exit;
  {
    scope first;  // a sibling opened and closed before the block under test
    first_exit = first.exit.get();
  }
  EXPECT_EQ(order_marker.get(), first_exit);
  {
    scope inner;
    OP_SCOPE_ENTRY* e = inner.entry.get();
    OP_SCOPE_ENTRY* pe = middle.entry.get();
    EXPECT_EQ(inner.parent, &middle);
    EXPECT_EQ(e->depth, 2);
    EXPECT_EQ(e->parent_entry.get(), pe);
    EXPECT_THAT(operands(e), ElementsAre(pe));
    // The entry follows the block marker before it in recording order: the sibling's exit.
    EXPECT_THAT(dependencies(e), ElementsAre(first_exit));
    EXPECT_EQ(e->recorded_in.get(), pe);
    EXPECT_EQ(inner.exit->recorded_in.get(), pe);
    // The list is intrusive: member() leads from the raw link back to the scope_child_link around
    // it, and THIS to the entry that owns that link. The front of the list is the block opened
    // last, not the earlier sibling.
    EXPECT_EQ(scope_child_link::member(pe->children.next)->THIS, e);
    // The closing marker of inner is an operand of middle's closing marker while inner is still
    // open. The sibling's marker is still there too, although its scope object is gone.
    EXPECT_THAT(operands(middle.exit.get()), ElementsAre(pe, first_exit, inner.exit.get()));
    // Serial numbers: outer 1, middle 2, first 3 (closed: 4), inner 5.
    EXPECT_EQ(inner.scope_serial, 5u);
  }
  EXPECT_EQ(current, &middle);
}

TEST_F(scopes, closing_moves_the_exit_to_the_front_and_marks_it) {
  scope outer;
  OP_SCOPE_EXIT* older;
  OP_SCOPE_EXIT* newer;
  {
    scope a;
    older = a.exit.get();
    scope b;
    newer = b.exit.get();
  }  // b closes first, then a
  // The marker of b was created after that of a, yet a's marker stands at the front, because a
  // closed last. The position thus follows the order of closing, not of opening.
  EXPECT_EQ(varlist<OP_SCOPE_EXIT>::member(varlist<OP_SCOPE_EXIT>::head.next), older);
  EXPECT_FALSE(older->open);
  EXPECT_FALSE(newer->open);
  EXPECT_TRUE(outer.exit->open);
  EXPECT_EQ(last_marker.get(), older);
  EXPECT_EQ(order_marker.get(), older);
  EXPECT_EQ(current, &outer);
}

// Adding a node ties it to both markers: the closing marker takes it as an operand, and the node
// itself depends on the opening marker. It is also entered in the list of nodes recorded in the
// block.
TEST_F(scopes, add_op_attaches_a_node) {
  scope s;
  op_ptr n(new tnode(false));
  s.add_op(n);
  EXPECT_THAT(operands(s.exit.get()), ElementsAre(s.entry.get(), n.get()));
  EXPECT_TRUE(depends_on(n.get(), s.entry.get()));
  EXPECT_EQ(n->recorded_in.get(), s.entry.get());
  EXPECT_EQ(scope_link::member(s.entry->recorded_members.next)->THIS, n.get());
}

TEST_F(scopes, closing_hands_lists_to_the_parent_and_runs_garbage_oldest_first) {
  // Static, so that the deleter can reach it without a capture. It outlives a run of the test,
  // hence the clear() below.
  static std::vector<int> order;
  order.clear();
  auto deleter = [](void* p) {
    order.push_back(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  };
  {
    scope outer;
    {
      scope inner;
      inner.global_buffers.emplace_back(nullptr);
      inner.local_allocations.push_back(std::make_shared<int>(7));
      inner.garbage.emplace_back(new int(1), deleter);
      inner.garbage.emplace_back(new int(2), deleter);
    }
    // The garbage of inner ran when inner closed, in the order it was added. It is not handed up,
    // unlike the buffers and allocations checked next, which now belong to outer.
    EXPECT_THAT(order, ElementsAre(1, 2));
    EXPECT_EQ(outer.global_buffers.size(), 1u);
    ASSERT_EQ(outer.local_allocations.size(), 1u);
    EXPECT_EQ(*std::static_pointer_cast<int>(outer.local_allocations[0]), 7);
    outer.garbage.emplace_back(new int(3), deleter);
  }
  EXPECT_THAT(order, ElementsAre(1, 2, 3));  // also in a scope without parent
}

TEST_F(scopes, closing_a_scope_that_is_not_current_is_fatal) {
  // The statement runs in a process of its own, so the scopes it leaves behind do not disturb this
  // one. The second scope becomes the current one, which makes deleting outer the wrong order.
  EXPECT_DEATH(
      {
        auto* outer = new scope;
        new scope;
        delete outer;
      },
      "Assertion failed: current == this");
}

TEST_F(scopes, block_texts) {
  scope outer;
  std::unique_ptr<scope> inner(new scope);
  // The copies keep both markers alive after reset() destroys the scope, so their texts can still
  // be written by hand.
  const auto entry = inner->entry;
  const auto exit = inner->exit;
  inner.reset();
  entry->calc();
  exit->calc();
  EXPECT_EQ(gen_state().body.str(), "{\n}\n");
}

// Builds outer with two closed blocks in it, sibling and block, each with one closed sub-block.
// Only outer stays open. The nodes are then placed by hand, in the way the optimiser would, before
// the ordering is asked for.
TEST_F(scopes, opening_a_block_orders_the_rest_of_its_parent_after_it) {
  scope outer;
  OP_SCOPE_ENTRY* pe = outer.entry.get();
  std::unique_ptr<scope> sibling(new scope);
  std::unique_ptr<scope> sibling_child(new scope);
  const intrusive_ptr<OP_SCOPE_ENTRY> sibling_child_entry = sibling_child->entry;
  sibling_child.reset();
  const intrusive_ptr<OP_SCOPE_ENTRY> sibling_entry = sibling->entry;
  sibling.reset();
  std::unique_ptr<scope> block(new scope);
  std::unique_ptr<scope> own_child(new scope);
  const intrusive_ptr<OP_SCOPE_ENTRY> own_child_entry = own_child->entry;
  own_child.reset();
  const intrusive_ptr<OP_SCOPE_ENTRY> e = block->entry;
  const intrusive_ptr<OP_SCOPE_EXIT> x = block->exit;
  block.reset();

  // Nodes placed by the optimiser in the parent, in the sibling's sub-block and in the block's
  // own sub-block; one of them is written already.
  op_ptr in_parent(new tnode), written(new tnode), in_sibling_child(new tnode), in_own_child(new tnode);
  in_parent->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(pe), pe->placed_members);
  written->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(pe), pe->placed_members);
  // A node already written can no longer be moved behind the closing marker, so it must gain
  // neither a dependency nor a count.
  written->emitted = true;
  in_sibling_child->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(sibling_child_entry.get()),
                                  sibling_child_entry->placed_members);
  in_own_child->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(own_child_entry.get()),
                              own_child_entry->placed_members);
  e->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(pe), pe->placed_members);
  x->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(pe), pe->placed_members);

  // A node that depends on the closing already waits for it: no second count.
  op_ptr waiting(new tnode);
  waiting->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(pe), pe->placed_members);
  // This dependency exists before the call, so the call must not raise the count of waiting a
  // second time.
  add_dependency(waiting.get(), x.get());
  for (const op_ptr& n : {in_parent, written, in_sibling_child, in_own_child, waiting})
    n->pass_state = 0;
  // Everything unwritten in the parent, sub-blocks of siblings included, has to wait for the
  // closing marker once the block is open. The block's own sub-blocks must not, since they belong
  // before that marker.
  order_around_block(e.get());
  EXPECT_TRUE(depends_on(in_parent.get(), x.get()));
  EXPECT_TRUE(depends_on(in_sibling_child.get(), x.get()));
  EXPECT_FALSE(depends_on(written.get(), x.get()));
  EXPECT_FALSE(depends_on(in_own_child.get(), x.get()));
  // Neither marker of the block may wait for the closing marker; the closing marker would
  // otherwise wait for itself and the opening marker for its own end.
  EXPECT_FALSE(depends_on(x.get(), x.get()));
  EXPECT_FALSE(depends_on(e.get(), x.get()));
  // What waits for the closing now counts it.
  EXPECT_EQ(in_parent->pass_state, 1);
  EXPECT_EQ(in_sibling_child->pass_state, 1);
  EXPECT_EQ(written->pass_state, 0);
  EXPECT_EQ(in_own_child->pass_state, 0);
  EXPECT_EQ(waiting->pass_state, 0);
  e->calc();
  EXPECT_EQ(gen_state().body.str(), "{\n");
}

TEST_F(scopes, exit_keeps_only_what_must_stay_in_the_block) {
  scope s;
  OP_SCOPE_EXIT* x = s.exit.get();
  op_ptr a(new tnode), b(new tnode(false)), c(new tnode), d(new tnode), target(new tnode);
  replace_link_assign_op(d.get(), target.get());  // d writes the register of target
  // With the opening marker already in the list, the operands are now entry, a, b, a, c, d, so a
  // stands there twice.
  for (const op_ptr& n : {a, b, a, c, d}) push_operand(x, n);
  x->optimize_self();
  // Both mentions of a and the one of c go, as they are pure values. Left are the opening marker,
  // b for its side effect and d because it writes a register that belongs to target. The order of
  // the rest is left open.
  EXPECT_THAT(operands(x), UnorderedElementsAre(s.entry.get(), b.get(), d.get()));
  // The marks and the stage must be back at 0 when the pruning is done.
  for (op_base* n : operands(x)) EXPECT_EQ(n->deps_mark, 0);
  EXPECT_EQ(x->optimisation_stage, 0);
}

}  // namespace
