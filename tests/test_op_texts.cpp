// Statement texts of the operation classes: infix operators, function calls, pointer differences,
// multiply-add, shifts, copies, conversions and reinterpretations, uninitialised values, and the
// hardware parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"
#include "op_test_support.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using tamrix::test::k;
using tamrix::test::reg;

using half = half_float::half;


// A function call node of a given name.
struct call : op_calc_function {
  // op_base is a virtual base, so this most derived class has to construct it. The operands
  // therefore go straight to op_base, and op_calc_function receives only the name.
  call(const std::string& name, const op_ptr& a) : op_base(a), op_calc_function(name) {}
  call(const std::string& name, const op_ptr& a, const op_ptr& b)
      : op_base(a, b), op_calc_function(name) {}
  call(const std::string& name, const op_ptr& a, const op_ptr& b, const op_ptr& c)
      : op_base(a, b, c), op_calc_function(name) {}
  // With no operand to take a type from, the result type is set by hand. The descriptor is passed
  // by address, so callers give one with static lifetime such as gpu_ti<float>::info.
  call(const std::string& name, const gpu_ti_base& t) : op_base(), op_calc_function(name) {
    set_type_info(&t);
  }
  std::int32_t calc_align_bits() override { return 0; }
};

class texts : public tamrix::test::statement_fixture {
 protected:
  // The text accumulates over every load since the generation state was last reset, so a test that
  // loads twice without a reset sees both statements. Declarations go to a separate stream, decls.
  std::string body() { return gen_state().body.str(); }
};

// The node is made by a callback rather than stored, so that its construction happens after the
// loop has reset the state for that case.
struct text_case {
  const char* name;
  std::function<op_ptr()> make;
  const char* statement;
};

