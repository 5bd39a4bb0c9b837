// The unary, binary and ternary operator exports: the node each operation code builds, its type,
// the conversion chains of signed bit counts and rotations, the pointer results stored through
// the variable assignment, the reading of memory operands, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

// Gives each test a Metal build device, an empty generation state and a scope, and owns the
// records the tests hand to the exports. The tests build operands with var(), take destinations
// from empty(), call an export, then inspect the node graph left in the destination's value.
class op_exports : public testing::Test {
 protected:
  // The device gets its backend before it becomes the current build device, and the generation
  // state is cleared before the scope is created, so nothing recorded by an earlier test carries
  // over.
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    reset_generation_state();
    block = std::make_unique<scope>();
  }
  // Takes down in the reverse order of SetUp: the records let go of their nodes first, while the
  // scope and the current device still exist, and the device pointer is cleared last because it
  // refers to a member of this fixture.
  void TearDown() override {
    records.clear();
    block.reset();
    reset_generation_state();
    set_current_build_device(nullptr);
  }
  // A variable holding a value of type t.
  gpu_writer_base_impl* var(const gpu_ti_base& t) {
    // The vector owns the record; callers get a plain pointer that stays valid until TearDown,
    // because growth of the vector moves the owning pointers and not the records.
    records.emplace_back(new gpu_writer_base_impl());
    op_ptr n(new OP_UNINITIALIZED());
    // The node gets its type here, and the exports choose node and result type by it. The node is
    // not a constant, so the operations under test have no value to work with.
    n->set_type_info(&t);
    value_link_assign(records.back()->value, n);
    return records.back().get();
  }
  // A record with no value node. It serves as a destination, and in the refusal test also as an
  // operand that has nothing to read.
  gpu_writer_base_impl* empty() {
    records.emplace_back(new gpu_writer_base_impl());
    return records.back().get();
  }
  // Declared before block and records, so it is destroyed after them.
  tamrix_device_impl device;
  std::unique_ptr<scope> block;
  std::vector<record_ptr> records;
};

// Returns the type's shared description object. The tests compare its address with type_info(), so
// equality means the same object and not merely an equal description.
template <class T>
const gpu_ti_base& ti() {
  return gpu_ti<T>::info;
}

// One row of the unary table: the operation code, the operand's type, then the exact class and the
// type of the outermost node expected in the destination.
struct code_case {
  int code;
  const gpu_ti_base* operand;
  std::type_index node;
  const gpu_ti_base* result;
};

TEST_F(op_exports, unary_codes) {
  // Code 6 depends on signedness: an unsigned int or bool is its own absolute value and becomes a
  // plain copy, while an int becomes OP_ABS with an unsigned int result. Codes 10 and 11 on a
  // signed operand show a conversion here, because the count lies one level below it.
  const code_case cases[] = {
      {0, &ti<float>(), typeid(OP_ISFINITE), &ti<bool>()},
      {1, &ti<double>(), typeid(OP_ISINF), &ti<bool>()},
      {2, &ti<float>(), typeid(OP_ISNAN), &ti<bool>()},
      {3, &ti<float>(), typeid(OP_ISNORMAL), &ti<bool>()},
      {4, &ti<int>(), typeid(OP_BITNOT), &ti<int>()},
      {5, &ti<bool>(), typeid(OP_BOOLNOT), &ti<bool>()},
      {6, &ti<unsigned int>(), typeid(OP_COPY), &ti<unsigned int>()},
      {6, &ti<bool>(), typeid(OP_COPY), &ti<bool>()},
      {6, &ti<int>(), typeid(OP_ABS), &ti<unsigned int>()},
      {6, &ti<long long>(), typeid(OP_ABS), &ti<unsigned long long>()},
      {6, &ti<signed char>(), typeid(OP_ABS), &ti<unsigned char>()},
      {6, &ti<float>(), typeid(OP_ABS), &ti<float>()},
      {7, &ti<float>(), typeid(OP_FLOOR), &ti<float>()},
      {8, &ti<double>(), typeid(OP_CEIL), &ti<double>()},
      {9, &ti<float>(), typeid(OP_ROUND), &ti<float>()},
      {10, &ti<unsigned short>(), typeid(OP_CLZ), &ti<unsigned int>()},
      {10, &ti<int>(), typeid(OP_CONVERT<int>), &ti<int>()},
      {11, &ti<unsigned char>(), typeid(OP_POPCOUNT), &ti<unsigned int>()},
      {11, &ti<long long>(), typeid(OP_CONVERT<long long>), &ti<long long>()},
  };
  for (const code_case& c : cases) {
    SCOPED_TRACE(c.code);
    gpu_writer_base_impl* a = var(*c.operand);
    gpu_writer_base_impl* dst = empty();
    tamrix_4_gpu_type_op1(op1_code(c.code), dst, a);
    op_base* n = dst->value.get();
    // Must stop the test on null, since typeid of a dereferenced null pointer throws.
    ASSERT_NE(n, nullptr);
    // typeid compares the exact dynamic class, where a dynamic_cast would also accept a derived
    // one.
    EXPECT_EQ(std::type_index(typeid(*n)), c.node) << typeid(*n).name();
    EXPECT_EQ(n->type_info(), c.result);
  }
}

