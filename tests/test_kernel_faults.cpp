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

  // The text of the exception of the run that start() makes, waited for; empty when the run
  // succeeds. What the fault printed on standard error is dropped.
  template <class Start>
  static std::string failure_of(Start&& start) {
    testing::internal::CaptureStderr();
    std::string text;
    try {
      start().wait();
    } catch (const std::exception& e) {
      text = e.what();
    }
    testing::internal::GetCapturedStderr();
    return text;
  }

  // The same for a call of k with the parameters.
  std::string call(stray& k, buffer<unsigned int>& out, buffer<unsigned int>& counts,
                   const std::vector<unsigned int>& params) {
    return failure_of([&] { return k.run(d, {&out, &counts}, {params[0], params[1], params[2]}); });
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
      // The buffer as the program function declared it.
      {{1000000000u, 6u, 3u},
       "store outside argument 1 (buffer_arg<unsigned int>) at index 1000000000"},
      {{4u, 6u, 3u}, "store outside argument 1 (buffer_arg<unsigned int>) at index 4"},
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
    // What standard error says of the refusal names the kernel by its own name.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("tamrix_kernel")));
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

// Thread x below param(0) reads the pixel at (x + param(1), 0) and writes it at (x + param(2), 0).
struct shift_pixels : kernel<shift_pixels> {
  shift_pixels() : kernel(3) {}
  void program() override {
    image_arg<float> in, out;
    const gpu_type<unsigned int> x = global_id();
    const gpu_type<unsigned int> y = 0u;
    tamrix_if (x < param(0)) {
      out.write(in.read(x + param(1), y), x + param(2), y);
    }
  }
};

TEST_F(kernel_faults, IntegerReadsAndWritesOutsideAnImageAreFaultsOfTheRun) {
  struct row {
    unsigned int read_shift, write_shift;
    std::string fault;
  };
  const std::string kernel = "Got MTLCommandBufferStatusError: kernel "
                             "tamrix::test::(anonymous namespace)::shift_pixels: ";
  const row table[] = {
      {0xffffffffu, 0, "load outside argument 1 (image_arg<float, 2>) at index -1"},
      {0, 1, "store outside argument 2 (image_arg<float, 2>) at index 4"},
      {0, 0, ""},
  };
  shift_pixels k;
  k.set_local_size(d, 32);
  k.set_global_size(d, 32);
  image<float> in(d, {4, 1}), out(d, {4, 1}), neighbour(d, {4, 1});
  std::vector<float> pixels(16), blank(16, -1.0f);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i + 1);
  in.copy_from_host(pixels.data());
  neighbour.copy_from_host(blank.data());
  for (const row& r : table) {
    SCOPED_TRACE(r.fault);
    testing::internal::CaptureStderr();
    std::string text;
    try {
      // Thread 0 only when reading at x - 1, the last thread only when writing at x + 1.
      const unsigned int first = r.read_shift != 0 ? 1u : 4u;
      k.run(d, {&in, &out}, {first, r.read_shift, r.write_shift}).wait();
    } catch (const std::exception& e) {
      text = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, r.fault.empty() ? "" : kernel + r.fault);
    // Standard error names the kernel by its name too.
    if (!r.fault.empty()) {
      EXPECT_THAT(err, HasSubstr(kernel + r.fault));
    }
    EXPECT_THAT(err, testing::Not(HasSubstr("tamrix_kernel")));
    EXPECT_EQ(in.to_vector(), pixels);
    EXPECT_EQ(neighbour.to_vector(), blank);
  }
  EXPECT_EQ(out.to_vector(), pixels);
}

