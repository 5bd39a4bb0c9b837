// The compute encoder: bindings, thread positions, the dispatch record and dispatch failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "helpers.hpp"

using namespace softmetal;
using namespace sm_test;
using status = command_buffer_status;

namespace {

// Encodes dispatches of native C++ kernels, commits them, waits, and compares what the kernels saw
// or wrote with what was bound. The fixture gives each case a fresh queue on the default device
// and clean hooks. Bindings and dispatches are recorded in order on an encoder, which is ended
// before the commit; results and errors are read after the wait. Mistakes made while encoding also
// surface there, as the command buffer's error.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede default_device(): a hook still hiding the device would leave dev null for the
    // next line.
    test::reset_hooks();
    dev = default_device();
    queue = ref<command_queue>::adopt(dev->new_command_queue(16));
  }
  void TearDown() override { test::reset_hooks(); }
  ref<command_buffer> new_cb() { return ref<command_buffer>::adopt(queue->command_buffer()); }
  ref<buffer> new_buffer(uint64_t n) { return ref<buffer>::adopt(dev->new_buffer(n, 0)); }

  // Members are destroyed in reverse order, so the queue's reference goes before the device's.
  ref<device> dev;
  ref<command_queue> queue;
};

TEST_F(Dispatch, EveryThreadRunsOnceWithItsPositions) {
  const softmetal::size groups{3, 2, 2}, threads{4, 3, 2};
  const uint32_t gw = 12, gh = 6, gd = 4;  // grid extent in threads
  // Eight words for each of 12 * 6 * 4 = 288 threads, 9216 bytes. The run count in word 0 is only
  // incremented, so the check relies on the buffer starting zeroed.
  auto out = new_buffer(gw * gh * gd * 8 * sizeof(uint32_t));
  auto p = native_pipeline(dev.get(), "positions", [](const sm_launch_args& a) {
    const sm_thread_ids& id = *a.ids;
    const uint32_t* g = id.thread_position_in_grid;
    // 6 and 12 are the grid's height and width and must change with gh and gw. Each thread writes
    // its own slot only, so no atomics are needed.
    uint32_t* slot = static_cast<uint32_t*>(a.buffers[0]) + ((g[2] * 6 + g[1]) * 12 + g[0]) * 8;
    slot[0] += 1;  // runs
    slot[1] = id.thread_index_in_threadgroup;
    // Packs three coordinates into one word as decimal digits: group (2, 1, 1) gives 112. This
    // stays unambiguous while each coordinate is below 10.
    slot[2] = id.threadgroup_position_in_grid[0] + 10 * id.threadgroup_position_in_grid[1] +
              100 * id.threadgroup_position_in_grid[2];
    slot[3] = id.thread_position_in_threadgroup[0] + 10 * id.thread_position_in_threadgroup[1] +
              100 * id.thread_position_in_threadgroup[2];
    slot[4] = id.threads_per_threadgroup[0] + 10 * id.threads_per_threadgroup[1] + 100 * id.threads_per_threadgroup[2];
    slot[5] = id.threadgroups_per_grid[0] + 10 * id.threadgroups_per_grid[1] + 100 * id.threadgroups_per_grid[2];
    // Rebuilds the index in the threadgroup from its SIMD parts, which is why it is compared with
    // word 1. A group has 4 * 3 * 2 = 24 threads, so it fits in one SIMD group of 32.
    slot[6] = id.simdgroup_index_in_threadgroup * 32 + id.thread_index_in_simdgroup;
  });
  auto cb = new_cb();
  encode_dispatch(cb.get(), p.get(), {out.get()}, groups, threads);
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), status::completed) << error_text(cb.get());
  const auto* s = static_cast<const uint32_t*>(out->contents());
  for (uint32_t z = 0; z < gd; ++z)
    for (uint32_t y = 0; y < gh; ++y)
      for (uint32_t x = 0; x < gw; ++x) {
        const uint32_t* slot = s + ((z * gh + y) * gw + x) * 8;
        // Thread (7, 4, 3), for example, has the local position (3, 1, 1), hence index (1 * 3 + 1)
        // * 4 + 3 = 19, and lies in group (1, 1, 1).
        const uint32_t tx = x % 4, ty = y % 3, tz = z % 2;
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        EXPECT_EQ(slot[0], 1u);
        EXPECT_EQ(slot[1], (tz * 3 + ty) * 4 + tx);
        EXPECT_EQ(slot[2], x / 4 + 10 * (y / 3) + 100 * (z / 2));
        EXPECT_EQ(slot[3], tx + 10 * ty + 100 * tz);
        EXPECT_EQ(slot[4], 4u + 30 + 200);
        EXPECT_EQ(slot[5], 3u + 20 + 200);
        EXPECT_EQ(slot[6], slot[1]);
      }
}

