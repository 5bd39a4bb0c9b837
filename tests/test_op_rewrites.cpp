// The algebraic rewrites of the arithmetic and shift nodes and their mix-ins, merging keys,
// known zero bits, and the removal of copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/scope.hpp"
#include "op_test_support.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::k;

using half = half_float::half;

// A leaf without operands that shape() prints by its name. Two calls with the same name still give
// two distinct nodes, so a test that needs "the same x twice" must pass one op_ptr to both places.
op_ptr var(const gpu_ti_base& t = gpu_ti<int>::info, const char* name = "x") {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(&t);
  n->set_regstr(name);
  return n;
}

op_ptr add(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_ADD(a, b)); }
op_ptr mul(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MUL(a, b)); }

// The node's shape as text: classes and operands, constants by literal, leaves by name.
std::string shape(op_base* n) {
  // Constants are tested first and print through literal(), whose text carries the type: 1 is an
  // int, 1u an unsigned, 2l a long long and 0x40 a pointer. An expected string therefore also
  // checks the type of a constant that a rewrite made.
  if (auto* c = dynamic_cast<op_assignment*>(n)) return c->literal();
  if (dynamic_cast<OP_UNINITIALIZED*>(n)) return n->regstr();
  std::string s;
  if (dynamic_cast<OP_ADD*>(n)) s = "add";
  else if (dynamic_cast<OP_MUL*>(n)) s = "mul";
  else if (dynamic_cast<OP_SHL*>(n)) s = "shl";
  else if (dynamic_cast<OP_SHR*>(n)) s = "shr";
  else if (dynamic_cast<OP_COPY*>(n)) s = "copy";
  else s = typeid(*n).name();
  s += "(";
  // The recursion prints a shared operand once for each use, so add(x, x) reads x twice. The text
  // cannot tell one shared node from two equal ones; tests that care compare pointers instead.
  for (std::size_t i = 0; i < n->ops.size(); ++i) s += (i ? ", " : "") + shape(n->ops[i].get());
  return s + ")";
}

// The second stage of the optimiser on one node (folding first, then the rewrites in order).
void optimise(const op_ptr& n) {
  // The emptiness test must come first because ops[0] is read next. The first operand's type does
  // the folding, and pointer types are left out, so add(0x40, x) is not tried. After a successful
  // fold the users already read the constant, and rewriting the replaced node would serve nothing,
  // hence the early return.
  if (!n->ops.empty() && !n->ops[0]->type_info()->is_pointer() &&
      n->ops[0]->type_info()->compute_constant(*n))
    return;
  // The order shows in the table. The exchange of operands runs before the null-element step, so 0
  // + x becomes x + 0 and then copy(x) in one visit. In contrast 8 * x is only exchanged on the
  // first visit and becomes a shift on a later one.
  n->optimize_self();
  n->optimize_commutative();
  n->optimize_associative();
  n->optimize_nullele();
  n->optimize_other();
}

// Optimises the whole graph below the user's operand until nothing changes; returns its shape.
std::string optimise_all(const op_ptr& user) {
  // The loop normally ends at the first round that leaves the shape alone. The limit of 20 rounds
  // stops a pair of rewrites that keep undoing each other from hanging the test.
  for (int round = 0; round < 20; ++round) {
    // The nodes are collected before any is rewritten, because rewriting changes the operand lists
    // being walked. The owning pointers keep a node alive even when a rewrite drops its last user
    // in the middle of the round.
    std::vector<op_ptr> nodes;
    std::vector<op_base*> todo{user->ops[0].get()};
    while (!todo.empty()) {
      op_base* n = todo.back();
      todo.pop_back();
      nodes.push_back(op_ptr(n));
      for (auto& o : n->ops) todo.push_back(o.get());
    }
    const std::string before = shape(user->ops[0].get());
    // Each user was listed before its operands, so walking backwards visits operands first. In (x
    // + 1) + 2 the inner sum comes before the outer one. Nodes that lost their last user earlier
    // in the round are skipped.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
      if ((*it)->refs_op.linked()) optimise(*it);
    // Progress is judged by the text alone. A visit that only changes things shape() does not
    // print, such as an optimisation stage, counts as no change and ends the loop.
    if (shape(user->ops[0].get()) == before) break;
  }
  // The result is read through the user again, since the root node itself may have been replaced.
  return shape(user->ops[0].get());
}