// Thread 0 stores 1 at element param(0) of the kernel's memory chosen by param(1): 0 a buffer
// argument after a global barrier (which binds buffers of the library's own), 1 the second local
// array (of its own element type), 2 one of two local arrays of one type (they share a block), 3
// a private array.
struct stray_arrays : kernel<stray_arrays> {
  stray_arrays() : kernel(2) {}
  void program() override {
    buffer_arg<unsigned int> out;
    local_array<float> scratch(8);
    local_array<int> counts(16);
    local_array<unsigned int> first(16), second(16);
    private_array<float> mine(4);
    const gpu_type<unsigned int> id = local_id();
    scratch[id % 8u] = 1.0f;
    mine[id % 4u] = 2.0f;
    counts[id % 16u] = 0;
    first[id % 16u] = 0u;
    second[id % 16u] = 0u;
    global_barrier();
    tamrix_if (global_id() == 0u) {
      const gpu_type<unsigned int> i = param(0), which = param(1);
      tamrix_if (which == 0u) { out[i] = 1u; }
      tamrix_if (which == 1u) { counts[i] = 1; }
      tamrix_if (which == 2u) { second[i] = 1u; }
      tamrix_if (which == 3u) { mine[i] = 1.0f; }
    }
    out[global_id()] = convert<unsigned int>(scratch[id % 8u] + mine[id % 4u]) +
                       convert<unsigned int>(counts[id % 16u]) + first[id % 16u] +
                       second[id % 16u];
  }
};

TEST_F(kernel_faults, FaultsNameTheMemoryAsTheProgramDeclaredIt) {
  stray_arrays k;
  k.set_local_size(d, 16);
  k.set_global_size(d, 32);
  buffer<unsigned int> out(d, std::vector<unsigned int>(32, 0u));
  struct row {
    unsigned int index, which;
    std::string fault;
  };
  const row table[] = {
      {40, 0, "store outside argument 1 (buffer_arg<unsigned int>) at index 40"},
      {100, 1, "store outside local_array 2 (int[16]) at index 100"},
      // Element 70 of the second array is element 86 of the block the two share.
      {70, 2,
       "store outside local_array 3 (uint[16]) or local_array 4 (uint[16]) (they share one "
       "block of 32 uint) at index 86 of the block"},
      {9, 3, "store outside private_array 1 (float[4]) at index 9"},
  };
  const std::string kernel = "Got MTLCommandBufferStatusError: kernel "
                             "tamrix::test::(anonymous namespace)::stray_arrays: ";
  for (const row& r : table) {
    SCOPED_TRACE(r.fault);
    EXPECT_EQ(failure_of([&] { return k.run(d, {&out}, {r.index, r.which}); }), kernel + r.fault);
  }
  k.run(d, {&out}, {0u, 0u}).wait();
  EXPECT_EQ(out.to_vector()[31], 3u);
}

// Thread 0 reads parameter word 1000000 (param() refuses that when recorded: the library's export
// does not) when param(0) is 0, else gathers into gathered word 1000000.
struct stray_words : kernel<stray_words> {
  stray_words() : kernel(1, 1) {}
  void program() override {
    buffer_arg<unsigned int> out;
    tamrix_if (global_id() == 0u) {
      tamrix_if (param(0) == 0u) {
        gpu_type<unsigned int> far(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
        impl::interface::tamrix_4_fk_read_param(far.handle(), 1000000);
        out[0u] = far;
      }
      tamrix_else { gather(1000000u, 1u); }
    }
    out[global_id()] = 1u;
  }
};

TEST_F(kernel_faults, FaultsInTheParameterAndGatheredWordsNameTheWord) {
  stray_words k;
  k.set_local_size(d, 4);
  k.set_global_size(d, 8);
  buffer<unsigned int> out(d, std::vector<unsigned int>(8, 0u));
  struct row {
    unsigned int which;
    std::string fault;
  };
  const row table[] = {
      {0, "load of parameter word 1000000, outside the parameter words of the call"},
      {1, "store of gathered word 1000000, outside the gathered words of the call"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.fault);
    EXPECT_EQ(failure_of([&] { return k.run(d, {&out}, {r.which}); }),
              "Got MTLCommandBufferStatusError: kernel "
              "tamrix::test::(anonymous namespace)::stray_words: " +
                  r.fault);
  }
}

}  // namespace
}  // namespace tamrix::test
