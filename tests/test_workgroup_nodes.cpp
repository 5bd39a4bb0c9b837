// Work-group reduction and scan nodes: their statements, known bits and merging, the folding of
// reductions of constants and the rewriting of scans of constants, and the exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/ops/workgroup.hpp"
#include "counting_device.hpp"
#include "op_test_support.hpp"
#include "tamrix.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using tamrix::test::bits;
using tamrix::test::fold;
using tamrix::test::k;
using tamrix::test::reg;

using half = half_float::half;

// One row per node class. The name does double duty: it is the trace label and also the exact
// function name expected in the generated statement, so changing its spelling changes what the
// tests demand.
struct vote_class {
  const char* name;
  std::function<op_ptr(const op_ptr&)> make;
  // Filling this field takes the address of the exported recording function, so the table builds
  // and links only while that export exists with this signature.
  errno_type (*record)(gpu_writer_base_impl*, gpu_writer_base_impl*) noexcept;
};

// Returning the base op_ptr gives every instantiation the same signature, which lets one table
// hold factories for different node classes. The new node is owned by the returned pointer.
template <class OP>
op_ptr make(const op_ptr& x) {
  return op_ptr(new OP(x));
}

// Tests also select rows by name: two exclusive scans are matched by their full names, and scans
// are told from reductions by the substring "scan". A new row has to keep to that naming.
const vote_class vote_classes[] = {
    {"work_group_reduce_add", make<OP_REDUCE_ADD>, tamrix_4E_work_group_reduce_add},
    {"work_group_reduce_min", make<OP_REDUCE_MIN>, tamrix_4E_work_group_reduce_min},
    {"work_group_reduce_max", make<OP_REDUCE_MAX>, tamrix_4E_work_group_reduce_max},
    {"work_group_scan_exclusive_add", make<OP_SCAN_EXCLUSIVE_ADD>,
     tamrix_4E_work_group_scan_exclusive_add},
    {"work_group_scan_inclusive_add", make<OP_SCAN_INCLUSIVE_ADD>,
     tamrix_4E_work_group_scan_inclusive_add},
    {"work_group_scan_exclusive_min", make<OP_SCAN_EXCLUSIVE_MIN>,
     tamrix_4E_work_group_scan_exclusive_min},
    {"work_group_scan_inclusive_min", make<OP_SCAN_INCLUSIVE_MIN>,
     tamrix_4E_work_group_scan_inclusive_min},
    {"work_group_scan_exclusive_max", make<OP_SCAN_EXCLUSIVE_MAX>,
     tamrix_4E_work_group_scan_exclusive_max},
    {"work_group_scan_inclusive_max", make<OP_SCAN_INCLUSIVE_MAX>,
     tamrix_4E_work_group_scan_inclusive_max},
};

class workgroup_nodes : public tamrix::test::statement_fixture {};

TEST_F(workgroup_nodes, every_class_calls_its_function_on_its_operand_in_the_operand_type) {
  const op_ptr x = reg("x4", gpu_ti<half>::info);
  for (const vote_class& c : vote_classes) {
    SCOPED_TRACE(c.name);
    // The body accumulates statements, so it is cleared for each class. The counter is set after
    // the reset, which makes the result register r5 every time.
    reset_generation_state();
    scalar_reg_counter.counter = 5;
    const op_ptr n = c.make(x);
    EXPECT_EQ(n->type_info(), &gpu_ti<half>::info);
    EXPECT_EQ(n->load(nullptr, true), "r5");
    EXPECT_EQ(gen_state().body.str(), std::string("half r5 = ") + c.name + "(x4);\n");
  }
}

// Merging needs separately built nodes to compare equal and hash alike, so a fresh node is made
// for each comparison instead of comparing n with itself. The operand y shows that the class alone
// does not decide equality.
TEST_F(workgroup_nodes, equal_nodes_are_the_same_class_over_the_same_operand) {
  const op_ptr x = reg("x"), y = reg("y");
  for (const vote_class& c : vote_classes) {
    SCOPED_TRACE(c.name);
    const op_ptr n = c.make(x);
    EXPECT_TRUE(n->is_pure());
    EXPECT_TRUE(n->equals(*c.make(x)));
    EXPECT_EQ(n->hash(), c.make(x)->hash());
    EXPECT_FALSE(n->equals(*c.make(y)));
  }
}

