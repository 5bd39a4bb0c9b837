// The removal of dead nodes: values and blocks that no side effect needs leave the kernel.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "optimizer_fixture.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

TEST_F(optimizer, values_and_blocks_that_no_side_effect_needs_are_removed) {
  // x is assigned in a nested block and in an if block but never read afterwards; y is stored.
  const auto program = [&] {
    const std::string out = add_buffer_parameter();
    record_ptr x = variable(1.5f), y = variable(2.0f);
    op_ptr start = value("s");
    x->assign(start);
    {
      impl::scope nested;
      op_ptr sum = add(x->read(), k(4.0f));
      x->assign(sum);
    }
    {
      auto block = open_if(value("c", &gpu_ti<bool>::info));
      op_ptr product = mul(x->read(), value("z"));
      x->assign(product);
    }
    store(out + "[local_id]", y->read());
  };
  EXPECT_EQ(body_of(build(program, true)),
            "{\n{\ngb0[local_id] = ((float)(2.000000000000000000000000000000e+00f));\n}\n}\n");
  const std::string plain = body_of(build(program, false));
  EXPECT_THAT(plain, HasSubstr("if ("));
  EXPECT_THAT(plain, HasSubstr(" * r"));
}

}  // namespace
}  // namespace tamrix::test