struct rewrite_case {
  const char* name;
  // A function and not a ready node, because the table test needs two fresh graphs per case: one
  // for the single visit and one for the full run. Rewrites change nodes in place, so one graph
  // could not serve both.
  std::function<op_ptr()> make;
  const char* once;  // after one visit of the node
  const char* all;   // after optimising everything (copies read directly are removed)
};

class rewrites : public testing::Test {
 protected:
  // The device becomes current before a test builds its first node, and the generation state is
  // reset so that nothing carries over from an earlier test in the same process.
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    reset_generation_state();
  }
  void TearDown() override {
    reset_generation_state();
    // The current device points at a member of this fixture, so it must be cleared before the
    // fixture is destroyed. The generation state is reset first, while the device is still
    // current.
    set_current_build_device(nullptr);
  }
  tamrix_device_impl device;
};

TEST_F(rewrites, table) {
  // These leaves are shared by all cases, while the inner nodes are made anew by each lambda.
  const op_ptr x = var(), y = var(gpu_ti<int>::info, "y"), z = var(gpu_ti<int>::info, "z");
  const op_ptr f = var(gpu_ti<float>::info, "f");
  const op_ptr p = var(gpu_ti<int*>::info, "p");
  const op_ptr ll = var(gpu_ti<long long>::info, "l");
  // Most integer chains need several visits. For y*3 + y, one visit gives mul(y, add(3, 1)); then
  // 3 + 1 folds to 4, and the product by 4 = 2^2 becomes shl(y, 2u). Likewise (x + 3) * 5 is
  // spread into x*5 + 3*5, whose second term folds to 15. A factor of 6 or -8 is no positive power
  // of two and stays a product.
  const rewrite_case cases[] = {
      {"c + x", [&] { return add(k(1), x); }, "add(x, 1)", "add(x, 1)"},
      {"c1 + c2 folds", [&] { return add(k(1), k(2)); }, "3", "3"},
      {"pointer constant first stays",
       [&] { return add(op_ptr(new OP_ASSIGN<int*>(64)), x); }, "add(0x40, x)", "add(0x40, x)"},
      {"(x + 1) + 2", [&] { return add(add(x, k(1)), k(2)); }, "add(x, add(1, 2))",
       "add(x, 3)"},
      {"(x + 1) + y", [&] { return add(add(x, k(1)), y); }, "add(add(x, 1), y)",
       "add(add(x, 1), y)"},
      {"(p + 1) + 2ll stays", [&] { return add(add(p, k(1)), k(2ll)); },
       "add(add(p, 1), 2l)", "add(add(p, 1), 2l)"},
      {"x + 0", [&] { return add(x, k(0)); }, "copy(x)", "x"},
      {"0 + x", [&] { return add(k(0), x); }, "copy(x)", "x"},
      {"f + -0.0", [&] { return add(f, k(-0.0f)); }, "copy(f)", "f"},
      {"f * 1.0", [&] { return mul(f, k(1.0f)); }, "copy(f)", "f"},
      {"x + pointer constant", [&] { return add(x, op_ptr(new OP_ASSIGN<int*>(0))); },
       "add(x, 0x0)", "add(x, 0x0)"},
      {"x + x (int)", [&] { return add(x, x); }, "mul(x, 2)", "shl(x, 1u)"},
      {"f + f", [&] { return add(f, f); }, "mul(f, 2.000000000000000000000000000000e+00f)",
       "mul(f, 2.000000000000000000000000000000e+00f)"},
      {"p + p stays", [&] { return add(p, p); }, "add(p, p)", "add(p, p)"},
      {"y*3 + y", [&] { return add(mul(y, k(3)), y); }, "mul(y, add(3, 1))", "shl(y, 2u)"},
      {"y + y*3", [&] { return add(y, mul(y, k(3))); }, "mul(y, add(3, 1))", "shl(y, 2u)"},
      {"y*3 + y*5", [&] { return add(mul(y, k(3)), mul(y, k(5))); }, "mul(y, add(3, 5))",
       "shl(y, 3u)"},
      {"y*3 + z*5", [&] { return add(mul(y, k(3)), mul(z, k(5))); },
       "add(mul(y, 3), mul(z, 5))", "add(mul(y, 3), mul(z, 5))"},
      {"x * 0", [&] { return mul(x, k(0)); }, "copy(0)", "0"},
      // A floating x*0 is NaN for an infinite x and -0 for a negative one.
      {"f * 0 stays", [&] { return mul(f, k(0.0f)); }, "mul(f, 0.000000000000000000000000000000e+00f)", "mul(f, 0.000000000000000000000000000000e+00f)"},
      {"f * -0.0 stays", [&] { return mul(f, k(-0.0f)); }, "mul(f, -0.000000000000000000000000000000e+00f)", "mul(f, -0.000000000000000000000000000000e+00f)"},
      // Floating sums and products round at each step: no regrouping.
      {"(f + 1) + 2 stays", [&] { return add(add(f, k(1.0f)), k(2.0f)); },
       "add(add(f, 1.000000000000000000000000000000e+00f), 2.000000000000000000000000000000e+00f)", "add(add(f, 1.000000000000000000000000000000e+00f), 2.000000000000000000000000000000e+00f)"},
      {"f*3 + f stays", [&] { return add(mul(f, k(3.0f)), f); }, "add(mul(f, 3.000000000000000000000000000000e+00f), f)",
       "add(mul(f, 3.000000000000000000000000000000e+00f), f)"},
      {"x * 8", [&] { return mul(x, k(8)); }, "shl(x, 3u)", "shl(x, 3u)"},
      {"x * 1", [&] { return mul(x, k(1)); }, "shl(x, 0u)", "shl(x, 0u)"},
      {"x * 6", [&] { return mul(x, k(6)); }, "mul(x, 6)", "mul(x, 6)"},
      {"x * -8", [&] { return mul(x, k(-8)); }, "mul(x, -8)", "mul(x, -8)"},
      {"l * 2^40", [&] { return mul(ll, k(1ll << 40)); }, "shl(l, 40u)", "shl(l, 40u)"},
      {"8 * x", [&] { return mul(k(8), x); }, "mul(x, 8)", "shl(x, 3u)"},
      {"(x + 3) * 5", [&] { return mul(add(x, k(3)), k(5)); }, "add(mul(x, 5), mul(3, 5))",
       "add(mul(x, 5), 15)"},
      {"(x + y) * 5", [&] { return mul(add(x, y), k(5)); }, "mul(add(x, y), 5)",
       "mul(add(x, y), 5)"},
      {"x * pointer constant", [&] { return mul(x, op_ptr(new OP_ASSIGN<int*>(8))); },
       "mul(x, 0x8)", "mul(x, 0x8)"},
  };
  for (const rewrite_case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const op_ptr n = c.make();
      // A rewrite works by redirecting the users of a node, so the node needs at least one. The
      // result is read from this user's operand, because n itself may be out of the graph
      // afterwards.
      const op_ptr user = make_op_copy(n);
      optimise(n);
      EXPECT_EQ(shape(user->ops[0].get()), c.once);
    }
    {
      const op_ptr user = make_op_copy(c.make());
      EXPECT_EQ(optimise_all(user), c.all);
    }
  }
}

