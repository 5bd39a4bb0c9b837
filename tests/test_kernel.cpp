// Kernel objects and their exports, write loops, kernel keys, the per-slot map of compiled forms
// and the choice of sizes, on a device whose compiler only counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/lib/node_pool.hpp"
#include "bits/scope.hpp"
#include "counting_device.hpp"
#include "generator_fixture.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::HasSubstr;
using tamrix::test::counting_core;
using tamrix::test::test_device;

namespace {

// What the program callbacks of the tests see and do.
struct program_record {
  std::vector<void*> objects;        // first user object of every call
  std::vector<std::uint32_t> sizes;  // tamrix_4E_thread answers during builds
  std::vector<std::uint32_t> loops;  // current write loop of every call
  kernel_impl* kernel = nullptr;
};
program_record record;

void recording_program(void* object, std::int32_t*) {
  record.objects.push_back(object);
  if (record.kernel) record.loops.push_back(tamrix_4_fk_get_current_writeloop(record.kernel));
  for (std::int32_t what = 0; what <= 4; ++what) {
    std::uint32_t v = 0;
    EXPECT_EQ(tamrix_4E_thread(&v, what), 0);
    record.sizes.push_back(v);
  }
}

void empty_program(void*, std::int32_t*) {}
void object_program(void* object, std::int32_t*) { record.objects.push_back(object); }

struct kernel_test : testing::Test {
  void SetUp() override {
    record = program_record();
    unsetenv("TAMRIX_OPTIMIZE");
  }
  void TearDown() override {
    unsetenv("TAMRIX_OPTIMIZE");
    sync_test = nullptr;
  }
  kernel_impl* new_kernel(program_fn program, void* object = nullptr,
                          std::uint32_t gather_words = 0) {
    kernel_impl* k = nullptr;
    EXPECT_EQ(tamrix_4E_fk_new(&k, object, program, "test_kernel", 3, gather_words), 0);
    return k;
  }
  tamrix_device device = tamrix_device::adopt(new test_device("X"));
  test_device& dev() { return static_cast<test_device&>(*device); }
  core_slot& slot(kernel_impl* k) { return slot_of(*k, *device); }
};

std::size_t live_kernels() {
  std::size_t n = 0;
  kernel_impl::for_each_oldest_first([&](kernel_impl*) { ++n; });
  return n;
}

TEST_F(kernel_test, NewKernelHasTwoWriteLoopsRaisedToTheLargestRequest) {
  kernel_impl* k = new_kernel(empty_program);
  struct step {
    std::uint32_t request, expected;
  };
  EXPECT_EQ(tamrix_4_fk_get_num_writeloops(k), 2u);
  for (const step s : {step{1, 2}, step{3, 3}, step{2, 3}, step{0, 3}, step{5, 5}}) {
    EXPECT_EQ(tamrix_4_fk_require_writeloops(k, s.request), 0);
    EXPECT_EQ(tamrix_4_fk_get_num_writeloops(k), s.expected) << "request " << s.request;
  }
  EXPECT_EQ(k->param_words, 3u);
  EXPECT_EQ(k->name, "test_kernel");
  EXPECT_EQ(dev().compiles, 0);  // nothing is compiled at creation
  ASSERT_NE(slot(k).cores, nullptr);
  EXPECT_FALSE(slot(k).core);
  tamrix_4_delete_kernel_impl(k);
}

TEST_F(kernel_test, UserObjectsFirstIsPassedAndLastRemovalDestroys) {
  int a = 0, b = 0, c = 0;
  const std::size_t before = live_kernels();
  kernel_impl* k = new_kernel(object_program, &a);
  EXPECT_EQ(live_kernels(), before + 1);
  EXPECT_EQ(tamrix_4_fk_add_this(k, &b), 0);
  EXPECT_EQ(tamrix_4_fk_remove_this(k, &a), 0);  // b moves to the front
  EXPECT_EQ(k->user_objects, std::vector<void*>{&b});
  k->run_program();
  EXPECT_EQ(record.objects.back(), &b);
  EXPECT_EQ(tamrix_4_fk_set_this(k, &c), 0);
  EXPECT_EQ(k->user_objects, std::vector<void*>{&c});
  EXPECT_EQ(tamrix_4_fk_add_this(k, &a), 0);
  EXPECT_EQ(tamrix_4_fk_remove_this(k, &a), 0);
  EXPECT_EQ(live_kernels(), before + 1);
  EXPECT_EQ(tamrix_4_fk_remove_this(k, &c), 0);  // the only one left: the kernel goes
  EXPECT_EQ(live_kernels(), before);
}

struct thread_case {
  std::int32_t what;
  const char* text;
  bool error_message;  // composed as an error message (else written straight to stderr)
};

TEST_F(kernel_test, ThreadSelectorsOutsideBuildFailWithTheirMessage) {
  const printing_errors printing;  // the test reads the printed messages
  const thread_case cases[] = {
      {0, "TAMRIX: local_size() used outsize kernel::program() call.", true},
      {1, "TAMRIX: num_subthreads() used outsize kernel::program() call.", true},
      {2, "TAMRIX: num_groups() used outsize kernel::program() call.", true},
      {3, "TAMRIX: global_size() used outsize kernel::program() call", true},
      {4,
       "TAMRIX: local_mem() used outsize kernel::program() call. Please consider "
       "default_local_mem() instead!",
       false},
  };
  for (const thread_case& c : cases) {
    std::uint32_t v = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_thread(&v, c.what), 3) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.error_message) {
      EXPECT_EQ(err, std::string("TAMRIX: Got exception: ") + c.text + "\n");
      EXPECT_EQ(std::string(tamrix_4_ex_what()), c.text);
    } else {
      EXPECT_EQ(err, std::string(c.text) + "\n");
    }
    EXPECT_EQ(v, 77u);
  }
}

