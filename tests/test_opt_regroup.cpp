// Value regrouping: the values that a vector store writes form a vector group.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <vector>

#include "optimizer_fixture.hpp"

namespace tamrix::test {
namespace {

TEST_F(optimizer, the_values_of_a_vector_store_form_a_vector_group) {
  // out[4i + k] = in[4i + k] + c, by an addition that can be a lane or by one that cannot (its
  // value is copied into the group).
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "values that cannot be lanes" : "values that can");
    std::vector<op_ptr> reads;
    optimised(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
          const op_ptr i4 = shl(uint_value("gid"), 2);
          const op_ptr c = value("c");
          for (unsigned int n = 0; n < 4; ++n) {
            const op_ptr at = n ? add(i4, k(n)) : i4;
            reads.push_back(in->read(at));
            out->write(at, copied ? binary("+", reads.back(), c) : add(reads.back(), c));
          }
        },
        [&] {
          std::vector<op_base*> values(4, nullptr);
          impl::varlist<impl::op_mem_write>::for_each_oldest_first([&](impl::op_mem_write* w) {
            auto& access = dynamic_cast<impl::op_mem&>(*w);
            ASSERT_TRUE(access.vec_link);
            ASSERT_LT(access.vec_lane, 4u);
            values[access.vec_lane] = w->ops[1].get();
          });
          ASSERT_NE(values[0], nullptr);
          ASSERT_TRUE(values[0]->vec_link);
          EXPECT_NE(values[0]->vec_link.get(), reads[0]->vec_link.get());
          for (std::uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            ASSERT_NE(values[n], nullptr);
            EXPECT_EQ(values[n]->vec_link.get(), values[0]->vec_link.get());
            EXPECT_EQ(values[n]->vec_lane, n);
            EXPECT_EQ(dynamic_cast<impl::OP_COPY*>(values[n]) != nullptr, copied);
          }
        });
  }
}

}  // namespace
}  // namespace tamrix::test