// Both shapes here are rewritten in the table: (x + 1) + 2 regroups and y*3 + y merges. With the
// inner node marked as emitted they must stay. Comparing pointers also catches a replacement that
// would print the same.
TEST_F(rewrites, emitted_operands_are_not_rewritten) {
  const op_ptr x = var();
  const op_ptr inner = add(x, k(1));
  inner->emitted = true;
  const op_ptr n = add(inner, k(2));
  const op_ptr user = make_op_copy(n);
  optimise(n);
  EXPECT_EQ(user->ops[0].get(), n.get());

  const op_ptr m = mul(x, k(3));
  m->emitted = true;
  const op_ptr s = add(m, x);
  const op_ptr user2 = make_op_copy(s);
  optimise(s);
  EXPECT_EQ(user2->ops[0].get(), s.get());
}

TEST_F(rewrites, the_operand_exchange_relinks_and_requeues) {
  const op_ptr x = var();
  const op_ptr c = k(4);
  const op_ptr n = add(c, x);
  // Both stages are set to a nonzero value first, so that the zeros checked below prove a reset
  // and not merely the starting state.
  x->optimisation_stage = 3;
  n->optimisation_stage = 3;
  n->optimize_commutative();
  EXPECT_EQ(n->ops[0].get(), x.get());
  EXPECT_EQ(n->ops[1].get(), c.get());
  EXPECT_EQ(n->optimisation_stage, 0);
  EXPECT_EQ(x->optimisation_stage, 0);
  // This goes from the first link in x's user list back to the node that owns the link. It shows
  // that the exchange moved the links too, not just the operand pointers; a stale link would make
  // later replacements miss this user.
  EXPECT_EQ(operand_link::member(x->refs_op.next)->THIS, n.get());
}

