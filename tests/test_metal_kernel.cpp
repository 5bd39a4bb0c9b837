// The Metal compiled kernel over Soft Metal: compilation of the kernel text, the map of compiled
// forms (a hit compiles nothing), compiler failures with the source dump, and the dispatch of a
// call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bits/barrier.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/kernel.hpp"
#include "buffer_fixture.hpp"
#include "generator_fixture.hpp"
#include "softmetal/compiler_hooks.hpp"
#include "softmetal/exec_hooks.hpp"

namespace {

using namespace buffer_test;
using testing::HasSubstr;

void empty_program(void*, std::int32_t*) {}
// Every work-group waits for all others: builds run the synchronisation test.
void global_barrier_program(void*, std::int32_t*) {
  std::uint32_t global = 0;
  ASSERT_EQ(tamrix_4E_thread(&global, 3), 0);
  tamrix_4_mem_global_barrier(global);
}

struct MetalKernelTest : BufferTest {
  kernel_impl* kernel = nullptr;
  void SetUp() override {
    BufferTest::SetUp();
    softmetal::test::reset_exec_hooks();
    ASSERT_EQ(tamrix_4E_fk_new(&kernel, nullptr, global_barrier_program, "metal_test", 0, 0), 0);
    tamrix_4_fk_force_set(kernel, device, 0, 32);
    tamrix_4_fk_force_set(kernel, device, 1, 64);
  }
  void TearDown() override {
    sync_test = nullptr;
    tamrix_4_delete_kernel_impl(kernel);
    softmetal::test::reset_exec_hooks();
    BufferTest::TearDown();
  }
  core_slot& slot() { return slot_of(*kernel, *device); }
  static std::uint64_t compiler_work() {
    const auto s = softmetal::test::compiler_stats();
    return s.compiler_runs + s.cache_hits;
  }
};

TEST_F(MetalKernelTest, BuildCompilesOnceAndTheSameSizesAreACacheHit) {
  const std::uint64_t before = compiler_work();
  ASSERT_EQ(tamrix_4E_fk_force_compile(kernel, device), 0) << tamrix_4_ex_what();
  EXPECT_EQ(compiler_work(), before + 1);
  auto* core = dynamic_cast<metal_kernel*>(slot().core.get());
  ASSERT_NE(core, nullptr);
  EXPECT_NE(core->pipeline.get(), nullptr);
  EXPECT_EQ(core->local_size, 32u);
  EXPECT_EQ(core->global_size, 64u);
  EXPECT_TRUE(core->sync_works);  // both groups ran at once
  intrusive_ptr<kernelcore> held = slot().core;
  // The first build made the device's synchronisation buffer; its test counted both groups in,
  // neither gave up waiting, and the switch is set again.
  ASSERT_EQ(device->sync_buffer.size(), 3u);
  std::uint32_t words[3] = {};
  ASSERT_EQ(tamrix_4E_copy_to_host(device->sync_buffer.object(), words, 0, 12), 0);
  EXPECT_EQ(words[0], 0x01010101u);
  EXPECT_EQ(words[1], 2u);
  EXPECT_LT(words[2], 10000u);

  // Dropped and built again for the same kernel, device and sizes: found, nothing compiled.
  tamrix_4_fk_force_set(kernel, device, 1, 128);
  tamrix_4_fk_force_set(kernel, device, 1, 64);
  EXPECT_FALSE(slot().core);
  ASSERT_EQ(tamrix_4E_fk_force_compile(kernel, device), 0);
  EXPECT_EQ(slot().core.get(), held.get());
  EXPECT_EQ(compiler_work(), before + 1);

  // The exit-time cleanup releases the Metal objects; the form lives on.
  core->cleanup();
  EXPECT_EQ(core->pipeline.get(), nullptr);
  EXPECT_EQ(core->library.get(), nullptr);
}

TEST_F(MetalKernelTest, CompilerFailureDumpsTheSourceAndLeavesNoForm) {
  softmetal::test::fail_next_library_creation();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fk_force_compile(kernel, device), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The text names the kernel and the file that keeps its source in the per-user directory.
  const std::string text = tamrix_4_ex_what();
  const std::string name = std::string("Compilation of kernel '") + kernel->name + "' failed: ";
  EXPECT_EQ(text.substr(0, name.size()), name);
  const std::string prefix = tempdir_env::instance().user_directory().string() + "/failed-";
  const auto at = text.find(" Its source is in " + prefix);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string path = text.substr(at + 18, text.size() - at - 19);
  EXPECT_EQ(path.size(), prefix.size() + 16 + 6) << path;  // 16 digits of the key, ".metal"
  std::ifstream in(path);
  std::stringstream source;
  source << in.rdbuf();
  EXPECT_THAT(source.str(), HasSubstr("kernel void tamrix_kernel"));
  std::remove(path.c_str());
  EXPECT_FALSE(slot().core);
  EXPECT_TRUE(slot().cores->empty());
}

TEST_F(MetalKernelTest, LocalSizeAbovePipelineLimitIsRefused) {
  softmetal::test::set_pipeline_thread_limit(16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fk_force_compile(kernel, device), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(tamrix_4_ex_what()), "local_size too large");
  EXPECT_TRUE(slot().cores->empty());
}

TEST_F(MetalKernelTest, RunBindsParameterGatherAndCallerBuffersAndDispatchesTheGroups) {
  ASSERT_EQ(tamrix_4E_fk_force_compile(kernel, device), 0) << tamrix_4_ex_what();
  kernelcore& core = *slot().core;
  global_lock lock;
  intrusive_ptr<rundata> run(device->create_rundata());
  run->params = weak_buffer<unsigned int>(*device, 4);
  run->gather = weak_buffer<unsigned int>(*device, 2);
  buffer_handle caller = make(16);
  texbuf* objects[] = {caller.get()};
  core.run(*run, objects, 1, 0, 0);
  run->wait();
  const auto d = softmetal::test::last_dispatch();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->function_name, "tamrix_kernel");
  EXPECT_EQ(d->threadgroups.width, 2u);
  EXPECT_EQ(d->threads_per_threadgroup.width, 32u);
  // The kernel's own buffers (the synchronisation buffer of its preamble, the barrier's words)
  // come first.
  ASSERT_EQ(d->buffers.size(), 5u);
  EXPECT_EQ(d->buffers[0], device->sync_buffer.metal_buffer());
  EXPECT_EQ(d->buffers[1], device->barrier_buffers.back().metal_buffer());
  EXPECT_EQ(d->buffers[2], run->params.metal_buffer());
  EXPECT_EQ(d->buffers[3], run->gather.metal_buffer());
  EXPECT_EQ(d->buffers[4], metal_buffer_of(caller.get()));
  EXPECT_TRUE(d->textures.empty());
}

