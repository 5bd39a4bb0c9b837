// Splits and combines: their statements, equality, the halving of split pairs, the merging of
// split pairs inside combines, and their folding, which must agree with the statements run on
// Soft Metal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "fold_execute.hpp"
#include "op_test_support.hpp"

using namespace tamrix::impl;

namespace {

using tamrix::test::exec_case;
using tamrix::test::k;
using tamrix::test::reg;
using tamrix::test::statement_fixture;

using half = half_float::half;
using ll = long long;
using ull = unsigned long long;
using schar = signed char;
using uchar = unsigned char;
using ushort = unsigned short;

// Also true for classes derived from T, and false for a null pointer. Tests that need the exact
// class compare typeid instead.
template <class T>
bool is(const op_base* n) {
  return dynamic_cast<const T*>(n) != nullptr;
}

// The combine of the given parts, each part read directly instead of through its copy (as when
// copy removal has taken the copies out), so that constant parts fold.
template <class T, int N>
op_ptr combine_reading(const op_vector& parts) {
  const op_ptr c(new OP_COMBINE<T, N>(parts));
  // The constructor puts a copy in front of every part. Moving the users of that copy over to the
  // part makes the combine read the part itself. Without this step operand 0 would be a copy and
  // not a constant, and no fold would start.
  for (int i = 0; i < N; ++i) move_lists(c->ops[std::size_t(i)].ptr, parts[std::size_t(i)]);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Folding against execution

template <class T, int N, class X>
void split_cases(std::vector<exec_case>& c, std::vector<X> values) {
  // One case per value and position, so two values cut into four give eight. The running size of
  // the list goes into the name and keeps names unique even when two cases share their types. The
  // lambda captures by value because it runs long after these loops have ended.
  for (X v : values)
    for (Tuint pos = 0; pos < Tuint(N); ++pos)
      c.push_back({std::string("split ") + typeid(X).name() + " into " + typeid(T).name() + " x" +
                       std::to_string(N) + " part " + std::to_string(pos) + " #" +
                       std::to_string(c.size()),
                   [v, pos] { return op_ptr(new OP_SPLIT<T, N>(k(v), pos)); }});
}

template <class T, int N, class X>
void combine_cases(std::vector<exec_case>& c, std::vector<std::vector<X>> lists) {
  for (const auto& parts : lists)
    c.push_back({std::string("combine ") + typeid(X).name() + " into " + typeid(T).name() +
                     " #" + std::to_string(c.size()),
                 [parts] {
                   // The constants are made inside the lambda, so every call yields a graph of its
                   // own that folding or execution may change freely.
                   op_vector p;
                   for (X v : parts) p.push_back(k(v));
                   return combine_reading<T, N>(p);
                 }});
}

// Part 0 is the lowest: 0x12345678 cut into bytes gives 0x78, 0x56, 0x34, 0x12, and the combine of
// those four gives the number back. The values are chosen for what could go wrong on the way:
// negative parts that must not spill into their neighbours, negative zeros, and NaN bit patterns.
std::vector<exec_case> part_cases() {
  std::vector<exec_case> c;
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  split_cases<uchar, 4, int>(c, {-1, 0x12345678});
  split_cases<schar, 4, unsigned>(c, {0x80ff7f01u});
  split_cases<uchar, 4, float>(c, {1.0f, -0.0f});
  split_cases<schar, 2, short>(c, {short(0x80ff)});
  split_cases<uchar, 2, half>(c, {half(1.0f)});
  split_cases<uchar, 2, ushort>(c, {0xbeef});
  split_cases<ushort, 4, ll>(c, {0x0807060504030201ll});
  split_cases<short, 4, ull>(c, {0x8000ffff00017fffull});
  split_cases<half, 4, double>(c, {1.0});
  split_cases<ushort, 2, float>(c, {1.0f});
  // Position 0 is 0xbc00, the half -1, and position 1 is 0x3c00, the half 1, so swapped positions
  // would show as a wrong sign.
  split_cases<half, 2, unsigned>(c, {0x3c00bc00u});
  split_cases<short, 2, int>(c, {-2});
  split_cases<int, 2, ll>(c, {-2, 0x0807060504030201ll});
  split_cases<unsigned, 2, double>(c, {1.0});
  split_cases<float, 2, double>(c, {1.0});
  split_cases<float, 2, ull>(c, {0x7fc1234500000001ull});  // a NaN part
  combine_cases<int, 4, schar>(c, {{-1, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}});
  // The first list joins to 0x3f800000, which is 1.0f. The second joins to 0x7fc00001, a NaN whose
  // low bit has to survive.
  combine_cases<float, 4, uchar>(c, {{0, 0, 0x80, 0x3f}, {1, 0, 0xc0, 0x7f}});
  combine_cases<short, 2, uchar>(c, {{0xff, 0xff}});
  combine_cases<ushort, 2, schar>(c, {{-1, -128}});
  combine_cases<half, 2, uchar>(c, {{0x00, 0x3c}});
  combine_cases<unsigned, 2, half>(c, {{half(1.0f), half(-2.0f)}});
  combine_cases<float, 2, ushort>(c, {{0x0000, 0x3f80}});
  // The low part -1 must not extend its sign into the upper half: the result is 0x0000ffff, or
  // 65535, and not -1.
  combine_cases<int, 2, short>(c, {{-1, 0}});
  combine_cases<ll, 4, half>(c, {{half(1.0f), half(0.0f), half(-0.0f), half(2.0f)}});
  combine_cases<ull, 4, short>(c, {{-1, 0, 0, -1}});
  // 1.875f has the bits 0x3ff00000, which over a zero low word are the double 1.0. The second list
  // puts a NaN in the low word, where it is just bits.
  combine_cases<double, 2, float>(c, {{0.0f, 1.875f}, {nanf, 1.0f}});
  combine_cases<double, 2, unsigned>(c, {{0u, 0x3ff00000u}});
  // -2 and -1 join to the long long -2. With -1 and 0 the result is 4294967295, since the low part
  // is taken without its sign.
  combine_cases<ll, 2, int>(c, {{-2, -1}, {-1, 0}});
  return c;
}

TEST(split_combine, parts_fold_as_they_execute) {
  tamrix::test::expect_folded_as_executed(part_cases());
}

// ---------------------------------------------------------------------------------------------
// Split statements

using split_texts = statement_fixture;

TEST_F(split_texts, metal_reads_a_component_of_the_vector_of_parts) {
  const op_ptr x = reg("r7", gpu_ti<unsigned>::info);
  std::string expected;
  // The position picks the letter and, since every load takes the next free register, also the
  // number: part 2 is written to r7 from component z. The four statements gather in one body text.
  for (Tuint pos = 0; pos < 4; ++pos) {
    op_ptr s(new OP_SPLIT<uchar, 4>(x, pos));
    s->load();
    expected += "uchar r" + std::to_string(5 + pos) + " = reinterpret<uchar4>(r7)." +
                "xyzw"[pos] + ";\n";
  }
  EXPECT_EQ(gen_state().body.str(), expected);

  reset_generation_state();
  // The expected register is r9 and not r5: the four loads above used r5 to r8, and resetting the
  // generation state empties the text without restarting the register numbers.
  op_ptr f(new OP_SPLIT<float, 2>(reg("r5", gpu_ti<double>::info), 1));
  f->load();
  EXPECT_EQ(gen_state().body.str(), "float r9 = reinterpret<float2>(r5).y;\n");
}

TEST_F(split_texts, a_lane_of_a_vector_register_takes_its_part) {
  const op_ptr x = reg("r7", gpu_ti<unsigned>::info);
  op_ptr s0(new OP_SPLIT<uchar, 4>(x, 0)), s1(new OP_SPLIT<uchar, 4>(x, 1));
  intrusive_ptr<vec_info> group(new vec_info);
  set_vec_info(s0.get(), group, 0);
  set_vec_info(s1.get(), group, 1);
  // Only the second lane is loaded, yet both assignments are expected, in lane order. Loading any
  // member writes the whole group, and the group's two lanes make the register a uchar2.
  s1->load();
  EXPECT_EQ(gen_state().decls.str(), "uchar2 v0;\n");
  EXPECT_EQ(gen_state().body.str(),
            "v0.x = reinterpret<uchar4>(r7).x;\nv0.y = reinterpret<uchar4>(r7).y;\n");
}

TEST_F(split_texts, other_backends_index_an_array_of_parts) {
  // The fixture's device is already current, so changing its field is enough to switch the kind of
  // text that is written.
  device.backend_id = 1;
  op_ptr f(new OP_SPLIT<float, 2>(reg("r5", gpu_ti<double>::info), 1));
  f->load();
  EXPECT_EQ(gen_state().body.str(), "float r5 = reinterpret<array<float, 2>>(r5)[1];\n");

  // A debug value names its debug type, which no GPU backend has.
  op_ptr d(new OP_SPLIT<uchar, 4>(reg("r3", gpu_ti<unsigned>::info), 2));
  d->checknan_flag = true;
  // The text is cleared so that the check below sees only the message of this call.
  last_error_text().clear();
  EXPECT_THROW(d->calc(), EX::syntax);
  EXPECT_EQ(last_error_text(), "Sorry, the use of debug types is only allowed on the cpu backend.");
}

// ---------------------------------------------------------------------------------------------
// Split nodes

struct div2_case {
  const char* name;
  std::function<op_ptr(const op_ptr&)> split;
  // Held by reference, which is fine because the objects that typeid yields live as long as the
  // program.
  const std::type_info& made;
  Tuint pos;  // of the made split
};

TEST(split_nodes, neighbouring_parts_halve_into_the_unsigned_type_of_twice_the_width) {
  const op_ptr x = reg("x", gpu_ti<ull>::info);
  // The position halves along with the number of parts: parts 2 and 3 of four are part 1 of two. A
  // pair out of two parts is the whole value and becomes a copy. Signedness and floating type are
  // dropped, so short and half both lead to unsigned. Parts of eight bytes have no wider type to
  // go to and stay at unsigned long long.
  const div2_case cases[] = {
      {"short 2 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<short, 4>(v, 2)); },
       typeid(OP_SPLIT<unsigned, 2>), 1},
      {"half 0 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<half, 4>(v, 0)); },
       typeid(OP_SPLIT<unsigned, 2>), 0},
      {"signed char 2 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<schar, 4>(v, 2)); },
       typeid(OP_SPLIT<ushort, 2>), 1},
      {"float 2 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<float, 4>(v, 2)); },
       typeid(OP_SPLIT<ull, 2>), 1},
      {"double 2 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<double, 4>(v, 2)); },
       typeid(OP_SPLIT<ull, 2>), 1},
      {"float* 2 of 4", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<float*, 4>(v, 2)); },
       typeid(OP_SPLIT<ull, 2>), 1},
      {"int 0 of 2", [](const op_ptr& v) { return op_ptr(new OP_SPLIT<int, 2>(v, 0)); },
       typeid(OP_COPY), 0},
      {"checknan<bool>* 0 of 2",
       [](const op_ptr& v) { return op_ptr(new OP_SPLIT<checknan<bool>*, 2>(v, 0)); },
       typeid(OP_COPY), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr s = c.split(x);
    const op_ptr m = dynamic_cast<op_split&>(*s).make_div2_help();
    // typeid compares the exact class, template arguments included, so a split into signed parts
    // would not pass for one into unsigned parts.
    ASSERT_EQ(typeid(*m), c.made);
    EXPECT_EQ(m->ops[0].get(), x.get());
    EXPECT_EQ(s->ops[0].get(), x.get());  // the split itself is unchanged
    if (auto* half_split = dynamic_cast<op_split*>(m.get())) {
      EXPECT_EQ(half_split->pos, c.pos);
      EXPECT_EQ(half_split->num_parts(), 2u);
    } else {
      // A copy stands for the whole value and so has the type of x, not that of the part.
      EXPECT_EQ(m->type_info(), x->type_info());
    }
  }
}

TEST(split_nodes, halving_a_pair_that_does_not_start_a_pair_ends_the_process) {
  const op_ptr x = reg("x", gpu_ti<ull>::info);
  const op_ptr odd(new OP_SPLIT<uchar, 4>(x, 1));
  const op_ptr second(new OP_SPLIT<int, 2>(x, 1));
  // The death checks run the call in a child process and match its error output, which lets the
  // second check run after the first. Callers have to test the position themselves: part 1 of four
  // and part 1 of two both sit in the upper half of their pair.
  EXPECT_DEATH(dynamic_cast<op_split&>(*odd).make_div2_help(), "pos % 2 == 0");
  EXPECT_DEATH(dynamic_cast<op_split&>(*second).make_div2_help(), "pos == 0");
}

TEST(split_nodes, equal_parts_of_one_value_merge) {
  const op_ptr x = reg("x", gpu_ti<unsigned>::info);
  op_ptr a(new OP_SPLIT<uchar, 4>(x, 1)), b(new OP_SPLIT<uchar, 4>(x, 1));
  op_ptr c(new OP_SPLIT<uchar, 4>(x, 3)), d(new OP_SPLIT<uchar, 4>(reg("y", gpu_ti<int>::info), 1));
  EXPECT_TRUE(a->equals(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->equals(*c));
  // The position goes straight into the hash: parts 3 and 1 of the same value differ by 3 - 1 = 2.
  EXPECT_EQ(c->hash() - a->hash(), 2u);
  EXPECT_FALSE(a->equals(*d));
  op_ptr other_class(new OP_SPLIT<schar, 4>(x, 1));
  // Even with the same input and position, splits into different types must not be compared; the
  // cast inside equals() throws.
  EXPECT_THROW(a->equals(*other_class), std::bad_cast);

  // Pointer parts also compare their memory space; values do not.
  const op_ptr w = reg("w", gpu_ti<ull>::info);
  op_ptr p(new OP_SPLIT<double*, 2>(w, 0)), q(new OP_SPLIT<double*, 2>(w, 0));
  op_ptr v(new OP_SPLIT<double, 2>(w, 0)), u(new OP_SPLIT<double, 2>(w, 0));
  q->pointer_scope = p->pointer_scope + 1;
  u->pointer_scope = v->pointer_scope + 1;
  EXPECT_FALSE(p->equals(*q));
  // The memory space is not part of the hash, so these two collide and only equals() tells them
  // apart.
  EXPECT_EQ(p->hash(), q->hash());
  EXPECT_TRUE(v->equals(*u));
}

TEST(split_nodes, parts_carry_the_debug_mark_and_no_known_zero_bits) {
  op_ptr x(new OP_SHL(reg("x", gpu_ti<unsigned>::info), k(8u)));
  x->known_zero_bits = 8;
  x->checknan_flag = true;
  op_ptr s(new OP_SPLIT<ushort, 2>(x, 0));
  EXPECT_TRUE(s->calc_checknan());
  // The low half of x << 8 does end in zero bits, but a split claims none of its input's. Claiming
  // fewer than there are is harmless, whereas claiming too many would permit wrong rewrites.
  EXPECT_EQ(s->calc_align_bits(), 0);
  EXPECT_TRUE(s->is_pure());
}

// A constant input of another width than N parts is refused; so is every input of a split whose
// parts are eight bytes wide (no value is 16 or 32 bytes wide).
TEST(split_nodes, constants_of_another_width_are_not_folded) {
  struct refusal {
    const char* name;
    std::function<op_ptr()> make;
  };
  // In each case the width of the constant differs from the number of parts times their width. An
  // int has 4 bytes where four unsigned shorts need 8, and a bool has 1 where two bytes need 2. A
  // long long has 8 where two of them need 16.
  const refusal cases[] = {
      {"int under short x4", [] { return op_ptr(new OP_SPLIT<ushort, 4>(k(1), 0)); }},
      {"bool under uchar x2", [] { return op_ptr(new OP_SPLIT<uchar, 2>(k(true), 0)); }},
      {"bool under schar x4", [] { return op_ptr(new OP_SPLIT<schar, 4>(k(true), 0)); }},
      {"int under int x4", [] { return op_ptr(new OP_SPLIT<int, 4>(k(1), 0)); }},
      {"double under float x4", [] { return op_ptr(new OP_SPLIT<float, 4>(k(1.0), 0)); }},
      {"long long under long long x2", [] { return op_ptr(new OP_SPLIT<ll, 2>(k(1ll), 0)); }},
      {"unsigned long long under double x2",
       [] { return op_ptr(new OP_SPLIT<double, 2>(k(1ull), 0)); }},
      {"double under float* x2", [] { return op_ptr(new OP_SPLIT<float*, 2>(k(1.0), 0)); }},
      {"int under bool* x4", [] { return op_ptr(new OP_SPLIT<bool*, 4>(k(1), 0)); }},
      {"half under checknan<int>* x2",
       [] { return op_ptr(new OP_SPLIT<checknan<int>*, 2>(k(half(1.0f)), 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr n = c.make();
    const op_ptr user = make_op_copy(n);
    // The marker shows that a refusal is silent: a fold that wrote an error message would
    // overwrite it.
    last_error_text() = "before";
    EXPECT_FALSE(n->ops[0]->type_info()->compute_constant(*n));
    EXPECT_EQ(last_error_text(), "before");
    EXPECT_EQ(user->ops[0].get(), n.get());
  }
  // Not a constant, or a constant of another class than the folder's: nothing to do.
  const op_ptr s(new OP_SPLIT<float*, 2>(reg("x", gpu_ti<ull>::info), 0));
  // The folder is called directly here, past the dispatch through the operand's type, so it has to
  // notice by itself that its operand is a register.
  EXPECT_FALSE(s->compute_constant(ull(0)));
  const op_ptr d(new OP_SPLIT<double, 2>(k(1ull), 0));
  // The call asks as a double constant would, while the operand is an unsigned long long one.
  EXPECT_FALSE(d->compute_constant(0.0));
}

// A double constant cut into two words and each word into bytes folds into eight byte constants.
TEST(split_nodes, folding_spreads_along_chains_of_splits) {
  const op_ptr one = k(1.0);
  std::vector<op_ptr> words, bytes, users;
  for (Tuint w = 0; w < 2; ++w) {
    words.push_back(op_ptr(new OP_SPLIT<unsigned, 2>(one, w)));
    for (Tuint b = 0; b < 4; ++b) {
      bytes.push_back(op_ptr(new OP_SPLIT<uchar, 4>(words.back(), b)));
      // Folding replaces a split in its users, so each byte gets a user through which the constant
      // can be found afterwards.
      users.push_back(make_op_copy(bytes.back()));
    }
  }
  // The words fold first; their byte splits then read constants and fold in turn.
  for (const op_ptr& n : words) ASSERT_TRUE(n->ops[0]->type_info()->compute_constant(*n));
  // This works only after the words: folding a word redirected its byte splits to the new
  // constant, so their operand 0 is now a constant even though the words list still holds the old
  // splits.
  for (const op_ptr& n : bytes) ASSERT_TRUE(n->ops[0]->type_info()->compute_constant(*n));
  // 1.0 is 0x3ff0000000000000. The low word is 0 and the high word 0x3ff00000, whose bytes from
  // the lowest up are 0, 0, 0xf0 = 240 and 0x3f = 63.
  const std::uint64_t want[8] = {0, 0, 0, 0, 0, 0, 240, 63};
  for (std::size_t i = 0; i < 8; ++i) {
    auto& c = dynamic_cast<OP_ASSIGN<uchar>&>(*users[i]->ops[0].get());
    EXPECT_EQ(c.value, want[i]) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Combine nodes

using combine_texts = statement_fixture;

TEST_F(combine_texts, parts_are_copied_into_the_lanes_of_one_register_and_read_back) {
  op_vector parts;
  for (const char* r : {"r1", "r2", "r3", "r4"}) parts.push_back(reg(r, gpu_ti<uchar>::info));
  const op_ptr c(new OP_COMBINE<int, 4>(parts));
  ASSERT_EQ(c->ops.size(), 4u);
  // The group belongs to the copies and not to the parts. Slot i is the copy that operand i reads,
  // and the parts themselves stay out of any group, which leaves them free to be used elsewhere.
  const intrusive_ptr<vec_info> group = c->ops[0]->vec_link;
  ASSERT_TRUE(group);
  ASSERT_EQ(group->slots.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(is<OP_COPY>(c->ops[i].get()));
    EXPECT_EQ(c->ops[i]->ops[0].get(), parts[i].get());
    EXPECT_EQ(group->slots[i].get(), c->ops[i].get());
    EXPECT_FALSE(parts[i]->vec_link);
  }
  EXPECT_EQ(dynamic_cast<op_combine&>(*c).num_parts(), 4u);
  EXPECT_EQ(c->calc_align_bits(), 0);
  // Loading the combine first writes its operands, one lane assignment per copy, and then the
  // statement that reads the lanes back as an int.
  c->load();
  EXPECT_EQ(gen_state().decls.str(), "uchar4 v0;\n");
  EXPECT_EQ(gen_state().body.str(),
            "v0.x = r1;\nv0.y = r2;\nv0.z = r3;\nv0.w = r4;\n"
            "int r5 = reinterpret<int>(make_vec<uchar4>(v0.x, v0.y, v0.z, v0.w));\n");
}

TEST_F(combine_texts, other_backends_join_through_numbered_unions) {
  device.backend_id = 1;
  // Halves go into the union by their bits, as unsigned shorts, and a half result comes out the
  // same way. The two combines take the vector registers v0 and v1 and the unions u0 and u1, so
  // their names cannot clash in one text.
  const op_ptr a(new OP_COMBINE<unsigned, 2>(
      {reg("h0", gpu_ti<half>::info), reg("h1", gpu_ti<half>::info)}));
  const op_ptr b(new OP_COMBINE<half, 2>(
      {reg("b0", gpu_ti<uchar>::info), reg("b1", gpu_ti<uchar>::info)}));
  a->load();
  b->load();
  EXPECT_EQ(gen_state().body.str(),
            "v0[0] = h0;\nv0[1] = h1;\n"
            "union\n{\nuint to;\nushort from[2];\n} u0;\n"
            "u0.from[0] = __half_as_ushort(v0[0]);\nu0.from[1] = __half_as_ushort(v0[1]);\n"
            "uint r5 = u0.to;\n"
            "v1[0] = b0;\nv1[1] = b1;\n"
            "union\n{\nushort to;\nuchar from[2];\n} u1;\n"
            "u1.from[0] = v1[0];\nu1.from[1] = v1[1];\n"
            "tamrix_half r6 = __ushort_as_half(u1.to);\n");
  // The numbering starts again in the next write loop.
  reset_generation_state();
  EXPECT_EQ(gen_state().union_counter, 0u);
}

TEST(combine_nodes, the_group_goes_with_the_combine) {
  const op_ptr part = reg("p", gpu_ti<ushort>::info);
  intrusive_ptr<vec_info> other(new vec_info);
  set_vec_info(part.get(), other, 3);
  // A weak pointer observes the group without keeping it alive, so the check after the block shows
  // whether anything else still owns it.
  weak_intrusive_ptr<vec_info> group;
  {
    // The same part is given twice and already belongs to lane 3 of another group. Each operand
    // gets its own copy in the new group, and the part's earlier membership must be left
    // untouched.
    const op_ptr c(new OP_COMBINE<unsigned, 2>({part, part}));
    group = c->ops[0]->vec_link;
    EXPECT_EQ(c->ops[1]->vec_link.get(), group.get());
    EXPECT_EQ(part->vec_link.get(), other.get());  // a part keeps its own group
    EXPECT_EQ(part->vec_lane, 3u);
  }
  // The group is gone with the combine, so its slots and the copies that link to it do not keep
  // each other alive in a ring.
  EXPECT_FALSE(group.valid());
}

TEST(combine_nodes, two_combines_of_the_same_parts_differ_while_they_read_copies) {
  const op_vector parts{reg("a", gpu_ti<ushort>::info), reg("b", gpu_ti<ushort>::info)};
  const op_ptr c1(new OP_COMBINE<unsigned, 2>(parts)), c2(new OP_COMBINE<unsigned, 2>(parts));
  // The two combines have the same parts but each made its own copies, so their operands are
  // different nodes. Only when the copies are out of the way do the operands coincide and the
  // combines become equal.
  EXPECT_FALSE(c1->equals(*c2));
  const op_ptr d1 = combine_reading<unsigned, 2>(parts), d2 = combine_reading<unsigned, 2>(parts);
  EXPECT_TRUE(d1->equals(*d2));
}

TEST(combine_nodes, cloning_halves_the_parts) {
  const op_ptr a = reg("a", gpu_ti<ushort>::info), b = reg("b", gpu_ti<ushort>::info);
  const op_ptr four(new OP_COMBINE<ll, 4>({a, b, a, b}));
  // The clone keeps the result type and takes its number of parts from the list: four parts become
  // two, and two become one, which is no longer a combine but a reinterpretation of the single
  // part. The caller has to pass parts wide enough for that.
  const op_ptr two = dynamic_cast<op_combine&>(*four).clone_with_parts({a, b});
  ASSERT_TRUE((is<OP_COMBINE<ll, 2>>(two.get())));
  EXPECT_EQ(two->type_info(), &gpu_ti<ll>::info);
  EXPECT_EQ(two->ops[1]->ops[0].get(), b.get());
  // The clone's copies form a group of their own; sharing the old one would have two combines
  // competing for the same lanes.
  EXPECT_NE(two->ops[0]->vec_link.get(), four->ops[0]->vec_link.get());
  const op_ptr one = dynamic_cast<op_combine&>(*two).clone_with_parts({a});
  ASSERT_TRUE(is<OP_REINTERPRET<ll>>(one.get()));
  EXPECT_EQ(one->ops[0].get(), a.get());

  // Pointer combines: global memory, or the memory of a pointer part.
  const op_ptr p4(new OP_COMBINE<checknan<float>*, 4>({a, b, a, b}));
  EXPECT_EQ(p4->pointer_scope, 2);
  const op_ptr p2 = dynamic_cast<op_combine&>(*p4).clone_with_parts({a, b});
  ASSERT_TRUE((is<OP_COMBINE<checknan<float>*, 2>>(p2.get())));
  EXPECT_EQ(p2->pointer_scope, 2);
  EXPECT_EQ(p2->type_info(), &gpu_ti<checknan<float>*>::info);
  const op_ptr w = reg("w", gpu_ti<ull>::info);
  // An integer part says nothing about memory, so the result keeps scope 2, the global memory of
  // pointer combines.
  EXPECT_EQ(dynamic_cast<op_combine&>(*p2).clone_with_parts({w})->pointer_scope, 2);
  const op_ptr local = reg("l", gpu_ti<int*>::info);
  local->pointer_scope = 1;
  const op_ptr r = dynamic_cast<op_combine&>(*p2).clone_with_parts({local});
  ASSERT_TRUE(is<OP_REINTERPRET<checknan<float>*>>(r.get()));
  // A pointer part brings its own memory along: its scope 1 wins over the default of 2.
  EXPECT_EQ(r->pointer_scope, 1);
}

TEST_F(combine_texts, debug_pointers_have_no_text) {
  const op_ptr c(new OP_COMBINE<checknan<int>*, 2>(
      {reg("a", gpu_ti<unsigned>::info), reg("b", gpu_ti<unsigned>::info)}));
  last_error_text().clear();
  EXPECT_THROW(c->calc(), EX::syntax);
  EXPECT_EQ(last_error_text(), "Sorry, the use of debug types is only allowed on the cpu backend.");
  // The exception comes before anything is written, so no half-finished statement is left in the
  // body.
  EXPECT_EQ(gen_state().body.str(), "");
}

// ---------------------------------------------------------------------------------------------
// Merging of split pairs

// Parts named "x:2": part 2 of a split of x. The split classes of the pieces: four pieces of
// one-byte parts, or two of two-byte parts.
struct merge_case {
  const char* name;
  std::vector<const char*> parts;
  bool copies;          // parts read through the combine's copies (else directly)
  // The notation: "x/2:1" is part 1 of a split of x into two, and "copy(h)" is h read whole.
  // "combine2" joins two such pieces, while "reinterpret" reads a single one as the result type.
  const char* result;   // "unchanged", or the parts of what replaces the combine
};

TEST(combine_merging, neighbouring_pieces_of_one_split_value_become_one_wider_piece) {
  // A pair merges only if it starts at an even position, is in order, and comes from one and the
  // same node. So x:1 with x:2 stays, and x:0 with z:1 stays although z computes the same as x. It
  // is all or nothing: when the second pair fails, the first is not merged either.
  const merge_case cases[] = {
      {"all four in order", {"x:0", "x:1", "x:2", "x:3"}, true, "combine2 x/2:0 x/2:1"},
      {"all four, direct", {"x:0", "x:1", "x:2", "x:3"}, false, "combine2 x/2:0 x/2:1"},
      {"two halves", {"h:0", "h:1"}, true, "reinterpret copy(h)"},
      {"upper pair of four", {"x:2", "x:3"}, true, "reinterpret x/2:1"},
      {"two values", {"x:0", "x:1", "y:2", "y:3"}, true, "combine2 x/2:0 y/2:1"},
      {"pairs swapped", {"x:2", "x:3", "x:0", "x:1"}, true, "combine2 x/2:1 x/2:0"},
      {"halves of two values", {"h:0", "h:1", "g:0", "g:1"}, true, "combine2 copy(h) copy(g)"},
      {"reverse pair", {"x:1", "x:0"}, true, "unchanged"},
      {"second pair fails", {"x:0", "x:1", "x:3", "x:2"}, true, "unchanged"},
      {"pair across pairs", {"x:1", "x:2"}, true, "unchanged"},
      {"equal sources", {"x:0", "z:1"}, true, "unchanged"},
      {"a copy of a copy", {"cc:0", "x:1"}, true, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // x, y, z: four bytes (z computes the same as x); h, g: two bytes split in two.
    const op_ptr load = reg("m", gpu_ti<unsigned>::info);
    std::map<std::string, op_ptr> values{
        {"x", op_ptr(new OP_COPY(load))},          {"y", reg("y", gpu_ti<unsigned>::info)},
        {"z", op_ptr(new OP_COPY(load))},          {"h", reg("h", gpu_ti<ushort>::info)},
        {"g", reg("g", gpu_ti<ushort>::info)}};
    op_vector parts;
    for (const char* p : c.parts) {
      const std::string name(p, 1);
      // The last character is the position and the first the name, so "cc:0" is read as name "c"
      // and position 0.
      const Tuint pos = Tuint(p[std::string(p).size() - 1] - '0');
      if (name == "c") {
        // With the combine's own copy this puts three copies between the combine and the split.
        // The merge looks through its own copy only, so this pair is not recognised.
        parts.push_back(make_op_copy(make_op_copy(op_ptr(new OP_SPLIT<uchar, 4>(values["x"], pos)))));
      } else if (name == "h" || name == "g") {
        parts.push_back(op_ptr(new OP_SPLIT<uchar, 2>(values[name], pos)));
      } else {
        parts.push_back(op_ptr(new OP_SPLIT<uchar, 4>(values[name], pos)));
      }
    }
    // The number of parts decides the combine's type: four pieces make an unsigned long long, two
    // an unsigned short. The checks on the result below rely on these two types.
    const bool four = parts.size() == 4;
    op_ptr c4;
    if (four)
      c4 = c.copies ? op_ptr(new OP_COMBINE<ull, 4>(parts)) : combine_reading<ull, 4>(parts);
    else
      c4 = op_ptr(new OP_COMBINE<ushort, 2>(parts));
    const op_ptr user = make_op_copy(c4);
    // A single visit only, so pairs merge once: four pieces become two and not yet one.
    c4->optimize_self();
    op_base* r = user->ops[0].get();
    // A merged piece: a copy of a value, or a piece of a two-part split of it.
    const auto piece = [&](op_base* n) -> std::string {
      // The source is found by identity, not by equality, so that x and z, which compute the same,
      // are still told apart. A node that fits no value gives text starting with "?", which
      // matches no expected result.
      for (const auto& [name, v] : values) {
        if (is<OP_COPY>(n) && v.get() == n->ops[0].get()) return "copy(" + name + ")";
        if (is<OP_SPLIT<ushort, 2>>(n) && v.get() == n->ops[0].get())
          return name + "/2:" + std::to_string(dynamic_cast<op_split*>(n)->pos);
      }
      return std::string("?") + typeid(*n).name();
    };
    std::string got = std::string("?") + typeid(*r).name();
    if (r == c4.get())
      got = "unchanged";
    else if (is<OP_COMBINE<ull, 2>>(r))  // reading its pieces through copies of its own
      got = "combine2 " + piece(r->ops[0]->ops[0].get()) + " " + piece(r->ops[1]->ops[0].get());
    else if (is<OP_REINTERPRET<ushort>>(r))
      got = "reinterpret " + piece(r->ops[0].get());
    EXPECT_EQ(got, c.result);
  }
}

// A value cut into four pieces and joined in order becomes, after two visits, the value itself
// read as the combine's type.
TEST(combine_merging, two_visits_shrink_a_joined_value_back_to_the_value) {
  const op_ptr x = reg("x", gpu_ti<unsigned>::info);
  const op_vector pieces = gpu_ti<schar>::info.create_split(x);
  const op_ptr c = gpu_ti<float>::info.create_combine(pieces);
  const op_ptr user = make_op_copy(c);
  c->optimize_self();
  // An owning pointer is needed because the second visit replaces this node in its only user and
  // would otherwise leave it without an owner.
  const op_ptr two = user->ops[0].ptr;
  ASSERT_TRUE((is<OP_COMBINE<float, 2>>(two.get())));
  for (Tuint i = 0; i < 2; ++i) {
    // Pairs of signed bytes merge into unsigned shorts, and the positions 0 and 1 show that the
    // order of the halves is kept.
    auto* s = dynamic_cast<OP_SPLIT<ushort, 2>*>(two->ops[i]->ops[0].get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pos, i);
    EXPECT_EQ(s->ops[0].get(), x.get());
  }
  two->optimize_self();
  op_base* r = user->ops[0].get();
  ASSERT_TRUE(is<OP_REINTERPRET<float>>(r));
  ASSERT_TRUE(is<OP_COPY>(r->ops[0].get()));
  // The second visit merges the two halves of x into a copy of x, and the one remaining part turns
  // the combine into a reinterpretation: a float read from the bits of x.
  EXPECT_EQ(r->ops[0]->ops[0].get(), x.get());
}

// ---------------------------------------------------------------------------------------------
// Folding of combines

TEST(combine_folding, parts_of_the_wrong_width_or_mixed_types_are_not_folded) {
  struct refusal {
    const char* name;
    std::function<op_ptr()> make;
  };
  // Most of these fail on width: two bytes are too much for a signed char, and two ints are 8
  // bytes for a result of 4. The short with the unsigned short has the right 4 bytes in all but
  // mixes two types, and the folder of the first part's type does not accept the second.
  const refusal cases[] = {
      {"signed char from bytes", [] { return combine_reading<schar, 2>({k(uchar(1)), k(uchar(2))}); }},
      {"unsigned char x4", [] {
         return combine_reading<uchar, 4>({k(true), k(true), k(false), k(true)});
       }},
      {"long long from long long",
       [] { return combine_reading<ll, 2>({k(1ll), k(2ll)}); }},
      {"int from ints", [] { return combine_reading<int, 2>({k(1), k(2)}); }},
      {"short then unsigned short",
       [] { return combine_reading<int, 2>({k(short(1)), k(ushort(2))}); }},
      {"debug pointer from bytes",
       [] { return combine_reading<checknan<int>*, 2>({k(uchar(1)), k(uchar(2))}); }},
      {"debug pointer from doubles",
       [] { return combine_reading<checknan<short>*, 2>({k(1.0), k(2.0)}); }},
      {"debug pointer from ints x4",
       [] { return combine_reading<checknan<half>*, 4>({k(1), k(2), k(3), k(4)}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr n = c.make();
    const op_ptr user = make_op_copy(n);
    last_error_text() = "before";
    EXPECT_FALSE(n->ops[0]->type_info()->compute_constant(*n));
    EXPECT_EQ(last_error_text(), "before");
    EXPECT_EQ(user->ops[0].get(), n.get());
  }
  // Parts behind the combine's own copies, or one part not a constant: no fold.
  const op_ptr copies(new OP_COMBINE<int, 4>({k(uchar(1)), k(uchar(2)), k(uchar(3)), k(uchar(4))}));
  // The constants are there, but behind the copies that the constructor made, so operand 0 is not
  // a constant.
  EXPECT_FALSE(gpu_ti<uchar>::info.compute_constant(*copies));
  const op_ptr mixed = combine_reading<ll, 2>({k(1), reg("r", gpu_ti<int>::info)});
  // The first part is a constant and the second a register; one part that is not known stops the
  // fold.
  EXPECT_FALSE(mixed->compute_constant(0));
}

TEST(combine_folding, debug_pointers_hold_the_parts_bits_in_global_memory) {
  struct pointer_case {
    const char* name;
    std::function<op_ptr()> make;
    std::uint64_t bits;
  };
  // The first part fills the lowest bits: 1 and 2 give 0x0000000200000001. A -1 in front of a 0
  // gives 0x00000000ffffffff, so the sign does not reach the upper part, and a negative zero keeps
  // its sign bit. The type pointed to plays no role in the bits.
  const pointer_case cases[] = {
      {"int 1, 2", [] { return combine_reading<checknan<int>*, 2>({k(1), k(2)}); },
       0x0000000200000001ull},
      {"int -1, 0", [] { return combine_reading<checknan<double>*, 2>({k(-1), k(0)}); },
       0x00000000ffffffffull},
      {"float 1, 0", [] { return combine_reading<checknan<uchar>*, 2>({k(1.0f), k(0.0f)}); },
       0x000000003f800000ull},
      {"float -0, -0", [] { return combine_reading<checknan<ll>*, 2>({k(-0.0f), k(-0.0f)}); },
       0x8000000080000000ull},
      {"unsigned 0, 0", [] { return combine_reading<checknan<half>*, 2>({k(0u), k(0u)}); }, 0},
      {"unsigned short 1-4", [] {
         return combine_reading<checknan<short>*, 4>(
             {k(ushort(1)), k(ushort(2)), k(ushort(3)), k(ushort(4))});
       }, 0x0004000300020001ull},
      {"short -1, 0, 0, 0", [] {
         return combine_reading<checknan<float>*, 4>({k(short(-1)), k(short(0)), k(short(0)),
                                                      k(short(0))});
       }, 0xffffull},
      {"half -0 x4", [] {
         const half z(-0.0f);
         return combine_reading<checknan<unsigned>*, 4>({k(z), k(z), k(z), k(z)});
       }, 0x8000800080008000ull},
      {"plain pointer from floats", [] { return combine_reading<int*, 2>({k(1.0f), k(0.0f)}); },
       0x000000003f800000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const op_ptr n = c.make();
    const op_ptr user = make_op_copy(n);
    ASSERT_TRUE(n->ops[0]->type_info()->compute_constant(*n));
    op_base* folded = user->ops[0].get();
    // This is asserted before the cast to a constant further down, which would throw if the user
    // still read the combine.
    ASSERT_NE(folded, n.get());
    EXPECT_EQ(folded->type_info(), n->type_info());
    // The constant must take over the combine's scope 2, so that folding does not change which
    // memory the pointer refers to.
    EXPECT_EQ(folded->pointer_scope, 2);
    EXPECT_EQ(dynamic_cast<op_assignment&>(*folded).raw_bits(), c.bits);
  }
}

}  // namespace
