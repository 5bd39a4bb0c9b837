// Constant nodes: literal spellings and register texts of every scalar type, the integer views,
// known zero bits, equality and difference, pointer constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;

namespace {

using half = half_float::half;
using ull = unsigned long long;

// Sets the 16 bits directly instead of converting a number, so a chosen infinity, NaN or signed
// zero arrives exactly as written.
half half_bits(std::uint16_t bits) {
  half h;
  h.setBits(bits);
  return h;
}

// T picks the node class, so callers name it: konst<short>(-300) converts the argument to short
// before the node is built. Pointer constants are built without this helper, because their
// constructor is given the address as an integer.
template <class T>
op_ptr konst(T v) {
  return op_ptr(new OP_ASSIGN<T>(v));
}

// The cast is to a reference, so a node that is no constant throws std::bad_cast instead of giving
// null. The result refers into the node: with a temporary op_ptr it is valid until the end of the
// full expression, which is why such calls are used in one line.
op_assignment& as_constant(const op_ptr& n) { return dynamic_cast<op_assignment&>(*n); }

// Gives each test a Metal device as the current one, empty generated text and restarted counters.
// Tests that need another backend change the field of this device.
class constants : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = backend_metal;
    // The device is known by its address, so it must be withdrawn in TearDown before the fixture
    // is destroyed.
    set_current_build_device(&device);
    reset_generation_state();
    // The vector test depends on this: it expects the first vector register to be called v0.
    reset_sequence_counters();
  }
  void TearDown() override {
    reset_generation_state();
    set_current_build_device(nullptr);
  }
  // googletest makes a new fixture object for each test, so a changed backend_id does not reach
  // the next one.
  tamrix_device_impl device;
};

// One constant with its three spellings: the bare literal, the short text in the name list, and
// the typed expression that load() returns.
struct literal_case {
  const char* name;
  std::function<op_ptr()> make;
  const char* literal;
  const char* value_text;  // the entry of the name list
  const char* text;        // what a user reads on Metal
};