TEST_F(MetalKernelTest, GeneratedStatementsCompileAndRun) {
  for (const char* optimise : {"0", "1"}) {
    SCOPED_TRACE(optimise);
    setenv("TAMRIX_OPTIMIZE", optimise, 1);
    kernel_impl* k = nullptr;
    ASSERT_EQ(tamrix_4E_fk_new(&k, nullptr, tamrix::test::operations_program, "operations", 0, 0),
              0);
    tamrix_4_fk_force_set(k, device, 0, 32);
    tamrix_4_fk_force_set(k, device, 1, 64);
    const int code = tamrix_4E_fk_force_compile(k, device);
    unsetenv("TAMRIX_OPTIMIZE");
    ASSERT_EQ(code, 0) << tamrix_4_ex_what();
    // The program's buffer is the call's one caller buffer.
    buffer_handle out = make(64, type_index_of(&gpu_ti<float>::info));
    rundata* run = nullptr;
    texbuf* objects[] = {out.get()};
    ASSERT_EQ(tamrix_4E_fk_arun(&run, device, k, objects, 1, nullptr, 1), 0) << tamrix_4_ex_what();
    std::uint64_t groups = 0;
    void* gathered = nullptr;
    ASSERT_EQ(tamrix_4E_future_get(run, &groups, &gathered), 0) << tamrix_4_ex_what();
    tamrix_4_rd_release(run);
    float result[64];
    ASSERT_EQ(tamrix_4E_copy_to_host(out.get(), result, 0, sizeof result), 0);
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_EQ(result[2 * i], 3.5f) << i;  // 1.5 + 2
      EXPECT_EQ(result[2 * i + 1], 7.0f) << i;  // (1.5 + 2) * 2
    }
    tamrix_4_delete_kernel_impl(k);
  }
}

struct halving_case {
  std::uint32_t default_global;
  std::uint32_t works_up_to;  // the test passes at global sizes up to this
  std::uint32_t forced_global;
  std::uint32_t expected_global;
  std::vector<std::uint32_t> tested;  // global sizes tested, in order
  bool message;
};

