// A faulty kernel on the Soft Metal device harms neither the process nor its other memory: its run
// ends with an exception whose text names the kernel and the fault, the buffers it did not own
// keep their values, and the next run works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

// Thread 0 stores 7 at the index of parameter 0 and divides parameter 1 by parameter 2 into
// element 1; every thread adds one to its element of `counts`.
struct stray : kernel<stray> {
  stray() : kernel(3) {}
  void program() override {
    buffer_arg<unsigned int> out, counts;
    tamrix_if (global_id() == 0u) {
      out[param(0)] = 7u;
      out[1u] = param(1) / param(2);
    }
    counts[global_id()] = counts[global_id()] + 1u;
  }
};

struct kernel_faults : testing::Test {
  device d = device::default_device();
  const std::string name = "tamrix::test::(anonymous namespace)::stray";

  // The text of the exception of a call with the parameters; empty when the call succeeds.
  std::string call(stray& k, buffer<unsigned int>& out, buffer<unsigned int>& counts,
                   const std::vector<unsigned int>& params) {
    testing::internal::CaptureStderr();
    std::string text;
    try {
      k.run(d, {&out, &counts}, {params[0], params[1], params[2]}).wait();
    } catch (const std::exception& e) {
      text = e.what();
    }
    testing::internal::GetCapturedStderr();
    return text;
  }
};

TEST_F(kernel_faults, AFaultEndsTheRunWithTheKernelAndTheFaultAndHarmsNothingElse) {
  stray k;
  k.set_local_size(d, 32);
  k.set_global_size(d, 64);
  buffer<unsigned int> out(d, std::vector<unsigned int>(4, 5u)), counts(d, std::vector<unsigned int>(64, 0u));
  const std::vector<unsigned int> neighbour_values(16, 3u);
  buffer<unsigned int> neighbour(d, neighbour_values);
  struct row {
    std::vector<unsigned int> params;
    std::string fault;
  };
  const row table[] = {
      // The caller's buffers come after the parameters and the gathered words (no
      // synchronisation buffer: the kernel's groups never wait for each other).
      {{1000000000u, 6u, 3u}, "store outside buffer 2 at index 1000000000"},
      {{4u, 6u, 3u}, "store outside buffer 2 at index 4"},
      {{2u, 6u, 0u}, "integer division by zero"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.fault);
    EXPECT_EQ(call(k, out, counts, r.params), "Got MTLCommandBufferStatusError: kernel " + name + ": " + r.fault);
    EXPECT_EQ(neighbour.to_vector(), neighbour_values);
    // The next run works, every thread of it. What the faulty run stored before its fault (the
    // 7 at a valid index ahead of the division by zero) is the kernel's own business: the next run
    // starts from fresh values.
    out.copy_from_host(std::vector<unsigned int>(4, 5u).data());
    std::vector<unsigned int> want = counts.to_vector();
    for (unsigned int& c : want) ++c;
    EXPECT_EQ(call(k, out, counts, {3u, 6u, 3u}), "");
    EXPECT_EQ(out.to_vector(), (std::vector<unsigned int>{5u, 2u, 5u, 7u}));
    EXPECT_EQ(counts.to_vector(), want);
  }
}

// A private or local array of Count floats, one element written and read back per thread.
template <bool Local, unsigned int Count>
struct big_array : kernel<big_array<Local, Count>> {
  void program() override {
    buffer_arg<float> out;
    kernel_array<float, Local ? memory::threadgroup : memory::thread> a(Count);
    a[local_id()] = 2.0f;
    out[global_id()] = a[local_id()];
  }
};

TEST_F(kernel_faults, MemoryTheDeviceCannotServeIsRefusedWhenTheKernelIsBuilt) {
  buffer<float> out(d, std::vector<float>(64, 0.0f));
  const auto text = [&](auto& k) {
    k.set_local_size(d, 32);
    k.set_global_size(d, 64);
    testing::internal::CaptureStderr();
    std::string what;
    try {
      k.run(d, {&out}).wait();
    } catch (const std::exception& e) {
      what = e.what();
    }
    testing::internal::GetCapturedStderr();
    return what;
  };
  big_array<true, 16385> local_big;
  big_array<true, 16000> local_fits;
  big_array<false, 262144> private_big;  // 1 MiB per thread
  const std::string kernel = "Compilation of kernel 'tamrix::test::(anonymous namespace)::big_array<";
  // The library's kernel declares a word of threadgroup memory of its own besides the array.
  EXPECT_THAT(text(local_big),
              testing::AllOf(testing::StartsWith(kernel + "true, 16385u>' failed: "),
                             HasSubstr(" bytes of threadgroup memory exceed the device's limit of 65536 bytes. Its "
                                       "source is in ")));
  EXPECT_THAT(text(private_big),
              testing::StartsWith(kernel + "false, 262144u>' failed: 1048576 bytes of private arrays per thread "
                                  "exceed Soft Metal's limit of 196608 bytes. Its source is in "));
  EXPECT_EQ(out.to_vector(), std::vector<float>(64, 0.0f));
  // Runs after the refusals work.
  EXPECT_EQ(text(local_fits), "");
  EXPECT_EQ(out.to_vector(), std::vector<float>(64, 2.0f));
}

// Thread x reads the pixel at (x - 1, 0), which for x = 0 is -1, and writes it at (x + 1, 0),
// which for the last thread is past the image.
struct shift_right : kernel<shift_right> {
  void program() override {
    image_arg<float> in, out;
    const gpu_type<unsigned int> x = global_id();
    const gpu_type<unsigned int> y = 0u;
    tamrix_if (x < in.width()) {
      out.write(in.read(x - 1u, y), x + 1u, y);
    }
  }
};

TEST_F(kernel_faults, IntegerReadsOutsideAnImageReadZeroAndWritesThereAreLost) {
  shift_right k;
  k.set_local_size(d, 32);
  k.set_global_size(d, 32);
  image<float> in(d, {4, 1}), out(d, {4, 1});
  std::vector<float> pixels(16), blank(16, -1.0f);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i + 1);
  in.copy_from_host(pixels.data());
  out.copy_from_host(blank.data());
  k.run(d, {&in, &out}).wait();
  std::vector<float> want(16, 0.0f);
  // Pixel 0 is not written, pixel 1 is the read at x = -1, pixels 2 and 3 are pixels 0 and 1 of
  // `in`; pixel 2 of `in` was written at x = 4 and went nowhere.
  std::copy(blank.begin(), blank.begin() + 4, want.begin());
  std::copy(pixels.begin(), pixels.begin() + 8, want.begin() + 8);
  EXPECT_EQ(out.to_vector(), want);
  EXPECT_EQ(in.to_vector(), pixels);
}

}  // namespace
}  // namespace tamrix::test
