// The device base: selectors, the default-device choice, handles and the last release, the device
// table, kernel slots, environments, the cached device lists and the exit hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernel.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::ElementsAre;
using testing::ExitedWithCode;
using testing::KilledBySignal;

namespace {

// A device whose answers identify the field or operation that gave them.
struct fake_device final : tamrix_device_impl {
  double score;
  bool loud;  // reports its cleanup and destruction on standard error
  // The name is moved in first and the vendor text is built from the member, because n no longer
  // holds the text after the move. A device built as "numbered" thus gets "vendor of numbered". A
  // new device already counts one reference, which adopt() or a raw pointer in the tests takes
  // over.
  fake_device(env_base* e, std::string n, double s = 0.0, bool l = false)
      : tamrix_device_impl(e), score(s), loud(l) {
    name = std::move(n);
    vendor = "vendor of " + name;
  }
  // The output goes to standard error so that its order can be compared with the output of
  // cleanup() and of the environments.
  ~fake_device() override {
    if (loud) std::cerr << "~" << name << " ";
  }
  void cleanup() override {
    if (loud) std::cerr << "cleanup " << name << " ";
  }
  std::string get_name() const override { return name; }
  double double_info_0() const override { return 0.5; }
  std::string get_vendor() const override { return vendor; }
  std::vector<float> size_vector() const override { return {1, 2, 3}; }
  int type_info_1(const gpu_ti_base&) const override { return 7; }
  bool supports_type(const gpu_ti_base&) const override { return true; }
  double performance_score() const override { return score; }
  // Every int_info operation answers 100 plus its own number, so a selector wired to the wrong
  // operation gives a visibly wrong value, such as 113 where 112 is expected.
  int int_info_12() const override { return 112; }
  int int_info_16() const override { return 116; }
  int int_info_17() const override { return 117; }
  int int_info_18() const override { return 118; }
  int int_info_19() const override { return 119; }
  bool supports_native_atomics(const gpu_ti_base&) const override { return false; }
  int int_info_13() const override { return 113; }
  int int_info_14() const override { return 114; }
};

// Makes `count` loud devices named by its flags ("1a", "1b", ...); flags 99 throws instead.
struct fake_env final : env_base {
  // Shared by all tests in the process: one that changes it must set it back to 2, since later
  // tests expect two devices per environment.
  static inline int count = 2;
  // Counts constructions over the whole process, so tests compare it with a value taken beforehand
  // and not with a fixed number.
  static inline int made = 0;
  explicit fake_env(std::uint32_t f) : env_base(f) { ++made; }
  ~fake_env() override { std::cerr << "~env" << flags << " "; }
  // Each device is given this environment as its owner. The name joins the flags and a letter, so
  // flags 11 with count 2 give "11a" and "11b". The throw for flags 99 comes before any device
  // exists, which leaves the environment with no device to hold it.
  std::vector<tamrix_device> create_devices() override {
    if (flags == 99) throw std::runtime_error("no devices here");
    std::vector<tamrix_device> devices;
    for (int i = 0; i < count; ++i)
      devices.push_back(tamrix_device::adopt(
          new fake_device(this, std::to_string(flags) + char('a' + i), 0.0, true)));
    return devices;
  }
};

// Walks the global list of environments, so the result also includes those kept alive by lists
// that earlier tests cached. Only a difference between two calls says something.
std::size_t live_environments() {
  std::size_t n = 0;
  varlist<env_base>::for_each_oldest_first([&](env_base*) { ++n; });
  return n;
}

// A device with distinct values in every field a selector reads.
tamrix_device make_numbered_device() {
  auto d = tamrix_device::adopt(new fake_device(nullptr, "numbered"));
  d->max_local_size = 256;
  d->default_local_size = 32;
  d->num_subthreads = 2;
  d->default_global_size = 320;
  d->local_mem = 65536;
  d->backend_id = 99;
  d->warp_size = 16;
  return d;
}

TEST(DeviceSelectors, IntegerStringAndDoubleAnswers) {
  tamrix_device d = make_numbered_device();
  // Most entries read one field or one operation. Selector 6 is derived: default_global_size 320
  // divided by default_local_size 32 gives 10.
  const std::vector<std::pair<int, int>> table = {
      {4, 32},   {5, 2},    {6, 10},   {7, 320},  {8, 65536}, {10, 99},  {11, 16},
      {12, 112}, {13, 113}, {14, 114}, {15, 1},   {16, 116},  {17, 117}, {18, 118},
      {19, 119}, {20, 0},   {256, 256}};
  for (auto [selector, expected] : table)
    EXPECT_EQ(tamrix_4_device_get(d.get(), selector), expected) << "selector " << selector;
  d->bool_info_15 = false;
  EXPECT_EQ(tamrix_4_device_get(d.get(), 15), 0);
  // A local size of zero must give 0 for the derived selector 6 and not a division by zero.
  d->default_local_size = 0;
  EXPECT_EQ(tamrix_4_device_get(d.get(), 6), 0);

  EXPECT_STREQ(tamrix_4_device_get_string(d.get(), 0), "vendor of numbered");
  EXPECT_STREQ(tamrix_4_device_get_string(d.get(), 1), "numbered");
  // The texts are the device's own.
  EXPECT_EQ(tamrix_4_device_get_string(d.get(), 1), d->name.c_str());

  // The cast holds because make_numbered_device() creates a fake_device.
  static_cast<fake_device*>(d.get())->score = 42.5;
  EXPECT_EQ(tamrix_4_device_get_double(d.get(), 0), 0.5);
  EXPECT_EQ(tamrix_4_device_get_double(d.get(), 1), 42.5);
}

TEST(DeviceSelectors, UnknownSelectorsAreRefusedWithNeutralAnswers) {
  tamrix_device d = make_numbered_device();
  // The values sit next to accepted selectors: 3 is just below 4, 9 lies in the gap between 8 and
  // 10, 21 follows 20, and 255 and 257 surround 256.
  for (int selector : {-1, 0, 1, 2, 3, 9, 21, 255, 257}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4_device_get(d.get(), selector), 0) << "selector " << selector;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TAMRIX: error: tamrix_4_device_get: selector " + std::to_string(selector) +
                  " is not one this export answers.\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_STREQ(tamrix_4_device_get_string(d.get(), 2), "");
  EXPECT_EQ(tamrix_4_device_get_double(d.get(), 2), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: error: tamrix_4_device_get_string: selector 2 is not one this export "
            "answers.\nTAMRIX: error: tamrix_4_device_get_double: selector 2 is not one this "
            "export answers.\n");
  // Unlike the getters, the setter has a status to return: 3 here, with the text left for
  // tamrix_4_ex_what().
  EXPECT_EQ(tamrix_4E_device_set(d.get(), 2, 64), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: tamrix_4E_device_set: which 2 is not one this export "
                                   "answers.");
}

TEST(DeviceSelectorsDeathTest, BaseDeviceHasNoBackendAnswers) {
  // The device is built inside the statement, which runs in a child process, so the abort leaves
  // no entry in this process's device table.
  EXPECT_EXIT(
      {
        tamrix_device_impl d;
        tamrix_4_device_get(&d, 12);
      },
      KilledBySignal(SIGABRT), "TAMRIX: Internal error.");
  EXPECT_EXIT(
      {
        tamrix_device_impl d;
        d.get_name();
      },
      KilledBySignal(SIGABRT), "TAMRIX: Internal error.");
}

TEST(DeviceSelectors, BaseAnswers) {
  tamrix_device_impl d;
  EXPECT_EQ(d.performance_score(), 0.0);
  EXPECT_EQ(tamrix_4_device_get(&d, 20), 0);
  EXPECT_EQ(tamrix_4_device_get(&d, 15), 1);
  EXPECT_EQ(d.max_transfer_size, UINT64_MAX);
  EXPECT_TRUE(d.global_sync);
  EXPECT_EQ(d.refcount.load(), 1);
  EXPECT_EQ(device_table()[d.index], &d);
}

TEST(DeviceSelectors, BaseRefusesMetalDevice) {
  const printing_errors printing;  // the test reads the printed messages
  tamrix_device d = make_numbered_device();
  testing::internal::CaptureStderr();
  // The same text arrives three ways: as the thrown EX::backend, printed with a prefix, and
  // without the prefix from tamrix_4_ex_what().
  EXPECT_THROW(d->get_metal_device(), EX::backend);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: Cannot get metal_device from non-Metal device.\n");
  EXPECT_STREQ(tamrix_4_ex_what(), "Cannot get metal_device from non-Metal device.");
}

TEST(BuildDevice, ExportGivesTheDeviceOfTheBuild) {
  tamrix_device d = make_numbered_device();
  EXPECT_EQ(tamrix_4_build_get_current_device(), nullptr);
  set_current_build_device(d.get());
  EXPECT_EQ(tamrix_4_build_get_current_device(), d.get());
  EXPECT_EQ(&require_build_device(), d.get());
  EXPECT_EQ(d->refcount.load(), 1);  // no reference taken
  // The current build device is global and holds no reference. Left set, it would point to a
  // destroyed device once d goes out of scope.
  set_current_build_device(nullptr);
}

TEST(DeviceSettings, SetLocalAndGlobalSize) {
  tamrix_device d = make_numbered_device();
  EXPECT_EQ(tamrix_4E_device_set(d.get(), 0, 64), 0);
  EXPECT_EQ(tamrix_4E_device_set(d.get(), 1, 4096), 0);
  EXPECT_EQ(d->set_local_size, 64);
  EXPECT_EQ(d->set_global_size, 4096);
  // Zero is accepted and stored like any other size, replacing the 4096.
  EXPECT_EQ(tamrix_4E_device_set(d.get(), 1, 0), 0);
  EXPECT_EQ(d->set_global_size, 0);
}

struct score_case {
  // Has the same length as preferred; entry i of both describes device i.
  std::vector<double> scores;
  std::vector<bool> preferred;
  int expected;  // position of the default device; -1: none
};

// A preferred device beats a higher score, and among several preferred ones the last wins: scores
// 9, 3, 1 with the first and third preferred give position 2. Without a preference the first of
// the highest scores wins. A NaN score never wins, so a lone NaN device gives no default at all.
TEST(DefaultDevice, HighestScoreFirstOfEqualPreferredLast) {
  const double nan = std::nan("");
  const std::vector<score_case> table = {
      {{}, {}, -1},
      {{5, 5}, {false, false}, 0},
      {{3, 9}, {false, false}, 1},
      {{9, 3}, {false, false}, 0},
      {{3, 9}, {true, false}, 0},
      {{3, 9}, {true, true}, 1},
      {{9, 3, 1}, {true, false, true}, 2},
      {{nan, 1}, {false, false}, 1},
      {{nan}, {false}, -1},
  };
  for (const score_case& c : table) {
    std::vector<tamrix_device> devices;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      devices.push_back(tamrix_device::adopt(new fake_device(nullptr, "d", c.scores[i])));
      devices.back()->preferred = c.preferred[i];
    }
    // All devices are called "d", so the choice is checked by address.
    tamrix_device_impl* chosen = choose_default_device(devices);
    EXPECT_EQ(chosen, c.expected < 0 ? nullptr : devices[c.expected].get())
        << "case with " << c.scores.size() << " devices, expected " << c.expected;
  }
}