TEST_F(MetalKernelTest, GlobalSizeIsHalvedWhileGroupsCannotSynchronise) {
  const halving_case cases[] = {
      {4096, 4096, 0, 4096, {4096}, false},
      {4096, 1024, 0, 1024, {4096, 2048, 1024}, false},
      // 512 fails too; at 256 the kernel is one group, which waits for no other: no test.
      {4096, 0, 0, 256, {4096, 2048, 1024, 512}, false},
      // 384 is no multiple of 256: built again at 768, whose answer the device kept.
      {768, 0, 0, 768, {768}, true},
      {4096, 1024, 4096, 4096, {4096}, false},  // forced global size: no halving
  };
  device->default_local_size = 256;
  for (const halving_case& c : cases) {
    device->default_global_size = c.default_global;
    device->sync_answers.clear();  // every case answers for a device of its own
    std::vector<std::uint32_t> tested;
    sync_test = [&](kernelcore& core) {
      tested.push_back(core.global_size);
      EXPECT_EQ(slot_of(*core.kernel, *core.device).core.get(), &core);  // current during test
      return core.global_size <= c.works_up_to;
    };
    kernel_impl* k = nullptr;
    ASSERT_EQ(tamrix_4E_fk_new(&k, nullptr, global_barrier_program, "halving", 0, 0), 0);
    if (c.forced_global) tamrix_4_fk_force_set(k, device, 1, c.forced_global);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4E_fk_force_compile(k, device), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tested, c.tested) << c.works_up_to;
    EXPECT_EQ(slot_of(*k, *device).core->global_size, c.expected_global);
    EXPECT_EQ(slot_of(*k, *device).core->local_size, 256u);
    EXPECT_EQ(err, c.message
                       ? "TAMRIX: Problems synchronizing threads. Not reducing global size.\n"
                       : "");
    tamrix_4_delete_kernel_impl(k);
  }
}

}  // namespace

namespace {

TEST_F(MetalKernelTest, UnwritableDumpIsNamedAndKeepsTheCompilerFailure) {
  namespace fs = std::filesystem;
  softmetal::test::fail_next_library_creation();
  EXPECT_EQ(tamrix_4E_fk_force_compile(kernel, device), 3);
  std::string text = tamrix_4_ex_what();
  const std::string path = text.substr(text.find(" Its source is in ") + 18);
  const fs::path file = path.substr(0, path.size() - 1);
  fs::remove_all(file);
  fs::create_directory(file);  // no file can be opened there
  softmetal::test::fail_next_library_creation();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fk_force_compile(kernel, device), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  text = tamrix_4_ex_what();
  EXPECT_THAT(text, HasSubstr(" Its source could not be written to " + file.string() + "."));
  EXPECT_THAT(text, testing::StartsWith("Compilation of kernel '"));
  fs::remove_all(file);
  EXPECT_TRUE(slot().cores->empty());
}

}  // namespace

namespace {

TEST_F(MetalKernelTest, GlobalSizeIsHalvedUntilAllGroupsAreResidentAtOnce) {
  softmetal::test::set_coresident_groups(2);
  device->default_local_size = 32;
  device->default_global_size = 256;  // 8 groups, of which 2 run at a time
  int tests = 0;
  sync_test = [&](kernelcore& core) {
    ++tests;
    return run_sync_test(core);
  };
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    kernel_impl* k = nullptr;
    ASSERT_EQ(tamrix_4E_fk_new(&k, nullptr, global_barrier_program, "halving", 0, 0), 0);
    ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0) << tamrix_4_ex_what();
    const kernelcore& core = *slot_of(*k, *device).core;
    EXPECT_EQ(core.global_size, 64u);
    EXPECT_TRUE(core.sync_works);
    // The forms of 256 and 128 threads failed and went with their last reference.
    EXPECT_EQ(slot_of(*k, *device).cores->size(), 1u);
    tamrix_4_delete_kernel_impl(k);
    // The answers are the device's: a second kernel of these sizes runs no test.
    EXPECT_EQ(tests, 3);
  }
  // A kernel whose groups never wait for each other keeps the default size, without a test.
  kernel_impl* k = nullptr;
  ASSERT_EQ(tamrix_4E_fk_new(&k, nullptr, empty_program, "independent", 0, 0), 0);
  ASSERT_EQ(tamrix_4E_fk_force_compile(k, device), 0) << tamrix_4_ex_what();
  EXPECT_EQ(slot_of(*k, *device).core->global_size, 256u);
  EXPECT_EQ(tests, 3);
  tamrix_4_delete_kernel_impl(k);
}


}  // namespace
