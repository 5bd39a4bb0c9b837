// Both scheduling strategies, their weights and priorities, the completeness check, and the
// first complete kernel texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "generator_fixture.hpp"
#include "softmetal/softmetal.hpp"
#include "soft_metal_kernel.hpp"

using namespace tamrix::impl;
using namespace tamrix::test;
using testing::KilledBySignal;

namespace {

class graph : public generator_fixture {};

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

TEST_F(graph, optimised_order_keeps_what_is_around_an_open_block_outside_it) {
  // The loop's condition, placed after the if in the kernel block, and the stores of the if's
  // condition, ready when the if opens, wait for the if's closing: nothing of the kernel block is
  // written inside the if, whatever its weight. Inside, the weights of the one pass before the
  // schedule order the members.
  const auto program = [] {
    op_ptr c = value("c", &gpu_ti<bool>::info);
    store("gb0[3]", c);
    store("gb0[4]", c);
    {
      auto i = open_if(c);
      store("gb0[0]", binary("+", value("a1"), value("a2")));
      store("gb0[1]", binary("*", value("b1"), value("b2")));
    }
    op_ptr lc = binary("&&", value("l1", &gpu_ti<bool>::info), value("l2", &gpu_ti<bool>::info));
    {
      auto l = open_loop(lc);
      store("gb0[2]", value("5.0f"));
    }
  };
  EXPECT_EQ(body_of(write_loop(program, true, true)),
            "{\n{\nbool r0 = c;\nif (r0)\n{\n"
            "float r1 = b2;\nfloat r2 = b1;\nfloat r3 = a1;\nfloat r4 = a2;\n"
            "float r5 = r2 * r1;\nfloat r6 = r3 + r4;\ngb0[1] = r5;\ngb0[0] = r6;\n}\n"
            "float r7 = 5.0f;\ngb0[4] = r0;\ngb0[3] = r0;\nbool r8 = l2;\nbool r9 = l1;\n"
            "bool r10 = r9 && r8;\nwhile (r10)\n{\ngb0[2] = r7;\n}\n}\n}\n");
}

}  // namespace

TEST_F(graph, plain_order_writes_what_was_ready_around_a_block_after_its_closing) {
  // The stores of the condition are ready when the if opens. They wait for its closing and are
  // stacked when it is written, after what it releases otherwise (the next loop's opening): they
  // come right after the if, before the loop, newest first.
  const auto program = [] {
    op_ptr c = value("c", &gpu_ti<bool>::info);
    store("gb0[3]", c);
    store("gb0[4]", c);
    {
      auto i = open_if(c);
      op_ptr d = value("d", &gpu_ti<bool>::info);
      store("gb0[0]", d);
      {
        auto l = open_loop(d);
        store("gb0[1]", value("3.0f"));
      }
      store("gb0[2]", value("4.0f"));
    }
    {
      auto l = open_loop(value("e", &gpu_ti<bool>::info));
      store("gb0[5]", value("5.0f"));
    }
  };
  EXPECT_EQ(body_of(write_loop(program, false, true)),
            "float r0 = 5.0f;\nbool r1 = e;\nfloat r2 = 4.0f;\nfloat r3 = 3.0f;\nbool r4 = d;\n"
            "bool r5 = c;\n{\n{\nif (r5)\n{\ngb0[2] = r2;\nwhile (r4)\n{\ngb0[1] = r3;\n}\n"
            "gb0[0] = r4;\n}\ngb0[4] = r5;\ngb0[3] = r5;\nwhile (r1)\n{\ngb0[5] = r0;\n}\n}\n}\n");
}
