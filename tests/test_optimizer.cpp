// The whole-graph optimiser: folding in builds, known zero bits, removal of what no side effect
// needs, merging of equal nodes, multiply-add fusion, deep graphs, and optimised kernels run on
// Soft Metal against the host.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "counting_device.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::intrusive_ptr;
using impl::OP_ADD;
using impl::OP_ASSIGN;
using impl::OP_MAD;
using impl::OP_MUL;
using impl::OP_SHL;
using impl::resource_impl;
using impl::weak_intrusive_ptr;
using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;
using res_ptr = intrusive_ptr<resource_impl>;
using testing::HasSubstr;
using testing::Not;

// The C++ type of the argument picks the node type, so the suffix matters: k(1) is an int
// constant, k(1u) unsigned, k(8ll) a long long and k(1.5f) a float.
template <class T>
op_ptr k(T v) {
  return op_ptr(new OP_ASSIGN<T>(v));
}
op_ptr add(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_ADD(a, b)); }
op_ptr mul(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MUL(a, b)); }
// The count is an unsigned constant whatever the type of a, so shl(k(1.0f), 1) builds a shift of a
// float without complaint; an_unfoldable_constant_stays_in_the_kernel relies on this.
op_ptr shl(const op_ptr& a, unsigned int n) { return op_ptr(new OP_SHL(a, k(n))); }
op_ptr uint_value(const char* text) { return value(text, &gpu_ti<unsigned int>::info); }

// A new record holding a copy of a float constant (a kernel variable).
record_ptr variable(float v) {
  // The constant is handed over by address, and this index alone tells the callee which type to
  // read there, so it must agree with the type of v.
  const int type_float = impl::type_index_of(&gpu_ti<float>::info);
  return record_ptr(impl::interface::tamrix_4_gpu_type_assign(&v, type_float));
}

// Fixture for tests that inspect nodes after the passes. Such tests keep op_ptr or raw node
// pointers in variables outside both lambdas, fill them while recording and compare them in the
// check.
class optimizer : public memory_generator_fixture {
 protected:
  // Records the program in an optimised last write loop and runs the graph passes; check looks
  // at the graph while it lives.
  void optimised(const std::function<void()>& program, const std::function<void()>& check) {
    record(program, true, false);
    passes();
    check();
    // Reached even when a check fails fatally: an ASSERT_ inside the lambda returns from the
    // lambda only, so the graph does not leak into the next call.
    drop_graph();
  }
  // The operand of the newest store: what the optimiser made of the value stored.
  static op_base* stored(const op_ptr& store) { return store->ops[0].get(); }
};

// ---------------------------------------------------------------------------------------------
// Folding

TEST_F(optimizer, a_constant_expression_folds_to_one_constant_in_the_text) {
  // The expressions are functions because each row is built twice, with and without optimisation,
  // and its nodes have to be made anew inside each recording.
  struct row {
    const char* name;
    std::function<op_ptr()> expression;
    const char* literal;
  } rows[] = {
      {"float sum", [] { return add(k(1.5f), k(2.0f)); },
       "((float)(3.500000000000000000000000000000e+00f))"},
      {"int product", [] { return mul(k(6), k(7)); }, "((int)(42))"},
      {"uint shift", [] { return shl(k(1u), 4); }, "((uint)(16u))"},
      {"chain", [] { return mul(add(k(1), k(2)), add(k(3), k(-1))); }, "((int)(6))"},
  };
  // The chain row needs folding on two levels: 1 + 2 gives 3 and 3 + -1 gives 2, and only then can
  // the product become 6. The shift row gives 1 << 4 = 16.
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const auto program = [&] {
      const std::string out = add_buffer_parameter();
      store(out + "[local_id]", c.expression());
    };
    // The whole body is compared, not a part of it, so a leftover register or statement for an
    // operand also fails the test.
    EXPECT_EQ(body_of(build(program, true)),
              std::string("{\n{\ngb0[local_id] = ") + c.literal + ";\n}\n}\n");
    // Without optimisation nothing is folded.
    EXPECT_THAT(body_of(build(program, false)), HasSubstr("gb0[local_id] = r"));
  }
}

