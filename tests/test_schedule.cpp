// Placement, automatic dependencies, the cycle check, dependency bit sets, both scheduling
// strategies and the first complete kernel texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "generator_fixture.hpp"
#include "softmetal/softmetal.hpp"
#include "soft_metal_kernel.hpp"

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
using testing::UnorderedElementsAre;

namespace {

std::vector<op_base*> dependencies(op_base* n) {
  std::vector<op_base*> v;
  for (dep_link* d : n->deps) v.push_back(d->key);
  return v;
}

OP_SCOPE_ENTRY* entry_of(scope& s) { return s.entry.get(); }
op_base* exit_of(scope& s) { return s.exit.get(); }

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
    node_state s{dependencies(n), n->deps_sum, {}, n->auto_deps.size()};
    walk_oldest_first(n->refs_dep, &dep_link::member,
                      [&](dep_link* l) { s.dep_users.push_back(l->THIS); });
    all.push_back(s);
  });
  return all;
}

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
  // Every node has passed stage 1, and nothing else happened without optimisation.
  EXPECT_FALSE(optimize_stage_list[0].linked());
  varlist<op_base>::for_each_oldest_first([](op_base* n) { EXPECT_EQ(n->optimisation_stage, 1); });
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
  EXPECT_THAT(x->auto_deps, ElementsAre(u1, p));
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
  EXPECT_THAT(first_block->auto_deps, ElementsAre(outer_value));
  // The second block opens after the first has closed.
  EXPECT_TRUE(second_block->deps.contains(first_closing));
  EXPECT_FALSE(second_reader->deps.contains(first_closing));
  // Same block or unplaced operands: nothing.
  EXPECT_THAT(inside_reader->auto_deps, IsEmpty());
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

// ---------------------------------------------------------------------------------------------
// Scheduling

TEST_F(graph, plain_order_is_depth_first_newest_first) {
  const std::string text = write_loop(
      [] {
        op_ptr a = value("1.0f");
        op_ptr b = value("2.0f");
        op_ptr sum = binary("+", a, b);
        store("gb0[0]", sum);
        op_ptr c = value("3.0f");
        store("gb0[1]", c);
      },
      false, true);
  // Values need no block opening before them; the stores are attached to the kernel block. The
  // later recorded chain (3.0f) comes first, and the released stores in reverse order.
  EXPECT_EQ(body_of(text),
            "float r0 = 3.0f;\n"
            "float r1 = 2.0f;\n"
            "float r2 = 1.0f;\n"
            "float r3 = r2 + r1;\n"
            "{\n"
            "{\n"
            "gb0[1] = r0;\n"
            "gb0[0] = r3;\n"
            "}\n"
            "}\n");
}

TEST_F(graph, optimised_order_writes_if_operands_first_and_enters_loops_last) {
  const auto program = [] {
    op_ptr lc = binary("&&", value("l1", &gpu_ti<bool>::info), value("l2", &gpu_ti<bool>::info));
    op_ptr ic = binary("&&", value("i1", &gpu_ti<bool>::info), value("i2", &gpu_ti<bool>::info));
    {
      auto l = open_loop(lc);
      store("gb0[0]", value("5.0f"));
    }
    {
      auto s = open_if(ic);
      store("gb0[1]", value("7.0f"));
    }
  };
  const std::string body = body_of(write_loop(program, true, true));
  const auto at = [&](const std::string& s) {
    const auto p = body.find(s);
    EXPECT_NE(p, std::string::npos) << s << " missing in\n" << body;
    return p;
  };
  // The if condition (needed only by an if block) first, then the loop condition; the loop
  // entry only when nothing else is ready.
  EXPECT_LT(at("= i1"), at("= l1"));
  EXPECT_LT(at("= i2"), at("= l1"));
  EXPECT_LT(at(" && "), at("= l1"));
  EXPECT_LT(at("= l2"), at("while ("));
  EXPECT_LT(at("while ("), at("if ("));
  EXPECT_EQ(body.find("if ("), body.rfind("if ("));
}

