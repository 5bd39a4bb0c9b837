// Pipelines over the executor's launcher executables, dispatched through command buffers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "exec_kernels.hpp"
#include "helpers.hpp"
#include "objects.hpp"

using namespace softmetal;
using namespace sm_test;
using exec_test::atomic_add;
using exec_test::arg;
using exec_test::svc;
using status = command_buffer_status;

namespace {

// Sends kernels written as plain C++ functions down the whole dispatch route and judges each run
// by the command buffer's status, its error text and the buffers the kernel wrote. The fixture
// wraps a launcher in a pipeline, and its dispatch helper encodes, commits and waits, so results
// may be read as soon as it returns. Tests that need textures or a command buffer still in flight
// encode by hand. Limits set through the test hooks outlive a dispatch, so they are reset around
// each test. Where host and kernel must meet during a run, they do so through atomics on words of
// a shared buffer.
class ExecPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_hooks();
    dev = default_device();
    ASSERT_TRUE(dev);
    queue = ref<command_queue>::adopt(dev->new_command_queue(4));
  }
  void TearDown() override {
    test::reset_hooks();
    test::reset_exec_hooks();
  }

  // Skips the shader compiler: the launcher becomes the executable directly. The `true` asks for
  // fibers, which these kernels need because they wait at barriers and yield in the middle of
  // their work.
  ref<compute_pipeline_state> pipeline(const char* name, sm_launcher launch) {
    return ref<compute_pipeline_state>::adopt(new detail::pipeline_impl(
        static_cast<detail::device_impl*>(dev.get()),
        exec::make_launcher_executable(name, launch, true), nullptr));
  }
  ref<buffer> new_buffer(uint64_t n) { return ref<buffer>::adopt(dev->new_buffer(n, 0)); }

  // Commits one dispatch and waits; returns the command buffer.
  ref<command_buffer> dispatch(compute_pipeline_state* p, std::initializer_list<softmetal::buffer*> b,
                               softmetal::size groups, softmetal::size threads) {
    auto cb = ref<command_buffer>::adopt(queue->command_buffer());
    encode_dispatch(cb.get(), p, b, groups, threads);
    cb->commit();
    cb->wait_until_completed();
    return cb;
  }

  // Members are destroyed in reverse order, so the queue lets go before the device it came from.
  ref<device> dev;
  ref<command_queue> queue;
};

// Buffer 0: words to sum, 128 per group; buffer 1: one sum per group. Also reads the width of
// the texture bound at index 0 into word 0 of buffer 2.
void group_sum(const sm_launch_args* a) {
  uint32_t lid = a->ids->thread_index_in_threadgroup;
  uint32_t group = a->ids->threadgroup_position_in_grid[0];
  // Every thread of the group makes this call and must get the same block, since the passes below
  // read words that other threads stored. The size fixes the group at 128 threads.
  auto* tg = static_cast<uint32_t*>(svc()->threadgroup_alloc(128 * sizeof(uint32_t), 4));
  tg[lid] = arg<uint32_t>(a, 0)[group * 128 + lid];
  svc()->barrier();
  // Tree reduction in seven passes, s = 64, 32, ... 1. In a pass, threads below s write only words
  // below s and read only words from s up, so they cannot collide; the barrier keeps the next pass
  // from reading unfinished sums. With the words 0 to 127, tg[0] is 64 after the first pass and
  // 8128 after the last.
  for (uint32_t s = 64; s > 0; s >>= 1) {
    svc()->yield();
    if (lid < s) tg[lid] += tg[lid + s];
    svc()->barrier();
  }
  if (lid == 0) arg<uint32_t>(a, 1)[group] = tg[0];
  // One thread of one group writes the width, so the word has a single writer however many groups
  // run.
  if (lid == 0 && group == 0 && a->textures[0]) arg<uint32_t>(a, 2)[0] = a->textures[0]->width;
}

