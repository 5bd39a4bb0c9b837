// The storage analysis: the resources a pointer may reach.
#include <gtest/gtest.h>

#include <cstdint>

#include "bits/gpu_types.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"
#include "memory_order_fixture.hpp"

namespace tamrix::test {
namespace {

// A pointer carries the resources it may point to: its own through arithmetic, every one of its
// memory space when made from bits.
TEST_F(memory_order, pointers_carry_the_resources_they_may_reach) {
  op_ptr derived, from_bits;
  std::uint32_t id_a = 0, id_b = 0;
  optimised(
      [&] {
        res_ptr a = float_buffer(), b = float_buffer();
        id_a = a->mem_info->id;
        id_b = b->mem_info->id;
        op_ptr p(new impl::OP_GET_PTR(a->mem_info));
        derived = op_ptr(new impl::OP_ADD(p, gpu_ti<long long>::info.create_constant(3)));
        from_bits = gpu_ti<float*>::info.create_reinterpret(
            value("bits", &gpu_ti<unsigned long long>::info));
        impl::get_ptr_resource_info(&gpu_ti<float>::info, 2)->write(derived, value("1.0f"));
        impl::get_ptr_resource_info(&gpu_ti<float>::info, 2)->write(from_bits, value("1.0f"));
      },
      [&] {
        EXPECT_EQ(derived->storage_bits.get().count(), 1u);
        EXPECT_TRUE(derived->storage_bits.get().test(id_a));
        EXPECT_TRUE(from_bits->storage_bits.get().test(id_a));
        EXPECT_TRUE(from_bits->storage_bits.get().test(id_b));
      });
}

}  // namespace
}  // namespace tamrix::test
