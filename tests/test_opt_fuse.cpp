// The fusion stages: a product and the sum that uses it become one multiply-add.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "optimizer_fixture.hpp"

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

}  // namespace
}  // namespace tamrix::test
