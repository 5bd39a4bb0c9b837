// Rewrites, merging keys, known zero bits and statement texts of comparisons, bitwise and boolean
// operations, division and remainder, minimum, maximum, clamp, select, rounding, absolute value,
// bit counting, classification and rotation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_regs.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::k;

// Builds a leaf operand: a node with a type and a register text, created without operands. shape()
// prints it by that text, so leaves that meet in one case need different names to be told apart.
op_ptr var(const gpu_ti_base& t = gpu_ti<int>::info, const char* name = "x") {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(&t);
  n->set_regstr(name);
  return n;
}

// Hands the name back when the node is an N by dynamic_cast, and null otherwise. A class derived
// from N matches as well; shape() goes through its whole table, so the last match wins there.
template <class N>
const char* named(op_base* n, const char* name) {
  return dynamic_cast<N*>(n) != nullptr ? name : nullptr;
}

// The node's shape as text: classes and operands, constants by literal, leaves by name.
std::string shape(op_base* n) {
  // Constants print with the suffix of their type: an unsigned zero reads "0u" and an int zero
  // "0". An expected text therefore also pins the type of a constant to that extent.
  if (auto* c = dynamic_cast<op_assignment*>(n)) return c->literal();
  // Leaves end the recursion. Like constants they must be caught before the class table, or they
  // would print as a class name with empty parentheses.
  if (dynamic_cast<OP_UNINITIALIZED*>(n)) return n->regstr();
  const char* names[] = {
      named<OP_ADD>(n, "add"),       named<OP_COPY>(n, "copy"),     named<OP_EQ>(n, "eq"),
      named<OP_NE>(n, "ne"),         named<OP_LT>(n, "lt"),         named<OP_GE>(n, "ge"),
      named<OP_BITAND>(n, "and"),    named<OP_BITOR>(n, "or"),      named<OP_BITXOR>(n, "xor"),
      named<OP_BOOLAND>(n, "land"),  named<OP_BOOLOR>(n, "lor"),    named<OP_BOOLNOT>(n, "not"),
      named<OP_DIV>(n, "div"),       named<OP_MAX>(n, "max"),       named<OP_CND>(n, "cnd"),
      named<OP_ROTATE>(n, "rot"),
  };
  // The fallback is the implementation's own type name. A class absent from the table still prints
  // with its operands, so such a result shows up as a mismatch. A new case that expects another
  // class needs an entry in the table.
  std::string s = typeid(*n).name();
  for (const char* name : names)
    if (name != nullptr) s = name;
  s += "(";
  // Operands are printed in stored order, so "and(x, 0)" and "and(0, x)" are different texts. This
  // is how the cases see that two operands were turned.
  for (std::size_t i = 0; i < n->ops.size(); ++i) s += (i ? ", " : "") + shape(n->ops[i].get());
  return s + ")";
}

// The second stage of the optimiser on one node, then the fifth stage's check.
void optimise(const op_ptr& n) {
  // Constant folding comes first, through the type of the first operand; when it succeeds, the
  // later steps are skipped. The first two tests protect the third: a node without operands has no
  // ops[0], and a pointer type is not asked to fold.
  if (!n->ops.empty() && !n->ops[0]->type_info()->is_pointer() &&
      n->ops[0]->type_info()->compute_constant(*n))
    return;
  // A rewrite may put another node in the place of n at its users. This copy node is such a user:
  // as long as its operand is still n, n has not been replaced.
  const op_ptr user = make_op_copy(n);
  n->optimize_self();
  // Once n is replaced, the remaining steps would work on a node that its users have dropped.
  if (user->ops[0].get() != n.get()) return;
  // One call is one pass, not a loop until nothing changes. 0 & x ends as and(x, 0); the step to
  // copy(0) is what the separate case "x & 0" shows for a node that already has this order.
  n->optimize_commutative();
  n->optimize_associative();
  n->optimize_nullele();
  n->optimize_other();
  // The same check again, because the four steps above can replace the node too; optimize_align()
  // is reserved for a node still in use.
  if (user->ops[0].get() != n.get()) return;
  n->optimize_align();
}

// Adds nothing to its base; it gives the tests here a suite name of their own.
class ops2 : public tamrix::test::statement_fixture {};

// One row of the rewrite table. The node is built by a function, so it comes into being when its
// row runs, and "once" is the expected shape after a single pass of optimise().
struct rewrite_case {
  const char* name;
  std::function<op_ptr()> make;
  const char* once;
};