// With 3 known low zero bits the operand is a multiple of 8, and sums, minima and maxima of such
// values are multiples of 8 too. An exclusive scan also hands its identity to the first item. For
// add, and for unsigned max, that is 0, which keeps all 3 bits; for min it is the largest value,
// whose low bits are ones, so 0 bits are expected. Signed exclusive max is expected to claim 0 as
// well.
TEST_F(workgroup_nodes, known_zero_bits_are_those_of_the_operand_unless_the_identity_has_fewer) {
  // Known zero bits are read from the operand's stored count.
  const op_ptr i = reg("i", gpu_ti<int>::info), u = reg("u", gpu_ti<unsigned int>::info);
  i->known_zero_bits = 3;
  u->known_zero_bits = 3;
  for (const vote_class& c : vote_classes) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const bool exclusive_min = name == "work_group_scan_exclusive_min";
    const bool exclusive_max = name == "work_group_scan_exclusive_max";
    EXPECT_EQ(c.make(i)->calc_align_bits(), exclusive_min || exclusive_max ? 0 : 3);
    EXPECT_EQ(c.make(u)->calc_align_bits(), exclusive_min ? 0 : 3);
  }
}

// The fold of one reduction of a constant, inside the program function of a kernel build of the
// given local size (the folder asks the build for it).
struct fold_case {
  const char* name;
  std::function<op_ptr()> make;
  // A folded sum depends on this size, as it is the constant times the number of items in the
  // group; min and max of a constant do not.
  unsigned int local;
  std::function<void(op_base*)> check;
};

// The cast makes the element type part of the check: an int constant of the right value fails
// where unsigned char is wanted. ASSERT_NE leaves only this lambda, so the caller carries on after
// a failure.
template <class T>
std::function<void(op_base*)> constant_is(T want) {
  return [want](op_base* r) {
    auto* c = dynamic_cast<OP_ASSIGN<T>*>(r);
    ASSERT_NE(c, nullptr) << typeid(*r).name();
    EXPECT_EQ(bits(c->value), bits(want)) << c->literal();
  };
}

struct program_kernel : tamrix::kernel<program_kernel> {
  explicit program_kernel(std::function<void()> f) : f(std::move(f)) {}
  // A build can call this more than once, so f has to cope with repeated runs.
  void program() override { f(); }
  std::function<void()> f;
};

class workgroup_folds : public testing::Test {
 protected:
  void SetUp() override {
    dev->backend_id = backend_metal;
    dev->global_sync = false;
  }
  // Runs f in the last write loop of a build with the given local size.
  void in_build(unsigned int local, const std::function<void()>& f) {
    // Guards against a silent pass: if the last write loop were never reached, no expectation
    // inside f would run, and only this flag would show it.
    bool ran = false;
    program_kernel k([&] {
      if (generation_globals.kernel->current_writeloop + 1 !=
          generation_globals.kernel->num_writeloops)
        return;
      f();
      ran = true;
    });
    k.set_local_size(tamrix::device(dev.get()), local);
    // Both sizes are set before compile, since f runs during it and may query the local size. The
    // global size is four whole groups, so it divides evenly.
    k.set_global_size(tamrix::device(dev.get()), 4 * local);
    k.compile(tamrix::device(dev.get()));
    EXPECT_TRUE(ran);
  }
  tamrix_device dev = tamrix_device::adopt(new tamrix::test::test_device("X"));
};

// Sums are the constant times the local size, reduced to the element type: 200 * 256 = 51200 wraps
// to 0 in 8 bits, and -300 * 128 = -38400 becomes 27136 in 16 bits. A bool sum stays true instead
// of counting.
TEST_F(workgroup_folds, reductions_of_constants_fold) {
  const fold_case cases[] = {
      {"int sum", [] { return make<OP_REDUCE_ADD>(k(3)); }, 256, constant_is(768)},
      {"unsigned char sum wraps", [] { return make<OP_REDUCE_ADD>(k<unsigned char>(200)); }, 256,
       constant_is<unsigned char>(0)},
      {"short sum wraps", [] { return make<OP_REDUCE_ADD>(k<short>(-300)); }, 128,
       constant_is<short>(short(-38400 + 65536))},
      {"unsigned long long sum", [] { return make<OP_REDUCE_ADD>(k(0x100000001ull)); }, 96,
       constant_is(0x6000000060ull)},
      {"float sum", [] { return make<OP_REDUCE_ADD>(k(0.5f)); }, 64, constant_is(32.0f)},
      {"double sum", [] { return make<OP_REDUCE_ADD>(k(0.25)); }, 3, constant_is(0.75)},
      // 0.1 in half is 0.0999755859375; times 7 rounds once from float.
      {"half sum", [] { return make<OP_REDUCE_ADD>(k(half(0.1f))); }, 7,
       constant_is(half(float(half(0.1f)) * 7.0f))},
      {"bool sum is whether any is true", [] { return make<OP_REDUCE_ADD>(k(true)); }, 64,
       constant_is(true)},
      {"bool sum of false", [] { return make<OP_REDUCE_ADD>(k(false)); }, 64, constant_is(false)},
      {"bool min", [] { return make<OP_REDUCE_MIN>(k(true)); }, 64, constant_is(true)},
      {"bool max", [] { return make<OP_REDUCE_MAX>(k(true)); }, 64, constant_is(true)},
      {"int min", [] { return make<OP_REDUCE_MIN>(k(-7)); }, 64, constant_is(-7)},
      {"float max", [] { return make<OP_REDUCE_MAX>(k(2.5f)); }, 64, constant_is(2.5f)},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fold has to happen inside the callback, where the local size can be queried. r keeps the
    // result alive while check looks at the raw pointer.
    in_build(c.local, [&] {
      bool folded = false;
      const op_ptr r = fold(c.make(), &folded);
      EXPECT_TRUE(folded);
      c.check(r.get());
    });
  }
}