TEST_F(kernel_test, ThreadSelectorsDuringBuildGiveTheBuildSizes) {
  kernel_impl* k = new_kernel(recording_program);
  record.kernel = k;
  EXPECT_EQ(tamrix_4E_device_set(device.get(), 1, 1024), 0);
  tamrix_4_fk_force_set(k, device.get(), 0, 64);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  // Two write loops for the key, two more for the compiled form.
  ASSERT_EQ(record.sizes.size(), 4u * 5u);
  const std::vector<std::uint32_t> expected{64, 32, 16, 1024, 32768};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<std::uint32_t>(record.sizes.begin() + 5 * i,
                                         record.sizes.begin() + 5 * i + 5),
              expected);
  EXPECT_EQ(record.loops, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  std::uint32_t v = 0;
  EXPECT_EQ(tamrix_4E_fk_get(k, device.get(), 0, &v), 0);
  EXPECT_EQ(v, 64u);
  EXPECT_EQ(tamrix_4E_fk_get(k, device.get(), 1, &v), 0);
  EXPECT_EQ(v, 1024u);
  EXPECT_EQ(generation_globals.kernel, nullptr);  // put back after the build
  EXPECT_EQ(current_build_device(), nullptr);
  tamrix_4_delete_kernel_impl(k);
}

// The body of the entry function: the text after its opening line.
std::string body_of(const std::vector<char>& text) {
  const std::string s(text.begin(), text.end());
  const auto entry = s.find("tamrix_kernel");
  EXPECT_NE(entry, std::string::npos);
  const auto open = s.find('{', entry);
  EXPECT_NE(open, std::string::npos);
  return s.substr(open + 1);
}

TEST_F(kernel_test, FirstWriteLoopHasEmptyBodyAndBuildsAreByteEqual) {
  kernel_impl* k = new_kernel(empty_program);
  generation_globals.kernel = k;
  set_current_build_device(device.get());
  k->current_writeloop = 0;
  const std::vector<char> first = run_write_loop(*k, *device, false, false);
  EXPECT_THAT(std::string(first.begin(), first.end()), HasSubstr("tamrix_kernel"));
  EXPECT_EQ(body_of(first), "\n}\n");
  generation_globals.kernel = nullptr;
  set_current_build_device(nullptr);

  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  const std::vector<char> a = static_cast<counting_core&>(*slot(k).core).text;
  // The same kernel built again from nothing gives the same bytes.
  kernel_impl* k2 = new_kernel(empty_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k2, device.get()), 0);
  EXPECT_EQ(static_cast<counting_core&>(*slot(k2).core).text, a);
  EXPECT_EQ(slot(k).core->key, slot(k2).core->key);
  tamrix_4_delete_kernel_impl(k);
  tamrix_4_delete_kernel_impl(k2);
}