TEST_F(optimizer, a_node_whose_first_operand_is_a_pointer_is_never_folded) {
  optimised(
      [&] {
        // Both operands are constants, so only the pointer type of the first keeps this sum from
        // being folded.
        const op_ptr sum = add(op_ptr(new OP_ASSIGN<float*>(64)), k(8ll));
        const op_ptr s = store("p", sum);
        // Checked while still recording: this covers folding at build time, before any pass has
        // run. The check after the passes covers the rest.
        EXPECT_EQ(stored(s), sum.get());
      },
      [] {
        // The sum is local to the recording lambda, so it is looked up again among the live OP_ADD
        // nodes; finding one of pointer type shows that the passes kept it.
        bool found = false;
        impl::varlist<OP_ADD>::for_each_oldest_first([&](OP_ADD* a) {
          found = found || a->type_info()->is_pointer();
        });
        EXPECT_TRUE(found);
      });
}

// A node whose constants cannot be folded stays for the kernel to compute; the build goes on.
void unfoldable_program(void*, std::int32_t*) {
  const std::string out = add_buffer_parameter();
  // Both operands are constants, which makes the node look foldable, but a left shift has no
  // meaning for a float, so there is no value to replace it with.
  store(out + "[local_id]", shl(k(1.0f), 1));
}

TEST(optimizer_build, an_unfoldable_constant_stays_in_the_kernel) {
  impl::tamrix_device device = impl::tamrix_device::adopt(new test_device("X"));
  for (const char* optimise : {"1", "0"}) {
    SCOPED_TRACE(optimise);
    // Set before the kernel is created, so that creation and compilation both see the same mode.
    // The variable belongs to the whole process, hence the unsetenv after the loop.
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    impl::kernel_impl* kernel = nullptr;
    ASSERT_EQ(impl::interface::tamrix_4E_fk_new(&kernel, nullptr, unfoldable_program,
                                                "unfoldable", 3, 0),
              0);
    // Whatever the compilation prints is swallowed and dropped; the test judges by the returned
    // code alone.
    testing::internal::CaptureStderr();
    const impl::errno_type code = impl::interface::tamrix_4E_fk_force_compile(kernel, device.get());
    testing::internal::GetCapturedStderr();
    // The shift stays, optimised or not (its text is for the compiler to refuse).
    EXPECT_EQ(code, 0);
    // Each round creates its own kernel, so each round deletes it before the next one overwrites
    // the pointer.
    impl::interface::tamrix_4_delete_kernel_impl(kernel);
  }
  unsetenv("TAMRIX_OPTIMIZE");
}

// ---------------------------------------------------------------------------------------------
// Known zero bits

TEST_F(optimizer, known_zero_bits_of_integer_and_floating_values) {
  op_ptr stores[3];
  optimised(
      [&] {
        const op_ptr x = uint_value("x"), y = uint_value("y");
        // The low zero bits of the factors add up: 16 + 16 = 32 covers the whole unsigned int, so
        // no bit of the product can be set.
        stores[0] = store("a", mul(shl(x, 16), shl(y, 16)));  // 32 bits: known zero
        // A sum keeps only the zeros that both operands share: 4 and 8 low zero bits leave min(4,
        // 8) = 4.
        stores[1] = store("b", add(shl(x, 4), shl(y, 8)));
        stores[2] = store("c", add(value("f"), value("g")));
      },
      [&] {
        // A value known to be zero is expected to carry this large count and not 32, the width of
        // its type.
        EXPECT_EQ(stored(stores[0])->known_zero_bits, 1000000);
        EXPECT_EQ(stored(stores[1])->known_zero_bits, 4);
        EXPECT_EQ(stored(stores[2])->known_zero_bits, 0);
      });
}

// ---------------------------------------------------------------------------------------------
// What no side effect needs

