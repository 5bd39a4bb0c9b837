// The math and power exports: what each records (the Metal rewrites of the "pi" functions, the
// refused names, calls of every other name, the trees of roots and products of fractional
// powers), the refusals with their messages, and the kernel text of exports whose operand is an
// element of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/ops/math.hpp"
#include "bits/resource.hpp"
#include "generator_fixture.hpp"
#include "op_test_support.hpp"
#include "recording_fixture.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using tamrix::test::reg;
using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

// Seventeen significant digits identify a double uniquely, so two different constants never print
// the same. A float is widened first, which makes its rounding visible: pi as a float prints as
// 3.1415927410125732. The longest result, with sign, point and a three-digit exponent, is 24
// characters and fits the buffer.
std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The graph below a node as text: leaves by register name, constants by type and value, products
// ("mul"), powers ("pow") and functions (by name) numbered at their first appearance, and by that
// number alone where they appear again: "mul#1(sqrt#2(x), #2)".
class shape_writer {
 public:
  // Constants and leaves return before a number is given out, so the numbers count products,
  // powers and functions alone. A shared node and two equal nodes therefore read differently: one
  // square root used twice gives "mul#1(sqrt#2(x), #2)", while two separate products of x give
  // "mul#1(mul#2(x, x), mul#3(x, x))".
  std::string operator()(op_base* n) {
    if (auto* c = dynamic_cast<op_assignment*>(n))
      return n->type_info()->type_name() + " " + number(c->to_double());
    if (dynamic_cast<OP_UNINITIALIZED*>(n)) return n->regstr();
    const auto found = ids.find(n);
    if (found != ids.end()) return "#" + std::to_string(found->second);
    const int id = int(ids.size()) + 1;
    // The number is entered before the operands are visited, so a parent has a smaller number than
    // the operands first reached through it, and the root is #1 unless it is a leaf or constant.
    ids[n] = id;
    std::string s;
    if (dynamic_cast<OP_MUL*>(n))
      s = "mul";
    else if (dynamic_cast<OP_POW*>(n))
      s = "pow";
    else if (auto* f = dynamic_cast<OP_FUNCTION*>(n))
      s = f->name;
    else
      s = typeid(*n).name();
    // The operands are written by the same object, so they share the map of numbers. A node met
    // again under a different parent is found there and shortened to its number, which also keeps
    // the text of heavily shared graphs short.
    s += "#" + std::to_string(id) + "(";
    for (std::size_t i = 0; i < n->ops.size(); ++i) s += (i ? ", " : "") + (*this)(n->ops[i].get());
    return s + ")";
  }

 private:
  std::unordered_map<op_base*, int> ids;
};

// A new writer for each call restarts the numbering at 1, so the expected text of one graph does
// not depend on graphs written earlier.
std::string shape(op_base* n) { return shape_writer()(n); }

// Counts the nodes alive at the moment of the call. The absolute number depends on what the test
// already holds, so callers compare a count taken before an export with one taken after it.
std::size_t live_nodes() {
  std::size_t count = 0;
  varlist<op_base>::for_each_oldest_first([&](op_base*) { ++count; });
  return count;
}

class math_exports : public tamrix::test::block_fixture {
 protected:
  void TearDown() override {
    // The records hold references to nodes, so they are released here, before the base fixture
    // takes down its own state.
    records.clear();
    block_fixture::TearDown();
  }
  // A variable holding a value in register "name" of type t.
  gpu_writer_base_impl* var(const gpu_ti_base& t, const char* name) {
    // The returned pointer is owned by the fixture and stays valid until TearDown. The value is
    // linked directly to the register node, so the register name appears as a leaf in the text of
    // shape.
    gpu_writer_base_impl* r = empty();
    value_link_assign(r->value, reg(name, t));
    return r;
  }
  gpu_writer_base_impl* empty() {
    // Growing the vector moves the owning pointers and not the records they point to, so pointers
    // handed out earlier stay usable.
    records.emplace_back(new gpu_writer_base_impl());
    return records.back().get();
  }
  // The refusal of a recording: its code, message (printed and kept as the last error), and
  // nothing recorded: no node made and the result unchanged.
  void expect_refused(const std::function<errno_type()>& call, gpu_writer_base_impl* result,
                      errno_type code, const std::string& message) {
    // The value and the node count are taken before the call, because the checks after it are
    // comparisons. Callers pass a result that already holds a value, so an export that cleared or
    // replaced it before refusing would be noticed.
    const op_base* before = result->value.get();
    const std::size_t nodes = live_nodes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(), code);
    // The whole captured text is compared, so a second message or a missing line end fails as
    // well. Callers keep a printing_errors object alive for this.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: Got exception: " + message + "\n");
    EXPECT_EQ(std::string(tamrix_4_ex_what()), message);
    EXPECT_EQ(result->value.get(), before);
    EXPECT_EQ(live_nodes(), nodes);
  }
  std::vector<record_ptr> records;
};

