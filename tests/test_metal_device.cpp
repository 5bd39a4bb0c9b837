// The Metal environment and device on Soft Metal: enumeration, set-up and its failures, the SIMD
// width, kernel slots, the Metal answers and the performance score.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "bits/device.hpp"
#include "bits/env_implbase.hpp"
#include "bits/gpu_types.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "softmetal/exec_hooks.hpp"
#include "softmetal/test_hooks.hpp"
#include "tamrix.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::ExitedWithCode;
using testing::HasSubstr;

namespace {

// Every test enumerates with a flags value of its own, so that it sees a fresh environment.
struct MetalDevice : testing::Test {
  void SetUp() override { softmetal::test::reset_hooks(); }
  void TearDown() override { softmetal::test::reset_hooks(); }
};

// The one device of the list for env_value; its set-up messages are returned in *messages.
tamrix_device_impl* metal_device_for(std::uint32_t env_value, std::string* messages = nullptr) {
  testing::internal::CaptureStderr();
  tamrix_device_impl* d = tamrix_4_get_default_device(8, env_value, nullptr);
  std::string text = testing::internal::GetCapturedStderr();
  if (messages) *messages = text;
  return d;
}

std::size_t live_environments() {
  std::size_t n = 0;
  varlist<env_base>::for_each_oldest_first([&](env_base*) { ++n; });
  return n;
}

TEST_F(MetalDevice, SameFlagsGiveTheSameHandlesAndOneSoftMetalDevice) {
  ASSERT_EQ(tamrix_4_num_devices(8, 1, nullptr), 1u);
  const std::int64_t objects = softmetal::test::live_objects();

  tamrix_device_impl* first[1] = {nullptr};
  tamrix_4_get_devices(first, 8, 1, nullptr);
  ASSERT_NE(first[0], nullptr);
  EXPECT_EQ(first[0]->refcount.load(), 2);  // the cache's and ours

  tamrix_device_impl* second[1] = {nullptr};
  tamrix_4_get_devices(second, 8 | 16, 1, nullptr);  // other bits are not consulted
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(first[0]->refcount.load(), 3);
  EXPECT_EQ(tamrix_4_get_default_device(8, 1, nullptr), first[0]);
  EXPECT_EQ(first[0]->refcount.load(), 3);  // the default device comes without a reference

  // Into slots that already hold the handles: each is released, then retained again.
  tamrix_4_get_devices(first, 8, 1, nullptr);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(first[0]->refcount.load(), 3);

  // No new queue, device, library or pipeline was made after the first query. (Command buffers of
  // the device's probe runs may still be let go by Soft Metal's completion thread meanwhile.)
  EXPECT_LE(softmetal::test::live_objects(), objects);

  tamrix_4_release_device(first[0]);
  tamrix_42_release_device(&second[0]);
  EXPECT_EQ(second[0], first[0]);  // the cache still holds it
  EXPECT_EQ(first[0]->refcount.load(), 1);
}

TEST_F(MetalDevice, NoDeviceWithoutTheMetalBit) {
  const std::size_t live = live_environments();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4_num_devices(0, 2, nullptr), 0u);
  EXPECT_EQ(tamrix_4_num_devices(1 | 2 | 4 | 16 | 256, 2, nullptr), 0u);
  EXPECT_EQ(tamrix_4_get_default_device(7, 2, nullptr), nullptr);
  tamrix_device_impl* slots[1] = {nullptr};
  tamrix_4_get_devices(slots, 0, 2, nullptr);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cached_device_lists().count(2), 0u);
  EXPECT_EQ(live_environments(), live);
}

struct failure_case {
  const char* what;
  void (*inject)();
};