TEST_F(optimizer, values_and_blocks_that_no_side_effect_needs_are_removed) {
  // x is assigned in a nested block and in an if block but never read afterwards; y is stored.
  const auto program = [&] {
    const std::string out = add_buffer_parameter();
    // Both variables start from constants. Only y reaches the store, so everything assigned to x,
    // in whichever block, is dead.
    record_ptr x = variable(1.5f), y = variable(2.0f);
    op_ptr start = value("s");
    x->assign(start);
    {
      impl::scope nested;
      op_ptr sum = add(x->read(), k(4.0f));
      x->assign(sum);
    }
    {
      // The guard keeps the if open for its lifetime; the closing brace of this C++ block also
      // ends the recorded one.
      auto block = open_if(value("c", &gpu_ti<bool>::info));
      op_ptr product = mul(x->read(), value("z"));
      x->assign(product);
    }
    store(out + "[local_id]", y->read());
  };
  // Expected are the store alone, with y's constant written in place of a register, and no trace
  // of x, of the nested scope or of the if.
  EXPECT_EQ(body_of(build(program, true)),
            "{\n{\ngb0[local_id] = ((float)(2.000000000000000000000000000000e+00f));\n}\n}\n");
  // The plain build must still contain the if and the product. This proves that the dead code was
  // really recorded and that the optimiser, not the recording, removed it.
  const std::string plain = body_of(build(program, false));
  EXPECT_THAT(plain, HasSubstr("if ("));
  EXPECT_THAT(plain, HasSubstr(" * r"));
}

// ---------------------------------------------------------------------------------------------
// Merging of equal nodes

TEST_F(optimizer, equal_nodes_of_one_block_are_merged_into_the_one_with_more_users) {
  op_ptr s[3];
  op_base* second = nullptr;
  optimised(
      [&] {
        const op_ptr a = value("a"), b = value("b");
        const op_ptr x = add(a, b), y = add(b, a);  // equal: the operands commute
        // Only x is named, and x is the node expected to disappear, so finding the name on y later
        // shows that merging carries names over to the survivor.
        impl::add_name(x.get(), "x");
        second = y.get();
        // One store uses x and two use y, which makes y the node with more users although it was
        // recorded later.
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
    // Whether both stores end up with the same operand node after the passes.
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
         // The write may change the element, so the second read can yield v where the first
         // yielded the old content; sharing one node would lose that difference.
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
           // The store inside the block gives the read a use there, in addition to the one after
           // both blocks.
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
           // Same shape as the row before, but a sum touches no memory: it has the same value
           // wherever it is computed, so one node can serve both blocks.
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
          // Each row creates its buffers anew, so the parameter lists are emptied first and
          // nothing of the previous row remains in them.
          impl::current_param_lists().clear();
          const auto [x, y] = c.program();
          s1 = store("s1", x);
          s2 = store("s2", y);
        },
        [&] { EXPECT_EQ(stored(s1) == stored(s2), c.merged); });
  }
}