// The factors are rounded to the type of the operand, and the digits show that rounding: the float
// and double texts differ from the eighth significant digit on. The half row of the next test
// spells out its own constant, 3.140625, the half nearest to pi.
const std::string pi_float = "float 3.1415927410125732", inv_pi_float = "float 0.31830987334251404";
const std::string pi_double = "double 3.1415926535897931";
const std::string inv_pi_double = "double 0.31830988618379069";

TEST_F(math_exports, one_argument_records_on_metal) {
  // Forward functions scale the operand before the call, so sinpi of x becomes sin(x * pi).
  // Inverse functions scale the result after it, so asinpi of x becomes asin(x) * (1/pi). That is
  // why the product is #2 in the first group and #1 in the second. Names outside the six "pi"
  // functions are recorded as they are given, even unknown ones such as any_name.
  struct row {
    const char* name;
    const gpu_ti_base* type;
    std::string recorded;
  } const rows[] = {
      {"sinpi", &gpu_ti<float>::info, "sin#1(mul#2(x, " + pi_float + "))"},
      {"cospi", &gpu_ti<float>::info, "cos#1(mul#2(x, " + pi_float + "))"},
      {"tanpi", &gpu_ti<double>::info, "tan#1(mul#2(x, " + pi_double + "))"},
      {"asinpi", &gpu_ti<float>::info, "mul#1(asin#2(x), " + inv_pi_float + ")"},
      {"acospi", &gpu_ti<double>::info, "mul#1(acos#2(x), " + inv_pi_double + ")"},
      {"atanpi", &gpu_ti<float>::info, "mul#1(atan#2(x), " + inv_pi_float + ")"},
      {"sinpi", &gpu_ti<half_float::half>::info, "sin#1(mul#2(x, half 3.140625))"},
      {"sqrt", &gpu_ti<half_float::half>::info, "sqrt#1(x)"},
      {"recip", &gpu_ti<float>::info, "recip#1(x)"},
      {"cbrt", &gpu_ti<double>::info, "cbrt#1(x)"},
      {"sin", &gpu_ti<float>::info, "sin#1(x)"},
      {"Sinpi", &gpu_ti<float>::info, "Sinpi#1(x)"},  // names are compared case-sensitively
      {"any_name", &gpu_ti<float>::info, "any_name#1(x)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    gpu_writer_base_impl* x = var(*r.type, "x");
    gpu_writer_base_impl* result = empty();
    ASSERT_EQ(tamrix_4E_math(result, x, r.name), 0);
    EXPECT_EQ(shape(result->value.get()), r.recorded);
    // Neither the added factor nor the call changes the type: the result has the operand's type,
    // half and double included.
    EXPECT_EQ(result->value->type_info(), r.type);
  }
}

TEST_F(math_exports, other_backends_record_every_name_as_given) {
  // With this backend selected, both the rewrites and the refusals are off: sinpi keeps its name
  // and operand, and erf, which Metal refuses, is recorded like the rest.
  device.backend_id = 0;
  for (const char* name : {"sinpi", "cospi", "tanpi", "asinpi", "acospi", "atanpi", "erf", "erfc",
                           "tgamma", "sqrt"}) {
    gpu_writer_base_impl* result = empty();
    ASSERT_EQ(tamrix_4E_math(result, var(gpu_ti<float>::info, "x"), name), 0);
    EXPECT_EQ(shape(result->value.get()), std::string(name) + "#1(x)");
  }
}

TEST_F(math_exports, metal_refuses_the_functions_it_lacks) {
  const printing_errors printing;  // the test reads the printed messages
  for (const char* name : {"erf", "erfc", "tgamma"}) {
    SCOPED_TRACE(name);
    gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
    // The result starts with a value of its own so that expect_refused can tell an untouched
    // result from one that was overwritten.
    gpu_writer_base_impl* result = var(gpu_ti<float>::info, "old");
    expect_refused([&] { return tamrix_4E_math(result, x, name); }, result, 3,
                   std::string("Sorry, function not available for Metal backend: ") + name);
  }
}

TEST_F(math_exports, two_arguments_and_general_powers) {
  gpu_writer_base_impl* a = var(gpu_ti<float>::info, "a");
  gpu_writer_base_impl* b = var(gpu_ti<float>::info, "b");
  gpu_writer_base_impl* result = empty();
  // Neither rewritten nor refused, on Metal too; operands in call order.
  for (const char* name : {"atan2", "sinpi", "erf"}) {
    // The operands are passed as b, a, against the order in which they were created, so an export
    // that swapped or sorted them would show in the text.
    ASSERT_EQ(tamrix_4E_math2(result, b, a, name), 0);
    EXPECT_EQ(shape(result->value.get()), std::string(name) + "#1(b, a)");
  }
  ASSERT_EQ(tamrix_4E_math_pow(result, a, b), 0);
  EXPECT_EQ(shape(result->value.get()), "pow#1(a, b)");
  // The base's type, whatever the exponent's.
  ASSERT_EQ(tamrix_4E_math_pow(result, var(gpu_ti<double>::info, "d"), a), 0);
  // The base is double and the exponent float here. The exponent is recorded without a conversion,
  // and the type check below shows that the base decides.
  EXPECT_EQ(shape(result->value.get()), "pow#1(d, a)");
  EXPECT_EQ(result->value->type_info(), &gpu_ti<double>::info);
}

TEST_F(math_exports, operands_without_value_are_refused) {
  const printing_errors printing;  // the test reads the printed messages
  const std::string message = "error: an operand of a kernel operation has no value.";
  gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
  // A record that was never assigned, so its value is null. It is passed as the single operand, as
  // the second of two and as the base of both kinds of power, and each export must refuse it with
  // the same message.
  gpu_writer_base_impl* none = empty();
  gpu_writer_base_impl* result = var(gpu_ti<float>::info, "old");
  expect_refused([&] { return tamrix_4E_math(result, none, "sin"); }, result, 3, message);
  expect_refused([&] { return tamrix_4E_math2(result, x, none, "atan2"); }, result, 3, message);
  expect_refused([&] { return tamrix_4E_math_pow(result, none, x); }, result, 3, message);
  expect_refused([&] { return tamrix_4E_math_pow_int_uint_floating_point(result, none, 3, 2); },
                 result, 3, message);
}

// ---------------------------------------------------------------------------------------------
// Fractional powers

TEST_F(math_exports, fractional_powers_by_roots_and_products) {
  // The denominator becomes roots, a square root for each factor 2 and a cube root for a factor 3;
  // a negative numerator turns the innermost step into its reciprocal form. The numerator then
  // multiplies that root in neighbouring pairs. For 5/12, two square roots and a cube root give r
  // = x^(1/12), node #4; the five factors pair up as r*r, r*r, r, then r^4, r, then r^5. A
  // denominator of 0 acts like 1, and a numerator of 0 gives the constant 1 over every denominator
  // listed.
  struct row {
    std::int32_t n;
    std::uint32_t d;
    const char* recorded;
  } const rows[] = {
      {3, 2, "mul#1(mul#2(sqrt#3(x), #3), #3)"},
      {-1, 2, "rsqrt#1(x)"},
      {1, 3, "cbrt#1(x)"},
      {-1, 3, "rcbrt#1(x)"},
      {-2, 1, "mul#1(recip#2(x), #2)"},
      {-1, 6, "cbrt#1(rsqrt#2(x))"},
      {-3, 4, "mul#1(mul#2(sqrt#3(rsqrt#4(x)), #3), #3)"},
      {5, 12, "mul#1(mul#2(mul#3(cbrt#4(sqrt#5(sqrt#6(x))), #4), mul#7(#4, #4)), #4)"},
      {1, 24, "cbrt#1(sqrt#2(sqrt#3(sqrt#4(x))))"},
      {1, 256, "sqrt#1(sqrt#2(sqrt#3(sqrt#4(sqrt#5(sqrt#6(sqrt#7(sqrt#8(x))))))))"},
      {2, 1, "mul#1(x, x)"},
      {4, 1, "mul#1(mul#2(x, x), mul#3(x, x))"},
      {6, 1, "mul#1(mul#2(mul#3(x, x), mul#4(x, x)), mul#5(x, x))"},
      {7, 1, "mul#1(mul#2(mul#3(x, x), mul#4(x, x)), mul#5(mul#6(x, x), x))"},
      {5, 1, "mul#1(mul#2(mul#3(x, x), mul#4(x, x)), x)"},
      {5, 0, "mul#1(mul#2(mul#3(x, x), mul#4(x, x)), x)"},
      {0, 1, "float 1"},
      {0, 4, "float 1"},
      {0, 0, "float 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + "/" + std::to_string(r.d));
    gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
    gpu_writer_base_impl* result = empty();
    ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(result, x, r.n, r.d), 0);
    EXPECT_EQ(shape(result->value.get()), r.recorded);
    EXPECT_EQ(result->value->type_info(), &gpu_ti<float>::info);
  }
  // The power 1 is the base's own node.
  gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
  gpu_writer_base_impl* result = empty();
  ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(result, x, 1, 1), 0);
  // Compared by address: a single factor needs no product and no root, so the result shares the
  // operand's node instead of getting a copy.
  EXPECT_EQ(result->value.get(), x->value.get());
}