// The spellings are checked together on one node, as they differ in precision and sign: the name
// list shortens pi to 3.14159, while the literal keeps 30 decimals.
TEST_F(constants, literal_and_register_text_of_every_type) {
  const float inf = std::numeric_limits<float>::infinity();
  const double dinf = std::numeric_limits<double>::infinity();
  // A 64-bit value is written as two 32-bit halves, low half first: 5 gives (5u,0u) and long long
  // min gives (0u,2147483648u). The decimals show the stored value, so 0.1f reads
  // 1.00000001490116...e-01. The sign of a NaN is dropped in the literal but kept in the name
  // list, while infinity keeps it in both. A half is spelled with the float suffix.
  const literal_case cases[] = {
      {"long long -1", [] { return konst<long long>(-1); }, "-1l", "-1",
       "tamrix_int64(4294967295u,4294967295u)"},
      {"long long min", [] { return konst<long long>(std::numeric_limits<long long>::min()); },
       "-9223372036854775808l", "-9223372036854775808", "tamrix_int64(0u,2147483648u)"},
      {"int min", [] { return konst<int>(std::numeric_limits<int>::min()); }, "-2147483648",
       "-2147483648", "((int)(-2147483648))"},
      {"int 5", [] { return konst<int>(5); }, "5", "5", "((int)(5))"},
      {"short -300", [] { return konst<short>(-300); }, "-300", "-300", "((short)(-300))"},
      {"signed char -128", [] { return konst<signed char>(-128); }, "-128", "-128",
       "((char)(-128))"},
      {"unsigned long long max", [] { return konst<ull>(~0ull); }, "18446744073709551615ul",
       "18446744073709551615", "tamrix_uint64(4294967295u,4294967295u)"},
      {"unsigned long long 5", [] { return konst<ull>(5); }, "5ul", "5", "tamrix_uint64(5u,0u)"},
      {"unsigned int max", [] { return konst<unsigned int>(4294967295u); }, "4294967295u",
       "4294967295", "((uint)(4294967295u))"},
      {"unsigned short 65535", [] { return konst<unsigned short>(65535); }, "65535u", "65535",
       "((ushort)(65535u))"},
      {"unsigned char 255", [] { return konst<unsigned char>(255); }, "255u", "255",
       "((uchar)(255u))"},
      {"bool true", [] { return konst<bool>(true); }, "1", "1", "((bool)(1))"},
      {"bool false", [] { return konst<bool>(false); }, "0", "0", "((bool)(0))"},
      {"float 0.1", [] { return konst<float>(0.1f); }, "1.000000014901161193847656250000e-01f",
       "0.1", "((float)(1.000000014901161193847656250000e-01f))"},
      {"float 1e10", [] { return konst<float>(1e10f); }, "1.000000000000000000000000000000e+10f",
       "1e+10", "((float)(1.000000000000000000000000000000e+10f))"},
      {"float -0", [] { return konst<float>(-0.0f); }, "-0.000000000000000000000000000000e+00f",
       "-0", "((float)(-0.000000000000000000000000000000e+00f))"},
      {"float pi", [] { return konst<float>(3.14159274f); },
       "3.141592741012573242187500000000e+00f", "3.14159",
       "((float)(3.141592741012573242187500000000e+00f))"},
      {"float NaN", [] { return konst<float>(std::nanf("")); }, "NAN", "nan", "((float)(NAN))"},
      {"float -NaN", [] { return konst<float>(-std::nanf("")); }, "NAN", "-nan",
       "((float)(NAN))"},
      {"float inf", [&] { return konst<float>(inf); }, "INFINITY", "inf", "((float)(INFINITY))"},
      {"float -inf", [&] { return konst<float>(-inf); }, "-INFINITY", "-inf",
       "((float)(-INFINITY))"},
      {"double 0.1", [] { return konst<double>(0.1); }, "1.000000000000000055511151231258e-01",
       "0.1", "((double)(1.000000000000000055511151231258e-01))"},
      {"double 1", [] { return konst<double>(1.0); }, "1.000000000000000000000000000000e+00", "1",
       "((double)(1.000000000000000000000000000000e+00))"},
      {"double NaN", [] { return konst<double>(std::nan("")); }, "NAN", "nan",
       "((double)(NAN))"},
      {"double -inf", [&] { return konst<double>(-dinf); }, "-INFINITY", "-inf",
       "((double)(-INFINITY))"},
      {"half 1", [] { return konst<half>(half(1.0f)); }, "1.000000000000000000000000000000e+00f",
       "1", "((half)(1.000000000000000000000000000000e+00f))"},
      {"half 0x3555", [] { return konst<half>(half_bits(0x3555)); },
       "3.332519531250000000000000000000e-01f", "0.333252",
       "((half)(3.332519531250000000000000000000e-01f))"},
      {"half 0x7C00", [] { return konst<half>(half_bits(0x7C00)); }, "INFINITY", "inf",
       "((half)(INFINITY))"},
      {"half 0xFC00", [] { return konst<half>(half_bits(0xFC00)); }, "-INFINITY", "-inf",
       "((half)(-INFINITY))"},
      {"half 0x7C01", [] { return konst<half>(half_bits(0x7C01)); }, "NAN", "nan",
       "((half)(NAN))"},
      {"half 0xFFFF", [] { return konst<half>(half_bits(0xFFFF)); }, "NAN", "-nan",
       "((half)(NAN))"},
      {"float* 4096", [] { return op_ptr(new OP_ASSIGN<float*>(4096)); }, "0x1000", "0x1000",
       "((device float*)(0x1000))"},
      {"int* 0", [] { return op_ptr(new OP_ASSIGN<int*>(0)); }, "0x0", "0x0",
       "((device int*)(0x0))"},
      {"half* max", [] { return op_ptr(new OP_ASSIGN<half*>(~0ull)); }, "0xffffffffffffffff",
       "0xffffffffffffffff", "((device half*)(0xffffffffffffffff))"},
  };
  for (const literal_case& c : cases) {
    SCOPED_TRACE(c.name);
    op_ptr n = c.make();
    EXPECT_EQ(as_constant(n).literal(), c.literal);
    // An assertion and not an expectation, because the next line reads entry 0. If it fails, the
    // whole test ends and the remaining rows are not run.
    ASSERT_EQ(n->name_list.size(), 1u);
    EXPECT_EQ(n->name_list[0], c.value_text);
    // load() has to run before the body is checked, since it is the call that could write a
    // statement.
    EXPECT_EQ(n->load(nullptr, true), c.text);
    EXPECT_EQ(gen_state().body.str(), "");  // a constant used alone writes no statement
  }
}