TEST_F(Dispatch, BindingsReachTheKernelAndTheDispatchRecord) {
  auto a = new_buffer(64), b = new_buffer(128);
  auto desc = ref<texture_descriptor>::adopt(texture_descriptor::create());
  desc->set_pixel_format(pixel_format::rgba8_unorm);
  desc->set_width(3);
  desc->set_height(2);
  auto t = ref<texture>::adopt(dev->new_texture(desc.get()));
  ASSERT_TRUE(t);
  std::vector<void*> seen_buffers(4);
  std::vector<const sm_texture_view*> seen_textures(3);
  auto p = native_pipeline(dev.get(), "bindings", [&](const sm_launch_args& args) {
    for (int i = 0; i < 4; ++i) seen_buffers[i] = args.buffers[i];
    for (int i = 0; i < 3; ++i) seen_textures[i] = args.textures[i];
  });
  const uint64_t before = test::dispatch_count();
  auto cb = new_cb();
  auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p.get());
  buffer* list[] = {a.get(), nullptr, b.get()};
  uint64_t offsets[] = {16, 0, 128};
  // The range is first index and count: the list lands on indices 1 to 3. Offset 128 equals b's
  // length, which is still accepted.
  enc->set_buffers(list, offsets, {1, 3});
  enc->set_buffer(a.get(), 4, 0);
  texture* textures[] = {t.get()};
  enc->set_textures(textures, {2, 1});
  enc->dispatch_threadgroups({16, 1, 1}, {1, 1, 1});
  enc->end_encoding();

  // Checked before the commit: the record is made while encoding, not when the kernel runs.
  EXPECT_EQ(test::dispatch_count(), before + 1);
  auto rec = test::last_dispatch();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->function_name, "bindings");
  EXPECT_EQ(rec->threadgroups.width, 16u);
  EXPECT_EQ(rec->threads_per_threadgroup.width, 1u);
  // The recorded lists reach up to the highest bound index, with null in the gaps, so two null
  // textures precede t.
  EXPECT_EQ(rec->buffers, (std::vector<const buffer*>{a.get(), a.get(), nullptr, b.get()}));
  EXPECT_EQ(rec->buffer_offsets, (std::vector<uint64_t>{4, 16, 0, 128}));
  EXPECT_EQ(rec->textures, (std::vector<const texture*>{nullptr, nullptr, t.get()}));

  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), status::completed) << error_text(cb.get());
  char* ca = static_cast<char*>(a->contents());
  char* cbuf = static_cast<char*>(b->contents());
  // The kernel receives contents plus offset; an unbound index stays null instead of becoming a
  // bare offset.
  EXPECT_EQ(seen_buffers, (std::vector<void*>{ca + 4, ca + 16, nullptr, cbuf + 128}));
  EXPECT_EQ(seen_textures[0], nullptr);
  EXPECT_EQ(seen_textures[1], nullptr);
  ASSERT_NE(seen_textures[2], nullptr);
  EXPECT_EQ(seen_textures[2]->width, 3u);
  EXPECT_EQ(seen_textures[2]->pixel_format, 70u);
}