TEST_F(math_exports, other_denominators_call_pow_with_a_constant_of_the_base_type) {
  // These denominators lie outside the expanded ones: 512 is one halving beyond 256, 48 is twice
  // 24, 9 has two factors 3, and 5, 7 and 10 contain other primes. The last two numerators exceed
  // the limit of the integer powers but are accepted, since pow needs no product for each factor.
  // The smallest int is written as a difference because 2147483648 does not fit an int literal.
  struct row {
    std::int32_t n;
    std::uint32_t d;
  } const rows[] = {{1, 512}, {1, 9}, {1, 48}, {1, 5}, {-7, 10}, {65537, 7}, {-2147483647 - 1, 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + "/" + std::to_string(r.d));
    // The quotient is formed in double and then rounded once to the base's type. For -7/10 a float
    // base gets float(-0.7) and a double base gets -0.7 in full precision.
    const double e = double(r.n) / double(r.d);
    gpu_writer_base_impl* result = empty();
    ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(result, var(gpu_ti<float>::info, "x"),
                                                         r.n, r.d),
              0);
    EXPECT_EQ(shape(result->value.get()), "pow#1(x, float " + number(float(e)) + ")");
    ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(result, var(gpu_ti<double>::info, "y"),
                                                         r.n, r.d),
              0);
    EXPECT_EQ(shape(result->value.get()), "pow#1(y, double " + number(e) + ")");
  }
}