// The operands are registers that already have names, so loading a node writes just the one
// statement under test. The callbacks capture them by reference, which holds because the table and
// the loop stay inside this function.
TEST_F(texts, statements) {
  const op_ptr a = reg("r3"), b = reg("r4"), c = reg("r6");
  const op_ptr f = reg("f3", gpu_ti<float>::info), g = reg("f4", gpu_ti<float>::info);
  // Two pointers of one type serve the difference cases. The third argument of OP_SUB picks the
  // form: long long wraps the result in tamrix_int64, while int assigns p1 - p2 directly.
  const op_ptr p = reg("p1", gpu_ti<int*>::info), q = reg("p2", gpu_ti<int*>::info);
  const op_ptr u = reg("u1", gpu_ti<unsigned int>::info);
  // A 64-bit integer is a tamrix_int64 in the generated text, so turning it into a pointer goes
  // through to_uint2(), whereas the double below is passed to as_type as it is.
  const op_ptr l = reg("l1", gpu_ti<unsigned long long>::info);
  const op_ptr d = reg("d1", gpu_ti<double>::info);
  p->pointer_scope = 2;  // the sum takes the pointer's type and memory scope
  const text_case cases[] = {
      {"sum", [&] { return op_ptr(new OP_ADD(a, b)); }, "int r5 = r3 + r4;\n"},
      {"product", [&] { return op_ptr(new OP_MUL(f, g)); }, "float r5 = f3 * f4;\n"},
      {"sum with a constant", [&] { return op_ptr(new OP_ADD(a, k(7))); },
       "int r5 = r3 + ((int)(7));\n"},
      {"int plus pointer", [&] { return op_ptr(new OP_ADD(a, p)); },
       "device int* r5 = r3 + p1;\n"},
      {"pointer difference", [&] { return op_ptr(new OP_SUB(p, q, gpu_ti<long long>::info)); },
       "tamrix_int64 r5 = tamrix_int64::from_uint2(as_type<uint2>(p1 - p2));\n"},
      {"pointer difference as int", [&] { return op_ptr(new OP_SUB(p, q, gpu_ti<int>::info)); },
       "int r5 = p1 - p2;\n"},
      {"multiply-add", [&] { return op_ptr(new OP_MAD(f, g, f)); }, "float r5 = f3 * f4 + f3;\n"},
      {"left shift", [&] { return op_ptr(new OP_SHL(a, k(31u))); },
       "int r5 = r3 << ((uint)(31u));\n"},
      {"right shift", [&] { return op_ptr(new OP_SHR(a, u)); }, "int r5 = r3 >> u1;\n"},
      {"pow", [&] { return op_ptr(new call("pow", f, g)); }, "float r5 = pow( f3, f4 );\n"},
      {"three operands", [&] { return op_ptr(new call("fma", f, g, f)); },
       "float r5 = fma( f3, f4, f3 );\n"},
      {"no operands", [&] { return op_ptr(new call("name", gpu_ti<float>::info)); },
       "float r5 = name(  );\n"},
      {"recip", [&] { return op_ptr(new call("recip", f)); }, "float r5 = 1/f3;\n"},
      {"min", [&] { return op_ptr(new call("min", f, g)); }, "float r5 = min( f3, f4 );\n"},
      {"copy", [&] { return make_op_copy(a); }, "int r5 = r3;\n"},
      {"copy of a constant", [&] { return make_op_copy(k(2.5f)); },
       "float r5 = ((float)(2.500000000000000000000000000000e+00f));\n"},
      {"conversion", [&] { return op_ptr(new OP_CONVERT<float>(a)); },
       "float r5 = (float)(r3);\n"},
      {"reinterpretation", [&] { return op_ptr(new OP_REINTERPRET<int>(f)); },
       "int r5 = reinterpret<int>(f3);\n"},
      {"reinterpretation as the same type", [&] { return op_ptr(new OP_REINTERPRET<int>(a)); },
       "int r5 = r3;\n"},
      {"64-bit integer as a pointer", [&] { return op_ptr(new OP_REINTERPRET<int*>(l)); },
       "device int* r5 = (device int*)(as_type<size_t>(l1.to_uint2()));\n"},
      {"pointer as a 64-bit integer", [&] { return op_ptr(new OP_REINTERPRET<long long>(p)); },
       "tamrix_int64 r5 = tamrix_int64::from_uint2(as_type<uint2>(reinterpret_cast<size_t>(p1)));\n"},
      {"double as a pointer", [&] { return op_ptr(new OP_REINTERPRET<int*>(d)); },
       "device int* r5 = (device int*)(as_type<size_t>(d1));\n"},
      {"pointer as a double", [&] { return op_ptr(new OP_REINTERPRET<double>(p)); },
       "double r5 = as_type<double>(reinterpret_cast<size_t>(p1));\n"},
      {"pointer as another pointer", [&] { return op_ptr(new OP_REINTERPRET<float*>(p)); },
       "device float* r5 = (device float*)p1;\n"},
      {"uninitialised float",
       [&] {
         // This node has no operands, so its type must be set before load; the statement is then a
         // bare declaration with no initial value.
         op_ptr n(new OP_UNINITIALIZED());
         n->set_type_info(&gpu_ti<float>::info);
         return n;
       },
       "float r5;\n"},
  };
  for (const text_case& t : cases) {
    SCOPED_TRACE(t.name);
    reset_generation_state();
    // New registers are numbered from this counter. Setting it to 5 in each round makes every
    // result r5, whatever the earlier cases used, and keeps it apart from the operand r3.
    scalar_reg_counter.counter = 5;
    const op_ptr n = t.make();
    // The load must come before the body is read, since it is what writes the statement; its
    // return value is the name later statements would use.
    EXPECT_EQ(n->load(nullptr, true), "r5");
    EXPECT_EQ(body(), t.statement);
  }
}

// A name given before the load is used as it is: no new register is taken, and the type is left
// out because the text would otherwise declare r9 a second time.
TEST_F(texts, a_register_declared_before_is_assigned_without_type) {
  const op_ptr n(new OP_ADD(reg("r3"), reg("r4")));
  n->set_regstr("r9");
  EXPECT_EQ(n->load(nullptr, true), "r9");
  EXPECT_EQ(body(), "r9 = r3 + r4;\n");
}

// With this vendor flag, min and max of floats become a comparison and a selection, while doubles
// and other functions keep the call. Both forms test r3 < r4, so for equal values min yields r4
// and max yields r3.
TEST_F(texts, min_and_max_on_vivante_devices) {
  device.vendor_vivante = true;
  const op_ptr f = reg("r3", gpu_ti<float>::info), g = reg("r4", gpu_ti<float>::info);
  const op_ptr d = reg("d3", gpu_ti<double>::info);
  // Here the nodes are built once, before the loop, and only the load follows each reset.
  struct vcase {
    op_ptr n;
    const char* statement;
  } cases[] = {
      {op_ptr(new call("min", f, g)), "float r5 =  ( r3 < r4) ? r3 : r4;\n"},
      {op_ptr(new call("max", f, g)), "float r5 =  ( r3 < r4) ? r4 : r3;\n"},
      {op_ptr(new call("min", d, d)), "double r5 = min( d3, d3 );\n"},
      {op_ptr(new call("pow", f, g)), "float r5 = pow( r3, r4 );\n"},
  };
  for (auto& c : cases) {
    reset_generation_state();
    scalar_reg_counter.counter = 5;
    c.n->load(nullptr, true);
    EXPECT_EQ(body(), c.statement);
  }
}