TEST_F(optimizer, the_value_of_a_variable_is_never_merged_away) {
  op_ptr held, s_held, s;
  // Lives outside the recording so that the link still refers to the sum while the passes run; it
  // is emptied only after the graph has been dropped.
  impl::value_link holder(nullptr);
  optimised(
      [&] {
        const op_ptr a = value("a"), b = value("b");
        held = add(a, b);
        impl::value_link_assign(holder, held);
        s_held = store("h", held);
        // An equal sum in the same block, which would be merged with the first one if no variable
        // held that.
        s = store("o", add(a, b));
      },
      [&] {
        EXPECT_EQ(stored(s_held), held.get());
        // Merging is ruled out in both directions: the held node is not replaced, and the other
        // sum is not redirected to it either.
        EXPECT_NE(stored(s), held.get());
      });
  impl::value_link_assign(holder, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Multiply-add fusion

TEST_F(optimizer, multiply_add_fusion) {
  struct row {
    const char* name;
    // Builds the sum from the values a, b, c, d.
    std::function<op_ptr(const op_ptr&, const op_ptr&, const op_ptr&, const op_ptr&)> sum;
    // The operands of the fused node by name (a, b, c, d, or "p" for the product c * d), or
    // empty when nothing is fused.
    std::vector<std::string> fused;
  } rows[] = {
      {"product plus value", [](auto& a, auto& b, auto& c, auto&) { return add(mul(a, b), c); },
       {"a", "b", "c"}},
      {"value plus product", [](auto& a, auto& b, auto& c, auto&) { return add(c, mul(a, b)); },
       {"a", "b", "c"}},
      {"product plus product",
       [](auto& a, auto& b, auto& c, auto& d) { return add(mul(a, b), mul(c, d)); },
       {"a", "b", "p"}},
      {"product used twice",
       [](auto& a, auto& b, auto& c, auto&) {
         // The second store needs the product in any case, so fusing it into the sum would not
         // save the multiplication.
         const op_ptr p = mul(a, b);
         store("other", p);
         return add(p, c);
       },
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    op_ptr s;
    std::map<std::string, op_base*> names;
    optimised(
        [&] {
          const op_ptr a = value("a"), b = value("b"), c = value("c"), d = value("d");
          // Raw pointers suffice for comparing identity: the test asks for the very nodes a, b and
          // c as operands, not for equal ones.
          names = {{"a", a.get()}, {"b", b.get()}, {"c", c.get()}, {"d", d.get()}};
          s = store("o", r.sum(a, b, c, d));
        },
        [&] {
          auto* fused = dynamic_cast<OP_MAD*>(stored(s));
          if (r.fused.empty()) {
            EXPECT_EQ(fused, nullptr);
            EXPECT_NE(dynamic_cast<OP_ADD*>(stored(s)), nullptr);
            return;
          }
          ASSERT_NE(fused, nullptr);
          // The order is factor, factor, addend, also for c + a * b. In a * b + c * d the first
          // product is fused and the second remains a separate node as the addend.
          for (std::size_t i = 0; i < 3; ++i) {
            if (r.fused[i] == "p")
              EXPECT_NE(dynamic_cast<OP_MUL*>(fused->ops[i].get()), nullptr);
            else
              EXPECT_EQ(fused->ops[i].get(), names[r.fused[i]]) << i;
          }
        });
  }
}

TEST_F(optimizer, an_addition_of_pointers_is_never_fused) {
  op_ptr s;
  optimised(
      [&] {
        const op_ptr p = value("p", &gpu_ti<float*>::info);
        const op_ptr i = value("i", &gpu_ti<long long>::info);
        // The shape is that of the fused row "value plus product", with a product used once; only
        // the pointer type of p makes the difference.
        s = store("o", add(p, mul(i, value("j", &gpu_ti<long long>::info))));
      },
      [&] { EXPECT_NE(dynamic_cast<OP_ADD*>(stored(s)), nullptr); });
}

// ---------------------------------------------------------------------------------------------
// Values written by a vector store

TEST_F(optimizer, the_values_of_a_vector_store_form_a_vector_group) {
  // out[4i + k] = in[4i + k] + c, by an addition that can be a lane or by one that cannot (its
  // value is copied into the group).
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "values that cannot be lanes" : "values that can");
    std::vector<op_ptr> reads;
    optimised(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
          // A multiple of four, so the four accesses cover neighbouring elements: gid = 3 gives
          // 12, 13, 14 and 15.
          const op_ptr i4 = shl(uint_value("gid"), 2);
          const op_ptr c = value("c");
          for (unsigned int n = 0; n < 4; ++n) {
            const op_ptr at = n ? add(i4, k(n)) : i4;
            reads.push_back(in->read(at));
            out->write(at, copied ? binary("+", reads.back(), c) : add(reads.back(), c));
          }
        },
        [&] {
          std::vector<op_base*> values(4, nullptr);
          impl::varlist<impl::op_mem_write>::for_each_oldest_first([&](impl::op_mem_write* w) {
            auto& access = dynamic_cast<impl::op_mem&>(*w);
            // A failure here leaves only the callback for this write. Its slot in values then
            // stays null, and the ASSERT_NE checks below stop the test before the slot is
            // dereferenced.
            ASSERT_TRUE(access.vec_link);
            ASSERT_LT(access.vec_lane, 4u);
            // Slots are filled by lane, not by the order of the writes. In a memory write the
            // stored value is operand 1, unlike the textual stores, where stored() takes operand
            // 0.
            values[access.vec_lane] = w->ops[1].get();
          });
          ASSERT_NE(values[0], nullptr);
          ASSERT_TRUE(values[0]->vec_link);
          // The stored values need a group of their own; sharing the one of the reads would put
          // two different sets of values into the same lanes.
          EXPECT_NE(values[0]->vec_link.get(), reads[0]->vec_link.get());
          for (std::uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            ASSERT_NE(values[n], nullptr);
            EXPECT_EQ(values[n]->vec_link.get(), values[0]->vec_link.get());
            EXPECT_EQ(values[n]->vec_lane, n);
            // A copy must appear exactly when the addition cannot be a lane itself; an ordinary
            // addition has to join the group directly, without one.
            EXPECT_EQ(dynamic_cast<impl::OP_COPY*>(values[n]) != nullptr, copied);
          }
        });
  }
}