// Another backend spells the non-finite values its own way.
TEST_F(constants, non_finite_literals_of_other_backends) {
  // The current device is this same object, so setting the field is enough to change the spelling
  // of nodes made afterwards.
  device.backend_id = 1;
  EXPECT_EQ(as_constant(konst<double>(std::nan(""))).literal(), "CUDART_NAN");
  // HUGE_VAL is positive infinity in IEEE arithmetic. The sign goes in front of the name, as on
  // Metal.
  EXPECT_EQ(as_constant(konst<double>(-HUGE_VAL)).literal(), "-CUDART_INF");
  EXPECT_EQ(as_constant(konst<float>(HUGE_VALF)).literal(), "CUDART_INF_F");
  // A half has no names of its own here and shares those of float, with the _F ending.
  EXPECT_EQ(as_constant(konst<half>(half_bits(0x7E00))).literal(), "CUDART_NAN_F");
}

// One constant read in several ways. to_uint fills the upper bits with zeros from the type's own
// width, and to_int with the sign bit, whether or not the type is signed.
struct view_case {
  const char* name;
  std::function<op_ptr()> make;
  std::uint64_t to_uint;
  std::int64_t to_int;
  // Serves as the expected hash too.
  std::uint64_t raw_bits;
  // Not compared for pointers; their rows carry a 0 to fill the column.
  double to_double;
  // The number of low zero bits of the value. Zero has no lowest set bit and gets 1000000 instead.
  std::int32_t zero_bits;
};

TEST_F(constants, integer_views_and_known_zero_bits) {
  // The unsigned char 200 has its top bit set, so to_int gives 200 - 256 = -56 while to_double
  // stays 200. The signed char -128 has the bits 10000000, so to_uint gives 128 and seven low bits
  // are zero. The short -2 is 0xfffe with one zero bit. 2^32 + 4 shows that the upper half of a
  // pointer is kept and that its count is 2, from the 4.
  const view_case cases[] = {
      {"int -1", [] { return konst<int>(-1); }, 4294967295u, -1, 0xffffffffu, -1.0, 0},
      {"int min", [] { return konst<int>(std::numeric_limits<int>::min()); }, 0x80000000u,
       std::numeric_limits<int>::min(), 0x80000000u, -2147483648.0, 31},
      {"int 8", [] { return konst<int>(8); }, 8, 8, 8, 8.0, 3},
      {"int 0", [] { return konst<int>(0); }, 0, 0, 0, 0.0, 1000000},
      {"signed char -128", [] { return konst<signed char>(-128); }, 128, -128, 128, -128.0, 7},
      {"unsigned char 200", [] { return konst<unsigned char>(200); }, 200, -56, 200, 200.0, 3},
      {"short -2", [] { return konst<short>(-2); }, 0xfffe, -2, 0xfffe, -2.0, 1},
      {"unsigned short 0x8000", [] { return konst<unsigned short>(0x8000); }, 0x8000, -32768,
       0x8000, 32768.0, 15},
      {"unsigned long long max", [] { return konst<ull>(~0ull); }, ~0ull, -1, ~0ull,
       18446744073709551615.0, 0},
      {"long long 2^40", [] { return konst<long long>(1ll << 40); }, 1ull << 40, 1ll << 40,
       1ull << 40, 1099511627776.0, 40},
      {"bool true", [] { return konst<bool>(true); }, 1, 1, 1, 1.0, 0},
      {"bool false", [] { return konst<bool>(false); }, 0, 0, 0, 0.0, 1000000},
      {"float* 2^32+4", [] { return op_ptr(new OP_ASSIGN<float*>((1ull << 32) + 4)); },
       (1ull << 32) + 4, (1ll << 32) + 4, (1ull << 32) + 4, 0, 2},
      {"int* max", [] { return op_ptr(new OP_ASSIGN<int*>(~0ull)); }, ~0ull, -1, ~0ull, 0, 0},
  };
  for (const view_case& c : cases) {
    SCOPED_TRACE(c.name);
    op_ptr n = c.make();
    op_assignment& k = as_constant(n);
    EXPECT_EQ(k.to_uint(), c.to_uint);
    EXPECT_EQ(k.to_int(), c.to_int);
    EXPECT_EQ(k.raw_bits(), c.raw_bits);
    EXPECT_EQ(k.hash(), c.raw_bits);
    EXPECT_EQ(k.calc_align_bits(), c.zero_bits);
    // Pointers take the other branch because to_double() on a pointer constant ends the process,
    // as a death test further down shows.
    if (!n->type_info()->is_pointer()) {
      EXPECT_EQ(k.to_double(), c.to_double);
      EXPECT_TRUE(k.is_integer());
      // Integer constants store their known zero bits at once; a change re-queues them.
      EXPECT_EQ(n->known_zero_bits, c.zero_bits);
    } else {
      // For a pointer the computed count and the stored one differ: 2^32 + 4 gives 2 from
      // calc_align_bits(), yet the node's field stays 0.
      EXPECT_FALSE(k.is_integer());
      EXPECT_EQ(n->known_zero_bits, 0);  // a pointer is no integer value
      EXPECT_EQ(n->pointer_scope, 2);
    }
  }
}