TEST_F(rewrites, merging_keys) {
  const op_ptr x = var(), y = var(gpu_ti<int>::info, "y");
  const op_ptr s1 = add(x, y), s2 = add(y, x), s3 = add(x, x);
  EXPECT_EQ(s1->hash(), s2->hash());
  EXPECT_TRUE(s1->equals(*s2));
  // Both operands have to match as a pair: x + x is not x + y, although each of its operands also
  // occurs there.
  EXPECT_FALSE(s1->equals(*s3));
  // hash: dependency sum plus s*s + s per operand
  EXPECT_EQ(s1->hash(), std::uint64_t(std::uint32_t(x->seq_no * x->seq_no + x->seq_no)) +
                            std::uint64_t(std::uint32_t(y->seq_no * y->seq_no + y->seq_no)));
  // Pointers with different memory scopes stay apart.
  const op_ptr p = var(gpu_ti<int*>::info, "p");
  const op_ptr a1 = add(p, x), a2 = add(p, x);
  a2->pointer_scope = 1;
  EXPECT_FALSE(a1->equals(*a2));
  // Differences are ordered; multiply-adds are never merged.
  const op_ptr q = var(gpu_ti<int*>::info, "q");
  // The result type is passed in, since the difference of two pointers is a long long and not a
  // pointer.
  const op_ptr d1(new OP_SUB(p, q, gpu_ti<long long>::info));
  const op_ptr d2(new OP_SUB(q, p, gpu_ti<long long>::info));
  const op_ptr d3(new OP_SUB(p, q, gpu_ti<long long>::info));
  EXPECT_FALSE(d1->equals(*d2));
  EXPECT_TRUE(d1->equals(*d3));
  const op_ptr m1(new OP_MAD(x, y, x)), m2(new OP_MAD(x, y, x));
  // The operands are identical in number, order and identity, so only the class's own rule keeps
  // these two apart, in the hash as well as in equals().
  EXPECT_FALSE(m1->equals(*m2));
  EXPECT_NE(m1->hash(), m2->hash());
  // Shifts are not commutative.
  const op_ptr sh1(new OP_SHL(x, y)), sh2(new OP_SHL(y, x)), sh3(new OP_SHL(x, y));
  EXPECT_FALSE(sh1->equals(*sh2));
  EXPECT_TRUE(sh1->equals(*sh3));
  // Comparing nodes of different classes throws instead of returning false, so a caller has to
  // match the classes before it calls equals().
  EXPECT_THROW(s1->equals(*sh1), std::bad_cast);
}