TEST_F(MetalDevice, SetUpFailureDropsTheDeviceAndCachesTheEmptyList) {
  const printing_errors printing;  // the test reads the printed messages
  const std::vector<failure_case> table = {
      {"no default device", [] { softmetal::test::set_no_default_device(true); }},
      {"width 0", [] { softmetal::test::set_max_threads_per_threadgroup(0); }},
  };
  std::uint32_t env_value = 3;
  for (const failure_case& c : table) {
    SCOPED_TRACE(c.what);
    c.inject();
    const std::size_t live = live_environments();
    std::vector<tamrix_device_impl*> table_before = device_table();
    std::string messages;
    EXPECT_EQ(metal_device_for(env_value, &messages), nullptr);
    EXPECT_EQ(messages,
              "TAMRIX: Got exception: max_local_size=0. Device doesn't seem to want to be used.\n"
              "Got exception 'max_local_size=0. Device doesn't seem to want to be used.' of type "
              "tamrix::impl::EX::backend. Ignoring device.\n");
    // The half-built device gave back its table position; its environment is gone.
    for (std::size_t i = 0; i < device_table().size(); ++i)
      EXPECT_EQ(device_table()[i], i < table_before.size() ? table_before[i] : nullptr);
    EXPECT_EQ(live_environments(), live);

    // Later queries with the same flags answer the cached empty list without messages, also
    // when Soft Metal would now give a device.
    softmetal::test::reset_hooks();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4_num_devices(8, env_value, nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cached_device_lists().at(env_value).size(), 0u);
    ++env_value;
  }
}