// A node whose known zero bits the optimiser has computed as none.
op_ptr unknown_bits(op_ptr n) {
  // optimise() handles the outer node alone and leaves its operands as they are, so for the sum
  // below a rotation the value has to be set by hand.
  n->known_zero_bits = 0;
  return n;
}

// Both operands are captured by value, because the returned function runs after mk() has ended.
// Operands are shared between rows, while the N node is new at each call.
template <class N>
std::function<op_ptr()> mk(op_ptr a, op_ptr b) {
  return [a, b] { return op_ptr(new N(a, b)); };
}

// Sends each row through optimise() and compares what a user of the node holds afterwards. Rows
// marked "stays" guard the limits of a rule: a neighbouring form that must not be rewritten.
TEST_F(ops2, rewrites) {
  const op_ptr x = var(), y = var(gpu_ti<int>::info, "y");
  const op_ptr f = var(gpu_ti<float>::info, "f"), d = var(gpu_ti<double>::info, "d");
  const op_ptr b = var(gpu_ti<bool>::info, "b"), c = var(gpu_ti<bool>::info, "c");
  const op_ptr u = var(gpu_ti<unsigned int>::info, "u");
  const op_ptr uc = var(gpu_ti<unsigned char>::info, "uc");
  const op_ptr l = var(gpu_ti<long long>::info, "l");
  // x + 1 differs from x even if the addition wraps, so == and != have a fixed answer. Whether x +
  // 1 < x holds depends on what happens on overflow, and its row expects the node to stay.
  const op_ptr x1(new OP_ADD(x, k(1)));
  // Masks and rotation counts depend on the operand's width. 255 is all ones for an unsigned char,
  // so the mask drops out, but not for an int. A count is reduced modulo the width: 35 becomes 3
  // for 32 bits, -1 becomes 7 for 8 bits, and y + 34 becomes y + 2. In "(x & 12) & 10" the two
  // constants are brought together but not yet folded, because the new inner node has not been
  // through a pass itself.
  const rewrite_case cases[] = {
      {"x == x", mk<OP_EQ>(x, x), "1"},
      {"f == f", mk<OP_EQ>(f, f), "1"},
      {"x != x", mk<OP_NE>(x, x), "0"},
      {"d < d", mk<OP_LT>(d, d), "0"},
      {"f >= f", mk<OP_GE>(f, f), "1"},
      {"b == true", mk<OP_EQ>(b, k(true)), "copy(b)"},
      {"b == false", mk<OP_EQ>(b, k(false)), "not(b)"},
      {"b != true", mk<OP_NE>(b, k(true)), "not(b)"},
      {"b != false", mk<OP_NE>(b, k(false)), "copy(b)"},
      {"true == b", mk<OP_EQ>(k(true), b), "copy(b)"},
      {"false != b", mk<OP_NE>(k(false), b), "copy(b)"},
      {"x == 1 is no bool rewrite", mk<OP_EQ>(x, k(1)), "eq(x, 1)"},
      {"b == int 1 is no bool rewrite", mk<OP_EQ>(b, k(1)), "eq(b, 1)"},
      {"u < 0", mk<OP_LT>(u, k(0u)), "0"},
      {"u >= 0", mk<OP_GE>(u, k(0u)), "1"},
      {"b < false", mk<OP_LT>(b, k(false)), "0"},
      {"0 < u stays", mk<OP_LT>(k(0u), u), "lt(0u, u)"},
      {"0 >= u stays", mk<OP_GE>(k(0u), u), "ge(0u, u)"},
      {"x < 0 stays", mk<OP_LT>(x, k(0)), "lt(x, 0)"},
      {"x + 1 == x", mk<OP_EQ>(x1, x), "0"},
      {"x + 1 != x", mk<OP_NE>(x1, x), "1"},
      {"x + 1 < x stays", mk<OP_LT>(x1, x), "lt(add(x, 1), x)"},
      {"1 == x turns", mk<OP_EQ>(k(1), x), "eq(x, 1)"},
      {"x & 0", mk<OP_BITAND>(x, k(0)), "copy(0)"},
      {"0 & x turns", mk<OP_BITAND>(k(0), x), "and(x, 0)"},
      {"uc & 255", mk<OP_BITAND>(uc, k<unsigned char>(255)), "copy(uc)"},
      {"x & 255 stays", mk<OP_BITAND>(x, k(255)), "and(x, 255)"},
      {"x & -1", mk<OP_BITAND>(x, k(-1)), "copy(x)"},
      {"l & -1", mk<OP_BITAND>(l, k(-1ll)), "copy(l)"},
      {"x | -1", mk<OP_BITOR>(x, k(-1)), "copy(-1)"},
      {"x | 0", mk<OP_BITOR>(x, k(0)), "copy(x)"},
      {"x ^ 0", mk<OP_BITXOR>(x, k(0)), "copy(x)"},
      {"x & x", mk<OP_BITAND>(x, x), "x"},
      {"x | x", mk<OP_BITOR>(x, x), "x"},
      {"x ^ x", mk<OP_BITXOR>(x, x), "0"},
      {"x ^ -1 stays", mk<OP_BITXOR>(x, k(-1)), "xor(x, -1)"},
      {"(x & 12) & 10", mk<OP_BITAND>(op_ptr(new OP_BITAND(x, k(12))), k(10)),
       "and(x, and(12, 10))"},
      {"b && false", mk<OP_BOOLAND>(b, k(false)), "0"},
      {"b || true", mk<OP_BOOLOR>(b, k(true)), "1"},
      {"b && true", mk<OP_BOOLAND>(b, k(true)), "copy(b)"},
      {"b || false", mk<OP_BOOLOR>(b, k(false)), "copy(b)"},
      {"b && b", mk<OP_BOOLAND>(b, b), "b"},
      {"b || b", mk<OP_BOOLOR>(b, b), "b"},
      {"b && c stays", mk<OP_BOOLAND>(b, c), "land(b, c)"},
      {"x && 0 is no bool rewrite", mk<OP_BOOLAND>(x, k(0)), "land(x, 0)"},
      {"x || x is no bool rewrite", mk<OP_BOOLOR>(x, x), "lor(x, x)"},
      {"x / 1", mk<OP_DIV>(x, k(1)), "copy(x)"},
      {"1 / x stays", mk<OP_DIV>(k(1), x), "div(1, x)"},
      {"max(x, x)", mk<OP_MAX>(x, x), "x"},
      {"max(x, y) stays", mk<OP_MAX>(x, y), "max(x, y)"},
      {"max(1, x) turns", mk<OP_MAX>(k(1), x), "max(x, 1)"},
      {"max(max(x, 1), 2)", mk<OP_MAX>(op_ptr(new OP_MAX(x, k(1))), k(2)), "max(x, max(1, 2))"},
      {"true ? x : y", [&] { return op_ptr(new OP_CND(k(true), x, y)); }, "copy(x)"},
      {"false ? x : y", [&] { return op_ptr(new OP_CND(k(false), x, y)); }, "copy(y)"},
      {"b ? x : y stays", [&] { return op_ptr(new OP_CND(b, x, y)); }, "cnd(b, x, y)"},
      {"u rotl 35", mk<OP_ROTATE>(u, k(35)), "rot(u, 3)"},
      {"uc rotl -1", mk<OP_ROTATE>(uc, k(-1)), "rot(uc, 7)"},
      {"u rotl 3 stays", mk<OP_ROTATE>(u, k(3)), "rot(u, 3)"},
      {"u rotl y + 34", mk<OP_ROTATE>(u, unknown_bits(op_ptr(new OP_ADD(y, k(34))))), "rot(u, add(y, 2))"},
      {"u rotl y + 3 stays", mk<OP_ROTATE>(u, unknown_bits(op_ptr(new OP_ADD(y, k(3))))),
       "rot(u, add(y, 3))"},
      {"0 rotl y", mk<OP_ROTATE>(k(0u), y), "0u"},
      {"all ones rotl y", mk<OP_ROTATE>(k(~0u), y), "4294967295u"},
      {"u rotl 0", mk<OP_ROTATE>(u, k(0)), "u"},
  };
  for (const rewrite_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    const op_ptr n = rc.make();
    // The user must exist before the pass, since a replacement is visible through users and not
    // through n. optimise() makes another user of its own, which ends with that call.
    const op_ptr user = make_op_copy(n);
    optimise(n);
    EXPECT_EQ(shape(user->ops[0].get()), rc.once);
  }
  // A select with a constant condition of another type than bool stays as written.
  const op_ptr other(new OP_CND(k(1), x, y));
  // Here optimize_self() is called directly and the node's identity is compared, not its shape.
  // The condition is the int 1; with the bool true the same select becomes copy(x) in the table
  // above.
  const op_ptr user = make_op_copy(other);
  other->optimize_self();
  EXPECT_EQ(user->ops[0].get(), other.get());
}