// Looks below the outermost node, which the table of unary codes does not do: it follows ops[0]
// down the chain and checks the function names that depend on the operand type.
TEST_F(op_exports, function_names_and_chains) {
  gpu_writer_base_impl* dst = empty();
  tamrix_4_gpu_type_op1(op1_code(6), dst, var(ti<int>()));
  // The cast to a reference throws std::bad_cast when the node has another class, so a wrong node
  // fails the test before name is read.
  EXPECT_EQ(dynamic_cast<OP_ABS&>(*dst->value.get()).name, "abs");
  tamrix_4_gpu_type_op1(op1_code(6), dst, var(ti<float>()));
  EXPECT_EQ(dynamic_cast<OP_ABS&>(*dst->value.get()).name, "fabs");
  // Signed counts go through the unsigned type of the same width.
  gpu_writer_base_impl* x = var(ti<int>());
  // The expected chain from the outside in is OP_CONVERT<int>, OP_CLZ, OP_CONVERT<unsigned int>,
  // then the node of x itself.
  tamrix_4_gpu_type_op1(op1_code(10), dst, x);
  op_base* back = dst->value.get();
  op_base* count = back->ops[0].get();
  op_base* to_unsigned = count->ops[0].get();
  EXPECT_NE(dynamic_cast<OP_CLZ*>(count), nullptr);
  EXPECT_EQ(typeid(*to_unsigned), typeid(OP_CONVERT<unsigned int>));
  // Compares addresses: the chain must end in the very node held by x, with no copy in between.
  EXPECT_EQ(to_unsigned->ops[0].get(), x->value.get());
  tamrix_4_gpu_type_op1(op1_code(11), dst, var(ti<long long>()));
  EXPECT_EQ(typeid(*dst->value->ops[0]->ops[0].get()), typeid(OP_CONVERT<unsigned long long>));
  // A rotation of a short by an int count: the count is not converted.
  gpu_writer_base_impl* s = var(ti<short>());
  gpu_writer_base_impl* n = var(ti<int>());
  // Code 17 on a short gives OP_CONVERT<short> over OP_ROTATE, whose first operand is converted to
  // unsigned short.
  tamrix_4_gpu_type_op2(op2_code(17), dst, s, n);
  op_base* r = dst->value.get();
  EXPECT_EQ(typeid(*r), typeid(OP_CONVERT<short>));
  op_base* rot = r->ops[0].get();
  ASSERT_NE(dynamic_cast<OP_ROTATE*>(rot), nullptr);
  EXPECT_EQ(typeid(*rot->ops[0].get()), typeid(OP_CONVERT<unsigned short>));
  EXPECT_EQ(rot->ops[1].get(), n->value.get());
  // An unsigned int value needs no conversion on either side, so the rotation itself is the
  // outermost node.
  tamrix_4_gpu_type_op2(op2_code(17), dst, var(ti<unsigned int>()), n);
  EXPECT_NE(dynamic_cast<OP_ROTATE*>(dst->value.get()), nullptr);
}

