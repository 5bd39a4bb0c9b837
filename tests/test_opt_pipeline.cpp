// The whole optimiser: deep graphs, texts equal byte for byte, and optimised kernels run on Soft
// Metal against the host.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstddef>
#include <string>
#include <vector>

#include "optimizer_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Deep graphs and equal texts

TEST_F(optimizer, a_very_deep_chain_is_optimised_and_written) {
  // Each sum takes the previous one as its first operand, so the graph is as deep as it is long: a
  // walk recursing into operands would nest 20000 calls.
  constexpr int depth = 20000;
  const auto program = [] {
    const std::string out = add_buffer_parameter();
    op_ptr acc = value("a");
    // Every added value has a name of its own, so no two sums are equal and merging cannot lower
    // the count checked below.
    for (int i = 0; i < depth; ++i) acc = add(acc, value("b" + std::to_string(i)));
    store(out + "[local_id]", acc);
  };
  for (bool optimise : {true, false}) {
    SCOPED_TRACE(optimise);
    const std::string body = body_of(build(program, optimise));
    std::size_t sums = 0;
    // The search resumes one character past each match, so no operator is counted twice.
    for (std::size_t at = body.find(" + "); at != std::string::npos; at = body.find(" + ", at + 1))
      ++sums;
    EXPECT_EQ(sums, std::size_t(depth));
  }
}

// ---------------------------------------------------------------------------------------------
// Optimised kernels run

// out[4i] = x * y + (1.5 + 2); out[4i + 1] = (x + y) * (y + x); out[4i + 2] = x * y + y * x;
// out[4i + 3] = (x * 2) * 3, with x = in[i], y = in[i + 1].
void arithmetic_program() {
  impl::current_param_lists().clear();
  res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
  const op_ptr i = uint_value("local_id");
  // Shifting by 2 gives each thread four consecutive elements: thread 3 starts at 12 and writes 12
  // to 15.
  const op_ptr four_i = shl(i, 2);
  const op_ptr x = in->read(i), y = in->read(add(i, k(1u)));
  // The rows mix constant operands with sums and products that are equal only once their operands
  // are swapped.
  const op_ptr results[] = {
      add(mul(x, y), add(k(1.5f), k(2.0f))),
      mul(add(x, y), add(y, x)),
      add(mul(x, y), mul(y, x)),
      mul(mul(x, k(2.0f)), k(3.0f)),
  };
  for (unsigned int n = 0; n < 4; ++n) out->write(n ? add(four_i, k(n)) : four_i, results[n]);
}

TEST_F(optimizer, optimised_and_plain_kernels_compute_what_the_host_computes) {
  constexpr std::size_t threads = 8;
  // One element more than there are threads, because the last thread also reads in[i + 1], here
  // input[8].
  std::vector<float> input(threads + 1);
  // Steps of 0.25 from -1 to 1 are exact in binary; thread 2 gets x = -0.5 and y = -0.25, so its
  // first result is 0.125 + 3.5 = 3.625.
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.25f * float(n) - 1.0f;
  const std::string optimised_text = build(arithmetic_program, true);
  EXPECT_EQ(build(arithmetic_program, true), optimised_text);  // byte for byte
  EXPECT_THAT(optimised_text, HasSubstr(" * "));
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const std::vector<float> result =
        run_float_kernel(build(arithmetic_program, optimise), threads, input, 4 * threads);
    ASSERT_EQ(result.size(), 4 * threads);
    for (std::size_t t = 0; t < threads; ++t) {
      const float x = input[t], y = input[t + 1];
      EXPECT_FLOAT_EQ(result[4 * t], x * y + 3.5f) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 1], (x + y) * (y + x)) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 2], x * y + y * x) << t;
      EXPECT_FLOAT_EQ(result[4 * t + 3], x * 2.0f * 3.0f) << t;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