// Two nodes can be merged when equals() holds. Nodes that are equal must also hash alike, or a
// lookup by hash would not bring them together.
TEST_F(ops2, merging_keys) {
  const op_ptr x = var(), y = var(gpu_ti<int>::info, "y");
  const op_ptr e1(new OP_EQ(x, y)), e2(new OP_EQ(y, x));
  EXPECT_TRUE(e1->equals(*e2));
  // For a commutative node the hash must not depend on operand order, as e1 and e2 hold the same
  // operands in opposite order.
  EXPECT_EQ(e1->hash(), e2->hash());
  // l3 repeats the operand order of l1 in a separate node. It shows that l2 is refused for its
  // order and not for being another object.
  const op_ptr l1(new OP_LT(x, y)), l2(new OP_LT(y, x)), l3(new OP_LT(x, y));
  EXPECT_FALSE(l1->equals(*l2));
  EXPECT_TRUE(l1->equals(*l3));
  const op_ptr a1(new OP_BITAND(x, y)), a2(new OP_BITAND(y, x));
  EXPECT_TRUE(a1->equals(*a2));
  const op_ptr n1(new OP_BITNOT(x)), n2(new OP_BITNOT(x));
  EXPECT_TRUE(n1->equals(*n2));
  // The operand is the same in all three, so the class alone separates i1 from i3.
  const op_ptr i1(new OP_ISNAN(x)), i2(new OP_ISNAN(x)), i3(new OP_ISINF(x));
  EXPECT_TRUE(i1->equals(*i2));
  EXPECT_FALSE(i1->equals(*i3));
  const op_ptr r1(new OP_ROUND(x)), r2(new OP_FLOOR(x));
  EXPECT_FALSE(r1->equals(*r2));
  // Commutative nodes of different types over the same operands stay apart.
  const op_ptr m1(new OP_MAX(x, y)), m2(new OP_MAX(y, x));
  EXPECT_TRUE(m1->equals(*m2));
  // Class and operands stay as they were, so the type alone makes the difference. It matters for
  // the value: the maximum of -1 and 1 is 1 as int, but 4294967295 when the same bits are read as
  // unsigned.
  m2->set_type_info(&gpu_ti<unsigned int>::info);
  EXPECT_FALSE(m1->equals(*m2));
  const op_ptr s1(new OP_ADD(x, y)), s2(new OP_ADD(y, x));
  s2->set_type_info(&gpu_ti<unsigned int>::info);
  EXPECT_FALSE(s1->equals(*s2));
}