// Floating constants offer their bits and a double, but refuse the integer views instead of
// rounding.
TEST_F(constants, floating_views) {
  const printing_errors printing;  // the test reads the printed messages
  op_ptr h = konst<half>(half_bits(0x3555));
  EXPECT_EQ(as_constant(h).raw_bits(), 0x3555u);
  // float holds each half value exactly, so going through it loses nothing and the results can be
  // compared with ==.
  EXPECT_EQ(as_constant(h).to_double(), double(float(half_bits(0x3555))));
  EXPECT_FALSE(as_constant(h).is_integer());
  EXPECT_EQ(h->known_zero_bits, 0);
  // Negative zero has just the sign bit set. This is why it hashes differently from +0 although
  // the two compare equal.
  EXPECT_EQ(as_constant(konst<float>(-0.0f)).raw_bits(), 0x80000000u);
  EXPECT_EQ(as_constant(konst<double>(1.0)).raw_bits(), 0x3ff0000000000000ull);

  // Capturing has to start before the first throw. The messages are compared as one string, so the
  // order of the two calls below matters.
  testing::internal::CaptureStderr();
  EXPECT_THROW(as_constant(konst<float>(1.0f)).to_uint(), EX::integrity);
  EXPECT_THROW(as_constant(konst<double>(1.0)).to_int(), EX::integrity);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "TAMRIX: Got exception: to_uint called on type float\n"
            "TAMRIX: Got exception: to_int called on type double\n");
}