TEST_F(rewrites, known_zero_bits) {
  const op_ptr x = var();
  // The field counts low bits known to be zero: 2 makes x a multiple of 4, and the 5 of y a
  // multiple of 32.
  x->known_zero_bits = 2;
  const op_ptr y = var(gpu_ti<int>::info, "y");
  y->known_zero_bits = 5;
  const op_ptr c = var(gpu_ti<unsigned int>::info, "c");
  c->known_zero_bits = 0;
  struct bits_case {
    const char* name;
    op_ptr n;
    std::int32_t bits;
  };
  // A sum keeps the smaller count, a product adds them: 2 + 5 = 7. A left shift by a constant adds
  // the count, a right shift subtracts it and stops at 0, so 2 - 3 gives 0 and 5 - 3 gives 2. An
  // unknown count leaves a left shift its operand's bits and a right shift none. The first
  // multiply-add takes the smaller of 2 + 5 and the 4 of y + 16.
  const bits_case cases[] = {
      {"x + y", add(x, y), 2},
      {"x * y", mul(x, y), 7},
      {"x + 8", add(x, k(8)), 2},
      {"(x << 4) + 8", add(op_ptr(new OP_SHL(var(gpu_ti<int>::info, "v"), k(4u))), k(8)), 3},
      {"x << 3", op_ptr(new OP_SHL(x, k(3u))), 5},
      {"x >> 3", op_ptr(new OP_SHR(x, k(3u))), 0},
      {"y >> 3", op_ptr(new OP_SHR(y, k(3u))), 2},
      {"x << c", op_ptr(new OP_SHL(x, c)), 2},
      {"y >> c", op_ptr(new OP_SHR(y, c)), 0},
      {"mad x y (y+4)", op_ptr(new OP_MAD(x, y, add(y, k(16)))), 4},
      {"mad x x y", op_ptr(new OP_MAD(x, x, y)), 4},
      {"copy of 8", make_op_copy(k(8)), 3},
      {"local id", op_ptr(new OP_TIDINGRP()), 0},
  };
  for (const bits_case& b : cases) {
    SCOPED_TRACE(b.name);
    // calc_align_bits() works from the field stored in the operands and does not recurse, so the
    // inner node's field is filled in first. For v << 4 it becomes 4, and adding 8, with 3 zero
    // bits, leaves 3.
    if (b.n->ops.size() == 2 && dynamic_cast<OP_ADD*>(b.n.get()) &&
        dynamic_cast<OP_SHL*>(b.n->ops[0].get()))
      b.n->ops[0]->known_zero_bits = b.n->ops[0]->calc_align_bits();
    if (auto* mad = dynamic_cast<OP_MAD*>(b.n.get()); mad && dynamic_cast<OP_ADD*>(mad->ops[2].get()))
      mad->ops[2]->known_zero_bits = mad->ops[2]->calc_align_bits();
    EXPECT_EQ(b.n->calc_align_bits(), b.bits);
  }
  // Pointers have no known zero bits, so neither has their difference (64 - 4096 is no zero).
  const op_ptr p(new OP_ASSIGN<int*>(64)), q(new OP_ASSIGN<int*>(4096));
  EXPECT_EQ(op_ptr(new OP_SUB(p, q, gpu_ti<long long>::info))->calc_align_bits(), 0);
}

TEST_F(rewrites, shift_checks_and_rewrites) {
  const printing_errors printing;  // the test reads the printed messages
  const op_ptr x = var();
  const op_ptr u = var(gpu_ti<unsigned int>::info, "u");
  const op_ptr n = var(gpu_ti<unsigned int>::info, "n");
  struct align_case {
    const char* name;
    op_ptr shift;
    bool replaced;
  };
  // A shift may go only when its result equals its value for every count: 0 << n is 0, and -1 >> n
  // stays -1 because the sign bit is shifted in. The unsigned 0xffffffff takes in zeros from the
  // left, and -1 << n takes them in from the right, so both stay.
  const align_case cases[] = {
      {"x << 0u", op_ptr(new OP_SHL(x, k(0u))), true},
      {"x >> 5u", op_ptr(new OP_SHR(x, k(5u))), false},
      {"0 << n", op_ptr(new OP_SHL(k(0), n)), true},
      {"-1 >> n", op_ptr(new OP_SHR(k(-1), n)), true},
      {"-1 << n", op_ptr(new OP_SHL(k(-1), n)), false},
      {"0xffffffffu >> n", op_ptr(new OP_SHR(k(0xffffffffu), n)), false},
      {"7 >> n", op_ptr(new OP_SHR(k(7), n)), false},
      {"x << n", op_ptr(new OP_SHL(x, n)), false},
  };
  for (const align_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.shift->ops[1]->known_zero_bits = c.shift->ops[1]->calc_align_bits();
    const op_ptr user = make_op_copy(c.shift);
    // The value is remembered before the call, because the user ends up reading either this node
    // or the shift itself.
    op_base* value = c.shift->ops[0].get();
    c.shift->optimize_align();
    EXPECT_EQ(user->ops[0].get(), c.replaced ? value : c.shift.get());
  }

  // A count of the width or more stays: the shift takes it modulo the width.
  const op_ptr big(new OP_SHL(x, k(32u)));
  const op_ptr user = make_op_copy(big);
  testing::internal::CaptureStderr();  // the undefined-behaviour report (its own test)
  EXPECT_NO_THROW(big->optimize_align());
  testing::internal::GetCapturedStderr();
  // Taken modulo 32 the count would be 0 and the result x, yet the shift is kept rather than
  // replaced by x.
  EXPECT_EQ(user->ops[0].get(), big.get());
}

