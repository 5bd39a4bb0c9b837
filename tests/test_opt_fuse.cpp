// The fusion stages: a product and the sum that uses it become one multiply-add.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bits/dependencies.hpp"
#include "optimizer_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using impl::OP_ADD;
using impl::OP_MAD;
using impl::OP_MUL;

TEST_F(optimizer, multiply_add_fusion) {
  struct row {
    const char* name;
    // Builds the sum from the values a, b, c, d.
    std::function<op_ptr(const op_ptr&, const op_ptr&, const op_ptr&, const op_ptr&)> sum;
    // The operands of the fused node by name (a, b, c, d, or "p" for the product c * d), or
    // empty when nothing is fused.
    std::vector<std::string> fused;
  } rows[] = {
      {"product plus value", [](auto& a, auto& b, auto& c, auto&) { return add(mul(a, b), c); },
       {"a", "b", "c"}},
      {"value plus product", [](auto& a, auto& b, auto& c, auto&) { return add(c, mul(a, b)); },
       {"a", "b", "c"}},
      {"product plus product",
       [](auto& a, auto& b, auto& c, auto& d) { return add(mul(a, b), mul(c, d)); },
       {"a", "b", "p"}},
      {"product used twice",
       [](auto& a, auto& b, auto& c, auto&) {
         const op_ptr p = mul(a, b);
         store("other", p);
         return add(p, c);
       },
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    op_ptr s;
    std::map<std::string, op_base*> names;
    optimised(
        [&] {
          const op_ptr a = value("a"), b = value("b"), c = value("c"), d = value("d");
          names = {{"a", a.get()}, {"b", b.get()}, {"c", c.get()}, {"d", d.get()}};
          s = store("o", r.sum(a, b, c, d));
        },
        [&] {
          auto* fused = dynamic_cast<OP_MAD*>(stored(s));
          if (r.fused.empty()) {
            EXPECT_EQ(fused, nullptr);
            EXPECT_NE(dynamic_cast<OP_ADD*>(stored(s)), nullptr);
            return;
          }
          ASSERT_NE(fused, nullptr);
          for (std::size_t i = 0; i < 3; ++i) {
            if (r.fused[i] == "p")
              EXPECT_NE(dynamic_cast<OP_MUL*>(fused->ops[i].get()), nullptr);
            else
              EXPECT_EQ(fused->ops[i].get(), names[r.fused[i]]) << i;
          }
        });
  }
}

TEST_F(optimizer, an_addition_of_pointers_is_never_fused) {
  op_ptr s;
  optimised(
      [&] {
        const op_ptr p = value("p", &gpu_ti<float*>::info);
        const op_ptr i = value("i", &gpu_ti<long long>::info);
        s = store("o", add(p, mul(i, value("j", &gpu_ti<long long>::info))));
      },
      [&] { EXPECT_NE(dynamic_cast<OP_ADD*>(stored(s)), nullptr); });
}


// A product of a variable's value, and a sum of it with the variable's later value:
// v = in[i]; p = v * in[i + 1]; if (i is even) v = v + 1; out[i] = p + v. Fused, the
// multiply-add would read v's old value after the block (which overwrites v's register) and the
// new value as well: it would have to run before the block and after it. Without the assignment
// in the block nothing stands in the way.
op_ptr product_of_overwritten_variable(bool reassign) {
  impl::current_param_lists().clear();
  res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
  const op_ptr i = value("local_id", &gpu_ti<unsigned int>::info);
  record_ptr v(impl::interface::tamrix_4_gpu_type_new_impl());
  op_ptr first = in->read(i);
  v->assign(first);
  const op_ptr p = mul(v->read(), in->read(add(i, k(1u))));
  {
    auto block = open_if(value("(local_id & 1u) == 0u", &gpu_ti<bool>::info));
    if (reassign) {
      op_ptr sum = add(v->read(), k(1.0f));
      v->assign(sum);
    }
  }
  const op_ptr sum = add(p, v->read());
  out->write(i, sum);
  return sum;
}

TEST_F(optimizer, a_product_is_not_fused_past_an_assignment_to_a_variable_it_reads) {
  for (bool reassign : {true, false}) {
    SCOPED_TRACE(reassign);
    op_ptr sum;
    record([&] { sum = product_of_overwritten_variable(reassign); }, true, false);
    passes();
    // The sum keeps its users only where it is not fused.
    EXPECT_EQ(sum->refs_op.linked(), reassign);
    EXPECT_FALSE(impl::gb_contains_loops());
    sum.reset();
    drop_graph();
  }
}

TEST_F(optimizer, a_product_of_an_overwritten_variable_computes_what_the_host_computes) {
  constexpr std::size_t threads = 8;
  std::vector<float> input(threads + 1);
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.5f * float(n) - 1.25f;
  const auto kernel = [] { product_of_overwritten_variable(true); };
  const std::string optimised = build(kernel, true);
  EXPECT_EQ(build(kernel, true), optimised);  // byte for byte
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const std::vector<float> out =
        run_float_kernel(optimise ? optimised : build(kernel, false), threads, input, threads);
    ASSERT_EQ(out.size(), threads);
    for (std::size_t t = 0; t < threads; ++t) {
      const float x = input[t];
      EXPECT_EQ(out[t], x * input[t + 1] + (t % 2 == 0 ? x + 1.0f : x)) << t;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