TEST(DeviceTable, ReleasedDeviceSlotIsReused) {
  tamrix_device_impl* a = new fake_device(nullptr, "a");
  tamrix_device_impl* b = new fake_device(nullptr, "b");
  // Both positions are copied now, because a is destroyed before its index is needed again.
  const int ia = a->index, ib = b->index;
  ASSERT_NE(ia, ib);
  EXPECT_EQ(device_table()[ia], a);
  EXPECT_EQ(device_table()[ib], b);

  tamrix_4_release_device(a);
  EXPECT_EQ(device_table()[ia], nullptr);
  // Taken after the release and before the next device, so that growth caused by c would show.
  const std::size_t size = device_table().size();

  tamrix_device_impl* c = new fake_device(nullptr, "c");
  EXPECT_EQ(c->index, ia);
  EXPECT_EQ(device_table()[ia], c);
  EXPECT_EQ(device_table().size(), size);  // the table never grows while a slot is free

  // This export takes the address of the handle and nulls it on the last release. The one used for
  // a above takes the pointer by value, so a keeps its stale address.
  tamrix_42_release_device(&b);
  EXPECT_EQ(b, nullptr);
  tamrix_42_release_device(&c);
  EXPECT_EQ(c, nullptr);
}

TEST(DeviceRelease, OnlyTheLastReleaseDestroys) {
  std::vector<std::string> destroyed;
  struct recorder final : destroy_base {
    std::vector<std::string>* log;
    std::string name;
    recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    // Adds " linked" if the entry is still on the list at this moment, so the plain names expected
    // below prove that unlinking comes first.
    void destroy() override { log->push_back(name + (linked() ? " linked" : "")); }
  };
  recorder first(&destroyed, "first"), second(&destroyed, "second");
  tamrix_device_impl* d = new fake_device(nullptr, "d");
  first.link_into(d->destroy_list);
  second.link_into(d->destroy_list);

  // A second copy of the pointer, so that d still shows what h held before each release.
  tamrix_device_impl* h = d;
  tamrix_4_retain_device(d);
  EXPECT_EQ(d->refcount.load(), 2);
  tamrix_42_release_device(&h);
  EXPECT_EQ(h, d);  // not the last reference: nothing happens
  EXPECT_EQ(d->refcount.load(), 1);
  EXPECT_TRUE(destroyed.empty());

  tamrix_42_release_device(&h);
  EXPECT_EQ(h, nullptr);
  // Oldest first, each taken off the list before it is told to let go.
  EXPECT_THAT(destroyed, ElementsAre("first", "second"));
  EXPECT_FALSE(first.linked());
  EXPECT_FALSE(second.linked());
}

