// Values cut into parts and joined again in a recorded kernel, written by the generator with and
// without optimisation, compiled and run on Soft Metal: the parts go through the lanes of vector
// registers and come out with the bits of the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "generator_fixture.hpp"
#include "softmetal/softmetal.hpp"
#include "soft_metal_kernel.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

constexpr std::size_t threads = 8;
constexpr std::size_t outputs = 5;

// x = local_id * 0x01010101u + 0x80402010u (not a constant);
// out[5 * local_id + 0] = x's four bytes joined in order,
//                     1 = x's four bytes joined in reverse order,
//                     2 = x's two halves swapped,
//                     3 = bytes 2 and 3 of x joined into an unsigned short (widened),
//                     4 = the bytes of the constant 0x11223344u joined in reverse order.
void parts_program() {
  const std::string out = tamrix::test::add_buffer_parameter(&gpu_ti<unsigned int>::info);
  const gpu_ti_base& u8 = gpu_ti<unsigned char>::info;
  const gpu_ti_base& u16 = gpu_ti<unsigned short>::info;
  const gpu_ti_base& u32 = gpu_ti<unsigned int>::info;
  const op_ptr x(new OP_ADD(op_ptr(new OP_MUL(op_ptr(new OP_TIDINGRP()),
                                              op_ptr(new OP_ASSIGN<unsigned>(0x01010101u)))),
                            op_ptr(new OP_ASSIGN<unsigned>(0x80402010u))));
  const op_vector b = u8.create_split(x);
  const op_vector h = u16.create_split(x);
  const op_vector c = u8.create_split(op_ptr(new OP_ASSIGN<unsigned>(0x11223344u)));
  const op_ptr results[outputs] = {
      u32.create_combine(b),
      u32.create_combine({b[3], b[2], b[1], b[0]}),
      u32.create_combine({h[1], h[0]}),
      op_ptr(new OP_CONVERT<unsigned>(u16.create_combine({b[2], b[3]}))),
      u32.create_combine({c[3], c[2], c[1], c[0]}),
  };
  for (std::size_t i = 0; i < outputs; ++i)
    tamrix::test::store(out + "[local_id * 5u + " + std::to_string(i) + "u]", results[i]);
}

class split_combine_run : public tamrix::test::generator_fixture {};

TEST_F(split_combine_run, parts_joined_again_give_the_bits_of_the_host) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "not optimised");
    const std::string source = build(parts_program, optimise);
    const std::string body = body_of(source);
    EXPECT_NE(body.find("reinterpret<uchar4>("), std::string::npos) << body;
    EXPECT_NE(body.find("make_vec<uchar4>("), std::string::npos) << body;

    using softmetal::ref;
    auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    ASSERT_TRUE(device);
    auto pipeline = tamrix::test::compile_tamrix_kernel(device.get(), source);
    ASSERT_TRUE(pipeline);
    auto out = ref<softmetal::buffer>::adopt(device->new_buffer(
        threads * outputs * sizeof(unsigned), softmetal::resource_options{}));
    ASSERT_TRUE(out);
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(device.get(), pipeline.get(), {out.get()},
                                              {1, 1, 1}, {threads, 1, 1}),
              softmetal::command_buffer_status::completed);
    const unsigned* result = static_cast<const unsigned*>(out->contents());
    for (unsigned l = 0; l < threads; ++l) {
      const unsigned x = l * 0x01010101u + 0x80402010u;
      const unsigned want[outputs] = {x, __builtin_bswap32(x), x >> 16 | x << 16, x >> 16,
                                      0x44332211u};
      for (std::size_t i = 0; i < outputs; ++i)
        EXPECT_EQ(result[l * outputs + i], want[i]) << l << " " << i << "\n" << body;
    }
  }
}

}  // namespace