// Runs codes 0 to 17 over an unsigned int and an int. Code 18, the pointer difference, needs
// pointer operands and is covered by the pointer and refusal tests.
TEST_F(op_exports, binary_codes) {
  // The position in this array is the operation code, so the order must match the numbering of
  // op2_code.
  const std::type_index nodes[] = {
      typeid(OP_EQ),     typeid(OP_NE),     typeid(OP_LT),     typeid(OP_GE),   typeid(OP_BOOLAND),
      typeid(OP_BOOLOR), typeid(OP_ADD),    typeid(OP_MUL),    typeid(OP_DIV),  typeid(OP_BITAND),
      typeid(OP_BITOR),  typeid(OP_BITXOR), typeid(OP_SHL),    typeid(OP_SHR),  typeid(OP_MOD),
      typeid(OP_MIN),    typeid(OP_MAX),    typeid(OP_ROTATE),
  };
  for (int code = 0; code < 18; ++code) {
    SCOPED_TRACE(code);
    gpu_writer_base_impl* dst = empty();
    tamrix_4_gpu_type_op2(op2_code(code), dst, var(ti<unsigned int>()), var(ti<int>()));
    op_base* n = dst->value.get();
    EXPECT_EQ(std::type_index(typeid(*n)), nodes[code]) << typeid(*n).name();
    // With mixed operands the result takes the unsigned type. The four comparisons give bool, but
    // the logical and and or, codes 4 and 5, give unsigned int like the arithmetic.
    EXPECT_EQ(n->type_info(), code < 4 ? &ti<bool>() : &ti<unsigned int>());
  }
  gpu_writer_base_impl* dst = empty();
  tamrix_4_gpu_type_op2(op2_code(0), dst, var(ti<float>()), var(ti<float>()));
  EXPECT_STREQ(dynamic_cast<OP_EQ&>(*dst->value.get()).half_name, "__heq");
  tamrix_4_gpu_type_op2(op2_code(13), dst, var(ti<int>()), var(ti<unsigned int>()));
  EXPECT_EQ(dynamic_cast<OP_SHR&>(*dst->value.get()).op_text, ">>");
  tamrix_4_gpu_type_op2(op2_code(14), dst, var(ti<int>()), var(ti<int>()));
  auto& mod = dynamic_cast<OP_MOD&>(*dst->value.get());
  EXPECT_EQ(mod.op_text, "%");
  EXPECT_EQ(mod.half_name, nullptr);
}

TEST_F(op_exports, pointer_results_go_through_the_assignment) {
  // int + int: the sum itself.
  gpu_writer_base_impl* dst = empty();
  tamrix_4_gpu_type_op2(op2_code(6), dst, var(ti<int>()), var(ti<int>()));
  EXPECT_NE(dynamic_cast<OP_ADD*>(dst->value.get()), nullptr);
  // pointer + int: a copy of the sum.
  gpu_writer_base_impl* p = empty();
  // The destination starts empty, and the result still arrives as an OP_COPY with the sum as its
  // operand, unlike the int sum above, which is stored directly.
  tamrix_4_gpu_type_op2(op2_code(6), p, var(ti<int*>()), var(ti<int>()));
  ASSERT_NE(dynamic_cast<OP_COPY*>(p->value.get()), nullptr);
  EXPECT_NE(dynamic_cast<OP_ADD*>(p->value->ops[0].get()), nullptr);
  // pointer difference into a long long destination.
  gpu_writer_base_impl* d = var(ti<long long>());
  tamrix_4_gpu_type_op2(op2_code(18), d, var(ti<int*>()), var(ti<int*>()));
  op_base* v = d->value.get();
  // Steps over a copy if the assignment made one, so the check holds whether the difference is
  // stored directly or through OP_COPY.
  if (dynamic_cast<OP_COPY*>(v) != nullptr) v = v->ops[0].get();
  ASSERT_NE(dynamic_cast<OP_SUB*>(v), nullptr);
  EXPECT_EQ(v->type_info(), &ti<long long>());
}

TEST_F(op_exports, ternary_codes) {
  gpu_writer_base_impl* dst = empty();
  gpu_writer_base_impl* p = var(ti<float*>());
  // Set on the second operand alone, so the scope of 1 found on the select below must have been
  // carried over from p.
  p->value->pointer_scope = 1;
  tamrix_4_gpu_type_op3(op3_code(0), dst, var(ti<bool>()), p, var(ti<float*>()));
  auto& cnd = dynamic_cast<OP_CND&>(*dst->value.get());
  EXPECT_EQ(cnd.type_info(), &ti<float*>());
  EXPECT_EQ(cnd.pointer_scope, 1);
  // Reuses dst, so the clamp replaces the select and cnd must not be used after this call.
  tamrix_4_gpu_type_op3(op3_code(1), dst, var(ti<int>()), var(ti<int>()), var(ti<int>()));
  auto& clamp = dynamic_cast<OP_CLAMP&>(*dst->value.get());
  EXPECT_EQ(clamp.name, "clamp");
  EXPECT_EQ(clamp.type_info(), &ti<int>());
}