// ---------------------------------------------------------------------------------------------
// Deep graphs and equal texts

TEST_F(optimizer, a_very_deep_chain_is_optimised_and_written) {
  // Deep enough that a pass or writer recursing once per node would risk exhausting the stack.
  constexpr int depth = 20000;
  const auto program = [] {
    const std::string out = add_buffer_parameter();
    op_ptr acc = value("a");
    // Each step adds a value with a text of its own, so no two sums are equal and none can be
    // folded or merged away.
    for (int i = 0; i < depth; ++i) acc = add(acc, value("b" + std::to_string(i)));
    store(out + "[local_id]", acc);
  };
  for (bool optimise : {true, false}) {
    SCOPED_TRACE(optimise);
    const std::string body = body_of(build(program, optimise));
    std::size_t sums = 0;
    for (std::size_t at = body.find(" + "); at != std::string::npos; at = body.find(" + ", at + 1))
      ++sums;
    // The count must match exactly: fewer means a lost addition, more means that one was written
    // twice.
    EXPECT_EQ(sums, std::size_t(depth));
  }
}

// ---------------------------------------------------------------------------------------------
// Optimised kernels run

// out[4i] = x * y + (1.5 + 2); out[4i + 1] = (x + y) * (y + x); out[4i + 2] = x * y + y * x;
// out[4i + 3] = (x * 2) * 3, with x = in[i], y = in[i + 1].
void arithmetic_program() {
  impl::current_param_lists().clear();
  res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
  const op_ptr i = uint_value("local_id");
  const op_ptr four_i = shl(i, 2);
  const op_ptr x = in->read(i), y = in->read(add(i, k(1u)));
  // The rows combine the cases tested above: 1.5 + 2 folds to 3.5 beside a product that can be
  // fused, and x + y with y + x, like x * y with y * x, are equal nodes in commuted order.
  const op_ptr results[] = {
      add(mul(x, y), add(k(1.5f), k(2.0f))),
      mul(add(x, y), add(y, x)),
      add(mul(x, y), mul(y, x)),
      mul(mul(x, k(2.0f)), k(3.0f)),
  };
  for (unsigned int n = 0; n < 4; ++n) out->write(n ? add(four_i, k(n)) : four_i, results[n]);
}

TEST_F(optimizer, optimised_and_plain_kernels_compute_what_the_host_computes) {
  constexpr std::size_t threads = 8;
  // One element more than there are threads, because thread t also reads in[t + 1]: the last one,
  // 7, reads element 8.
  std::vector<float> input(threads + 1);
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.25f * float(n) - 1.0f;
  // Building twice in one process must give the same text, so nothing in it may depend on node
  // addresses or on state left by the earlier build.
  const std::string optimised_text = build(arithmetic_program, true);
  EXPECT_EQ(build(arithmetic_program, true), optimised_text);  // byte for byte
  EXPECT_THAT(optimised_text, HasSubstr(" * "));
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const std::vector<float> result =
        run_float_kernel(build(arithmetic_program, optimise), threads, input, 4 * threads);
    ASSERT_EQ(result.size(), 4 * threads);
    for (std::size_t t = 0; t < threads; ++t) {
      const float x = input[t], y = input[t + 1];
      // Compared with a tolerance of a few units in the last place, since a fused multiply-add may
      // round once where the host rounds twice. For t = 0, x = -1 and y = -0.75, giving 0.75 + 3.5
      // = 4.25.
      EXPECT_FLOAT_EQ(result[4 * t], x * y + 3.5f) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 1], (x + y) * (y + x)) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 2], x * y + y * x) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 3], x * 2.0f * 3.0f) << t;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