TEST_F(MetalDevice, MetalAnswers) {
  tamrix_device_impl* d = metal_device_for(5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get_metal_device(), d);
  EXPECT_EQ(tamrix_4_device_get(d, 10), 8);
  for (int selector : {12, 16, 17, 18, 19, 20})
    EXPECT_EQ(tamrix_4_device_get(d, selector), 0) << "selector " << selector;
  EXPECT_EQ(tamrix_4_device_get(d, 13), -1);
  EXPECT_EQ(tamrix_4_device_get(d, 14), -1);
  EXPECT_EQ(tamrix_4_device_get(d, 15), 1);
  EXPECT_EQ(tamrix_4_device_get(d, 8), 65536);
  EXPECT_EQ(tamrix_4_device_get(d, 5), 1);
  EXPECT_STREQ(tamrix_4_device_get_string(d, 1), "Soft Metal CPU");
  EXPECT_STREQ(tamrix_4_device_get_string(d, 0), "Soft Metal CPU");  // the vendor text is the name
  EXPECT_EQ(d->get_vendor(), "unknown");
  EXPECT_EQ(d->get_name(), "Soft Metal CPU");
  EXPECT_EQ(tamrix_4_device_get_double(d, 0), 0.0);
  EXPECT_EQ(d->size_vector(), (std::vector<float>{1024.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(d->minmax_bug);

  // Sizes: one work-group of the SIMD width per co-resident group of the executor.
  const std::uint32_t width = 32;  // Soft Metal's SIMD width
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned groups = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(tamrix_4_device_get(d, 11), static_cast<int>(width));
  EXPECT_EQ(tamrix_4_device_get(d, 4), static_cast<int>(width));
  EXPECT_EQ(d->num_cu, groups);
  EXPECT_EQ(tamrix_4_device_get(d, 7), static_cast<int>(width * groups));
  EXPECT_EQ(tamrix_4_device_get(d, 6), static_cast<int>(groups));
  const int max_local = tamrix_4_device_get(d, 256);
  EXPECT_GE(max_local, static_cast<int>(width));
  EXPECT_LE(max_local, 1024);
  EXPECT_EQ(max_local & (max_local - 1), 0);
  EXPECT_TRUE(width * groups % max_local == 0 || max_local < 2 * static_cast<int>(width));
  EXPECT_DOUBLE_EQ(tamrix_4_device_get_double(d, 1), width * groups * 244140625.0);
}

TEST_F(MetalDevice, SimdWidthFromTheTestKernelPipeline) {
  std::string messages;
  tamrix_device_impl* d = metal_device_for(6, &messages);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(d->warp_size, 32u);
}

void remove_property_file() {
  std::filesystem::remove(tempdir_env::instance().user_directory().string() + "/" +
                          device_property_file_name(8, "Soft Metal CPU"));
}

struct width_failure {
  int step;
  void (*inject)();
};

TEST_F(MetalDevice, FailedWidthProbeGuesses64) {
  const std::vector<width_failure> table = {
      {1, softmetal::test::fail_next_library_creation},
      {2, softmetal::test::fail_next_function_creation},
      {3, softmetal::test::fail_next_pipeline_creation},
  };
  std::uint32_t env_value = 7;
  for (const width_failure& c : table) {
    SCOPED_TRACE(c.step);
    // The width comes from the pipeline only when no property file of the device exists.
    remove_property_file();
    c.inject();
    std::string messages;
    tamrix_device_impl* d = metal_device_for(env_value++, &messages);
    ASSERT_NE(d, nullptr);  // the device is still made
    EXPECT_EQ(messages, "TAMRIX: Warning: Probing warp size failed[" + std::to_string(c.step) +
                            "]! Guessing 64.\n");
    EXPECT_EQ(d->warp_size, 64u);
    EXPECT_EQ(d->default_local_size, 64u);
    softmetal::test::reset_hooks();
  }
  remove_property_file();
}

TEST_F(MetalDevice, KernelCreatedBeforeTheFirstQueryGetsItsSlot) {
  kernel_impl early;
  tamrix_device_impl* d = metal_device_for(10);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->slots_registered);
  const auto i = static_cast<std::size_t>(d->index);
  ASSERT_GT(early.core_slots.size(), i);
  EXPECT_EQ(early.core_slots[i].device, d);
  EXPECT_EQ(device_table()[i], d);
}

TEST_F(MetalDevice, TypeQuestions) {
  tamrix_device_impl* d = metal_device_for(11);
  ASSERT_NE(d, nullptr);
  for (int index = 0; index < 48; ++index) {
    SCOPED_TRACE(index);
    // Only plain double is refused; its debug flavour and pointers to double are not.
    EXPECT_EQ(tamrix_4_type_info(d, 0, index), index == 18 ? 0 : 1);
    EXPECT_EQ(tamrix_4_type_info(d, 1, index), 1);
    // Native atomics on the unsigned type of the same width: the 32-bit types (unsigned int,
    // int, float and their debug flavours) have them.
    const bool four_bytes = index == 2 || index == 3 || index == 10 || index == 11 ||
                            index == 20 || index == 21;
    EXPECT_EQ(tamrix_4_type_info(d, 2, index), four_bytes ? 1 : 0);
  }
  // The device's own question answers by descriptor.
  EXPECT_TRUE(d->supports_native_atomics(gpu_ti<int>::info));
  EXPECT_TRUE(d->supports_native_atomics(gpu_ti<unsigned int>::info));
  EXPECT_FALSE(d->supports_native_atomics(gpu_ti<float>::info));
  EXPECT_FALSE(d->supports_native_atomics(gpu_ti<long long>::info));
  EXPECT_FALSE(d->supports_native_atomics(gpu_ti<short>::info));
  EXPECT_FALSE(d->supports_native_atomics(gpu_ti<unsigned char>::info));
  EXPECT_FALSE(d->supports_native_atomics(gpu_ti<double>::info));
}

TEST(MetalDeviceTypeInfo, UnknownTypeQuestionsAndIndicesAreRefused) {
  testing::internal::CaptureStderr();
  tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(d, nullptr);
  struct bad_case {
    int question, index;
    const char* message;
  };
  for (const bad_case& c : {bad_case{3, 2, "question 3 is not one this export answers."},
                            bad_case{-1, 2, "question -1 is not one this export answers."},
                            bad_case{0, 48, "type index 48 is outside 0 to 47."},
                            bad_case{0, -1, "type index -1 is outside 0 to 47."}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4_type_info(d, c.question, c.index), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("TAMRIX: error: tamrix_4_type_info: ") + c.message + "\n");
  }
}

struct score_case {
  bool intel;
  const char* name;
  double factor;  // of the default global size
};

TEST_F(MetalDevice, PerformanceScore) {
  const std::vector<score_case> table = {
      {false, "Soft Metal CPU", 244140625.0},
      {false, "Intel HD Graphics 4000", 244140625.0},  // only the flag counts
      {true, "Intel HD Graphics 4000", 122070312.5 * 1.8},
      {true, "X 3000", 122070312.5 * 1.8},
      {true, "X 5999", 122070312.5 * 1.8},
      {true, " 4000", 122070312.5 * 1.8},
      {true, "X 2999", 122070312.5 * 3.0},
      {true, "X 6000", 122070312.5 * 3.0},
      {true, "X 4000 ", 122070312.5 * 3.0},
      {true, "X 40000", 122070312.5 * 3.0},
      {true, "X4000", 122070312.5 * 3.0},
      {true, "4000", 122070312.5 * 3.0},
      {true, "Intel Iris Graphics", 122070312.5 * 3.0},
  };
  for (const score_case& c : table) {
    metal_device d(nullptr, nullptr);
    d.default_global_size = 192;
    d.vendor_intel = c.intel;
    d.name = c.name;
    EXPECT_DOUBLE_EQ(d.performance_score(), 192 * c.factor) << c.intel << " '" << c.name << "'";
  }
  // Equal default global sizes and flags score equally.
  metal_device a(nullptr, nullptr), b(nullptr, nullptr);
  a.default_global_size = b.default_global_size = 64;
  a.name = "one";
  b.name = "two";
  EXPECT_EQ(a.performance_score(), b.performance_score());
  // Without a Metal device object there is no size to report.
  EXPECT_EQ(a.size_vector(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

// The unsigned atomic minimum of a buffer word and 0xfffffff0.
struct unsigned_minimum : tamrix::kernel<unsigned_minimum> {
  void program() override {
    tamrix::buffer_arg<unsigned int> word;
    tamrix_if (tamrix::global_id() == 0u) {
      tamrix::atomic_min(word[0u], 0xfffffff0u);
    }
  }
};

// The min/max probe finds the fault of a device whose unsigned atomic minimum compares as signed
// (injected into Soft Metal), and kernels on that device still get the unsigned minimum.
TEST_F(MetalDevice, MinMaxProbeFindsTheSignedMinimumFault) {
  unsigned_minimum k;
  std::uint32_t env_value = 30;
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault);
    softmetal::test::set_signed_uint_atomic_min(fault);
    std::string messages;
    tamrix_device_impl* d = metal_device_for(env_value++, &messages);
    ASSERT_NE(d, nullptr) << messages;
    EXPECT_EQ(messages, "");
    EXPECT_EQ(d->minmax_bug, fault);
    const tamrix::device dev(d);
    tamrix::buffer<unsigned int> word(dev, std::vector<unsigned int>{7});
    k.run(dev, {&word}).wait();
    EXPECT_EQ(word.to_vector()[0], 7u);
  }
  softmetal::test::set_signed_uint_atomic_min(false);
}

// At debug level 1 the SIMD width is also measured on the device and compared with the width of
// the pipeline: Soft Metal's SIMD groups hold their other threads while thread 0 spins, so the
// measurement agrees with the pipeline's 32 and nothing is printed.
TEST_F(MetalDevice, DebugLevelMeasuresTheSimdWidth) {
  const printing_errors printing;  // the test reads the printed messages
  debug_level = 1;
  remove_property_file();
  std::string messages;
  tamrix_device_impl* d = metal_device_for(40, &messages);
  debug_level = 0;
  ASSERT_NE(d, nullptr) << messages;
  EXPECT_EQ(messages, "");
  EXPECT_EQ(d->warp_size, 32u);
  // The probe gives the device its sizes back.
  d->set_local_size = 64;
  d->set_global_size = 128;
  std::uint32_t width = 0;
  probe_warp_size(*d, width);
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(d->set_local_size, 64);
  EXPECT_EQ(d->set_global_size, 128);
  d->set_local_size = d->set_global_size = 0;

  // A probe kernel that cannot be built as large as the device's work-groups starts again at half
  // the size, down to 32 threads; each refusal is printed at debug level 1.
  debug_level = 1;
  const auto refusals = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "TAMRIX: Got exception: local_size too large\n";
    return text;
  };
  softmetal::test::set_pipeline_thread_limit(256);
  width = 0;
  testing::internal::CaptureStderr();
  probe_warp_size(*d, width);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refusals(2));  // 1024, 512
  EXPECT_EQ(width, 32u);
  softmetal::test::set_pipeline_thread_limit(16);
  testing::internal::CaptureStderr();
  EXPECT_THROW(probe_warp_size(*d, width), EX::general);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refusals(6));  // 1024 ... 32
  EXPECT_EQ(d->set_local_size, 0);
  softmetal::test::set_pipeline_thread_limit(0);
  debug_level = 0;
}

// Kept past exit, as a host program might.
tamrix_device_impl* host_kept = nullptr;

TEST(MetalDeviceExitDeathTest, ProcessWithDevicesExitsCleanly) {
  EXPECT_EXIT(
      {
        testing::internal::CaptureStderr();
        tamrix_device_impl* slots[1] = {nullptr};
        tamrix_4_get_devices(slots, 8, 1, nullptr);
        host_kept = slots[0];
        tamrix_4_get_default_device(8, 2, nullptr);
        const std::string setup = testing::internal::GetCapturedStderr();
        if (!host_kept || host_kept == tamrix_4_get_default_device(8, 2, nullptr)) std::abort();
        std::exit(0);
      },
      ExitedWithCode(0), "^$");
}

}  // namespace
