// The placement stage: the block in which each node computes its value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/opt/placement.hpp"
#include "bits/scope.hpp"
#include "generator_fixture.hpp"

using namespace tamrix::impl;
using namespace tamrix::test;

namespace {

class graph : public generator_fixture {};

// ---------------------------------------------------------------------------------------------
// Placement

TEST_F(graph, unattached_values_go_where_their_users_need_them) {
  op_base *only_inside, *both, *cond_value;
  OP_SCOPE_ENTRY* block;
  op_ptr unused;
  record(
      [&] {
        unused = binary("+", value("8.0f"), value("9.0f"));
        op_ptr a = value("1.0f"), b = value("2.0f"), c = value("true", &gpu_ti<bool>::info);
        only_inside = a.get();
        both = b.get();
        cond_value = c.get();
        store("gb0[0]", b);
        auto s = open_if(c);
        block = entry_of(*s);
        store("gb0[1]", a);
        store("gb0[2]", b);
      },
      false, true);
  passes();
  EXPECT_EQ(only_inside->placement.get(), block);
  EXPECT_EQ(both->placement.get(), kernel_entry);
  EXPECT_EQ(cond_value->placement.get(), kernel_entry);  // the if head is in the enclosing block
  EXPECT_EQ(block->placement.get(), kernel_entry);
  EXPECT_FALSE(outermost_entry->placement.is_set());  // never in its own block
  EXPECT_EQ(kernel_entry->placement.get(), outermost_entry);
  EXPECT_FALSE(unused->placement.is_set());  // neither users nor a recorded block
  // Every node has passed stage 1, and nothing else happened without optimisation. They wait
  // for stage 2 in the order they waited for stage 1, which is the order they were made in: the
  // later stages take them in that order, and what they do reaches the text.
  EXPECT_FALSE(optimize_stage_list[0].linked());
  std::vector<op_base*> made, passed;
  varlist<op_base>::for_each_oldest_first([&](op_base* n) {
    EXPECT_EQ(n->optimisation_stage, 1);
    made.push_back(n);
  });
  walk_oldest_first(optimize_stage_list[1], &stage_member,
                    [&](op_base* n) { passed.push_back(n); });
  EXPECT_EQ(passed, made);
  unused.reset();
}

TEST_F(graph, an_attached_node_stays_in_its_block_and_later_readers_follow_the_block) {
  op_base *copy, *reader, *closing;
  OP_SCOPE_ENTRY* block;
  record(
      [&] {
        op_ptr old = value("0.0f");
        store("gb0[0]", old);
        auto s = open_if(value("true", &gpu_ti<bool>::info));
        block = entry_of(*s);
        closing = exit_of(*s);
        // A conditional assignment: a copy that writes the register of the old value.
        op_ptr c(new test_binary("+", old, value("1.0f")));
        replace_link_assign_op(c.get(), old.get());
        current->add_op(c);
        copy = c.get();
        s.reset();
        reader = store("gb0[1]", c).get();
      },
      false, true);
  passes();
  EXPECT_EQ(copy->placement.get(), block);
  EXPECT_EQ(reader->placement.get(), kernel_entry);
  set_auto_deps();
  EXPECT_TRUE(reader->deps.contains(closing));
}

// A chain of statements that all read one value, whose only reader is inside a block: the
// block is found for the whole chain at once, walking it without recursion (the chain is deeper
// than a thread's stack holds frames), and the shared value follows its readers in.
TEST_F(graph, a_long_chain_reading_one_value_goes_to_the_block_of_its_reader) {
  constexpr int length = 60000;
  op_base *shared, *first, *last;
  OP_SCOPE_ENTRY* block;
  record(
      [&] {
        op_ptr w = value("2.0f");
        shared = w.get();
        op_ptr v = binary("*", value("1.0f"), w);
        first = v.get();
        for (int i = 1; i < length; ++i) v = binary(i % 2 ? "+" : "*", v, w);
        last = v.get();
        auto s = open_if(value("true", &gpu_ti<bool>::info));
        block = entry_of(*s);
        store("gb0[0]", v);
      },
      false, true);
  passes();
  EXPECT_EQ(first->placement.get(), block);
  EXPECT_EQ(last->placement.get(), block);
  EXPECT_EQ(shared->placement.get(), block);
  int in_block = 0;
  varlist<op_base>::for_each_oldest_first([&](op_base* n) {
    EXPECT_EQ(n->optimisation_stage, 1);
    if (n->placement.get() == block) ++in_block;
  });
  EXPECT_EQ(in_block, length + 3);  // the chain, its first operand, the shared value, the store
}

// The first placement of a write loop places every node in one walk over the waiting list,
// each once the blocks of its users and of the writers of its register are final. Whatever
// order that walk takes, every node must end where placing it again would put it: values read
// only in an inner block follow their readers in through chains, a user older than the value it
// reads (an edit gave it a newer operand) still counts, a register written in a block is
// declared outside it, and blocks nest in their parents.
TEST_F(graph, the_first_placement_leaves_every_node_where_placing_it_again_would_put_it) {
  op_base *chain_start, *chain_end, *shared, *late, *old_reader, *declared, *writer, *after,
      *declared_outside;
  OP_SCOPE_ENTRY *outer_block, *inner_block;
  record(
      [&] {
        op_ptr a = value("1.0f");
        chain_start = a.get();
        op_ptr c = a;
        for (int i = 0; i < 5; ++i) c = binary(i % 2 ? "+" : "*", c, value("2.0f"));
        chain_end = c.get();
        op_ptr b = value("3.0f");
        shared = b.get();
        op_ptr reader = binary("+", value("5.0f"), value("6.0f"));
        old_reader = reader.get();
        op_ptr old = value("0.0f");
        declared = old.get();
        store("gb0[0]", old);
        op_ptr old2 = value("0.5f");
        declared_outside = old2.get();
        auto s = open_if(value("true", &gpu_ti<bool>::info));
        outer_block = entry_of(*s);
        store("gb0[1]", b);
        {
          // Written in the if block, read only in the loop: declared where both are.
          op_ptr w2(new test_binary("+", value("2.5f"), value("1.0f")));
          replace_link_assign_op(w2.get(), old2.get());
          current->add_op(w2);
        }
        {
          auto t = open_loop(value("true", &gpu_ti<bool>::info));
          inner_block = entry_of(*t);
          store("gb0[2]", c);
          store("gb0[3]", b);
          store("gb0[4]", reader);
          store("gb0[6]", old2);
          // A conditional assignment: a copy that writes the register of the old value.
          op_ptr w(new test_binary("+", old, value("1.0f")));
          replace_link_assign_op(w.get(), old.get());
          current->add_op(w);
          writer = w.get();
        }
        s.reset();
        after = store("gb0[5]", old).get();
        op_ptr l = value("7.0f");
        late = l.get();
        operand_link_assign(reader->ops[0], l);
      },
      false, true);
  passes();
  EXPECT_EQ(chain_start->placement.get(), inner_block);
  EXPECT_EQ(chain_end->placement.get(), inner_block);
  EXPECT_EQ(shared->placement.get(), outer_block);
  EXPECT_EQ(old_reader->placement.get(), inner_block);
  EXPECT_EQ(late->placement.get(), inner_block);
  EXPECT_EQ(writer->placement.get(), inner_block);
  EXPECT_EQ(declared->placement.get(), kernel_entry);
  EXPECT_EQ(declared_outside->placement.get(), outer_block);
  EXPECT_EQ(after->placement.get(), kernel_entry);
  EXPECT_EQ(inner_block->placement.get(), outer_block);
  EXPECT_EQ(outer_block->placement.get(), kernel_entry);
  EXPECT_FALSE(optimize_stage_list[0].linked());
  std::vector<op_base*> nodes;
  varlist<op_base>::for_each_oldest_first([&](op_base* n) { nodes.push_back(n); });
  for (op_base* n : nodes) {
    OP_SCOPE_ENTRY* block = n->placement.get();
    place(n);
    EXPECT_EQ(n->placement.get(), block) << "node " << n->seq_no;
  }
  EXPECT_FALSE(optimize_stage_list[0].linked());  // placing again moved nothing
}

// The block a node's users want is kept in the node between runs of the stage: every edit of
// what it follows from (a user that moves, comes or goes, the recorded block) must make the next
// run compute it again. A value read inside a block and, through a sum, outside it.
TEST_F(graph, a_value_follows_its_users_through_every_kind_of_edit) {
  struct edit_case {
    std::string name;
    std::function<void(op_base* value, op_base* sum, op_base* sum_store, const op_ptr& spare,
                       OP_SCOPE_ENTRY* block)>
        edit;
    bool ends_in_block;  // else in the kernel's block
  };
  // Places the value again, as a later run of the stage does with what waits in stage 0.
  const auto place_again = [](op_base* value) {
    put_back_to_stage0(value);
    place_pending();
    EXPECT_FALSE(optimize_stage_list[0].linked());
  };
  const std::vector<edit_case> cases = {
      {"the outside user is attached to the block and moves there",
       [](op_base*, op_base* sum, op_base*, const op_ptr&, OP_SCOPE_ENTRY* block) {
         sum->recorded_in.set(block, block->recorded_members);
         sum->placement.set(block, block->placed_members);
       },
       true},
      {"the outside user reads another value",
       [](op_base*, op_base* sum, op_base*, const op_ptr& spare, OP_SCOPE_ENTRY*) {
         operand_link_assign(sum->ops[0], spare);
       },
       true},
      {"the outside user drops its first operand",
       [](op_base*, op_base* sum, op_base*, const op_ptr&, OP_SCOPE_ENTRY*) {
         sum->ops.erase(sum->ops.begin());
       },
       true},
      {"the outside user drops all its operands",
       [](op_base*, op_base* sum, op_base*, const op_ptr&, OP_SCOPE_ENTRY*) { sum->ops.clear(); },
       true},
      {"the outside user goes away",
       [](op_base*, op_base*, op_base* sum_store, const op_ptr& spare, OP_SCOPE_ENTRY*) {
         operand_link_assign(sum_store->ops[0], spare);
       },
       true},
      {"the value is attached to the block",
       [](op_base* value, op_base*, op_base*, const op_ptr&, OP_SCOPE_ENTRY* block) {
         value->recorded_in.set(block, block->recorded_members);
       },
       true},
      {"a user outside comes back after the value has moved in",
       [&place_again](op_base* value, op_base* sum, op_base*, const op_ptr& spare,
                      OP_SCOPE_ENTRY*) {
         operand_link_assign(sum->ops[0], spare);
         place_again(value);
         push_operand(sum, op_ptr(value));
       },
       false},
  };
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.name);
    op_base *value_node, *sum, *sum_store;
    op_ptr spare;
    OP_SCOPE_ENTRY* block;
    record(
        [&] {
          op_ptr v = value("2.0f");
          value_node = v.get();
          spare = value("3.0f");
          op_ptr s = binary("+", v, value("1.0f"));
          sum = s.get();
          sum_store = store("gb0[0]", s).get();
          auto inside = open_if(value("true", &gpu_ti<bool>::info));
          block = entry_of(*inside);
          store("gb0[1]", v);
        },
        false, true);
    passes();
    ASSERT_EQ(value_node->placement.get(), kernel_entry);
    place_again(value_node);  // keeps the block it finds, as the value does not move
    ASSERT_EQ(value_node->placement.get(), kernel_entry);
    c.edit(value_node, sum, sum_store, spare, block);
    place_again(value_node);
    EXPECT_EQ(value_node->placement.get(), c.ends_in_block ? block : kernel_entry);
    spare.reset();
  }
}

}  // namespace