// ---------------------------------------------------------------------------------------------
// Copy removal

class copies : public rewrites {};

// The user list is a ring that ends at the node's own refs_op. It holds one link per operand, so a
// node that reads n twice counts as two users.
std::size_t users_of(op_base* n) {
  std::size_t k = 0;
  for (auto* l = n->refs_op.next; l != &n->refs_op; l = l->next) ++k;
  return k;
}

TEST_F(copies, a_copy_read_directly_is_removed) {
  const op_ptr x = var();
  const op_ptr c = make_op_copy(x);
  add_name(c.get(), "v");
  const op_ptr a = add(c, k(1));
  const op_ptr dep = var(gpu_ti<int>::info, "d");
  add_dependency(c.get(), dep.get());
  // The removal has to act the same for both values of the flag. Here one user reads the copy
  // through both of its operands, and both must be redirected.
  for (bool from_optimizer : {false, true}) {
    SCOPED_TRACE(from_optimizer);
    const op_ptr x2 = var();
    const op_ptr c2 = make_op_copy(x2);
    const op_ptr a2 = add(c2, c2);
    OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c2.get()), from_optimizer);
    EXPECT_EQ(a2->ops[0].get(), x2.get());
    EXPECT_EQ(a2->ops[1].get(), x2.get());
  }
  c->optimize_self();
  EXPECT_EQ(a->ops[0].get(), x.get());
  EXPECT_EQ(users_of(c.get()), 0u);
  EXPECT_EQ(c->ops[0].get(), x.get());  // keeps its operand
  // The name and the dependency attached to the copy pass to the value, so the removal loses
  // neither.
  EXPECT_EQ(x->name_list, (std::vector<std::string>{"v"}));
  EXPECT_TRUE(x->deps.contains(dep.get()));
}

TEST_F(copies, copies_that_stay) {
  // Adds a reader of the copy, tries the removal, and expects that reader to be left alone. Each
  // block below sets up one reason to refuse.
  auto keep = [](const op_ptr& c, const char* why) {
    SCOPED_TRACE(why);
    const op_ptr user = add(c, k(1));
    OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
    EXPECT_EQ(user->ops[0].get(), c.get());
  };
  // Both blocks are declared outside the inner braces so that they outlive the nodes entered in
  // their member lists.
  intrusive_ptr<OP_SCOPE_ENTRY> inner(new OP_SCOPE_ENTRY());
  intrusive_ptr<OP_SCOPE_ENTRY> outer(new OP_SCOPE_ENTRY());
  {
    const op_ptr c = make_op_copy(var());
    c->recorded_in.set(inner, inner->recorded_members);
    keep(c, "recorded in a block");
  }
  {
    const op_ptr prev = var(gpu_ti<int>::info, "prev");
    const op_ptr c = make_op_copy(var());
    // The copy does the work of writing prev's register, so dropping it would lose that write.
    replace_link_assign_op(c.get(), prev.get());
    keep(c, "writes another value's register");
  }
  {
    const op_ptr c = make_op_copy(var());
    const op_ptr later = make_op_copy(var());
    replace_link_assign_op(later.get(), c.get());
    keep(c, "another node writes its register");
  }
  {
    const op_ptr x = var();
    const op_ptr c = make_op_copy(x);
    x->placement.set(outer, outer->placed_members);
    c->placement.set(inner, inner->placed_members);
    keep(c, "placed in an inner block of its value");
  }
  {
    const op_ptr x = var();
    const op_ptr target = var(gpu_ti<int>::info, "t");
    replace_link_assign_op(x.get(), target.get());
    const op_ptr c = make_op_copy(x);
    // The second reader matters: with a single one, the same arrangement is removable, as the next
    // test shows.
    const op_ptr other_user = make_op_copy(c);
    keep(c, "two users, value writes another register");
  }
  {
    const op_ptr x = var();
    const op_ptr w = make_op_copy(var());
    replace_link_assign_op(w.get(), x.get());
    // Once w has written x's register, a reader sent straight to x could see the new content. The
    // copy preserves the old one.
    keep(make_op_copy(x), "the value's register is written later");
  }
  {
    const op_ptr x = var();
    intrusive_ptr<vec_info> g(new vec_info);
    g->slots.resize(2);
    set_vec_info(x.get(), g, 1);
    keep(make_op_copy(x), "the value is a vector lane, the copy is not");
  }
}