// Each refused call must throw EX::syntax, print a message with the common prefix and leave the
// destination as it was.
TEST_F(op_exports, refusals_are_syntax_errors) {
  const printing_errors printing;  // the test reads the printed messages
  gpu_writer_base_impl* dst = empty();
  // Holds its own reference to the node, so its address cannot be reused by a new node and the
  // comparison after each call is reliable.
  const op_ptr before = var(ti<int>())->value.node();
  value_link_assign(dst->value, before);
  // The calls are stored and run later, so that each can be wrapped in its own capture of stderr.
  // They cover wrong operand types, a pointer difference with one plain integer, a difference into
  // an empty destination, and a missing operand for each arity.
  const std::function<void()> calls[] = {
      [&] { tamrix_4_gpu_type_op1(op1_code(10), dst, var(ti<float>())); },
      [&] { tamrix_4_gpu_type_op1(op1_code(11), dst, var(ti<double>())); },
      [&] { tamrix_4_gpu_type_op2(op2_code(17), dst, var(ti<float>()), var(ti<int>())); },
      [&] { tamrix_4_gpu_type_op2(op2_code(18), dst, var(ti<int>()), var(ti<int*>())); },
      [&] { tamrix_4_gpu_type_op2(op2_code(18), dst, var(ti<int*>()), var(ti<int>())); },
      [&] { tamrix_4_gpu_type_op2(op2_code(18), empty(), var(ti<int*>()), var(ti<int*>())); },
      [&] { tamrix_4_gpu_type_op1(op1_code(4), dst, empty()); },
      [&] { tamrix_4_gpu_type_op2(op2_code(6), dst, var(ti<int>()), empty()); },
      [&] { tamrix_4_gpu_type_op3(op3_code(0), dst, var(ti<bool>()), var(ti<int>()), empty()); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(calls[i](), EX::syntax) << "call " << i;
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the very start, so the message must begin with this text.
    EXPECT_EQ(err.rfind("TAMRIX: Got exception: error: ", 0), 0u) << err;
    EXPECT_EQ(dst->value.get(), before.get()) << "call " << i;
  }
  // The capture in the loop was already consumed, so the first call is repeated to check its full
  // wording.
  testing::internal::CaptureStderr();
  EXPECT_THROW(calls[0](), EX::syntax);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "counting leading zeros needs an integer operand."),
            std::string::npos);
}

// The codes are the first ones past the last valid value, 11, 18 and 1, and one negative. The
// death assertions run the call in a child process, so dst and a can be used again afterwards.
TEST_F(op_exports, codes_out_of_range_end_the_process) {
  gpu_writer_base_impl* dst = empty();
  gpu_writer_base_impl* a = var(ti<int>());
  EXPECT_DEATH(tamrix_4_gpu_type_op1(op1_code(12), dst, a), "TAMRIX: Internal error.");
  EXPECT_DEATH(tamrix_4_gpu_type_op2(op2_code(19), dst, a, a), "TAMRIX: Internal error.");
  EXPECT_DEATH(tamrix_4_gpu_type_op3(op3_code(2), dst, a, a, a), "TAMRIX: Internal error.");
  EXPECT_DEATH(tamrix_4_gpu_type_op2(op2_code(-1), dst, a, a), "TAMRIX: Internal error.");
}

// A memory element: every read is a new node.
struct counting_ref : resource_ref_impl_base {
  int reads = 0;
  intrusive_ptr<op_base> read() override {
    // Counts the reads, and the fresh node makes two reads distinguishable by address.
    ++reads;
    op_ptr n(new OP_UNINITIALIZED());
    n->set_type_info(&gpu_ti<int>::info);
    return n;
  }
  void write(const intrusive_ptr<op_base>&) override {}
  intrusive_ptr<resource_impl> get_resource() override { return {}; }
};

TEST_F(op_exports, operands_are_read_once_per_argument) {
  gpu_writer_base_impl* m = empty();
  // The test keeps its own shared pointer so that the count can be read after the export returns.
  auto ref = std::make_shared<counting_ref>();
  m->memref = ref;
  gpu_writer_base_impl* dst = empty();
  // The same record is passed twice, so two reads and two different operand nodes show that the
  // export does not share one read between its arguments.
  tamrix_4_gpu_type_op2(op2_code(7), dst, m, m);
  EXPECT_EQ(ref->reads, 2);
  op_base* n = dst->value.get();
  EXPECT_NE(n->ops[0].get(), n->ops[1].get());
  // x = x + y: the operands are read before the destination is written.
  gpu_writer_base_impl* x = var(ti<int>());
  // A plain pointer is enough: once x is overwritten, the sum keeps the old node alive as its
  // first operand.
  op_base* old = x->value.get();
  gpu_writer_base_impl* y = var(ti<int>());
  // Were the destination written first, the first operand would no longer be the old node of x.
  tamrix_4_gpu_type_op2(op2_code(6), x, x, y);
  EXPECT_EQ(x->value->ops[0].get(), old);
  EXPECT_EQ(x->value->ops[1].get(), y->value.get());
}

}  // namespace
