// Conversions and reinterpretations: their rewrites, known zero bits, memory scopes, merging,
// folding of pointer reinterpretations and the exact results of conversion folds at the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::bits;
using tamrix::test::fold;
using tamrix::test::k;
using tamrix::test::reg;

using half = half_float::half;
using ull = unsigned long long;
using uchar = unsigned char;

template <class T>
op_ptr reinterpret(const op_ptr& x) {
  return op_ptr(new OP_REINTERPRET<T>(x));
}
template <class T>
op_ptr convert(const op_ptr& x) {
  return op_ptr(new OP_CONVERT<T>(x));
}
// A register node marked as not yet emitted, because several rewrites leave emitted operands
// alone. The default scope 2 is also the one a pointer gets when it is made from a value that is
// not a pointer.
op_ptr var(const gpu_ti_base& t, const char* name, std::int32_t scope = 2) {
  op_ptr n = reg(name, t);
  n->emitted = false;
  n->pointer_scope = scope;
  return n;
}

class reinterpretations : public tamrix::test::statement_fixture {};

// A user of n, and n's place after the rewrite: what the user reads.
struct watched {
  // A rewrite may put a new node in n's place, which shows only in the nodes that read n. The copy
  // made here is such a reader, so it has to be created before the rewrite runs. The pointer from
  // now() is not owning and is good until the next rewrite.
  explicit watched(const op_ptr& n) : user(make_op_copy(n)) {}
  op_base* now() const { return user->ops[0].get(); }
  op_ptr user;
};

TEST_F(reinterpretations, a_reinterpretation_of_a_reinterpretation_reads_its_operand) {
  const op_ptr f = var(gpu_ti<float>::info, "f");
  const op_ptr inner = reinterpret<int>(f);
  inner->name_list = {"bits"};
  const op_ptr outer = reinterpret<float>(inner);
  outer->name_list = {"back"};
  const watched w(outer);
  // The first pass only skips the inner node: outer now reads f directly and takes over the name
  // "bits" after its own. That leaves a float reinterpreted as float, which the next pass turns
  // into a copy.
  outer->optimize_other();
  EXPECT_EQ(outer->ops[0].get(), f.get());
  EXPECT_EQ(outer->name_list, (std::vector<std::string>{"back", "bits"}));
  // Outer was the inner node's one reader, so after the rewrite no one reads it.
  EXPECT_EQ(inner->refs_op.linked(), false);
  // Now of its operand's own type: it becomes a copy of the operand, with its names.
  outer->optimize_other();
  auto* copy = dynamic_cast<OP_COPY*>(w.now());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops[0].get(), f.get());
  EXPECT_EQ(copy->name_list, (std::vector<std::string>{"back", "bits"}));
  EXPECT_FALSE(outer->refs_op.linked());

  // int -> float -> unsigned int reads the int directly and stays a reinterpretation.
  const op_ptr i = var(gpu_ti<int>::info, "i");
  const op_ptr u = reinterpret<unsigned int>(reinterpret<float>(i));
  const watched wu(u);
  u->optimize_other();
  // The second pass must change nothing: int to unsigned int is still a change of type, so there
  // is no copy to fall back to as in the float case above.
  u->optimize_other();
  EXPECT_EQ(wu.now(), u.get());
  EXPECT_EQ(u->ops[0].get(), i.get());
  // Once i counts as emitted, loading u refers to it by name. The load returns the new register's
  // name and appends the statement to the body.
  i->emitted = true;
  EXPECT_EQ(u->load(nullptr, true), "r5");
  EXPECT_EQ(gen_state().body.str(), "uint r5 = reinterpret<uint>(i);\n");
}