TEST_F(workgroup_folds, reductions_of_values_and_scans_do_not_fold) {
  in_build(64, [] {
    for (const vote_class& c : vote_classes) {
      SCOPED_TRACE(c.name);
      // Starts as true so that the expectation below holds only if fold itself writes false.
      bool folded = true;
      const op_ptr n = c.make(reg("x"));
      EXPECT_EQ(fold(n, &folded).get(), n.get());
      EXPECT_FALSE(folded);
      // Only scans are tried with a constant here, because reductions of constants do fold. An
      // unfolded node must come back as the same object, not as an equal copy.
      if (std::string(c.name).find("scan") != std::string::npos) {
        const op_ptr s = c.make(k(3));
        EXPECT_EQ(fold(s, &folded).get(), s.get());
        EXPECT_FALSE(folded);
      }
    }
  });
}

TEST_F(workgroup_folds, a_sum_fold_outside_a_build_raises_the_size_query_failure) {
  const printing_errors printing;  // the test reads the printed messages
  // Capture has to start before the throwing call, as the message is printed on the way out; the
  // text is then compared exactly.
  testing::internal::CaptureStderr();
  EXPECT_THROW(fold(make<OP_REDUCE_ADD>(k(3))), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: TAMRIX: local_size() used outsize kernel::program() call.\n");
}

// What a user of the node reads after the scan's own optimisation.
std::string rewritten(const op_ptr& n) {
  // The user must exist before the optimisation, because a replacement shows up in its operand
  // slot while n still points at the old scan. Loading through ops[0] therefore yields whichever
  // node took the place.
  const op_ptr user = make_op_copy(n);
  n->optimize_self();
  // Reset after optimising, so the text holds only what the load emits, with registers numbered
  // from r5.
  reset_generation_state();
  scalar_reg_counter.counter = 5;
  user->ops[0]->load(nullptr, true);
  return gen_state().body.str();
}

// With a constant c, the item at local_id 2 has two items before it: the exclusive sum of 3 is 2 *
// 3 = 6, and the inclusive sum of 0.5 is (2 + 1) * 0.5 = 1.5. Inclusive min and max are the
// constant itself. Exclusive min and max keep their call because the first item receives the
// identity, not the constant. No kernel build is needed, as local_id appears only as text.
TEST_F(workgroup_nodes, scans_of_constants_become_arithmetic_on_the_local_id_or_a_copy) {
  const struct {
    const char* name;
    op_ptr node;
    const char* text;
  } cases[] = {
      {"exclusive sum", make<OP_SCAN_EXCLUSIVE_ADD>(k(3)),
       "int r5 = (int)(local_id);\nint r6 = ((int)(3)) * r5;\n"},
      {"inclusive sum", make<OP_SCAN_INCLUSIVE_ADD>(k(0.5f)),
       "uint r5 = local_id + ((uint)(1u));\nfloat r6 = (float)(r5);\n"
       "float r7 = ((float)(5.000000000000000000000000000000e-01f)) * r6;\n"},
      {"inclusive min", make<OP_SCAN_INCLUSIVE_MIN>(k(-2)), "int r5 = ((int)(-2));\n"},
      {"inclusive max", make<OP_SCAN_INCLUSIVE_MAX>(k(7u)), "uint r5 = ((uint)(7u));\n"},
      {"exclusive min keeps its call", make<OP_SCAN_EXCLUSIVE_MIN>(k(4)),
       "int r5 = work_group_scan_exclusive_min(((int)(4)));\n"},
      {"exclusive max keeps its call", make<OP_SCAN_EXCLUSIVE_MAX>(k(4)),
       "int r5 = work_group_scan_exclusive_max(((int)(4)));\n"},
      {"a scan of a value keeps its call", make<OP_SCAN_INCLUSIVE_ADD>(reg("x")),
       "int r5 = work_group_scan_inclusive_add(x);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewritten(c.node), c.text);
  }
}

}  // namespace