// Checks how the count of low bits known to be zero passes from operands to result. The count is a
// promise, so where operands differ the result may claim no more than what holds for each possible
// value.
TEST_F(ops2, known_zero_bits) {
  const op_ptr x = var(), y = var(gpu_ti<int>::info, "y");
  // The counts are set by hand: 3 means a multiple of 8, and 5 a multiple of 32.
  x->known_zero_bits = 3;
  y->known_zero_bits = 5;
  const op_ptr z = var(gpu_ti<int>::info, "z");
  z->known_zero_bits = 4;
  const op_ptr v = var(gpu_ti<int>::info, "v");
  v->known_zero_bits = 5;
  const op_ptr b = var(gpu_ti<bool>::info, "b");
  // An and takes the larger count, 5 of 3 and 5; or, xor, remainder and minimum take the smaller.
  // Dividing by 4 costs two bits, 5 - 2 = 3, and by 64 would give -1, so 0. A zero constant counts
  // as 1000000, hence 999998 after division by 4. Dividing by int min gives 0, since int min
  // itself, a multiple of 32, yields the odd quotient 1.
  const std::pair<op_ptr, std::int32_t> cases[] = {
      {op_ptr(new OP_BITAND(x, y)), 5},
      {op_ptr(new OP_BITOR(x, y)), 3},
      {op_ptr(new OP_BITXOR(x, y)), 3},
      {op_ptr(new OP_BITAND(x, k(0))), 1000000},
      {op_ptr(new OP_BOOLAND(b, b)), 0},
      {op_ptr(new OP_BITNOT(x)), 0},
      {op_ptr(new OP_EQ(x, x)), 0},
      {op_ptr(new OP_DIV(v, k(4))), 3},
      {op_ptr(new OP_DIV(v, k(64))), 0},
      {op_ptr(new OP_DIV(v, k(3))), 0},
      {op_ptr(new OP_DIV(v, k(std::numeric_limits<int>::min()))), 0},
      {op_ptr(new OP_DIV(k(0), k(4))), 999998},
      {op_ptr(new OP_MOD(x, y)), 3},
      {op_ptr(new OP_MIN(x, y)), 3},
      {op_ptr(new OP_CLAMP(y, z, x)), 3},
      {op_ptr(new OP_CND(b, z, k(0))), 4},
      {op_ptr(new OP_ABS(x)), 3},
      {op_ptr(new OP_FLOOR(x)), 0},
      {op_ptr(new OP_CLZ(x)), 0},
      {op_ptr(new OP_POPCOUNT(x)), 0},
      {op_ptr(new OP_ISNAN(x)), 0},
      {op_ptr(new OP_ROTATE(x, y)), 0},
  };
  // These rows have no names, so a failure prints the index, counted from 0.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].first->calc_align_bits(), cases[i].second) << "case " << i;
  const op_ptr f = var(gpu_ti<float>::info, "f");
  // The operand claims 5 on purpose: by the integer rule the quotient would get 5 - 2 = 3, so the
  // expected 0 shows that the rule is not used for float.
  f->known_zero_bits = 5;
  EXPECT_EQ(op_ptr(new OP_DIV(f, k(4.0f)))->calc_align_bits(), 0);
}