// Loading the product first loads its operand, so the sum takes r5 and the product r6. The counter
// is not set here, so the numbering relies on the fixture starting at 5.
TEST_F(texts, an_operand_is_written_before_the_statement_that_reads_it) {
  const op_ptr s(new OP_ADD(reg("r3"), reg("r4")));
  const op_ptr m(new OP_MUL(s, k(3)));
  EXPECT_EQ(m->load(nullptr, true), "r6");
  EXPECT_EQ(body(), "int r5 = r3 + r4;\nint r6 = r5 * ((int)(3));\n");
}

// Two calls are equal only if the name and the operands in their order agree: pow(f, g) matches
// another pow(f, g), but neither pow(g, f) nor max(f, g). The name's hash is added to the default
// hash, so equal calls also hash alike.
TEST_F(texts, function_calls_merge_by_name_and_operand_order) {
  const op_ptr f = reg("r3", gpu_ti<float>::info), g = reg("r4", gpu_ti<float>::info);
  const op_ptr p1(new call("pow", f, g)), p2(new call("pow", f, g));
  const op_ptr p3(new call("pow", g, f)), m(new call("max", f, g));
  EXPECT_TRUE(p1->equals(*p2));
  EXPECT_EQ(p1->hash(), p2->hash());
  EXPECT_FALSE(p1->equals(*p3));
  EXPECT_FALSE(p1->equals(*m));
  EXPECT_EQ(p1->hash(), ce_default_hash(*p1) + std::hash<std::string>()("pow"));
  EXPECT_EQ(dynamic_cast<op_calc_function&>(*m).funcname(), "max");
}

TEST_F(texts, a_copy_into_its_operands_register_writes_nothing) {
  const op_ptr x(new OP_ADD(reg("r3"), reg("r4")));
  const op_ptr c = make_op_copy(x);
  // Linking the copy to its operand makes both share r5. The load still writes the sum, but the
  // copy would read r5 = r5 and is dropped.
  replace_link_assign_op(c.get(), x.get());
  EXPECT_EQ(c->load(nullptr, true), "r5");
  EXPECT_EQ(body(), "int r5 = r3 + r4;\n");
  // A copy into the register of an earlier value of the variable.
  const op_ptr prev = reg("r1");
  const op_ptr y = make_op_copy(reg("r2"));
  replace_link_assign_op(y.get(), prev.get());
  // Here the source is r2 and the target r1, so the assignment is needed. It has no type because
  // r1 already exists, and it follows the first statement since nothing was reset.
  y->set_regstr("r1");
  EXPECT_EQ(y->load(nullptr, true), "r1");
  EXPECT_EQ(body(), "int r5 = r3 + r4;\nr1 = r2;\n");
}

// A constant count of the width or more is written as it is: the shift takes it modulo the width.
TEST_F(texts, a_constant_shift_count_of_the_width_is_written) {
  const op_ptr n(new OP_SHL(reg("r3"), k(32u)));
  testing::internal::CaptureStderr();  // the undefined-behaviour report (its own test)
  EXPECT_EQ(n->load(nullptr, true), "r5");
  // Eight equals the width of unsigned char, so the limit is also exercised for a narrow type,
  // with the result staying uchar.
  const op_ptr m(new OP_SHR(reg("r3", gpu_ti<unsigned char>::info), k(8u)));
  EXPECT_EQ(m->load(nullptr, true), "r6");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(body(), "int r5 = r3 << ((uint)(32u));\nuchar r6 = r3 >> ((uint)(8u));\n");
}