TEST_F(copies, one_user_of_a_value_with_a_register_target_is_removable) {
  const op_ptr x = var();
  const op_ptr target = var(gpu_ti<int>::info, "t");
  replace_link_assign_op(x.get(), target.get());
  const op_ptr c = make_op_copy(x);
  const op_ptr user = add(c, k(1));
  OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), false);
  EXPECT_EQ(user->ops[0].get(), x.get());
}

TEST_F(copies, vector_lanes_need_the_matching_split_part) {
  const op_ptr whole = var(gpu_ti<unsigned long long>::info, "w");
  // The copy sits in lane 2. Reading part 2 of the split puts the value in the matching lane, so
  // the copy can go; part 1 would land in the wrong lane, so the copy stays.
  for (unsigned part : {2u, 1u}) {
    SCOPED_TRACE(part);
    const op_ptr x(new OP_SPLIT<unsigned short, 4>(whole, part));
    const op_ptr c = make_op_copy(x);
    intrusive_ptr<vec_info> g(new vec_info);
    g->slots.resize(4);
    set_vec_info(c.get(), g, 2);
    const op_ptr user = add(c, k(static_cast<unsigned short>(1)));
    OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
    EXPECT_EQ(user->ops[0].get(), part == 2 ? x.get() : c.get());
  }
  // A value that is not a split part has no lane to match, so its copy stays even in lane 0.
  const op_ptr c = make_op_copy(var());
  intrusive_ptr<vec_info> g(new vec_info);
  g->slots.resize(4);
  set_vec_info(c.get(), g, 0);
  const op_ptr user = add(c, k(1));
  OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
  EXPECT_EQ(user->ops[0].get(), c.get());
}

TEST_F(copies, a_copy_into_its_own_value_leaves_the_block_exits) {
  const op_ptr x = var();
  const op_ptr c = make_op_copy(x);
  // The copy now writes the register of the very value it reads, which makes the write itself
  // pointless.
  replace_link_assign_op(c.get(), x.get());
  const op_ptr dep = var(gpu_ti<int>::info, "d");
  add_dependency(c.get(), dep.get());
  const op_ptr other = var(gpu_ti<int>::info, "o");
  intrusive_ptr<OP_SCOPE_EXIT> exit(new OP_SCOPE_EXIT());
  // The copy stands at positions 1 and 3, so the removal must cope with the list shrinking as it
  // goes; both entries of the other operand have to survive.
  push_operand(exit.get(), other);
  push_operand(exit.get(), c);
  push_operand(exit.get(), other);
  push_operand(exit.get(), c);
  const op_ptr user = add(c, k(1));
  c->optimisation_stage = 4;
  OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), false);
  EXPECT_FALSE(c->replace);
  EXPECT_TRUE(c->deps.empty());
  EXPECT_EQ(c->deps_sum, 0u);
  // The stage was 4 before the call. Back at 0, the copy goes through the optimiser again, now
  // without its register target.
  EXPECT_EQ(c->optimisation_stage, 0);
  ASSERT_EQ(exit->ops.size(), 2u);
  EXPECT_EQ(exit->ops[0].get(), other.get());
  EXPECT_EQ(exit->ops[1].get(), other.get());
  EXPECT_EQ(user->ops[0].get(), c.get());  // left in place this time
  EXPECT_EQ(users_of(c.get()), 1u);
  // A second call removes it.
  OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
  // The first call cleared the register target and took the copy out of the block exit, so nothing
  // holds it back any more.
  EXPECT_EQ(user->ops[0].get(), x.get());
}

}  // namespace