TEST_F(reinterpretations, an_emitted_inner_reinterpretation_stays) {
  const op_ptr inner = reinterpret<int>(var(gpu_ti<float>::info, "f"));
  // An emitted node already has its statement in the body, so outer keeps reading that result
  // instead of reaching past it to f.
  inner->emitted = true;
  const op_ptr outer = reinterpret<float>(inner);
  const watched w(outer);
  outer->optimize_other();
  EXPECT_EQ(outer->ops[0].get(), inner.get());
  EXPECT_EQ(w.now(), outer.get());
}

// Adding in two's complement gives the same bits for signed and unsigned operands, so int(a + b)
// can become int(a) + int(b), each operand with its own reinterpretation and in the same order.
// This does not hold for a float target, where the addition itself would become a floating one.
TEST_F(reinterpretations, sums_of_integers_are_summed_after_reinterpretation) {
  const op_ptr a = var(gpu_ti<unsigned int>::info, "a"), b = var(gpu_ti<unsigned int>::info, "b");
  const op_ptr r = reinterpret<int>(op_ptr(new OP_ADD(a, b)));
  const watched w(r);
  r->optimize_other();
  auto* sum = dynamic_cast<OP_ADD*>(w.now());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->type_info(), &gpu_ti<int>::info);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(dynamic_cast<OP_REINTERPRET<int>*>(sum->ops[i].get()), nullptr);
    EXPECT_EQ(sum->ops[i]->ops[0].get(), (i ? b : a).get());
  }
  // Floating reinterpretations of a sum, and emitted sums, stay.
  const op_ptr i1 = var(gpu_ti<int>::info, "i"), i2 = var(gpu_ti<int>::info, "j");
  const op_ptr emitted_sum(new OP_ADD(i1, i2));
  emitted_sum->emitted = true;
  for (const op_ptr& n : {reinterpret<float>(op_ptr(new OP_ADD(i1, i2))),
                          reinterpret<unsigned int>(emitted_sum)}) {
    const watched v(n);
    n->optimize_other();
    EXPECT_EQ(v.now(), n.get());
  }
}

TEST_F(reinterpretations, the_same_type_text_is_written_as_an_assignment) {
  const op_ptr p = reg("p", gpu_ti<float*>::info);
  p->pointer_scope = 1;
  const op_ptr q = reinterpret<float*>(p);
  const watched w(q);
  // Optimised, it is a copy of its operand; written as recorded, a plain assignment.
  q->optimize_other();
  auto* copy = dynamic_cast<OP_COPY*>(w.now());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops[0].get(), p.get());
  // The copy must keep the scope of p. Scope 1 is what shows up as threadgroup in the text below.
  EXPECT_EQ(copy->pointer_scope, 1);
  EXPECT_EQ(q->load(nullptr, true), "r5");
  EXPECT_EQ(gen_state().body.str(), "threadgroup float* r5 = p;\n");
}