// Every factor costs a product node: exponents beyond the limit are refused before anything is
// recorded (the smallest numerator, whose negation is itself, and negative numerators over 0
// among them).
TEST_F(math_exports, integer_powers_beyond_the_limit_are_refused) {
  const printing_errors printing;  // the test reads the printed messages
  // The count in the message is the magnitude of the numerator, taken as unsigned: the smallest
  // int gives 2147483648. Over a denominator of 0 the numerator is not negated, so -1 counts as
  // 2^32 - 1 = 4294967295. The numerator is compared with the limit without reducing the fraction
  // first.
  struct row {
    std::int32_t n;
    std::uint32_t d;
    const char* factors;
  } const rows[] = {
      {65537, 1, "65537"},
      {-65537, 4, "65537"},
      {-2147483647 - 1, 1, "2147483648"},
      {-2147483647 - 1, 2, "2147483648"},
      {-1, 0, "4294967295"},
  };
  for (const row& r : rows) {
    const std::string fraction = std::to_string(r.n) + "/" + std::to_string(r.d);
    SCOPED_TRACE(fraction);
    gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
    gpu_writer_base_impl* result = var(gpu_ti<float>::info, "old");
    expect_refused(
        [&] { return tamrix_4E_math_pow_int_uint_floating_point(result, x, r.n, r.d); }, result, 3,
        "Sorry, the power " + fraction + " of a kernel value needs " + r.factors +
            " factors; at most 65536 are supported.");
  }
}

