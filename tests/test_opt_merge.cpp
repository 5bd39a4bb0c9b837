// The merging stages: equal nodes become one, nodes that may differ never do, and the value of a
// variable is never merged away.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "optimizer_fixture.hpp"

namespace tamrix::test {
namespace {

TEST_F(optimizer, equal_nodes_of_one_block_are_merged_into_the_one_with_more_users) {
  op_ptr s[3];
  op_base* second = nullptr;
  optimised(
      [&] {
        const op_ptr a = value("a"), b = value("b");
        const op_ptr x = add(a, b), y = add(b, a);  // equal: the operands commute
        impl::add_name(x.get(), "x");
        second = y.get();
        s[0] = store("o1", x);
        s[1] = store("o2", y);
        s[2] = store("o3", y);
      },
      [&] {
        for (const op_ptr& st : s) EXPECT_EQ(stored(st), second);
        EXPECT_EQ(second->name_list, std::vector<std::string>{"x"});
      });
}

TEST_F(optimizer, nodes_that_may_differ_are_never_merged) {
  struct row {
    const char* name;
    // Records two nodes of equal operations and stores both.
    std::function<std::pair<op_ptr, op_ptr>()> program;
    bool merged;
  } rows[] = {
      {"two reads of one element",
       [] {
         res_ptr a(gpu_ti<float>::info.uav_create(1));
         const op_ptr i = uint_value("gid");
         return std::make_pair(a->read(i), a->read(i));
       },
       true},
      {"two reads of one element around a write of it",
       [] {
         res_ptr a(gpu_ti<float>::info.uav_create(1));
         const op_ptr i = uint_value("gid");
         const op_ptr r1 = a->read(i);
         a->write(i, value("v"));
         return std::make_pair(r1, a->read(i));
       },
       false},
      {"reads of one element recorded in different blocks",
       [] {
         res_ptr a(gpu_ti<float>::info.uav_create(1));
         const op_ptr i = uint_value("gid");
         op_ptr x, y;
         {
           auto block = open_if(value("c", &gpu_ti<bool>::info));
           x = a->read(i);
           store("o1", x);
         }
         {
           auto block = open_if(value("d", &gpu_ti<bool>::info));
           y = a->read(i);
           store("o2", y);
         }
         return std::make_pair(x, y);
       },
       false},
      {"equal sums in different blocks (pure values may be computed before both)",
       [] {
         const op_ptr a = value("a"), b = value("b");
         op_ptr x, y;
         {
           auto block = open_if(value("c", &gpu_ti<bool>::info));
           x = add(a, b);
           store("o1", x);
         }
         {
           auto block = open_if(value("d", &gpu_ti<bool>::info));
           y = add(a, b);
           store("o2", y);
         }
         return std::make_pair(x, y);
       },
       true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    op_ptr s1, s2;
    optimised(
        [&] {
          impl::current_param_lists().clear();
          const auto [x, y] = c.program();
          s1 = store("s1", x);
          s2 = store("s2", y);
        },
        [&] { EXPECT_EQ(stored(s1) == stored(s2), c.merged); });
  }
}

// The copies a variable gets at the start of a block share one sequence number, so nodes over
// different such copies hash alike; they must still get lists of merge candidates of their own,
// or every merge walks all of them.
TEST_F(optimizer, nodes_over_copies_numbered_alike_get_lists_of_their_own) {
  op_ptr p, q;
  record(
      [&] {
        const op_ptr x = uint_value("x"), y = uint_value("y");
        y->seq_no = x->seq_no;
        const op_ptr c = k(7u);
        p = add(x, c);
        q = add(y, c);
        store("s1", p);
        store("s2", q);
      },
      false, false);
  passes();  // without optimisation: placement only
  p->optimize_ce(true);
  q->optimize_ce(true);
  EXPECT_EQ(p->hash(), q->hash());
  EXPECT_NE(p->ce_in, nullptr);
  EXPECT_NE(p->ce_in, q->ce_in);
  impl::clear_ce_candidates();
  p = q = nullptr;
  drop_graph();
}

TEST_F(optimizer, the_value_of_a_variable_is_never_merged_away) {
  op_ptr held, s_held, s;
  impl::value_link holder(nullptr);
  optimised(
      [&] {
        const op_ptr a = value("a"), b = value("b");
        held = add(a, b);
        impl::value_link_assign(holder, held);
        s_held = store("h", held);
        s = store("o", add(a, b));
      },
      [&] {
        EXPECT_EQ(stored(s_held), held.get());
        EXPECT_NE(stored(s), held.get());
      });
  impl::value_link_assign(holder, nullptr);
}

}  // namespace
}  // namespace tamrix::test