TEST_F(ExecPipeline, DispatchesThroughCommandBuffers) {
  auto p = pipeline("group_sum", group_sum);
  EXPECT_EQ(p->thread_execution_width(), 32u);
  EXPECT_EQ(p->max_total_threads_per_threadgroup(), 1024u);
  // More groups than can be resident together, and one over a multiple, so groups have to follow
  // one another and the last round is not full.
  const uint32_t groups = 2 * exec::coresident_groups() + 1;
  auto in = new_buffer(groups * 128 * 4), sums = new_buffer(groups * 4), width = new_buffer(4);
  auto* words = static_cast<uint32_t*>(in->contents());
  for (uint32_t i = 0; i < groups * 128; ++i) words[i] = i;

  auto desc = ref<texture_descriptor>::adopt(texture_descriptor::create());
  desc->set_pixel_format(pixel_format::r32_float);
  desc->set_width(7);
  desc->set_height(3);
  auto tex = ref<texture>::adopt(dev->new_texture(desc.get()));
  ASSERT_TRUE(tex);

  auto cb = ref<command_buffer>::adopt(queue->command_buffer());
  auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p.get());
  softmetal::buffer* list[3] = {in.get(), sums.get(), width.get()};
  uint64_t offsets[3] = {0, 0, 0};
  enc->set_buffers(list, offsets, {0, 3});
  texture* textures[1] = {tex.get()};
  enc->set_textures(textures, {0, 1});
  // The 128 threads must match the group size built into group_sum: its tree reads words up to
  // tg[127].
  enc->dispatch_threadgroups({groups, 1, 1}, {128, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), status::completed) << error_text(cb.get());
  const auto* s = static_cast<const uint32_t*>(sums->contents());
  // Group g holds the words 128g to 128g + 127, whose sum is 128 * 128g + 127 * 64; for g = 1 that
  // is 16384 + 8128 = 24512.
  for (uint32_t g = 0; g < groups; ++g) EXPECT_EQ(s[g], 128 * 128 * g + 127 * 64);
  EXPECT_EQ(static_cast<const uint32_t*>(width->contents())[0], 7u);

  // The synchronisation preamble over P groups through the queue.
  auto sync = pipeline("sync", exec_test::spin_barrier_kernel);
  auto words3 = new_buffer(12);
  for (int i = 0; i < 50; ++i) {
    // Cleared each round so that no round is judged by the last one's words. Word 2 equals
    // spin_limit when a cross-group spin ran out, which is why exactly the co-resident number of
    // groups is dispatched.
    std::memset(words3->contents(), 0, 12);
    auto c = dispatch(sync.get(), {words3.get()}, {exec::coresident_groups(), 1, 1}, {64, 1, 1});
    ASSERT_EQ(c->status(), status::completed) << error_text(c.get());
    ASSERT_LT(static_cast<const uint32_t*>(words3->contents())[2], exec_test::spin_limit);
  }
}

TEST_F(ExecPipeline, FaultsAndTheWatchdogEndTheCommandBufferInError) {
  auto counter = new_buffer(4);
  auto divide = pipeline("divide", [](const sm_launch_args* a) {
    // With 32 threads a group, position 40 is thread 8 of group 1. The other threads of that group
    // head for a barrier it never reaches, so the fault itself has to end the run.
    if (a->ids->thread_position_in_grid[0] == 40) svc()->fault("integer division by zero");
    svc()->barrier();
    atomic_add(arg<uint32_t>(a, 0), 1);
  });
  auto cb = dispatch(divide.get(), {counter.get()}, {4, 1, 1}, {32, 1, 1});
  EXPECT_EQ(cb->status(), status::error);
  EXPECT_EQ(error_text(cb.get()), "kernel function \"divide\": integer division by zero");

  test::set_watchdog_limit(std::chrono::milliseconds(50));
  auto forever = pipeline("forever", [](const sm_launch_args*) {
    for (;;) svc()->yield();
  });
  cb = dispatch(forever.get(), {}, {2, 1, 1}, {32, 1, 1});
  EXPECT_EQ(cb->status(), status::error);
  EXPECT_EQ(error_text(cb.get()), "kernel function \"forever\": ran past the watchdog limit of 50 ms");

  test::set_pipeline_thread_limit(16);
  // The limit was set after this pipeline was made, and the query still shows it.
  EXPECT_EQ(divide->max_total_threads_per_threadgroup(), 16u);
  // One group of 32 has positions 0 to 31 only, so the fault at 40 cannot occur and the error can
  // come only from the thread limit.
  cb = dispatch(divide.get(), {counter.get()}, {1, 1, 1}, {32, 1, 1});
  EXPECT_EQ(cb->status(), status::error);
  EXPECT_NE(error_text(cb.get()).find("32 threads per threadgroup exceed"), std::string::npos);

  // The queue goes on.
  test::reset_exec_hooks();
  *static_cast<uint32_t*>(counter->contents()) = 0;
  // Needs the hook reset above: 64 threads would exceed the limit of 16. The counter was cleared
  // too, because groups of the earlier runs may have added to it.
  auto count = pipeline("count", [](const sm_launch_args* a) { atomic_add(arg<uint32_t>(a, 0), 1); });
  cb = dispatch(count.get(), {counter.get()}, {5, 1, 1}, {64, 1, 1});
  EXPECT_EQ(cb->status(), status::completed) << error_text(cb.get());
  EXPECT_EQ(*static_cast<uint32_t*>(counter->contents()), 5u * 64);
}

// Sets word 0 of buffer 0, then spins until the watchdog ends it.
void forever_kernel(const sm_launch_args* a) {
  __atomic_store_n(arg<uint32_t>(a, 0), 1u, __ATOMIC_SEQ_CST);
  for (;;) svc()->yield();
}