TEST_F(reinterpretations, a_reinterpretation_of_a_combine_is_a_combine_of_the_same_parts) {
  const op_ptr c[4] = {var(gpu_ti<uchar>::info, "c0"), var(gpu_ti<uchar>::info, "c1"),
                       var(gpu_ti<uchar>::info, "c2"), var(gpu_ti<uchar>::info, "c3")};
  const op_ptr bytes(new OP_COMBINE<int, 4>(op_vector(c, c + 4)));
  const op_ptr u = reinterpret<unsigned int>(bytes);
  const watched w(u);
  // This rewrite belongs to optimize_self, unlike the ones above, which run in optimize_other.
  u->optimize_self();
  ASSERT_NE((dynamic_cast<OP_COMBINE<unsigned int, 4>*>(w.now())), nullptr);
  ASSERT_EQ(w.now()->ops.size(), 4u);
  // The same parts, through the copies a combine makes of them.
  const auto part = [](op_base* n) {
    while (dynamic_cast<OP_COPY*>(n) != nullptr) n = n->ops[0].get();
    return n;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(part(w.now()->ops[i].get()), c[i].get()) << i;

  const op_ptr halves(new OP_COMBINE<ull, 2>(
      op_vector{var(gpu_ti<unsigned int>::info, "lo"), var(gpu_ti<unsigned int>::info, "hi")}));
  const op_ptr d = reinterpret<double>(halves);
  const watched wd(d);
  d->optimize_self();
  EXPECT_NE((dynamic_cast<OP_COMBINE<double, 2>*>(wd.now())), nullptr);
  // A pointer stays a reinterpretation of the combine.
  const op_ptr p = reinterpret<int*>(halves);
  const watched wp(p);
  p->optimize_self();
  EXPECT_EQ(wp.now(), p.get());
}

// For plain int and unsigned int the conversion changes no bits, so it becomes a reinterpretation.
// The short case, the conversion to the same type and the checknan operand stay conversions.
// Comparing typeid checks the exact class of the node in place, and whichever class it is, it
// reads the original operand and asks for no NaN check.
TEST_F(reinterpretations, conversions_between_int_and_unsigned_int_keep_the_bits) {
  const op_ptr i = var(gpu_ti<int>::info, "i"), u = var(gpu_ti<unsigned int>::info, "u");
  const op_ptr s = var(gpu_ti<short>::info, "s");
  const op_ptr checked = var(gpu_ti<checknan<int>>::info, "c");
  struct conversion_case {
    const char* name;
    op_ptr node;
    const std::type_info& after;
  } cases[] = {
      {"int to unsigned int", convert<unsigned int>(i), typeid(OP_REINTERPRET<unsigned int>)},
      {"unsigned int to int", convert<int>(u), typeid(OP_REINTERPRET<int>)},
      {"short to unsigned short", convert<unsigned short>(s), typeid(OP_CONVERT<unsigned short>)},
      {"unsigned int to unsigned int", convert<unsigned int>(u),
       typeid(OP_CONVERT<unsigned int>)},
      {"debug int to unsigned int", convert<unsigned int>(checked),
       typeid(OP_CONVERT<unsigned int>)},
  };
  for (conversion_case& c : cases) {
    SCOPED_TRACE(c.name);
    const watched w(c.node);
    c.node->optimize_other();
    EXPECT_EQ(typeid(*w.now()), c.after);
    EXPECT_EQ(w.now()->ops[0].get(), c.node->ops[0].get());
    EXPECT_FALSE(w.now()->calc_checknan());
  }
}

// A conversion to a narrower integer keeps the low bits, so its known zeros carry over. The count
// 1000000 stands for the value zero and passes through uncapped. A conversion to float keeps none:
// 16 * (2^24 - 1) has four zero bits at the bottom, but as a float it is 0x4d7fffff, with the
// lowest bit set. A reinterpretation keeps the pattern and so the whole count.
TEST_F(reinterpretations, known_zero_bits) {
  const op_ptr i = var(gpu_ti<int>::info, "i");
  const op_ptr f = var(gpu_ti<float>::info, "f");
  struct align_case {
    const char* name;
    std::function<op_ptr(const op_ptr&)> make;
    // A reference to the variable itself, since the loop writes the case's count into the operand
    // before it builds the node that reads it.
    const op_ptr& operand;
    std::int32_t operand_bits, expected;
  } cases[] = {
      {"int to unsigned short", convert<unsigned short>, i, 4, 4},
      {"zero int to unsigned short", convert<unsigned short>, i, 1000000, 1000000},
      {"int to float", convert<float>, i, 4, 0},
      {"float to int", convert<int>, f, 4, 0},
      // Any value other than zero converts to the bool 1.
      {"int to bool", convert<bool>, i, 4, 0},
      {"zero int to bool", convert<bool>, i, 1000000, 1000000},
      {"reinterpretation", reinterpret<float>, i, 7, 7},
  };
  for (const align_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.operand->known_zero_bits = c.operand_bits;
    EXPECT_EQ(c.make(c.operand)->calc_align_bits(), c.expected);
  }
}

TEST_F(reinterpretations, pointer_memory_scopes) {
  const op_ptr l = var(gpu_ti<long long>::info, "l");
  const op_ptr shared = var(gpu_ti<int*>::info, "p", 1);
  const op_ptr priv = var(gpu_ti<checknan<int>*>::info, "q", 0);
  EXPECT_EQ(reinterpret<float*>(l)->pointer_scope, 2);
  EXPECT_EQ(reinterpret<float*>(l)->type_info(), &gpu_ti<float*>::info);
  // The scope 0 set on the double is ignored, because a scope is inherited from pointer operands
  // only.
  EXPECT_EQ(reinterpret<float*>(var(gpu_ti<double>::info, "d", 0))->pointer_scope, 2);
  EXPECT_EQ(reinterpret<float*>(shared)->pointer_scope, 1);
  EXPECT_EQ(reinterpret<float*>(priv)->pointer_scope, 0);
  // Through a 64-bit integer the scope is lost, also once the optimiser reads the pointer.
  const op_ptr p = reinterpret<float*>(reinterpret<ull>(shared));
  EXPECT_EQ(p->pointer_scope, 2);
  // The optimiser makes p read the shared pointer directly, but the scope was fixed when p was
  // built and is not taken again from the new operand.
  p->optimize_other();
  EXPECT_EQ(p->ops[0].get(), shared.get());
  EXPECT_EQ(p->pointer_scope, 2);

  const op_ptr a = reinterpret<int*>(l), b = reinterpret<int*>(l), c = reinterpret<float*>(l);
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_TRUE(a->equals(*b));
  // The target type is not part of the hash, so nodes that differ only in it collide. Telling them
  // apart is left to equals, and without that check an int* and a float* would pass for the same
  // value.
  EXPECT_EQ(a->hash(), c->hash());
  EXPECT_FALSE(a->equals(*c));
}

// ---------------------------------------------------------------------------------------------
// Folding

TEST_F(reinterpretations, eight_byte_constants_fold_into_pointer_constants) {
  struct pointer_case {
    const char* name;
    op_ptr operand;
    std::uint64_t expected;
  } cases[] = {
      {"double 1.0", k(1.0), 0x3ff0000000000000ull},
      {"double -0.0", k(-0.0), 0x8000000000000000ull},
      {"long long -1", k(-1ll), ~0ull},
      {"unsigned long long 0", k(0ull), 0},
  };
  for (const pointer_case& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr n = reinterpret<float*>(c.operand);
    n->name_list = {"p"};
    bool folded = false;
    const op_ptr r = fold(n, &folded);
    EXPECT_TRUE(folded);
    auto* constant = dynamic_cast<OP_ASSIGN<float*>*>(r.get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->value, c.expected);
    EXPECT_EQ(constant->type_info(), &gpu_ti<float*>::info);
    EXPECT_EQ(constant->pointer_scope, 2);
    // The constant's own text first, then the names of the folded node.
    ASSERT_EQ(constant->name_list.size(), 2u);
    EXPECT_EQ(constant->name_list[1], "p");
  }
  const op_ptr d = reinterpret<checknan<float>*>(k(1.0));
  const op_ptr rd = fold(d);
  EXPECT_EQ(dynamic_cast<OP_ASSIGN<checknan<float>*>&>(*rd).value, 0x3ff0000000000000ull);
}

TEST_F(reinterpretations, constants_of_another_width_are_not_folded) {
  // Source and target differ in size in each of these, for example 4 bytes into an 8-byte pointer
  // or a 1-byte bool into an int, so there is no bit pattern to carry over exactly.
  const std::function<op_ptr()> refused[] = {
      [] { return reinterpret<int*>(k(1)); },
      [] { return reinterpret<int*>(k(1.0f)); },
      [] { return reinterpret<int*>(k(half(1.0f))); },
      [] { return reinterpret<int*>(k(true)); },
      [] { return reinterpret<float>(k(1.0)); },
      [] { return reinterpret<half>(k(1)); },
      [] { return reinterpret<int>(k(true)); },
  };
  for (const auto& make : refused) {
    const op_ptr n = make();
    op_base* operand = n->ops[0].get();
    const op_ptr user = make_op_copy(n);
    // Asks the operand's type directly. A refusal must leave the graph as it was: the user still
    // reads n, and n still reads the same operand.
    EXPECT_FALSE(operand->type_info()->compute_constant(*n));
    EXPECT_EQ(user->ops[0].get(), n.get());
    EXPECT_EQ(n->ops[0].get(), operand);
  }
  // Values that are not constants are not folded, whatever their width.
  bool folded = true;
  const op_ptr n = reinterpret<float*>(var(gpu_ti<int>::info, "i"));
  EXPECT_EQ(fold(n, &folded), n);
  EXPECT_FALSE(folded);
  EXPECT_FALSE(reinterpret<float>(var(gpu_ti<double>::info, "d"))->compute_constant(0.0));
}

// The bits are carried over without conversion: int 1 as a float is the smallest subnormal with
// pattern 1, where a conversion would give 1.0f. Patterns of small types are widened with zeros,
// so unsigned char 200 as signed char reads 0xc8 and short -1 as half reads 0xffff, without sign
// extension.
TEST_F(reinterpretations, reinterpretation_folds_keep_every_bit) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  struct bits_case {
    const char* name;
    op_ptr node;
    std::uint64_t expected;
  } cases[] = {
      {"float 1.0 as int", reinterpret<int>(k(1.0f)), 1065353216},
      {"float -0.0 as unsigned int", reinterpret<unsigned int>(k(-0.0f)), 2147483648u},
      {"int 1 as float", reinterpret<float>(k(1)), 1},
      {"long long 1 as double", reinterpret<double>(k(1ll)), 1},
      {"unsigned char 200 as signed char", reinterpret<signed char>(k(uchar(200))), 0xc8},
      {"bool true as unsigned char", reinterpret<uchar>(k(true)), 1},
      {"half 1.0 as unsigned short", reinterpret<unsigned short>(k(half(1.0f))), 0x3c00},
      {"short -1 as half", reinterpret<half>(k(short(-1))), 0xffff},
      {"float NaN as int", reinterpret<int>(k(nanf)), bits(nanf)},
  };
  for (const bits_case& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr r = fold(c.node);
    // The common base class of the constants lets one loop check all target types. The reference
    // cast throws if the result is not a constant, which fails the test.
    auto& constant = dynamic_cast<op_assignment&>(*r);
    EXPECT_EQ(constant.type_info(), c.node->type_info());
    EXPECT_EQ(constant.raw_bits(), c.expected);
  }
}

