// Whole kernels with images: device images handed to calls, read by pixel and by size query and
// written back; sizes of buffers read from the kernel's parameter words.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bits/ops/image.hpp"
#include "kernel_call_fixture.hpp"

namespace {

using namespace buffer_test;
using tamrix::test::kernel_code;
using var = kernel_code::var;

constexpr std::int32_t type_ushort = 4;

struct ImageKernelTest : KernelCallTest {
  buffer_handle image(std::int32_t type_index, std::uint32_t channels, std::uint32_t dims,
                      std::vector<std::uint32_t> extents) {
    texbuf* t = nullptr;
    EXPECT_EQ(tamrix_43E_image_create(&t, device, dims, extents.data(), false, nullptr, 3,
                                      nullptr, type_index, channels, false),
              0)
        << tamrix_4_ex_what();
    return buffer_handle(t);
  }
};

// An image of the call: thread t reads pixel (t % width, t / width) of image 0 (unsigned short
// channels, read into unsigned int variables), stores the sum of its channels at element t of
// the buffer and writes the channels rotated to the same pixel of image 1. Threads beyond the
// pixels do nothing.
void rotate_pixels(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* in = nullptr;
  resource_impl* out = nullptr;
  EXPECT_EQ(tamrix_4E_image_resource_create(&in, 2, false, nullptr, false, 4, 4, false), 0);
  EXPECT_EQ(tamrix_4E_image_resource_create(&out, 2, false, nullptr, false, 4, 4, false), 0);
  resource_impl* sums = c.buffer();
  var width = c.u(0), height = c.u(0);
  tamrix_4_resource_info(in, width, 0);
  tamrix_4_resource_info(in, height, 1);
  var t = c.global_id();
  c.when(c.calc(kernel_code::lt, t, c.calc(kernel_code::mul, width, height)), [&] {
    var xy[2] = {c.calc(kernel_code::mod, t, width), c.calc(kernel_code::div, t, width)};
    var ch[4] = {c.u(0), c.u(0), c.u(0), c.u(0)};
    EXPECT_EQ(tamrix_4E_image_read(in, xy, ch, 0x48), 0);
    c.set(c.at(sums, t), c.calc(kernel_code::add, c.calc(kernel_code::add, ch[0], ch[1]),
                                c.calc(kernel_code::add, ch[2], ch[3])));
    var rotated[4] = {ch[1], ch[2], ch[3], ch[0]};
    EXPECT_EQ(tamrix_4E_image_write(out, xy, rotated), 0);
  });
  tamrix_4_delete_resource_base(out);
  tamrix_4_delete_resource_base(in);
}

TEST_F(ImageKernelTest, ImagesOfTheCallAreReadQueriedAndWritten) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = make_kernel(rotate_pixels, 32, 64);
    buffer_handle in = image(type_ushort, 4, 2, {5, 3});
    buffer_handle out = image(type_ushort, 4, 2, {5, 3});
    std::vector<std::uint16_t> pixels(5 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint16_t(1000 + 3 * i);
    const std::uint32_t zero[2] = {0, 0};
    const std::uint32_t size[2] = {5, 3};
    const std::uint32_t no_pitch[1] = {0};
    ASSERT_EQ(tamrix_4E_copy_image_from_host(in.get(), pixels.data(), zero, size, no_pitch), 0);
    buffer_handle sums = uints(std::vector<std::uint32_t>(64, 7));
    ASSERT_EQ(call(k, {in.get(), out.get(), sums.get()}), 0) << tamrix_4_ex_what();

    const std::vector<std::uint32_t> s = words_of(sums.get());
    std::vector<std::uint16_t> rotated(pixels.size());
    ASSERT_EQ(tamrix_4E_copy_image_to_host(out.get(), rotated.data(), zero, size, no_pitch), 0);
    for (std::uint32_t p = 0; p < 15; ++p) {
      std::uint32_t sum = 0;
      for (int ch = 0; ch < 4; ++ch) {
        sum += pixels[4 * p + ch];
        EXPECT_EQ(rotated[4 * p + ch], pixels[4 * p + (ch + 1) % 4]) << p;
      }
      EXPECT_EQ(s[p], sum) << p;
    }
    for (std::uint32_t t = 15; t < 64; ++t) ASSERT_EQ(s[t], 7u) << t;
  }
}

// Element 0 of the buffer receives the buffer's element count, read from the parameter words.
void store_own_size(std::int32_t* base) {
  kernel_code c(base);
  resource_impl* b = c.buffer();
  var n = c.u(0);
  tamrix_4_resource_info(b, n, 0);
  c.when(c.calc(kernel_code::eq, c.global_id(), 0u), [&] { c.set(c.at(b, c.u(0)), n); });
}

TEST_F(ImageKernelTest, TheSizeOfABufferComesFromItsParameterWords) {
  kernel_impl* k = make_kernel(store_own_size, 32, 32);
  for (std::uint32_t n : {3u, 40u}) {
    buffer_handle b = uints(std::vector<std::uint32_t>(n, 0));
    ASSERT_EQ(call(k, {b.get()}), 0) << tamrix_4_ex_what();
    EXPECT_EQ(words_of(b.get())[0], n);
  }
}

}  // namespace