TEST(KernelSlots, DestroyedDeviceEmptiesItsSlotInEveryKernel) {
  kernel_impl before;
  tamrix_device_impl* d = new fake_device(nullptr, "d");
  // Gives a slot to every kernel alive now, not just to the one made above.
  kernel_impl::for_each_oldest_first([&](kernel_impl* k) { core_slot_create(*k, *d); });
  d->slots_registered = true;
  const auto i = static_cast<std::size_t>(d->index);
  ASSERT_GT(before.core_slots.size(), i);
  EXPECT_EQ(before.core_slots[i].device, d);

  // Created after the slots were handed out, so its slot vector is empty. The release must check
  // the length before indexing, and must not grow the vector.
  kernel_impl short_one;  // has no slot at the device's position
  tamrix_4_release_device(d);
  EXPECT_EQ(before.core_slots[i].device, nullptr);
  EXPECT_TRUE(short_one.core_slots.empty());
}

TEST(Environments, SameFlagsGiveTheCachedList) {
  global_lock lock;
  testing::internal::CaptureStderr();
  const int made = fake_env::made;
  // Lists stay cached for the life of the process, so each test here uses flags of its own.
  const auto& first = env_base::get_devices<fake_env>(11, nullptr);
  const auto& second = env_base::get_devices<fake_env>(11, nullptr);
  // Compares addresses: the second query must return the very same list, not an equal copy.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(fake_env::made, made + 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->name, "11a");
  EXPECT_EQ(first[1]->name, "11b");
  // One reference each, held by the cache; each device holds its environment.
  EXPECT_EQ(first[0]->refcount.load(), 1);
  EXPECT_EQ(first[0]->env.get(), first[1]->env.get());
  EXPECT_EQ(first[0]->env->flags, 11u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Environments, EnvironmentWithoutDevicesDiesAndEmptyListIsCached) {
  global_lock lock;
  fake_env::count = 0;
  const std::size_t live = live_environments();
  const int made = fake_env::made;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(env_base::get_devices<fake_env>(12, nullptr).empty());
  EXPECT_TRUE(env_base::get_devices<fake_env>(12, nullptr).empty());
  // Two queries but one destroyed environment: the second was answered by the cached empty list.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "~env12 ");
  fake_env::count = 2;
  EXPECT_EQ(fake_env::made, made + 1);
  EXPECT_EQ(live_environments(), live);
  EXPECT_EQ(cached_device_lists().count(12), 1u);
}

TEST(Environments, FailedCreationPassesAndCachesNothing) {
  global_lock lock;
  const std::size_t live = live_environments();
  testing::internal::CaptureStderr();
  EXPECT_THROW(env_base::get_devices<fake_env>(99, nullptr), std::runtime_error);
  // The repeat shows that a failure is not remembered: the second query builds, and destroys, an
  // environment of its own.
  EXPECT_THROW(env_base::get_devices<fake_env>(99, nullptr), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "~env99 ~env99 ");
  EXPECT_EQ(cached_device_lists().count(99), 0u);
  EXPECT_EQ(live_environments(), live);
}

void ub_one() {}

TEST(Environments, EveryQueryStoresTheCallback) {
  global_lock lock;
  env_base::get_devices<fake_env>(13, ub_one);
  EXPECT_EQ(ub_callback, &ub_one);
  // The list for 13 is already cached by now, yet the callback is still replaced, even by null.
  env_base::get_devices<fake_env>(13, nullptr);
  EXPECT_EQ(ub_callback, nullptr);
}

// Kept by the "host program" past exit; released by static destruction after the exit walk.
tamrix_device kept_device;

// Flags 2 are queried before 1, so the expected order can only come from sorting. The inner block
// frees the lock, because std::exit() does not unwind the stack. Environment 1 goes right after
// its last device, while environment 2 lives until 2a is freed. The pattern is anchored, so lists
// cached by other tests would break it; GoogleTest runs suites ending in DeathTest first.
TEST(ExitHookDeathTest, ReleasesCachedDevicesBeforeTheCleanupWalk) {
  EXPECT_EXIT(
      {
        {
          global_lock lock;
          env_base::get_devices<fake_env>(2, nullptr);
          kept_device = env_base::get_devices<fake_env>(2, nullptr)[0];
          env_base::get_devices<fake_env>(1, nullptr);
        }
        std::exit(0);
      },
      ExitedWithCode(0),
      // Ascending flags, each list last to first; the kept device is cleaned up by the walk
      // and freed at last by its owner.
      "^~1b ~1a ~env1 ~2b cleanup 2a ~2a ~env2 $");
}

}  // namespace
