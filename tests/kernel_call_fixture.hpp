// Whole kernels on a Metal device over Soft Metal: kernels recorded from program bodies, called
// with memory objects and parameter words, and waited for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bits/kernel.hpp"
#include "buffer_fixture.hpp"
#include "kernel_code.hpp"

namespace buffer_test {

using program_body = std::function<void(std::int32_t*)>;

struct KernelCallTest : BufferTest {
  std::vector<kernel_impl*> kernels;
  // Each body has its own allocation because its address is handed to the kernel; growing the
  // vector then moves only the pointers.
  std::vector<std::unique_ptr<program_body>> bodies;

  // Kernels go before the base class tears down, and the bodies last, as members. Clearing the
  // environment variable and the hook keeps one test's settings from reaching the next.
  void TearDown() override {
    for (kernel_impl* k : kernels) tamrix_4_delete_kernel_impl(k);
    unsetenv("TAMRIX_OPTIMIZE");
    tamrix::impl::sync_test = nullptr;
    BufferTest::TearDown();
  }

  // Forces settings 0 and 1 for this device to the given local and global values. The fixture
  // deletes the kernel, so callers must not.
  kernel_impl* make_kernel(program_body body, std::uint32_t local, std::uint32_t global,
                           std::uint32_t param_words = 0, std::uint32_t gather_words = 0) {
    bodies.push_back(std::make_unique<program_body>(std::move(body)));
    kernel_impl* k = nullptr;
    EXPECT_EQ(tamrix_4E_fk_new(&k, bodies.back().get(), tamrix::test::function_program, "calls",
                               param_words, gather_words),
              0);
    tamrix_4_fk_force_set(k, device, 0, local);
    tamrix_4_fk_force_set(k, device, 1, global);
    kernels.push_back(k);
    return k;
  }

  // Calls the kernel and waits for the run; the code of the call, or else of the wait.
  errno_type call(kernel_impl* k, std::vector<texbuf*> objects,
                  std::vector<std::uint32_t> params = {}, std::uint64_t* groups = nullptr,
                  void** gathered = nullptr) {
    rundata* run = nullptr;
    const errno_type code = tamrix_4E_fk_arun(&run, device, k, objects.data(),
                                              std::uint32_t(objects.size()), params.data(), 1);
    // When the call itself fails there is no run to wait for or release, and groups and gathered
    // stay untouched.
    if (code != 0) return code;
    std::uint64_t g = 0;
    void* words = nullptr;
    const errno_type waited = tamrix_4E_future_get(run, &g, &words);
    if (groups) *groups = g;
    if (gathered) *gathered = words;
    // Released whether or not the wait succeeded, after both results have been copied out.
    tamrix_4_rd_release(run);
    return waited;
  }

  buffer_handle uints(const std::vector<std::uint32_t>& values) {
    buffer_handle b = make(values.size(), type_uint);
    EXPECT_EQ(tamrix_4E_copy_from_host(b.get(), values.data(), 0, values.size() * 4), 0);
    return b;
  }
  std::vector<std::uint32_t> words_of(texbuf* t) {
    // The size is in bytes, four to a word: 12 bytes give 3 words.
    std::vector<std::uint32_t> w(tamrix_4_tab_size(t) / 4);
    EXPECT_EQ(tamrix_4E_copy_to_host(t, w.data(), 0, w.size() * 4), 0);
    return w;
  }
};

}  // namespace buffer_test