TEST_F(texts, sum_and_product_vectors_are_one_statement) {
  const op_ptr a = reg("a", gpu_ti<float>::info), b = reg("b", gpu_ti<float>::info);
  const op_ptr s0(new OP_ADD(a, b)), s1(new OP_ADD(a, b));
  intrusive_ptr<vec_info> g(new vec_info);
  // The group needs its two slots before the nodes are placed at indices 0 and 1.
  g->slots.resize(2);
  set_vec_info(s0.get(), g, 0);
  set_vec_info(s1.get(), g, 1);
  // Loading the node in slot 1 writes the whole group once and returns its own component, v0.y.
  // Both slots have the same operands, so the scalars a and b are printed as they are and spread
  // over the float2.
  EXPECT_EQ(s1->load(nullptr, true), "v0.y");
  EXPECT_EQ(gen_state().decls.str(), "float2 v0;\n");
  EXPECT_EQ(body(), "v0 = a + b;\n");
}

TEST_F(texts, a_difference_needs_two_pointers) {
  const op_ptr p = reg("p1", gpu_ti<int*>::info);
  // A register of type int as first operand trips the check on a. The pattern also includes the
  // reported source position, so moving that assertion in its file breaks this expectation.
  EXPECT_DEATH(op_ptr(new OP_SUB(reg("r3"), p, gpu_ti<long long>::info)),
               "Assertion failed: a->type_info\\(\\)->is_pointer\\(\\)\nIn file "
               "lib/bits/il_writer_ops : 1170");
  // The first operand is a pointer here, so the check on a passes and the one on b is reached.
  EXPECT_DEATH(op_ptr(new OP_SUB(p, reg("r3"), gpu_ti<long long>::info)),
               "Assertion failed: b->type_info\\(\\)->is_pointer\\(\\)");
}

// ---------------------------------------------------------------------------------------------
// Hardware parameters

class hardware_parameters : public texts {
 protected:
  // The markers are emptied before the scope is created, so each test starts without anything left
  // by an earlier one.
  void SetUp() override {
    texts::SetUp();
    order_marker.reset();
    last_marker.reset();
    block = std::make_unique<scope>();
  }
  // The scope is destroyed first, while the base fixture is still set up, and the markers are
  // cleared before the base teardown.
  void TearDown() override {
    block.reset();
    order_marker.reset();
    last_marker.reset();
    texts::TearDown();
  }
  std::unique_ptr<scope> block;
};

TEST_F(hardware_parameters, are_read_in_place) {
  std::unique_ptr<gpu_writer_base_impl> lid(tamrix_4_gpu_type_new_impl());
  std::unique_ptr<gpu_writer_base_impl> lid2(tamrix_4_gpu_type_new_impl());
  std::unique_ptr<gpu_writer_base_impl> gid(tamrix_4_gpu_type_new_impl());
  tamrix_4_thread_local_id(lid.get());
  tamrix_4_thread_local_id(lid2.get());
  tamrix_4_thread_group_id(gid.get());
  // These raw pointers are borrowed: lid, lid2 and gid keep the nodes alive until the end of the
  // test.
  op_base* l = lid->value.get();
  op_base* l2 = lid2->value.get();
  op_base* gr = gid->value.get();
  ASSERT_NE(dynamic_cast<OP_TIDINGRP*>(l), nullptr);
  ASSERT_NE(dynamic_cast<OP_WFID*>(gr), nullptr);
  // Each read makes a node of its own, yet the two have the same hash and compare equal, so they
  // can be recognised as one value.
  EXPECT_NE(l, l2);
  EXPECT_EQ(l->hash(), l2->hash());
  EXPECT_TRUE(l->equals(*l2));
  EXPECT_EQ(l->type_info(), &gpu_ti<unsigned int>::info);
  EXPECT_EQ(l->name_list, (std::vector<std::string>{"local_id"}));
  EXPECT_EQ(gr->name_list, (std::vector<std::string>{"group_id"}));
  EXPECT_FALSE(l->can_vectorize());
  EXPECT_FALSE(gr->compute_constant(0u));
  EXPECT_EQ(l->calc_align_bits(), 0);

  // The nodes already have owners; wrapping the raw pointers again works because the reference
  // count lives in the node. The parameters appear by name inside the sum, with no statement of
  // their own.
  const op_ptr sum(new OP_ADD(op_ptr(l), op_ptr(gr)));
  EXPECT_EQ(sum->load(nullptr, true), "r5");
  EXPECT_EQ(body(), "uint r5 = local_id + group_id;\n");
}

TEST_F(hardware_parameters, other_backends_are_refused) {
  // The backend must be changed before the node is built, since construction alone has to trigger
  // the assertion.
  device.backend_id = 1;
  EXPECT_DEATH(op_ptr(new OP_WFID()), "Assertion failed: false");
}

}  // namespace