TEST_F(Dispatch, LaterBindingsDoNotChangeAnEarlierDispatch) {
  auto a = new_buffer(4), b = new_buffer(4);
  auto p = native_pipeline(dev.get(), "inc", [](const sm_launch_args& args) { ++*static_cast<int*>(args.buffers[0]); });
  auto cb = new_cb();
  auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p.get());
  enc->set_buffer(a.get(), 0, 0);
  enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  // Rebinds index 0 before anything has been committed. If bindings were read at run time, the
  // first dispatch would miss a and leave it at 0.
  enc->set_buffer(b.get(), 0, 0);
  enc->dispatch_threadgroups({2, 1, 1}, {1, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(*static_cast<int*>(a->contents()), 1);
  EXPECT_EQ(*static_cast<int*>(b->contents()), 2);
}

TEST_F(Dispatch, EmptyGridRunsNothing) {
  std::atomic<int> runs{0};
  auto p = native_pipeline(dev.get(), "none", [&](const sm_launch_args&) { ++runs; });
  auto cb = new_cb();
  // An empty grid is no error: the buffer completes without calling the kernel.
  encode_dispatch(cb.get(), p.get(), {}, {0, 1, 1}, {0, 1, 1});
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::completed);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Dispatch, FailuresEndTheCommandBufferInError) {
  auto small = native_pipeline(dev.get(), "small", [](const sm_launch_args&) {}, 64);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->max_total_threads_per_threadgroup(), 64u);
  EXPECT_EQ(small->thread_execution_width(), 32u);
  EXPECT_EQ(small->function_name()->str(), "small");
  auto thrower = native_pipeline(dev.get(), "thrower", [](const sm_launch_args& a) {
    // Two groups of four threads make positions 0 to 7, so the throw comes from the second group.
    if (a.ids->thread_position_in_grid[0] == 5) throw std::runtime_error("bad thread");
  });
  auto buf = new_buffer(16);
  // The error names the kernel function of a failed dispatch; its failure reason is the fault.
  struct failure_case {
    const char* what;
    std::function<void(compute_command_encoder*)> encode;
    // Empty where the error names no function; the checks below then expect a null
    // function_name().
    const char* function;
    const char* fault;
  };
  const failure_case cases[] = {
      {"too many threads per group",
       [&](auto* e) {
         e->set_compute_pipeline_state(small.get());
         e->dispatch_threadgroups({1, 1, 1}, {8, 9, 1});
       },
       "small", "72 threads per threadgroup exceed the pipeline's maximum of 64"},
      {"no pipeline", [&](auto* e) { e->dispatch_threadgroups({1, 1, 1}, {1, 1, 1}); }, "",
       "dispatch without a compute pipeline state"},
      {"kernel throws",
       [&](auto* e) {
         e->set_compute_pipeline_state(thrower.get());
         e->dispatch_threadgroups({2, 1, 1}, {4, 1, 1});
       },
       "thrower", "bad thread"},
      {"buffer index",
       [&](auto* e) {
         e->set_compute_pipeline_state(small.get());
         // The bad index is noted at the binding itself, so no function is named although a
         // pipeline is set. The dispatch that follows doesn't replace this first error.
         e->set_buffer(buf.get(), 0, 31);
         e->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
       },
       "", "buffer index 31 out of range (0 to 30)"},
      {"texture range",
       [&](auto* e) {
         texture* none[2] = {};
         // Covers indices 30 and 31, and 31 is the first one out of range. Null textures are
         // checked too, and the buffer fails without any dispatch.
         e->set_textures(none, {30, 2});
       },
       "", "texture index 31 out of range (0 to 30)"},
      {"offset past the end",
       [&](auto* e) {
         e->set_compute_pipeline_state(small.get());
         // One byte past the allowed maximum, which is the length itself. Checked at the dispatch,
         // hence the function name.
         e->set_buffer(buf.get(), 17, 0);
         e->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
       },
       "small", "offset 17 of buffer 0 lies past its length 16"},
      {"grid too large",
       [&](auto* e) {
         e->set_compute_pipeline_state(small.get());
         // 2^32 groups is one more than a 32-bit count can hold.
         e->dispatch_threadgroups({uint64_t(1) << 32, 1, 1}, {1, 1, 1});
       },
       "small", "dispatch size out of range"},
      {"wider than the device",
       [&](auto* e) {
         e->set_compute_pipeline_state(small.get());
         // 2048 threads also break the pipeline's limit of 64; the text shows that the device's
         // limit is reported first.
         e->dispatch_threadgroups({1, 1, 1}, {1, 1, 2048});
       },
       "small", "threads per threadgroup (1, 1, 2048) exceed the device's maximum of (1024, 1024, 1024)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cb = new_cb();
    auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
    c.encode(enc.get());
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), status::error);
    const std::string function = c.function;
    // The full text prefixes the fault with the function, as in: kernel function "small": dispatch
    // size out of range. The failure reason stays the bare fault.
    EXPECT_EQ(error_text(cb.get()), function.empty() ? c.fault : "kernel function \"" + function + "\": " + c.fault);
    ASSERT_NE(cb->error()->localized_failure_reason(), nullptr);
    EXPECT_EQ(cb->error()->localized_failure_reason()->str(), c.fault);
    if (function.empty())
      EXPECT_EQ(cb->error()->function_name(), nullptr);
    else
      EXPECT_EQ(cb->error()->function_name()->str(), function);
  }
}

TEST_F(Dispatch, WorkAfterAFailedCommandRunsNot) {
  auto buf = new_buffer(4);
  auto inc = native_pipeline(dev.get(), "inc", [](const sm_launch_args& a) { ++*static_cast<int*>(a.buffers[0]); });
  auto cb = new_cb();
  auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(inc.get());
  enc->set_buffer(buf.get(), 0, 0);
  enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  // Fails in its place among the commands: the dispatch before it still runs, the one after it
  // doesn't, so the count ends at 1 rather than 0 or 2.
  enc->set_buffer(buf.get(), 0, 40);
  enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::error);
  EXPECT_EQ(*static_cast<int*>(buf->contents()), 1);
}

}  // namespace
