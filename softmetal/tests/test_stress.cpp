// Thousands of command buffers with handlers from several threads: all complete, nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "helpers.hpp"

using namespace softmetal;
using namespace sm_test;

namespace {

// Four threads share one queue and each commit 1500 command buffers, half dispatching a kernel
// that bumps a shared counter and half filling a scratch buffer. The main thread joins them, waits
// for one last command buffer, then checks the counter, the handler count and the live objects.
TEST(Stress, ThousandsOfCommandBuffersWithHandlers) {
  test::reset_hooks();
  auto dev = default_device();
  // Taken after the device exists, because the device outlives the inner scope and must not count
  // as a leak.
  const int64_t baseline = test::live_objects();
  {
    auto queue = ref<command_queue>::adopt(dev->new_command_queue(32));
    auto counter = ref<buffer>::adopt(dev->new_buffer(8, 0));
    auto inc = native_pipeline(dev.get(), "inc", [](const sm_launch_args& a) { ++*static_cast<uint64_t*>(a.buffers[0]); });
    constexpr int threads = 4, per_thread = 1500;
    std::atomic<int> handled{0}, wrong_status{0};
    std::vector<std::thread> committers;
    for (int t = 0; t < threads; ++t)
      committers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          auto cb = ref<command_buffer>::adopt(queue->command_buffer());
          if ((i + t) % 2 == 0) {
            encode_dispatch(cb.get(), inc.get(), {counter.get()}, {1, 1, 1}, {1, 1, 1});
          } else {
            auto scratch = ref<buffer>::adopt(dev->new_buffer(64, 0));  // released before completion
            auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
            enc->fill_buffer(scratch.get(), {0, 64}, uint8_t(i));
            enc->end_encoding();
          }
          // The lambda holds references to the two counters, so the handler count must reach its
          // total before the scope ends.
          cb->add_completed_handler([&](command_buffer* c) {
            if (c->status() != command_buffer_status::completed) ++wrong_status;
            ++handled;
          });
          cb->commit();
          if (i % 100 == 0) cb->wait_until_completed();
        }
      });
    for (auto& c : committers) c.join();
    auto last = ref<command_buffer>::adopt(queue->command_buffer());
    last->commit();
    last->wait_until_completed();
    // Each thread dispatches on 750 of its 1500 rounds, giving 3000. The kernel uses a plain
    // increment, so overlapping dispatches could lose counts.
    EXPECT_EQ(*static_cast<uint64_t*>(counter->contents()), uint64_t(threads * per_thread / 2));
    ASSERT_TRUE(eventually([&] { return handled.load() == threads * per_thread; }));
    EXPECT_EQ(wrong_status.load(), 0);
  }
  // The handler thread lets go of each command buffer after its handlers.
  EXPECT_TRUE(eventually([&] { return test::live_objects() == baseline; }))
      << test::live_objects() - baseline << " objects left";
}

}  // namespace
