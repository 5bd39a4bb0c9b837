// Automatic dependencies, the cycle check and dependency bit sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bits/debug.hpp"
#include "generator_fixture.hpp"

// Allocation failure injection: while armed, the allocation that brings the countdown to 0 throws.
namespace {
long allocations_until_failure = -1;  // negative: never fail
}

// Kept out of line: the compiler must not pair these with the library's allocation functions.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too: otherwise their memory (std::stable_sort's buffer, for one) comes from the
// default allocator and goes back through the delete above.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace tamrix::impl;
using namespace tamrix::test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::KilledBySignal;

namespace {

std::vector<op_base*> dependencies(op_base* n) {
  std::vector<op_base*> v;
  for (dep_link* d : n->deps) v.push_back(d->key);
  return v;
}

// Everything the cycle check must leave as it found it, per node in list order.
struct node_state {
  std::vector<op_base*> deps;
  std::uint64_t deps_sum;
  std::vector<op_base*> dep_users;
  std::size_t auto_deps;
  bool operator==(const node_state& o) const {
    return deps == o.deps && deps_sum == o.deps_sum && dep_users == o.dep_users &&
           auto_deps == o.auto_deps;
  }
};
std::vector<node_state> graph_state() {
  std::vector<node_state> all;
  varlist<op_base>::for_each_oldest_first([&](op_base* n) {
    node_state s{dependencies(n), n->deps_sum, {}, recorded_auto_dependencies(n).size()};
    walk_oldest_first(n->refs_dep, &dep_link::member,
                      [&](dep_link* l) { s.dep_users.push_back(l->THIS); });
    all.push_back(s);
  });
  return all;
}

class graph : public generator_fixture {};

// ---------------------------------------------------------------------------------------------
// Automatic dependencies

TEST_F(graph, a_register_writer_follows_the_readers_that_pass_the_old_value_on) {
  op_base *p, *x, *u1, *u2;
  op_ptr unread;  // a reader of p whose value nobody reads
  record(
      [&] {
        op_ptr pv = value("1.0f");
        current->add_op(pv);  // the block's exit reads p too
        op_ptr r1 = binary("*", pv, pv);
        unread = binary("-", pv, pv);
        store("gb0[0]", r1);
        op_ptr w(new test_binary("+", pv, value("2.0f")));
        replace_link_assign_op(w.get(), pv.get());
        current->add_op(w);
        p = pv.get();
        x = w.get();
        u1 = r1.get();
        u2 = unread.get();
      },
      false, true);
  passes();
  const std::size_t before = x->deps.size();
  set_auto_deps();
  EXPECT_THAT(recorded_auto_dependencies(x), ElementsAre(u1, p));
  EXPECT_FALSE(x->deps.contains(u2));
  EXPECT_EQ(x->deps.size(), before + 2);
  unread.reset();
}

TEST_F(graph, blocks_open_after_what_they_use_and_siblings_follow_each_other) {
  op_base *outer_value, *inside_reader, *first_closing, *second_reader, *first_value;
  OP_SCOPE_ENTRY *first_block, *second_block, *nested;
  op_base* cond;
  record(
      [&] {
        op_ptr v = value("1.0f");
        current->add_op(v);  // recorded in the kernel block
        outer_value = v.get();
        op_ptr c = value("true", &gpu_ti<bool>::info);
        cond = c.get();
        op_ptr w;
        {
          auto s = open_if(c);
          first_block = entry_of(*s);
          first_closing = exit_of(*s);
          {
            scope deeper;
            nested = entry_of(deeper);
            inside_reader = store("gb0[0]", v).get();  // a value of the enclosing block
          }
          w = value("2.0f");
          current->add_op(w);  // recorded in the first block
          first_value = w.get();
        }
        {
          scope second;
          second_block = entry_of(second);
          second_reader = store("gb0[1]", w).get();
        }
      },
      false, true);
  passes();
  ASSERT_EQ(inside_reader->placement.get(), nested);
  ASSERT_EQ(first_value->placement.get(), first_block);
  set_auto_deps();
  // The nested block (the child of the common block on the reader's side) opens after the value.
  EXPECT_TRUE(first_block->deps.contains(outer_value));
  // Only that: the if head's operand and the parent entry are in the enclosing block already.
  EXPECT_THAT(recorded_auto_dependencies(first_block), ElementsAre(outer_value));
  // The second block opens after the first has closed.
  EXPECT_TRUE(second_block->deps.contains(first_closing));
  EXPECT_FALSE(second_reader->deps.contains(first_closing));
  // Same block or unplaced operands: nothing.
  EXPECT_THAT(recorded_auto_dependencies(inside_reader), IsEmpty());
}

// The scheduler's automatic dependencies stay with the graph: the same links, in the same order,
// as the recorded ones, but no record, and every cycle mark cleared for the check that follows.
TEST_F(graph, lasting_automatic_dependencies_are_the_recorded_ones_without_records) {
  op_base *reader, *first_closing, *second_closing, *writer;
  record(
      [&] {
        op_ptr v = value("1.0f");
        current->add_op(v);
        op_ptr c = value("true", &gpu_ti<bool>::info);
        op_ptr in_first, in_second;
        {
          auto s = open_if(c);
          in_first = value("2.0f");
          current->add_op(in_first);
          first_closing = exit_of(*s);
        }
        {
          auto s = open_if(c);
          {
            scope deeper;
            store("gb0[1]", v);  // a value of the kernel block, read two blocks down
          }
          in_second = value("3.0f");
          current->add_op(in_second);
          second_closing = exit_of(*s);
        }
        // Reads the first block's value and depends on the second's: the walk over its
        // dependencies adds one to them.
        op_ptr r = store("gb0[0]", in_first);
        add_dependency(r.get(), in_second.get());
        reader = r.get();
        op_ptr w(new test_binary("+", v, value("4.0f")));
        replace_link_assign_op(w.get(), v.get());
        current->add_op(w);
        writer = w.get();
      },
      false, true);
  passes();
  const auto without_records = [](std::vector<node_state> all) {
    for (node_state& n : all) n.auto_deps = 0;
    return all;
  };
  const auto before = graph_state();
  set_auto_deps();
  const auto recorded = without_records(graph_state());
  ASSERT_NE(recorded, before);
  EXPECT_TRUE(reader->deps.contains(first_closing));
  EXPECT_TRUE(reader->deps.contains(second_closing));
  EXPECT_FALSE(recorded_auto_dependencies(writer).empty());
  // The writer follows the store two blocks down that reads the old value, and so that block's
  // closing: the order across blocks also looks at what the register writers were given.
  EXPECT_TRUE(writer->deps.contains(second_closing));
  remove_auto_dependencies();
  ASSERT_EQ(graph_state(), before);

  varlist<op_base>::for_each_oldest_first([](op_base* n) { n->auto_deps_visited = 2; });
  set_lasting_auto_deps();
  EXPECT_EQ(graph_state(), recorded);  // every auto_deps record empty
  varlist<op_base>::for_each_oldest_first(
      [](op_base* n) { EXPECT_EQ(n->auto_deps_visited, 0) << n->seq_no; });
  EXPECT_FALSE(dependency_cycle());
}

TEST_F(graph, the_cycle_check_finds_a_cycle_and_leaves_no_trace) {
  op_base *a, *b;
  record(
      [&] {
        op_ptr x = value("1.0f");
        op_ptr y = binary("+", x, x);
        store("gb0[0]", y);
        {
          auto s = open_if(value("true", &gpu_ti<bool>::info));
          store("gb0[1]", y);
        }
        a = x.get();
        b = y.get();
      },
      false, true);
  passes();
  verbosity_level = 3;
  const auto before = graph_state();
  EXPECT_FALSE(gb_contains_loops());
  EXPECT_EQ(graph_state(), before);
  EXPECT_EQ(verbosity_level, 3);

  add_dependency(a, b);  // x after y, y reads x
  const auto with_cycle = graph_state();
  EXPECT_TRUE(gb_contains_loops());
  EXPECT_EQ(graph_state(), with_cycle);
  EXPECT_EQ(verbosity_level, 3);

  // Every allocation of the check in turn fails: the graph and the level are restored each time.
  long failed_calls = 0;
  for (long n = 0;; ++n) {
    allocations_until_failure = n;
    bool threw = false;
    try {
      gb_contains_loops();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations_until_failure = -1;
    EXPECT_EQ(graph_state(), with_cycle) << "allocation " << n;
    EXPECT_EQ(verbosity_level, 3);
    if (!threw) break;
    ++failed_calls;
  }
  EXPECT_GT(failed_calls, 3);
  remove_dependency(a, b);
  verbosity_level = 0;
}

TEST_F(graph, deep_chains_need_no_recursion) {
  record(
      [&] {
        op_ptr v = value("1.0f");
        for (int i = 0; i < 200000; ++i) v = binary("+", v, v);
        store("gb0[0]", v);
      },
      false, true);
  passes();
  EXPECT_FALSE(gb_contains_loops());
  varlist<op_base>::for_each_oldest_first([](op_base* n) { n->pass_state = 0; });
  varlist<op_base>::for_each_oldest_first([](op_base* n) { compute_pred_bits(n, 1); });
}

TEST_F(graph, dependency_bit_sets) {
  op_base *first, *second, *sum, *result, *leaf;
  op_ptr m2;  // only a dependency: no user holds it
  record(
      [&] {
        op_ptr l = value("1.0f");
        op_ptr m1 = value("2.0f");
        m2 = value("3.0f");
        op_ptr s = binary("+", m1, l);
        op_ptr r = binary("*", s, l);
        add_dependency(r.get(), m2.get());
        store("gb0[0]", r);
        leaf = l.get();
        first = m1.get();
        second = m2.get();
        sum = s.get();
        result = r.get();
      },
      false, true);
  release_dependencies();  // only the links made here
  add_dependency(result, second);
  // Without ordered memory operations every set has one bit, set when the node has predecessors.
  varlist<op_base>::for_each_oldest_first([](op_base* n) {
    n->pass_state = 0;
    n->mem_order = 0;
  });
  varlist<op_base>::for_each_oldest_first([](op_base* n) { compute_pred_bits(n, 1); });
  varlist<op_base>::for_each_oldest_first([](op_base* n) {
    ASSERT_EQ(n->pred_bits.size(), 1u);
    EXPECT_EQ(n->pred_bits.test(0), !n->ops.empty() || !n->deps.empty());
  });
  // With two: bit k tells that memory operation k precedes, directly or through other nodes.
  first->mem_order = 1;
  second->mem_order = 2;
  varlist<op_base>::for_each_oldest_first([](op_base* n) { n->pass_state = 0; });
  varlist<op_base>::for_each_oldest_first([](op_base* n) { compute_pred_bits(n, 3); });
  EXPECT_EQ(sum->pred_bits.to_ulong(), 0b011u);  // m1, and the leaf (not a memory operation)
  EXPECT_EQ(result->pred_bits.to_ulong(), 0b111u);
  EXPECT_EQ(leaf->pred_bits.to_ulong(), 0u);
  // A cycle never finishes a set.
  add_dependency(first, result);
  varlist<op_base>::for_each_oldest_first([](op_base* n) { n->pass_state = 0; });
  EXPECT_EXIT(compute_pred_bits(result, 3), KilledBySignal(SIGABRT), "TAMRIX: Internal error.");
  remove_dependency(first, result);
  m2.reset();
}

}  // namespace