TEST_F(kernel_test, LastWriteLoopWritesTheStatementsTheSameInEveryBuild) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    std::vector<std::vector<std::vector<char>>> builds;
    for (int i = 0; i < 2; ++i) {
      kernel_impl* k = new_kernel(tamrix::test::operations_program);
      ASSERT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0) << tamrix_4_ex_what();
      builds.push_back(static_cast<counting_core&>(*slot(k).core).texts);
      tamrix_4_delete_kernel_impl(k);
    }
    ASSERT_EQ(builds[0].size(), 2u);
    EXPECT_EQ(builds[1], builds[0]);  // byte for byte
    EXPECT_EQ(body_of(builds[0][0]), "\n}\n");
    const bool optimised = optimise[0] == '1';
    // The plain strategy writes the first value where it is ready, the optimised one inside the
    // blocks that need it. gb0 and gb1 are the kernel's parameter and gather buffers.
    const std::string sum =
        "float r0 = ((float)(1.500000000000000000000000000000e+00f)) + "
        "((float)(2.000000000000000000000000000000e+00f));\n";
    const std::string statements =
        "float r1 = r0;\n"
        "gb2[2u * local_id] = r1;\n"
        "{\n"
        "float r2 = r1 * ((float)(2.000000000000000000000000000000e+00f));\n"
        "r1 = r2;\n"
        "}\n"
        "gb2[2u * local_id + 1u] = r1;\n"
        "}\n}\n}\n";
    // Optimised, the sum of two constants is folded, and the copy into the variable's register
    // goes.
    const std::string folded =
        "\n{\n{\n"
        "float r0 = ((float)(3.500000000000000000000000000000e+00f));\n"
        "gb2[2u * local_id] = r0;\n"
        "{\n"
        "float r1 = r0 * ((float)(2.000000000000000000000000000000e+00f));\n"
        "r0 = r1;\n"
        "}\n"
        "gb2[2u * local_id + 1u] = r0;\n"
        "}\n}\n}\n";
    EXPECT_EQ(body_of(builds[0][1]), optimised ? folded : "\n" + sum + "{\n{\n" + statements);
  }
}

intrusive_ptr<op_base> leaked;
void leaking_program(void*, std::int32_t*) { leaked = new OP_SCOPE_ENTRY; }

TEST_F(kernel_test, VariableOutlivingGenerationIsRefused) {
  const printing_errors printing;  // the test reads the printed messages
  kernel_impl* k = new_kernel(leaking_program);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "Some gpu variables are alive outside kernel generation!");
  EXPECT_THAT(err, HasSubstr("Some gpu variables are alive outside kernel generation!"));
  leaked.reset();
  EXPECT_FALSE(slot(k).core);
  EXPECT_EQ(generation_globals.kernel, nullptr);
  EXPECT_FALSE(optimise_pass);
  EXPECT_FALSE(final_writeloop);
  tamrix_4_delete_kernel_impl(k);
}

void throwing_program(void*, std::int32_t*) { tamrix_4_fk_user_exception(); }

TEST_F(kernel_test, UserExceptionEndsTheBuildWithCode7) {
  kernel_impl* k = new_kernel(throwing_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 7);
  EXPECT_FALSE(user_exception_flag);
  EXPECT_FALSE(slot(k).core);
  tamrix_4_delete_kernel_impl(k);
}

void collect_a(const std::uint32_t*, std::uint32_t, void*) {}
void collect_b(const std::uint32_t*, std::uint32_t, void*) {}
void collecting_program(void*, std::int32_t*) {
  tamrix_4_fk_add_collect(1, collect_a);
  tamrix_4_fk_add_collect(2, collect_b);
  tamrix_4_fk_add_collect(3, collect_a);
}