TEST_F(graph, priorities) {
  record([] {}, true, true);
  struct weight_case {
    float w0, w1, priority;
  };
  const weight_case cases[] = {
      {0, 0, 0.0f}, {0, 0.5f, -1.5f}, {0.25f, 0, 1.25f}, {0.75f, 0.25f, 0.5f}, {0.2f, 0.6f, -0.5f}};
  for (const auto& c : cases) {
    op_ptr n = value("x");
    n->sched_weight0 = c.w0;
    n->sched_weight1 = c.w1;
    EXPECT_FLOAT_EQ(sched_priority_of(*n), c.priority) << c.w0 << " " << c.w1;
  }
  // Block markers: loops entered last and left first, other blocks the other way round.
  std::unique_ptr<scope> s = open_loop(value("c", &gpu_ti<bool>::info));
  EXPECT_EQ(sched_priority_of(*s->entry), 1e10f);
  EXPECT_EQ(sched_priority_of(*s->exit), -1e10f);
  std::unique_ptr<scope> i = open_if(value("c", &gpu_ti<bool>::info));
  EXPECT_EQ(sched_priority_of(*i->entry), -1e10f);
  EXPECT_EQ(sched_priority_of(*i->exit), 1e10f);
  OP_SCOPE_EXIT lone;
  EXPECT_EQ(sched_priority_of(lone), 1e10f);
  i.reset();
  s.reset();
  // A lane whose group still waits for another lane's operands waits behind ordinary nodes.
  op_ptr a = value("a"), b = binary("+", value("1.0f"), value("2.0f"));
  intrusive_ptr<vec_info> g(new vec_info);
  set_vec_info(a.get(), g, 0);
  set_vec_info(b.get(), g, 1);
  a->pass_state = 0;
  b->pass_state = 2;
  EXPECT_EQ(sched_priority_of(*a), 1e9f);
  b->pass_state = 0;
  EXPECT_EQ(sched_priority_of(*a), 0.0f);
}

TEST_F(graph, weights_flow_back_from_block_entries) {
  op_base *if_only, *loop_only, *shared;
  record(
      [&] {
        op_ptr i = value("i", &gpu_ti<bool>::info), l = value("l", &gpu_ti<bool>::info);
        op_ptr both = value("b", &gpu_ti<bool>::info);
        op_ptr ic = binary("&&", i, both), lc = binary("&&", l, both);
        if_only = i.get();
        loop_only = l.get();
        shared = both.get();
        { auto s = open_loop(lc); }
        { auto s = open_if(ic); }
      },
      false, true);  // (optimised, blocks without side effect would be removed)
  passes();
  sched_weight_pass();
  // The if block opens after the loop has closed: the loop gets a little of the if's weight.
  EXPECT_GT(loop_only->sched_weight0, 0.0f);
  EXPECT_LT(loop_only->sched_weight1, loop_only->sched_weight0);
  EXPECT_EQ(if_only->sched_weight0, 0.0f);
  EXPECT_GT(if_only->sched_weight1, 0.0f);
  EXPECT_GT(shared->sched_weight0, 0.0f);
  EXPECT_GT(shared->sched_weight1, 0.0f);
  EXPECT_LT(sched_priority_of(*if_only), sched_priority_of(*shared));
  EXPECT_LT(sched_priority_of(*shared), sched_priority_of(*loop_only));
}

TEST_F(graph, a_side_effect_left_unwritten_ends_the_process) {
  record(
      [] {
        op_ptr a = value("1.0f");
        op_ptr s1 = store("gb0[0]", a);
        op_ptr s2 = store("gb0[1]", a);
        add_dependency(s1.get(), s2.get());
        add_dependency(s2.get(), s1.get());
      },
      false, true);
  passes();
  for (bool optimise : {false, true})
    EXPECT_EXIT(schedule(optimise), KilledBySignal(SIGABRT), "TAMRIX: Internal error.");
}

TEST_F(graph, a_conditional_assignment_is_written_inside_its_block) {
  const auto program = [] {
    op_ptr old = value("0.0f");
    current->add_op(old);  // the variable's value in the kernel block
    {
      auto s = open_if(value("c", &gpu_ti<bool>::info));
      op_ptr c(new test_binary("+", old, value("1.0f")));
      replace_link_assign_op(c.get(), old.get());  // writes the variable's register
      current->add_op(c);
      s.reset();
      store("gb0[0]", c);
    }
  };
  // The copy shares the variable's register and stays in the if block; the read follows the
  // block. Values may come before the blocks that use them.
  EXPECT_EQ(body_of(write_loop(program, false, true)),
            "float r0 = 1.0f;\n"
            "bool r1 = c;\n"
            "{\n"
            "{\n"
            "float r2 = 0.0f;\n"
            "if (r1)\n"
            "{\n"
            "r2 = r2 + r0;\n"
            "}\n"
            "gb0[0] = r2;\n"
            "}\n"
            "}\n");
  EXPECT_EQ(body_of(write_loop(program, true, true)),
            "{\n"
            "{\n"
            "bool r0 = c;\n"
            "float r1 = 0.0f;\n"
            "if (r0)\n"
            "{\n"
            "float r2 = 1.0f;\n"
            "r1 = r1 + r2;\n"
            "}\n"
            "gb0[0] = r1;\n"
            "}\n"
            "}\n");
}