TEST_F(math_exports, the_largest_integer_power_is_expanded) {
  gpu_writer_base_impl* x = var(gpu_ti<float>::info, "x");
  gpu_writer_base_impl* result = empty();
  // Taken after x exists, so the difference below counts just the nodes this one export adds.
  const std::size_t nodes = live_nodes();
  // The fraction is not reduced to -16384/1: the 4 gives a reciprocal square root and a square
  // root, and the 65536 factors remain. Joining 65536 factors takes 65535 products, which with the
  // two roots makes 65537 new nodes.
  ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(result, x, -65536, 4), 0);
  // rsqrt, sqrt and 65535 products.
  EXPECT_EQ(live_nodes(), nodes + 65537);
  // Since 65536 is 2^16, pairing halves the number of factors exactly 16 times. Following the
  // first operand therefore passes 16 products before it reaches the shared root x^(-1/4). A chain
  // multiplying one factor at a time would still be in products at that point.
  op_base* n = result->value.get();
  for (int depth = 0; depth < 16; ++depth) {
    ASSERT_NE(dynamic_cast<OP_MUL*>(n), nullptr) << depth;
    n = n->ops[0].get();
  }
  EXPECT_EQ(shape(n), "sqrt#1(rsqrt#2(x))");
}

// ---------------------------------------------------------------------------------------------
// Operands in memory: each export reads the element once.

class math_memory : public tamrix::test::memory_generator_fixture {};

TEST_F(math_memory, an_element_operand_is_read_once_per_export) {
  const gpu_ti_base* f = &gpu_ti<float>::info;
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  // The kernel is recorded inside the lambda, and the records and the buffer are released when it
  // ends, before the text is compared. A failing ASSERT_EQ in there leaves the lambda alone; the
  // text comparison still runs.
  const std::string text = body([&] {
    intrusive_ptr<resource_impl> buffer(f->uav_create(1));
    record_ptr index(tamrix_4_gpu_type_uninit(type_index_of(u), 0));
    op_ptr gid = tamrix::test::value("gid", u);
    index->assign(gid);
    record_ptr element(tamrix_4_gpu_type_uninit(type_index_of(f), 0));
    // Ties the element record to a place in the buffer instead of giving it a value. Each export
    // that takes it as an operand then makes a read of its own, which is why gb0[r2] appears twice
    // in the text.
    tamrix_4_res_ref(buffer.get(), index.get(), element.get());
    record_ptr s(tamrix_4_gpu_type_new_impl()), p(tamrix_4_gpu_type_new_impl());
    ASSERT_EQ(tamrix_4E_math(s.get(), element.get(), "sin"), 0);
    // The power 3/2 uses its operand three times but reads memory once, because the three factors
    // share the square root node: r5 * r5, then r6 * r5.
    ASSERT_EQ(tamrix_4E_math_pow_int_uint_floating_point(p.get(), element.get(), 3, 2), 0);
    tamrix::test::store("out0", s->read());
    tamrix::test::store("out1", p->read());
  });
  // Two reads of the element: one for the sine, one for the power's square root.
  EXPECT_EQ(text,
            "uint r0 = gid;\n"
            "uint r1 = r0;\n"
            "uint r2 = r1;\n"
            "float r3 = gb0[r2];\n"
            "float r4 = gb0[r2];\n"
            "float r5 = sqrt( r4 );\n"
            "float r6 = r5 * r5;\n"
            "float r7 = r6 * r5;\n"
            "float r8 = sin( r3 );\n"
            "{\n"
            "{\n"
            "out1 = r7;\n"
            "out0 = r8;\n"
            "}\n"
            "}\n");
}

}  // namespace