TEST_F(kernel_test, CollectEntriesEndReversed) {
  kernel_impl* k = new_kernel(collecting_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  ASSERT_EQ(k->collect.size(), 3u);
  EXPECT_EQ(k->collect[0].index, 3);
  EXPECT_EQ(k->collect[1].index, 2);
  EXPECT_EQ(k->collect[1].combine, &collect_b);
  EXPECT_EQ(k->collect[2].index, 1);
  tamrix_4_delete_kernel_impl(k);
}

int param_program_calls = 0;
// Binds an own buffer that is already gone, in every pass or only in the compiled form's passes.
void expired_buffer_program(void*, std::int32_t*) {
  ++param_program_calls;
  current_param_lists().own_buffers.emplace_back();
}
void irregular_program(void*, std::int32_t*) {
  if (++param_program_calls > 2) current_param_lists().own_buffers.emplace_back();
}

TEST_F(kernel_test, ChangedOrReleasedKernelDataFailsTheBuild) {
  for (program_fn program : {expired_buffer_program, irregular_program}) {
    param_program_calls = 0;
    kernel_impl* k = new_kernel(program);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(tamrix_4_ex_what()),
              "kernel param data changed! Does the kernel behave irregularly?");
    EXPECT_FALSE(slot(k).core);
    EXPECT_TRUE(slot(k).cores->empty());  // the new form went with the failed build
    EXPECT_TRUE(current_param_lists().own_buffers.empty());  // put back after the build
    tamrix_4_delete_kernel_impl(k);
  }
}

TEST_F(kernel_test, GatherSizeCountsTheWordsOfEveryGroup) {
  kernel_impl* k = new_kernel(empty_program, nullptr, 3);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_EQ(slot(k).core->gather_size, 1024u / 64u * 3u + 2u);
  std::ostringstream os;
  slot(k).core->print(os);
  EXPECT_EQ(os.str(), "[kernelcore]");
  kernel_impl* plain = new_kernel(empty_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(plain, device.get()), 0);
  EXPECT_EQ(slot(plain).core->gather_size, 0u);
  tamrix_4_delete_kernel_impl(k);
  tamrix_4_delete_kernel_impl(plain);
}

TEST_F(kernel_test, BuildFreesEveryNodeAndKeepsOnlyTheChunksItUsed) {
  // A longer build before leaves more chunks in the pool than a small kernel needs.
  std::vector<void*> blocks(3 * (node_pool_chunk_bytes / 2048));
  for (void*& b : blocks) b = node_pool_allocate(2048);
  for (void* b : blocks) node_pool_free(b, 2048);
  ASSERT_EQ(node_pool_blocks_in_use(), 0u);
  node_pool_trim();
  if (!node_pool_bypassed) {
    ASSERT_GE(node_pool_chunks_held(), 3u);
  }
  kernel_impl* k = new_kernel(tamrix::test::operations_program);
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0) << tamrix_4_ex_what();
  EXPECT_EQ(node_pool_blocks_in_use(), 0u);
  // The graphs of the small kernel fit in one chunk: that one stays for the next build.
  EXPECT_EQ(node_pool_chunks_held(), node_pool_bypassed ? 0u : 1u);
  tamrix_4_delete_kernel_impl(k);
}

struct key_case {
  const char* device;
  bool optimise;
  std::uint32_t local, global;
  const char* text;
};

TEST(KernelKey, KeyTextTable) {
  const key_case cases[] = {
      {"X", false, 256, 256, "X:40300:05:08256:1:"},
      {"D", true, 64, 4096, "D:40300:05:1864:64:"},
      {"Soft GPU", true, 32, 1024, "Soft GPU:40300:05:1832:32:"},
      {"Z", false, 0, 128, "Z:40300:05:080:0:"},
  };
  for (const key_case& c : cases)
    EXPECT_EQ(kernel_key_text(c.device, c.optimise, c.local, c.global), c.text) << c.text;
}

TEST(KernelKey, DigestOfSourceThenKeyText) {
  // SHA-256 of "abc": the source "a" followed by the key text "bc".
  const kernel_key k = make_kernel_key({'a'}, "bc");
  const unsigned char expected[8] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(k.bytes()[i], expected[i]) << i;
  EXPECT_EQ(filehashfunc()(k), 0xbf1678bau);
  kernel_key other = k;
  other.words[7] ^= 1;  // equal first words, different keys
  EXPECT_NE(other, k);
  EXPECT_EQ(filehashfunc()(other), filehashfunc()(k));
}

