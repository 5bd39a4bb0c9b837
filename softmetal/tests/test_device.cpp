// The device, its name and limits, queues, and the compile path's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "helpers.hpp"

using namespace softmetal;
using namespace sm_test;

namespace {

// Checks the default device's name, limits and queues, the errors of failed creations, and the
// strings and reference counts behind them. Hooks are state shared by the whole process, so the
// fixture resets them on both sides of a case and one case can't upset the next. Objects a call
// hands over are either adopted by a ref or released by hand.
class Device : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_hooks(); }
  void TearDown() override { test::reset_hooks(); }
};

TEST_F(Device, DefaultDeviceIsOneObjectWithNameAndLimits) {
  auto a = default_device();
  auto b = default_device();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->name()->str(), "Soft Metal CPU");
  // Lower-cased so that the vendor search ignores case. It matches parts of words too: a name
  // containing "charm" would fail on "arm".
  std::string lower = a->name()->str();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* vendor : {"nvidia", "qualcomm", "intel", "amd", "advanced micro devices", "vivante", "arm"})
    EXPECT_EQ(lower.find(vendor), std::string::npos) << vendor;
  const softmetal::size m = a->max_threads_per_threadgroup();
  EXPECT_EQ(m.width, 1024u);
  EXPECT_EQ(m.height, 1024u);
  EXPECT_EQ(m.depth, 1024u);
}

TEST_F(Device, HooksForTheDevice) {
  test::set_no_default_device(true);
  EXPECT_EQ(create_system_default_device(), nullptr);
  test::set_no_default_device(false);
  auto dev = default_device();
  ASSERT_TRUE(dev);
  // The device exists before the hook is set, so the limit has to be looked up at each call, not
  // kept from creation.
  test::set_max_threads_per_threadgroup(0);
  EXPECT_EQ(dev->max_threads_per_threadgroup().width, 0u);
  test::reset_hooks();
  EXPECT_EQ(dev->max_threads_per_threadgroup().width, 1024u);
}

TEST_F(Device, Queues) {
  auto dev = default_device();
  EXPECT_EQ(dev->new_command_queue(0), nullptr);
  auto q = ref<command_queue>::adopt(dev->new_command_queue(100));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->device(), dev.get());
  EXPECT_EQ(q->max_command_buffers(), 100u);
}

TEST_F(Device, FailedCreationsGiveNullAndAnError) {
  auto dev = default_device();
  // Library creation fails without reporting success, whether the compiler is there or not.
  test::fail_next_library_creation();
  // Starts as a junk address, so the failing call must overwrite it; left alone it would pass the
  // null check below and crash on use.
  error* err = reinterpret_cast<error*>(1);
  EXPECT_EQ(dev->new_library_with_source("kernel void testkernel(){}", &err), nullptr);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err->localized_description(), nullptr);
  EXPECT_EQ(err->localized_description()->str(), "library creation failed (test hook)");
  err->release();
  EXPECT_EQ(dev->new_library_with_source("this is not a kernel", nullptr), nullptr);
  auto text = ref<string>::adopt(string::create("still not a kernel"));
  err = nullptr;
  EXPECT_EQ(dev->new_library_with_source(text.get(), &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->localized_description(), nullptr);
  err->release();

  err = nullptr;
  EXPECT_EQ(dev->new_compute_pipeline_state(nullptr, &err), nullptr);
  ASSERT_NE(err, nullptr);
  err->release();

  test::fail_next_pipeline_creation();
  err = nullptr;
  EXPECT_EQ(dev->new_compute_pipeline_state(nullptr, &err), nullptr);
  ASSERT_NE(err, nullptr);
  // The null function alone would fail this call as well; the text proves that the hook takes
  // precedence.
  EXPECT_EQ(err->localized_description()->str(), "compute pipeline creation failed (test hook)");
  err->release();
}

TEST(Strings, StringsAndErrors) {
  auto s = ref<string>::adopt(string::create("grüße"));
  EXPECT_EQ(s->str(), "grüße");
  EXPECT_STREQ(s->utf8(), "grüße");
  // Counts UTF-8 bytes, not characters: ü and ß take two each, so 1 + 1 + 2 + 2 + 1 = 7.
  EXPECT_EQ(s->length(), 7u);
  auto e = ref<error>::adopt(error::create("what", ""));
  EXPECT_EQ(e->localized_description()->str(), "what");
  // An empty text reads back as null, not as an empty string.
  EXPECT_EQ(e->localized_failure_reason(), nullptr);
  auto f = ref<error>::adopt(error::create("", "why"));
  EXPECT_EQ(f->localized_description(), nullptr);
  EXPECT_EQ(f->localized_failure_reason()->str(), "why");
}

TEST(Objects, ReferenceCounting) {
  const int64_t live = test::live_objects();
  string* s = string::create("x");
  EXPECT_EQ(s->retain_count(), 1u);
  EXPECT_EQ(test::live_objects(), live + 1);
  {
    // Unlike adopt, retain adds a reference of its own. The copy adds a third, and both go at the
    // end of the block, leaving the creator's one.
    auto r = ref<string>::retain(s);
    EXPECT_EQ(s->retain_count(), 2u);
    auto copy = r;
    EXPECT_EQ(s->retain_count(), 3u);
  }
  EXPECT_EQ(s->retain_count(), 1u);
  release(s);
  release(nullptr);
  EXPECT_EQ(test::live_objects(), live);
}

}  // namespace