// A value that is already in a register of the given name.
op_ptr reg(const std::string& name, const gpu_ti_base& t = gpu_ti<int>::info) {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(&t);
  n->set_regstr(name);
  // The operand counts as written already, so the generated body holds just the statement of the
  // node under test.
  n->emitted = true;
  return n;
}

// Loads each node on its own and compares the whole generated body, spacing and line end included.
TEST_F(ops2, statements) {
  const op_ptr a = reg("r3"), b = reg("r4");
  const op_ptr f = reg("f3", gpu_ti<float>::info), g = reg("f4", gpu_ti<float>::info);
  const op_ptr u = reg("u1", gpu_ti<unsigned int>::info), c = reg("b1", gpu_ti<bool>::info);
  const op_ptr v = reg("v1", gpu_ti<unsigned long long>::info);
  const op_ptr p = reg("p1", gpu_ti<int*>::info), q = reg("p2", gpu_ti<int*>::info);
  // The spelling depends on the type: integers use max and min, floats fmax and fmin, and pointers
  // a comparison with a select. The absolute value of an int is a uint, which can hold 2147483648,
  // the magnitude of int min.
  const std::pair<std::function<op_ptr()>, const char*> cases[] = {
      {[&] { return op_ptr(new OP_GE(a, b)); }, "bool r5 = r3 >= r4;\n"},
      {[&] { return op_ptr(new OP_LT(b, a)); }, "bool r5 = r4 < r3;\n"},
      {[&] { return op_ptr(new OP_EQ(f, g)); }, "bool r5 = f3 == f4;\n"},
      {[&] { return op_ptr(new OP_NE(a, b)); }, "bool r5 = r3 != r4;\n"},
      {[&] { return op_ptr(new OP_BITAND(a, b)); }, "int r5 = r3 & r4;\n"},
      {[&] { return op_ptr(new OP_BITOR(a, b)); }, "int r5 = r3 | r4;\n"},
      {[&] { return op_ptr(new OP_BITXOR(a, b)); }, "int r5 = r3 ^ r4;\n"},
      {[&] { return op_ptr(new OP_BOOLAND(c, c)); }, "bool r5 = b1 && b1;\n"},
      {[&] { return op_ptr(new OP_BOOLOR(c, c)); }, "bool r5 = b1 || b1;\n"},
      {[&] { return op_ptr(new OP_BITNOT(a)); }, "int r5 = ~r3;\n"},
      {[&] { return op_ptr(new OP_BOOLNOT(c)); }, "bool r5 = !b1;\n"},
      {[&] { return op_ptr(new OP_DIV(f, g)); }, "float r5 = f3 / f4;\n"},
      {[&] { return op_ptr(new OP_MOD(a, b)); }, "int r5 = r3 % r4;\n"},
      {[&] { return op_ptr(new OP_MAX(a, b)); }, "int r5 = max( r3, r4 );\n"},
      {[&] { return op_ptr(new OP_MIN(a, b)); }, "int r5 = min( r3, r4 );\n"},
      {[&] { return op_ptr(new OP_MAX(f, g)); }, "float r5 = fmax( f3, f4 );\n"},
      {[&] { return op_ptr(new OP_MIN(f, g)); }, "float r5 = fmin( f3, f4 );\n"},
      {[&] { return op_ptr(new OP_MAX(p, q)); }, "thread int* r5 = (p1 < p2) ? p2 : p1;\n"},
      {[&] { return op_ptr(new OP_MIN(p, q)); }, "thread int* r5 = (p1 < p2) ? p1 : p2;\n"},
      {[&] { return op_ptr(new OP_CLAMP(f, g, f)); }, "float r5 = clamp( f3, f4, f3 );\n"},
      {[&] { return op_ptr(new OP_CND(c, f, g)); }, "float r5 = b1 ? f3 : f4;\n"},
      {[&] { return op_ptr(new OP_ROUND(f)); }, "float r5 = round( f3 );\n"},
      {[&] { return op_ptr(new OP_CEIL(f)); }, "float r5 = ceil( f3 );\n"},
      {[&] { return op_ptr(new OP_FLOOR(f)); }, "float r5 = floor( f3 );\n"},
      {[&] { return op_ptr(new OP_ROUND(a)); }, "int r5 = round( r3 );\n"},
      {[&] { return op_ptr(new OP_ABS(a)); }, "uint r5 = abs( r3 );\n"},
      {[&] { return op_ptr(new OP_ABS(f)); }, "float r5 = fabs( f3 );\n"},
      {[&] { return op_ptr(new OP_CLZ(u)); }, "uint r5 = clz(u1);\n"},
      {[&] { return op_ptr(new OP_POPCOUNT(v)); }, "uint r5 = popcount( v1 );\n"},
      {[&] { return op_ptr(new OP_ISNAN(f)); }, "bool r5 = isnan( f3 );\n"},
      {[&] { return op_ptr(new OP_ISNORMAL(f)); }, "bool r5 = isnormal( f3 );\n"},
      {[&] { return op_ptr(new OP_ROTATE(u, a)); }, "uint r5 = rotate(u1, (uint)r3);\n"},
      {[&] { return op_ptr(new OP_ROTATE(v, a)); }, "tamrix_uint64 r5 = rotate(v1, r3);\n"},
  };
  for (const auto& [make, text] : cases) {
    // The body collects text, so without a reset it would still hold the statements of earlier
    // rows.
    reset_generation_state();
    // Fixes the number of the next scalar register, so each row expects r5 whatever ran before it.
    scalar_reg_counter.counter = 5;
    const op_ptr n = make();
    n->load(nullptr, true);
    EXPECT_EQ(gen_state().body.str(), text);
  }
  // Other backends: the count of a narrow operand is corrected; rotations cast the count.
  device.backend_id = 1;
  const op_ptr us = reg("s1", gpu_ti<unsigned short>::info);
  // __clz counts within 32 bits, so a 16-bit operand has 16 leading zeros too many. For the value
  // 1 it gives 31, and 31 - 16 = 15 is right for an unsigned short.
  const std::pair<std::function<op_ptr()>, const char*> other[] = {
      {[&] { return op_ptr(new OP_CLZ(us)); }, "uint r5 = __clz(s1) - 16;\n"},
      {[&] { return op_ptr(new OP_CLZ(u)); }, "uint r5 = __clz(u1);\n"},
      {[&] { return op_ptr(new OP_CLZ(v)); }, "uint r5 = __clzll(v1);\n"},
  };
  for (const auto& [make, text] : other) {
    reset_generation_state();
    scalar_reg_counter.counter = 5;
    const op_ptr n = make();
    n->load(nullptr, true);
    // text + 5 skips "uint ", so the comparison starts at "r5 = ". The spelling of the result type
    // is left open here, and other text may surround the match.
    EXPECT_NE(gen_state().body.str().find(text + 5), std::string::npos) << gen_state().body.str();
  }
}

TEST_F(ops2, minimum_and_maximum_are_lanes_except_on_vivante) {
  const op_ptr a = var(), b = var(gpu_ti<int>::info, "y");
  const op_ptr m(new OP_MAX(a, b));
  // The node is compared with itself, so class, type and operands agree and the device setting
  // decides the answer.
  EXPECT_TRUE(m->can_vectorize_with(*m));
  // The flag changes after m was built, so the next check also shows that the device is asked at
  // the time of the call.
  device.vendor_vivante = true;
  EXPECT_FALSE(m->can_vectorize_with(*m));
  EXPECT_FALSE(op_ptr(new OP_MIN(a, b))->can_vectorize_with(*m));
  EXPECT_FALSE(op_ptr(new OP_ISNAN(a))->can_vectorize());
  EXPECT_FALSE(op_ptr(new OP_EQ(a, b))->can_vectorize());
}

}  // namespace