TEST_F(graph, writers_of_one_register_in_sibling_blocks_stay_in_their_blocks) {
  const auto program = [] {
    op_ptr old = value("0.0f");
    current->add_op(old);
    op_ptr last = old;
    for (const char* c : {"a", "b"}) {
      auto s = open_if(value(c, &gpu_ti<bool>::info));
      op_ptr w(new test_binary("+", last, value("1.0f")));
      replace_link_assign_op(w.get(), last.get());  // a chain of writers of old's register
      current->add_op(w);
      last = w;
    }
    store("gb0[0]", last);
  };
  // Each write runs only when its condition holds; the register is declared outside both.
  for (bool optimise : {false, true}) {
    const std::string body = body_of(write_loop(program, optimise, true));
    // Two if blocks, each holding one write of the register.
    std::size_t at = 0;
    int writes_in_blocks = 0;
    while ((at = body.find("if (", at)) != std::string::npos) {
      const std::size_t open = body.find("{\n", at), close = body.find("}\n", at);
      if (body.substr(open, close - open).find(" = r") != std::string::npos) ++writes_in_blocks;
      at = close;
    }
    EXPECT_EQ(writes_in_blocks, 2) << body;
  }
}

// ---------------------------------------------------------------------------------------------
// Complete texts

void arithmetic_program() {
  const std::string out = add_buffer_parameter();
  op_ptr a = value("1.5f"), b = value("2.0f"), c = value("4.0f");
  op_ptr sum = binary("+", a, b);
  op_ptr product = binary("*", sum, c);
  store(out + "[2u * local_id]", product);
  store(out + "[2u * local_id + 1u]", binary("-", product, a));
}

TEST_F(graph, the_text_is_complete_and_the_same_in_every_write_loop) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string once = write_loop(arithmetic_program, optimise, true);
    EXPECT_EQ(write_loop(arithmetic_program, optimise, true), once);
    // A build: the first loop writes no statements, the last one the same text as above.
    EXPECT_EQ(body_of(write_loop(arithmetic_program, optimise, false)), "");
    EXPECT_EQ(write_loop(arithmetic_program, optimise, true), once);
    EXPECT_EQ(build(arithmetic_program, optimise), once);
    const std::string body = body_of(once);
    for (const char* statement :
         {"float r", " = r", "gb0[2u * local_id] = r", "gb0[2u * local_id + 1u] = r"})
      EXPECT_NE(body.find(statement), std::string::npos) << statement << " in\n" << body;
    EXPECT_EQ(once.find("// Kernel: test_kernel\n"), 0u);
    EXPECT_NE(once.find("device float* gb0\n)\n{\n"), std::string::npos) << once;
  }
}

TEST_F(graph, operation_classes_write_their_statements_in_schedule_order) {
  const auto program = [] {
    const std::string out = add_buffer_parameter();
    op_ptr a(new OP_ASSIGN<float>(1.5f)), b(new OP_ASSIGN<float>(2.0f));
    op_ptr sum(new OP_ADD(a, b));
    store(out + "[local_id]", op_ptr(new OP_MUL(sum, a)));
  };
  const std::string sum =
      "float r0 = ((float)(1.500000000000000000000000000000e+00f)) + "
      "((float)(2.000000000000000000000000000000e+00f));\n";
  const std::string product = "float r1 = r0 * ((float)(1.500000000000000000000000000000e+00f));\n";
  EXPECT_EQ(body_of(build(program, false)), sum + product + "{\n{\ngb0[local_id] = r1;\n}\n}\n");
  // Optimised, the constant expression is folded.
  EXPECT_EQ(body_of(build(program, true)),
            "{\n{\ngb0[local_id] = ((float)(5.250000000000000000000000000000e+00f));\n}\n}\n");
}

TEST_F(graph, the_text_compiles_and_runs_on_soft_metal) {
  const std::string source = write_loop(arithmetic_program, true, true);
  using softmetal::ref;
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(device);
  auto pipeline = tamrix::test::compile_tamrix_kernel(device.get(), source);
  ASSERT_TRUE(pipeline);

  constexpr std::size_t threads = 8;
  auto out = ref<softmetal::buffer>::adopt(
      device->new_buffer(2 * threads * sizeof(float), softmetal::resource_options{}));
  ASSERT_TRUE(out);
  ASSERT_EQ(tamrix::test::run_tamrix_kernel(device.get(), pipeline.get(), {out.get()}, {1, 1, 1}, {threads, 1, 1}),
            softmetal::command_buffer_status::completed);
  const float* result = static_cast<const float*>(out->contents());
  for (std::size_t i = 0; i < threads; ++i) {
    EXPECT_EQ(result[2 * i], 14.0f) << i;  // (1.5 + 2) * 4
    EXPECT_EQ(result[2 * i + 1], 12.5f) << i;
  }
}

}  // namespace