// The source type is deduced from the argument, so the literal's suffix picks it: 3.9f tests
// float, 3.9 would test double. The result comes back as raw bits, which lets one table hold all
// target types.
template <class T, class S>
std::uint64_t converted_bits(S v) {
  const op_ptr r = fold(convert<T>(k(v)));
  auto& constant = dynamic_cast<OP_ASSIGN<T>&>(*r);
  return bits(constant.value);
}

// Conversions to int and unsigned int clamp: 1e10 gives 2147483647 and -1 to unsigned int gives 0.
// Narrower targets behave as if going through int and keeping the low bits: -3.9 becomes -3 and
// then 253, 70000 becomes 4464, and 1e10 to short becomes 0xffff. NaN gives 0 as an int but true
// as a bool.
TEST_F(reinterpretations, conversion_folds_at_the_edges) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  const half inf(INFINITY);
  // Results in half round ties to even. 65520 lies midway between 65504 and 65536 and goes to
  // infinity, while 65519 stays at 65504. 2^-25 is half the smallest subnormal and goes to zero.
  // The double 1 + 2^-11 + 2^-40 gives 1.0, as when rounded to float first: that drops 2^-40 and
  // leaves a tie.
  struct edge_case {
    const char* name;
    std::uint64_t got, expected;
  } cases[] = {
      {"float 3.9 to int", converted_bits<int>(3.9f), 3},
      {"float -3.9 to unsigned char", converted_bits<uchar>(-3.9f), 253},
      {"float -1 to unsigned int", converted_bits<unsigned int>(-1.0f), 0},
      {"float -1 to unsigned long long", converted_bits<ull>(-1.0f), 0},
      {"float -1 to unsigned short", converted_bits<unsigned short>(-1.0f), 65535},
      {"float 1e10 to int", converted_bits<int>(1e10f), 2147483647},
      {"float 1e10 to unsigned int", converted_bits<unsigned int>(1e10f), 4294967295u},
      {"float 1e10 to short", converted_bits<short>(1e10f), 0xffff},
      {"float -1e10 to short", converted_bits<short>(-1e10f), 0},
      {"float 300 to unsigned char", converted_bits<uchar>(300.0f), 44},
      {"float 70000 to unsigned short", converted_bits<unsigned short>(70000.0f), 4464},
      {"float NaN to int", converted_bits<int>(nanf), 0},
      {"float NaN to bool", converted_bits<bool>(nanf), 1},
      {"float -0 to bool", converted_bits<bool>(-0.0f), 0},
      {"half infinity to int", converted_bits<int>(inf), 2147483647},
      {"half -1 to unsigned short", converted_bits<unsigned short>(half(-1.0f)), 65535},
      {"double 1 + 2^-11 + 2^-40 to half",
       converted_bits<half>(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)), 0x3c00},
      {"float 65519 to half", converted_bits<half>(65519.0f), 0x7bff},
      {"float 65520 to half", converted_bits<half>(65520.0f), 0x7c00},
      {"float 2^-25 to half", converted_bits<half>(std::ldexp(1.0f, -25)), 0},
      {"int 2049 to half", converted_bits<half>(2049), bits(half(2048.0f))},
      {"int 2051 to half", converted_bits<half>(2051), bits(half(2052.0f))},
      {"long long max to float", converted_bits<float>(std::numeric_limits<long long>::max()),
       bits(std::ldexp(1.0f, 63))},
      {"unsigned long long max to double", converted_bits<double>(~0ull),
       bits(std::ldexp(1.0, 64))},
      {"long long 2^32 + 5 to int", converted_bits<int>((1ll << 32) + 5), 5},
      {"bool true to half", converted_bits<half>(true), 0x3c00},
  };
  // The folds have already run while the table was being filled, so this loop only compares, and a
  // mismatch does not stop the remaining cases.
  for (const edge_case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Texts on other backends

TEST_F(reinterpretations, only_pointer_casts_have_texts_off_metal) {
  // Selects a backend other than Metal for this test; the node is built and loaded after the
  // change so that its text follows it.
  device.backend_id = 1;
  const op_ptr l = reg("l1", gpu_ti<long long>::info);
  const op_ptr n = reinterpret<int*>(l);
  // The type text of other backends is not what is tested here: the form of the cast is.
  const std::string dst = n->load(nullptr, true);
  // The statement starts with a declared type, so the comparison begins at the register name and
  // covers the cast, its operand and the end of the line.
  EXPECT_EQ(gen_state().body.str().substr(gen_state().body.str().find(dst + " = (")),
            dst + " = (" + type_str(*n) + ")l1;\n");
  // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test, and
  // both forms can be checked one after the other.
  EXPECT_DEATH(reinterpret<int>(reg("f", gpu_ti<float>::info))->load(nullptr, true),
               "TAMRIX: Internal error.");
  EXPECT_DEATH(convert<int>(reg("f", gpu_ti<float>::info))->load(nullptr, true),
               "TAMRIX: Internal error.");
}

}  // namespace