TEST_F(kernel_test, SameKernelDeviceAndSizesIsACacheHit) {
  kernel_impl* k = new_kernel(empty_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_EQ(dev().compiles, 1);
  intrusive_ptr<kernelcore> held = slot(k).core;  // as a run in flight would
  EXPECT_EQ(slot(k).cores->size(), 1u);

  // Another size: another form, both in the map.
  tamrix_4_fk_force_set(k, device.get(), 1, 512);
  EXPECT_FALSE(slot(k).core);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_EQ(dev().compiles, 2);
  EXPECT_EQ(slot(k).cores->size(), 2u);
  // Back to the first size: found in the map, not compiled.
  tamrix_4_fk_force_set(k, device.get(), 1, 0);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_EQ(dev().compiles, 2);
  EXPECT_EQ(slot(k).core.get(), held.get());
  // Setting the same size again keeps the current form.
  tamrix_4_fk_force_set(k, device.get(), 1, 0);
  EXPECT_EQ(slot(k).core.get(), held.get());

  // A kernel with the same program keeps its own map and compiles once.
  kernel_impl* twin = new_kernel(empty_program);
  EXPECT_EQ(tamrix_4E_fk_force_compile(twin, device.get()), 0);
  EXPECT_EQ(dev().compiles, 3);
  EXPECT_EQ(slot(twin).core->key, held->key);
  EXPECT_NE(slot(twin).cores, slot(k).cores);

  // Once the last reference goes, the form leaves the map and the next build compiles.
  slot(k).core.reset();
  held.reset();
  EXPECT_TRUE(slot(k).cores->empty());  // the 512 form went when it was dropped
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_EQ(dev().compiles, 4);
  tamrix_4_delete_kernel_impl(k);
  tamrix_4_delete_kernel_impl(twin);
}

TEST(KernelCore, DestructorLeavesAnotherFormsEntry) {
  auto map = make_corehash();
  kernel_key key;
  key.words[0] = 5;
  kernel_impl k;
  auto* first = new kernelcore(&k, nullptr, key, map, kernel_tables());
  intrusive_ptr<kernelcore> a(first);
  intrusive_ptr<kernelcore> b(new kernelcore(&k, nullptr, key, map, kernel_tables()));
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at(key), first);
  b.reset();  // its key's entry is the first form's
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at(key), first);
  a.reset();
  EXPECT_TRUE(map->empty());
  // A form whose entry is already gone dies quietly.
  intrusive_ptr<kernelcore> c(new kernelcore(&k, nullptr, key, map, kernel_tables()));
  map->clear();
  c.reset();
  EXPECT_TRUE(map->empty());
}

TEST_F(kernel_test, OptimizeSettingIsParsedAtEveryCall) {
  kernel_impl* k = new_kernel(empty_program);
  setenv("TAMRIX_OPTIMIZE", "0", 1);
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  const kernel_key unoptimised = slot(k).core->key;
  setenv("TAMRIX_OPTIMIZE", "abc", 1);
  std::uint32_t v = 0;
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 1);  // built before, fails all the same
  EXPECT_EQ(tamrix_4E_fk_get(k, device.get(), 0, &v), 1);
  setenv("TAMRIX_OPTIMIZE", "7", 1);
  slot(k).core.reset();
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 0);
  EXPECT_NE(slot(k).core->key, unoptimised);  // the key text says optimised
  tamrix_4_delete_kernel_impl(k);
}

TEST_F(kernel_test, GlobalSizeMustBeAMultipleOfLocalSize) {
  kernel_impl* k = new_kernel(empty_program);
  tamrix_4_fk_force_set(k, device.get(), 0, 64);
  tamrix_4_fk_force_set(k, device.get(), 1, 1000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fk_force_compile(k, device.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "global size=1000 must be divisible by local size=64!");
  EXPECT_EQ(dev().compiles, 0);
  tamrix_4_delete_kernel_impl(k);
}

TEST(KernelExports, BadSelectorsAreRefused) {
  kernel_impl k;
  std::uint32_t v = 9;
  EXPECT_EQ(tamrix_4E_thread(&v, 5), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: tamrix_4E_thread: what 5 is not one this export "
                                   "answers.");
  EXPECT_EQ(v, 9u);
  // The device is checked first: there is none.
  EXPECT_EQ(tamrix_4_fk_force_set(&k, nullptr, 2, 1), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: tamrix_4_fk_force_set: the device is null.");
  EXPECT_EQ(tamrix_4E_fk_get(&k, nullptr, -1, &v), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: tamrix_4E_fk_get: the device is null.");
  EXPECT_EQ(v, 9u);
}

}  // namespace