// equals() and differs_from() are separate questions and not opposites: between constants of
// different classes differs_from() is false, while equals() throws.
TEST_F(constants, equality_difference_and_hash) {
  const float nan = std::nanf("");
  struct pair_case {
    const char* name;
    op_ptr a, b;
    bool equal, differ;
  };
  // Values are compared by floating rules and not by bits: a NaN is unequal to a NaN with the same
  // bits, and +0 equals -0 although their bits differ.
  const pair_case cases[] = {
      {"int 3, 3", konst<int>(3), konst<int>(3), true, false},
      {"int 3, 4", konst<int>(3), konst<int>(4), false, true},
      {"float NaN, NaN", konst<float>(nan), konst<float>(nan), false, true},
      {"float +0, -0", konst<float>(0.0f), konst<float>(-0.0f), true, false},
      {"double 1, 2", konst<double>(1.0), konst<double>(2.0), false, true},
      {"half +0, -0", konst<half>(half_bits(0)), konst<half>(half_bits(0x8000)), true, false},
      {"half NaN, NaN", konst<half>(half_bits(0x7E00)), konst<half>(half_bits(0x7E00)), false,
       true},
      {"bool true, true", konst<bool>(true), konst<bool>(true), true, false},
      {"int* 4096, 4096", op_ptr(new OP_ASSIGN<int*>(4096)), op_ptr(new OP_ASSIGN<int*>(4096)),
       true, false},
      {"float* 4096, 8192", op_ptr(new OP_ASSIGN<float*>(4096)),
       op_ptr(new OP_ASSIGN<float*>(8192)), false, true},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->equals(*c.b), c.equal);
    EXPECT_EQ(c.a->differs_from(*c.b), c.differ);
    // Asked both ways round, because the answer must not depend on which node is the receiver.
    EXPECT_EQ(c.b->differs_from(*c.a), c.differ);
  }
  // +0 and -0 are equal but hash differently.
  EXPECT_NE(konst<float>(0.0f)->hash(), konst<float>(-0.0f)->hash());
  // Other classes: never different; merging compares one class only (a bad cast otherwise).
  op_ptr i = konst<int>(3);
  // 3 and 4u are different numbers, yet the answer is false. A false result therefore does not
  // mean that two constants are equal.
  EXPECT_FALSE(i->differs_from(*konst<unsigned int>(4)));
  EXPECT_FALSE(op_ptr(new OP_ASSIGN<float*>(4096))->differs_from(*op_ptr(new OP_ASSIGN<int*>(8192))));
  // The hash of a pointer constant is its address bits and ignores the pointee type, so nodes of
  // different classes can share a hash.
  EXPECT_EQ(op_ptr(new OP_ASSIGN<float*>(4096))->hash(), op_ptr(new OP_ASSIGN<int*>(4096))->hash());
  // It throws even though both hold 3. With hashes that can agree across classes, a caller has to
  // compare the class before it calls equals().
  EXPECT_THROW(i->equals(*konst<unsigned int>(3)), std::bad_cast);
}

// Three constants form the lanes of one vector. Loading one of them writes the statement for all,
// and each lane is then read as a component of the shared register.
TEST_F(constants, vector_lanes_fill_their_register_in_one_statement) {
  op_ptr a = konst<int>(1), b = konst<int>(-2), c = konst<int>(3);
  intrusive_ptr<vec_info> g(new vec_info);
  // The group gets its three slots before lanes 0 to 2 are entered.
  g->slots.resize(3);
  set_vec_info(a.get(), g, 0);
  set_vec_info(b.get(), g, 1);
  set_vec_info(c.get(), g, 2);
  // The middle lane is loaded first, which shows that the statement does not have to start from
  // lane 0.
  EXPECT_EQ(b->load(nullptr, true), "v0.y");
  EXPECT_EQ(gen_state().decls.str(), "int3 v0;\n");
  // The remark in the text carries the value of the lane whose load caused the statement, here -2,
  // while the arguments follow lane order. The declaration goes to a stream of its own.
  EXPECT_EQ(gen_state().body.str(), "v0 /* -2 */  = make_vec<int3>(1, -2, 3);\n");
  EXPECT_EQ(c->load(nullptr, true), "v0.z");  // written with the others
}

TEST_F(constants, pointer_constants_are_not_read_as_numbers) {
  op_ptr p(new OP_ASSIGN<float*>(4096));
  // A death test runs the statement in a child process, so the abort does not end the other tests.
  // The message is matched as a regular expression.
  EXPECT_DEATH(as_constant(p).to_double(), "TAMRIX: Internal error.");
}

TEST_F(constants, a_pointer_to_a_debug_type_has_no_kernel_text) {
  const printing_errors printing;  // the test reads the printed messages
  // Building the node with this pointee type succeeds; the error is raised when load() asks for
  // its text.
  op_ptr p(new OP_ASSIGN<checknan<float>*>(16));
  testing::internal::CaptureStderr();
  EXPECT_THROW(p->load(nullptr, true), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: Sorry, the use of debug types is only allowed on the cpu "
            "backend.\n");
}

// A constant may be written once. A register text that is already set means it has been, and
// calc() stops the process on that.
TEST_F(constants, writing_a_named_constant_again_is_a_broken_invariant) {
  op_ptr k = konst<int>(5);
  // Setting the name by hand gives the node the state it would have after being written, without a
  // first load().
  k->set_regstr("r9");
  // The parentheses are escaped because the expected message is a regular expression, and the
  // backslashes are doubled for the C++ string.
  EXPECT_DEATH(as_constant(k).calc(), "Assertion failed: regstr\\(\\) == \"\"");
}

}  // namespace