// Sets word 0 of buffer 0, then spins until the test sets word 1.
void held_kernel(const sm_launch_args* a) {
  // Tells the host that the kernel is running; word 1 is the answer that lets it go.
  __atomic_store_n(arg<uint32_t>(a, 0), 1u, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(arg<uint32_t>(a, 0) + 1, __ATOMIC_SEQ_CST) == 0) svc()->yield();
}

// A runaway kernel holds only its own queue: another queue's work runs and completes meanwhile.
// The runaway is held until the other queue is done (the watchdog ending a run is shown above),
// so no clock decides the outcome, however slow the build.
TEST_F(ExecPipeline, ARunawayKernelStallsOnlyItsOwnQueue) {
  auto words = new_buffer(8), counter = new_buffer(4);
  // Must come before the commit: a leftover value in word 1 would release the kernel at once, and
  // one in word 0 would report a start that had not happened.
  std::memset(words->contents(), 0, 8);
  auto held = pipeline("held", held_kernel);
  auto count = pipeline("count", [](const sm_launch_args* a) { atomic_add(arg<uint32_t>(a, 0), 1); });
  auto runaway = ref<command_buffer>::adopt(queue->command_buffer());
  // As many groups as can be resident at once, so the held kernel takes up all the places one
  // dispatch can fill.
  encode_dispatch(runaway.get(), held.get(), {words.get()}, {exec::coresident_groups(), 1, 1}, {64, 1, 1});
  runaway->commit();
  auto* word = static_cast<uint32_t*>(words->contents());
  // Without this wait the other queue could finish before the held kernel had started, and the
  // test would show nothing.
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }));

  auto other = ref<command_queue>::adopt(dev->new_command_queue(4));
  for (int i = 0; i < 3; ++i) {
    auto cb = ref<command_buffer>::adopt(other->command_buffer());
    encode_dispatch(cb.get(), count.get(), {counter.get()}, {5, 1, 1}, {64, 1, 1});
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), status::completed) << error_text(cb.get());
  }
  EXPECT_EQ(*static_cast<uint32_t*>(counter->contents()), 3u * 5 * 64);
  // Still scheduled, so the other queue's three dispatches really did complete while this one was
  // running.
  EXPECT_EQ(runaway->status(), status::scheduled);

  // Has to precede the wait, as the kernel leaves its loop only on this store.
  __atomic_store_n(word + 1, 1u, __ATOMIC_SEQ_CST);
  runaway->wait_until_completed();
  EXPECT_EQ(runaway->status(), status::completed) << error_text(runaway.get());
  // The queue that was held up takes new work once its kernel has ended.
  auto cb = dispatch(count.get(), {counter.get()}, {1, 1, 1}, {64, 1, 1});
  EXPECT_EQ(cb->status(), status::completed) << error_text(cb.get());
}

using ExecPipelineDeathTest = ExecPipeline;

// SOFTMETAL_WATCHDOG_SECONDS sets the limit; a value that is no positive number is reported and
// the default stays. Each case runs in a process of its own: the setting is read at the first
// dispatch.
TEST_F(ExecPipelineDeathTest, TheWatchdogLimitIsASetting) {
  struct setting {
    const char* value;
    sm_launcher kernel;
    const char* output;
  };
  // 0.3 seconds shows up as 300 ms in the watchdog's message. The rejected -2 is paired with an
  // empty kernel, which completes under the default limit, so the child prints the warning and
  // then "completed".
  const setting cases[] = {
      {"0.3", forever_kernel, "kernel function \"forever\": ran past the watchdog limit of 300 ms\n"},
      {"-2", [](const sm_launch_args*) {},
       "softmetal: SOFTMETAL_WATCHDOG_SECONDS=\"-2\" is not a positive number of seconds; the watchdog "
       "limit stays at 60 s\ncompleted\n"},
  };
  for (const setting& c : cases) {
    SCOPED_TRACE(c.value);
    // The statement runs in a child process, so the variable is set before that process first
    // dispatches and the parent's environment stays as it was. The expected output is a pattern
    // matched against the child's stderr, which is why the result is printed there, and _exit ends
    // the child without returning into the test.
    EXPECT_EXIT(
        {
          setenv("SOFTMETAL_WATCHDOG_SECONDS", c.value, 1);
          auto word = new_buffer(4);
          auto cb = dispatch(pipeline("forever", c.kernel).get(), {word.get()}, {1, 1, 1}, {32, 1, 1});
          const std::string result = cb->status() == status::completed ? "completed" : error_text(cb.get());
          std::fprintf(stderr, "%s\n", result.c_str());
          _exit(0);
        },
        ::testing::ExitedWithCode(0), c.output);
  }
}

}  // namespace
