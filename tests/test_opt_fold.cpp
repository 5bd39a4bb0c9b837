// The folding stage: constant expressions folded in builds, pointers never folded, a constant
// that cannot be folded, and the known zero low bits of values.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <locale>
#include <string>

#include "counting_device.hpp"
#include "optimizer_fixture.hpp"

namespace tamrix::test {
namespace {

using impl::OP_ADD;
using impl::OP_ASSIGN;
using testing::HasSubstr;

TEST_F(optimizer, a_constant_expression_folds_to_one_constant_in_the_text) {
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
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const auto program = [&] {
      const std::string out = add_buffer_parameter();
      store(out + "[local_id]", c.expression());
    };
    EXPECT_EQ(body_of(build(program, true)),
              std::string("{\n{\ngb0[local_id] = ") + c.literal + ";\n}\n}\n");
    // Without optimisation nothing is folded.
    EXPECT_THAT(body_of(build(program, false)), HasSubstr("gb0[local_id] = r"));
  }
}

TEST_F(optimizer, a_node_whose_first_operand_is_a_pointer_is_never_folded) {
  optimised(
      [&] {
        const op_ptr sum = add(op_ptr(new OP_ASSIGN<float*>(64)), k(8ll));
        const op_ptr s = store("p", sum);
        EXPECT_EQ(stored(s), sum.get());
      },
      [] {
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
  store(out + "[local_id]", shl(k(1.0f), 1));
}

TEST(optimizer_build, an_unfoldable_constant_stays_in_the_kernel) {
  impl::tamrix_device device = impl::tamrix_device::adopt(new test_device("X"));
  for (const char* optimise : {"1", "0"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    impl::kernel_impl* kernel = nullptr;
    ASSERT_EQ(impl::interface::tamrix_4E_fk_new(&kernel, nullptr, unfoldable_program,
                                                "unfoldable", 3, 0),
              0);
    testing::internal::CaptureStderr();
    const impl::errno_type code = impl::interface::tamrix_4E_fk_force_compile(kernel, device.get());
    testing::internal::GetCapturedStderr();
    // The shift stays, optimised or not (its text is for the compiler to refuse).
    EXPECT_EQ(code, 0);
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
        stores[0] = store("a", mul(shl(x, 16), shl(y, 16)));  // 32 bits: known zero
        stores[1] = store("b", add(shl(x, 4), shl(y, 8)));
        stores[2] = store("c", add(value("f"), value("g")));
      },
      [&] {
        EXPECT_EQ(stored(stores[0])->known_zero_bits, 1000000);
        EXPECT_EQ(stored(stores[1])->known_zero_bits, 4);
        EXPECT_EQ(stored(stores[2])->known_zero_bits, 0);
      });
}

// Before the fold stage has looked at a node, only an integer value may claim known zero bits (it
// starts as "zero" and is lowered): a float or a pointer has none, so that an integer read of its
// bits (a reinterpretation) folded before it never takes its bits for zero.
TEST_F(optimizer, only_integer_values_start_with_known_zero_bits) {
  optimised(
      [&] {
        const op_ptr f = add(value("f"), value("g"));
        const struct {
          const char* name;
          op_ptr node;
          std::int32_t bits;
        } rows[] = {
            {"float sum", f, 0},
            {"pointer constant", op_ptr(new OP_ASSIGN<float*>(64)), 0},
            {"uint sum", add(uint_value("x"), uint_value("y")), 1000000},
        };
        for (const auto& row : rows) {
          SCOPED_TRACE(row.name);
          EXPECT_EQ(row.node->align_bits(), row.bits);
        }
        const op_ptr bits(new impl::OP_REINTERPRET<unsigned int>(f));
        EXPECT_EQ(bits->calc_align_bits(), 0);
        store("a", bits);
      },
      [] {});
}

// The host program's global locale does not reach the kernel text: a locale that groups digits
// and writes a decimal comma would turn 1234567 into "1,234,567" (the comma operator in the
// kernel), 1.5 into "1,5" and a pointer 0x123456 into "0x123.456".
TEST_F(optimizer, the_kernel_text_does_not_depend_on_the_hosts_locale) {
  struct odd_numbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  const auto program = [&] {
    const std::string out = add_buffer_parameter();
    const op_ptr sum = add(k(1234567u), uint_value("local_id"));
    store(out + "[local_id]", sum);
    store(out + "[local_id + 1]", add(k(1234.5f), value("f")));
    store(out + "[local_id + 2]", op_ptr(new OP_ASSIGN<float*>(0x123456)));
  };
  std::string plain[2], odd[2];
  for (bool optimise : {false, true}) plain[optimise] = build(program, optimise);
  {
    struct host_locale {
      const std::locale saved =
          std::locale::global(std::locale(std::locale::classic(), new odd_numbers));
      ~host_locale() { std::locale::global(saved); }
    } odd_locale;
    for (bool optimise : {false, true}) odd[optimise] = build(program, optimise);
  }
  EXPECT_THAT(plain[false], HasSubstr("1234567u"));
  for (bool optimise : {false, true}) EXPECT_EQ(odd[optimise], plain[optimise]) << optimise;
}

}  // namespace
}  // namespace tamrix::test
