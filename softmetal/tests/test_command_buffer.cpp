// Command queues and buffers: status, order, waits, completed handlers, limits, lifetimes, blits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "helpers.hpp"

using namespace softmetal;
using namespace sm_test;
using status = command_buffer_status;

namespace {

// Shared ground for the command queue tests: a device and a queue that up to 100 unfinished
// command buffers may occupy, made new for each test. The tests see progress in three ways: a
// command buffer's status, gates that a kernel or handler opens and waits on, and the wait call.
// Kernels and handlers capture a test's locals by reference, so a test must know that they are
// done before it returns.
class CommandBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hooks are global state that the next commit uses up. Resetting before as well as after a
    // test keeps a hook armed by one test from striking a command buffer of another.
    test::reset_hooks();
    dev = default_device();
    ASSERT_TRUE(dev);
    queue = ref<command_queue>::adopt(dev->new_command_queue(100));
    ASSERT_TRUE(queue);
  }
  void TearDown() override { test::reset_hooks(); }

  // Blocks the calling thread while the queue's 100 places are taken. The returned ref takes over
  // the reference that the queue handed out, so dropping it releases the command buffer.
  ref<command_buffer> new_cb() { return ref<command_buffer>::adopt(queue->command_buffer()); }
  ref<buffer> new_buffer(uint64_t n) { return ref<buffer>::adopt(dev->new_buffer(n, 0)); }

  // A command buffer whose kernel signals `started` and then waits for `release`.
  ref<command_buffer> blocked_cb(gate& started, gate& release) {
    // The kernel captures both gates by reference, so the caller has to open `release` and wait
    // for completion before its gates go out of scope. The pipeline is a local here; after the
    // return the encoded command buffer is what keeps it alive.
    auto p = native_pipeline(dev.get(), "blocker", [&](const sm_launch_args&) {
      started.open();
      release.wait();
    });
    auto cb = new_cb();
    encode_dispatch(cb.get(), p.get(), {}, {1, 1, 1}, {1, 1, 1});
    return cb;
  }

  // Members are destroyed in reverse order, so the queue's reference goes before the device's.
  ref<device> dev;
  ref<command_queue> queue;
};

// Two gates hold the command buffer still at a known point: `started` proves that the kernel is
// running, `release` keeps it from finishing, so the scheduled state can be checked without a
// race.
TEST_F(CommandBuffer, StatusMovesFromCommittedToScheduledToCompleted) {
  gate started, release;
  auto cb = blocked_cb(started, release);
  EXPECT_EQ(cb->status(), status::not_enqueued);
  EXPECT_EQ(cb->error(), nullptr);
  EXPECT_EQ(cb->command_queue(), queue.get());
  EXPECT_EQ(cb->device(), dev.get());
  cb->commit();
  // The executor may pick the work up before this line, so both states are right here. Completed
  // is impossible, since the kernel cannot end before `release` opens.
  EXPECT_TRUE(cb->status() == status::committed || cb->status() == status::scheduled);
  started.wait();
  EXPECT_EQ(cb->status(), status::scheduled);
  release.open();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::completed);
  EXPECT_EQ(cb->error(), nullptr);
  cb->wait_until_completed();  // again: returns at once
}

// No encoder is ever created, so there is nothing to execute, yet the commit must still carry the
// status to completed and wake the waiter.
TEST_F(CommandBuffer, EmptyCommandBufferCompletes) {
  auto cb = new_cb();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::completed);
}

TEST_F(CommandBuffer, CommitOrderIsExecutionOrderAcrossComputeAndBlit) {
  // Every command buffer checks that byte 0 of `b` was last written by its predecessor, then
  // writes its own number there: compute ones through a kernel, blit ones through a fill.
  auto b = new_buffer(16);
  std::vector<int> seen;  // only the executor thread touches it while the work runs
  auto p = native_pipeline(dev.get(), "order", [&](const sm_launch_args& a) {
    auto* bytes = static_cast<uint8_t*>(a.buffers[0]);
    seen.push_back(bytes[0]);
    bytes[0] = uint8_t(a.ids->threadgroups_per_grid[0]);  // the number rides in the group count
  });
  // All 200 stay referenced although the queue's limit is 100. That works because a completed
  // command buffer gives up its place even while it is referenced; otherwise new_cb() would block
  // for good at the 101st.
  std::vector<ref<command_buffer>> cbs;
  std::vector<int> expected;
  for (int i = 1; i <= 200; ++i) {
    auto cb = new_cb();
    // A fill adds nothing to `seen`; the next kernel checks it. The fill of command buffer 3
    // writes 3, and command buffer 4 expects to find 3. Numbers go up to 200, so they fit in the
    // byte.
    if (i % 3 == 0) {
      auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
      enc->fill_buffer(b.get(), {0, 1}, uint8_t(i));
      enc->end_encoding();
    } else {
      expected.push_back(i - 1);
      encode_dispatch(cb.get(), p.get(), {b.get()}, {uint64_t(i), 1, 1}, {1, 1, 1});
    }
    // With the first one held back for 20 ms, later command buffers pile up behind it, and an
    // executor that let them overtake would show a wrong predecessor.
    if (i == 1) test::delay_next_completion(std::chrono::milliseconds(20));  // a slow first one
    cb->commit();
    cbs.push_back(cb);
  }
  // Waiting for the last one is enough if order holds; the loop over the statuses then checks that
  // nothing before it is still open.
  cbs.back()->wait_until_completed();
  for (auto& cb : cbs) EXPECT_EQ(cb->status(), status::completed);
  // Each kernel ran its group count of times; its first run saw the predecessor's number.
  std::vector<int> first_seen;
  // `k` is the index of a command buffer's first entry: number 1 left one entry at 0, number 2
  // left two from 1, 3 is a fill, so number 4 starts at 3. The later runs of a dispatch see their
  // own number and are skipped.
  for (size_t k = 0, i = 1; i <= 200; ++i) {
    if (i % 3 == 0) continue;
    first_seen.push_back(seen[k]);
    k += i;
  }
  EXPECT_EQ(first_seen, expected);
}

// The hook replaces the work by an error: the fill must leave no trace, the wait must still
// return, and the handler must still run and see the error status.
TEST_F(CommandBuffer, InjectedFailureEndsInErrorAndWaitReturns) {
  auto b = new_buffer(4);
  auto cb = new_cb();
  auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
  enc->fill_buffer(b.get(), {0, 4}, 7);
  enc->end_encoding();
  // -1 stands for a handler that has not run yet.
  std::atomic<int> handler_status{-1};
  cb->add_completed_handler([&](command_buffer* c) { handler_status = int(c->status()); });
  // The hook applies to the next command buffer, so it is armed directly before the commit it is
  // meant for.
  test::fail_next_command_buffer();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::error);
  EXPECT_EQ(error_text(cb.get()), "command buffer failed (test hook)");
  EXPECT_EQ(static_cast<uint8_t*>(b->contents())[0], 0) << "the failed command buffer did its work";
  // The wait may return before the handler has run, hence the polling. It also keeps
  // `handler_status` alive until the handler has written it.
  EXPECT_TRUE(eventually([&] { return handler_status == int(status::error); }));
  // One command buffer only.
  auto next = new_cb();
  next->commit();
  next->wait_until_completed();
  EXPECT_EQ(next->status(), status::completed);
}

// Six handlers on three command buffers each log a number and their thread. The log must read 0 to
// 5, with one thread id throughout that is neither the waiting thread's nor the executor's.
TEST_F(CommandBuffer, HandlersRunOnceInOrderOnTheHandlerThreadAfterCompletion) {
  std::thread::id executor;
  auto p = native_pipeline(dev.get(), "who", [&](const sm_launch_args&) { executor = std::this_thread::get_id(); });
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> calls;
  std::vector<ref<command_buffer>> cbs;
  for (int i = 0; i < 3; ++i) {
    auto cb = new_cb();
    encode_dispatch(cb.get(), p.get(), {}, {1, 1, 1}, {1, 1, 1});
    // The lambda takes `i` and `h` by value because it runs after these loop variables are gone.
    // The logged number is i * 2 + h, so the second handler of the second command buffer logs 3.
    for (int h = 0; h < 2; ++h)
      cb->add_completed_handler([&, i, h](command_buffer* c) {
        EXPECT_EQ(c->status(), status::completed);
        std::lock_guard<std::mutex> lock(m);
        calls.emplace_back(i * 2 + h, std::this_thread::get_id());
      });
    cb->commit();
    cbs.push_back(cb);
  }
  cbs.back()->wait_until_completed();
  // Completion of the last command buffer says nothing about its handlers, so the log is polled
  // under the lock that the handlers take.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return calls.size() >= 6;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no second run
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(calls.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(calls[k].first, k);
    EXPECT_EQ(calls[k].second, calls[0].second);
  }
  EXPECT_NE(calls[0].second, std::this_thread::get_id());
  EXPECT_NE(calls[0].second, executor);
}

TEST_F(CommandBuffer, WaitDoesNotWaitForHandlers) {
  gate in_handler, release, finished;
  auto cb = new_cb();
  // The handler cannot end before the test opens `release`, which happens after the wait below. A
  // wait that included handlers would therefore deadlock rather than be merely slow.
  cb->add_completed_handler([&](command_buffer*) {
    in_handler.open();
    release.wait();
    finished.open();
  });
  cb->commit();
  cb->wait_until_completed();  // would hang if it waited for the handler
  EXPECT_EQ(cb->status(), status::completed);
  EXPECT_TRUE(in_handler.wait_for(std::chrono::seconds(5)));
  release.open();
  // The handler uses this test's gates: it must be done before they go.
  EXPECT_TRUE(finished.wait_for(std::chrono::seconds(5)));
}

TEST_F(CommandBuffer, BlockingHandlerDelaysNeitherLaterCommandBuffersNorWaits) {
  gate in_handler, release, finished;
  auto first = new_cb();
  first->add_completed_handler([&](command_buffer*) {
    in_handler.open();
    release.wait();
    finished.open();
  });
  first->commit();
  // Going on only after the first handler has started makes sure that the handler thread is the
  // one being held up when the second command buffer is committed.
  ASSERT_TRUE(in_handler.wait_for(std::chrono::seconds(5)));
  // The handler thread is blocked now; work and waits go on.
  std::atomic<bool> second_handler{false};
  auto b = new_buffer(8);
  auto second = new_cb();
  auto enc = ref<blit_command_encoder>::adopt(second->blit_command_encoder());
  enc->fill_buffer(b.get(), {0, 8}, 0x5a);
  enc->end_encoding();
  second->add_completed_handler([&](command_buffer*) { second_handler = true; });
  second->commit();
  second->wait_until_completed();
  first->wait_until_completed();
  EXPECT_EQ(second->status(), status::completed);
  EXPECT_EQ(static_cast<uint8_t*>(b->contents())[7], 0x5a);
  // This is no race: handlers share one thread, and that thread is still inside the first handler,
  // so the second cannot have started. Once `release` opens, they run one after the other.
  EXPECT_FALSE(second_handler.load());
  release.open();
  EXPECT_TRUE(eventually([&] { return second_handler.load(); }));
  EXPECT_TRUE(finished.wait_for(std::chrono::seconds(5)));
}

// The handler thread commits and waits itself. This hangs if a wait needs the handler thread to
// make progress, or if finished command buffers keep their places in the queue.
TEST_F(CommandBuffer, HandlerMayCommitAndWaitForMoreWork) {
  auto small = ref<command_queue>::adopt(dev->new_command_queue(2));
  auto b = new_buffer(4);
  gate done;
  auto cb = ref<command_buffer>::adopt(small->command_buffer());
  cb->add_completed_handler([&](command_buffer*) {
    for (int i = 0; i < 3; ++i) {  // more command buffers than the queue's limit, one at a time
      // With a limit of 2, the third request succeeds only because the earlier inner ones have
      // completed and been released by then.
      auto inner = ref<command_buffer>::adopt(small->command_buffer());
      auto enc = ref<blit_command_encoder>::adopt(inner->blit_command_encoder());
      enc->fill_buffer(b.get(), {uint64_t(i), 1}, uint8_t(i + 1));
      enc->end_encoding();
      inner->commit();
      inner->wait_until_completed();
    }
    done.open();
  });
  cb->commit();
  ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
  const auto* p = static_cast<const uint8_t*>(b->contents());
  // Folds the three bytes into one number: 1 + 10 * 2 + 100 * 3 = 321. A missing or misplaced fill
  // changes a digit.
  EXPECT_EQ(p[0] + 10 * p[1] + 100 * p[2], 321);
}

TEST_F(CommandBuffer, CommittedCommandBufferKeepsItsResourcesAlive) {
  gate started, release;
  auto cb = new_cb();
  // Taken after the command buffer exists, so that it counts in this number and in the final one,
  // and the difference comes from what is created below.
  const int64_t baseline = test::live_objects();
  auto buf = ref<buffer>::adopt(dev->new_buffer(256, 0));
  std::memset(buf->contents(), 0x11, 256);
  auto desc = ref<texture_descriptor>::adopt(texture_descriptor::create());
  desc->set_pixel_format(pixel_format::r32_float);
  desc->set_width(4);
  desc->set_height(4);
  auto tex = ref<texture>::adopt(dev->new_texture(desc.get()));
  ASSERT_TRUE(tex);
  std::atomic<int> seen{0};
  auto p = native_pipeline(dev.get(), "keeps", [&](const sm_launch_args& a) {
    started.open();
    release.wait();
    seen = static_cast<uint8_t*>(a.buffers[0])[255] + int(a.textures[0]->width);
  });
  {
    // The scope releases the encoder before the live count is taken, so it does not blur the
    // numbers that follow.
    auto enc = ref<compute_command_encoder>::adopt(cb->compute_command_encoder());
    enc->set_compute_pipeline_state(p.get());
    enc->set_buffer(buf.get(), 0, 0);
    enc->set_texture(tex.get(), 0);
    enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    enc->end_encoding();
  }
  const int64_t live = test::live_objects();
  // With the test's own references gone, the encoded command buffer is the last owner of buffer,
  // texture and pipeline. The descriptor was needed for creating the texture and has no other
  // owner, so the count falls by exactly one.
  buf.reset();
  tex.reset();
  p.reset();
  desc.reset();
  EXPECT_EQ(test::live_objects(), live - 1) << "only the descriptor may go";
  cb->commit();
  started.wait();
  EXPECT_EQ(test::live_objects(), live - 1);
  release.open();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::completed);
  // 0x11 is the last byte of the buffer and 4 the texture's width, both read by the kernel after
  // the test had dropped its references.
  EXPECT_EQ(seen.load(), 0x11 + 4);
  // `cb` is still referenced here, so the resources must go at completion, not with the command
  // buffer, and before the wait returns.
  EXPECT_EQ(test::live_objects(), baseline) << "buffer, texture and pipeline let go on completion";
}

// A place in the queue is taken when a command buffer is created and given back either when it is
// released uncommitted or when it completes. Helper threads make the calls expected to block, so
// the test itself can go on.
TEST_F(CommandBuffer, LimitBlocksAndResumes) {
  auto small = ref<command_queue>::adopt(dev->new_command_queue(2));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->max_command_buffers(), 2u);
  auto cb1 = ref<command_buffer>::adopt(small->command_buffer());
  auto cb2 = ref<command_buffer>::adopt(small->command_buffer());

  // A third blocks until the uncommitted cb1 is released.
  ref<command_buffer> cb3;
  gate got3;
  std::thread t3([&] {
    cb3 = ref<command_buffer>::adopt(small->command_buffer());
    got3.open();
  });
  // That a call blocks can only be shown by time: the gate must stay shut for 50 ms. The opposite
  // check gets 5 seconds, which it uses up only on failure.
  EXPECT_FALSE(got3.wait_for(std::chrono::milliseconds(50)));
  cb1.reset();
  EXPECT_TRUE(got3.wait_for(std::chrono::seconds(5)));
  t3.join();

  // A fourth blocks until the committed cb2 completes, though cb2 is still referenced.
  gate started, release;
  // Places are now held by cb2 and the uncommitted cb3. cb3 is left alone, so the fourth request
  // can get in only through cb2's completion.
  auto p = native_pipeline(dev.get(), "blocker", [&](const sm_launch_args&) {
    started.open();
    release.wait();
  });
  encode_dispatch(cb2.get(), p.get(), {}, {1, 1, 1}, {1, 1, 1});
  cb2->commit();
  ref<command_buffer> cb4;
  gate got4;
  std::thread t4([&] {
    cb4 = ref<command_buffer>::adopt(small->command_buffer());
    got4.open();
  });
  started.wait();
  EXPECT_FALSE(got4.wait_for(std::chrono::milliseconds(50)));
  release.open();
  EXPECT_TRUE(got4.wait_for(std::chrono::seconds(5)));
  t4.join();
  cb2->wait_until_completed();
  EXPECT_EQ(cb2->status(), status::completed);
}

// The commands run in encoding order. The first copy puts bytes 8 to 39 of `a` at 16 to 47 of `b`,
// before the third command shifts the start of `a`; in another order b[16] would be 7 instead of
// 8.
TEST_F(CommandBuffer, BlitCopyAndFill) {
  auto a = new_buffer(64), b = new_buffer(64);
  auto* pa = static_cast<uint8_t*>(a->contents());
  for (int i = 0; i < 64; ++i) pa[i] = uint8_t(i);
  auto cb = new_cb();
  auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
  enc->copy_buffer(a.get(), 8, b.get(), 16, 32);
  enc->fill_buffer(b.get(), {0, 4}, 0xee);
  // Must behave like memmove: a plain ascending byte loop would spread a[0] over the whole range,
  // while the test expects a[1] to a[10] to hold the old values 0 to 9.
  enc->copy_buffer(a.get(), 0, a.get(), 1, 10);  // overlapping, within one buffer
  // Offset 64 in a 64 byte buffer is in range when the size is 0; it must not count as an error.
  enc->copy_buffer(a.get(), 64, b.get(), 64, 0);  // empty, at the very end
  enc->fill_buffer(b.get(), {64, 0}, 1);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), status::completed) << error_text(cb.get());
  auto* pb = static_cast<uint8_t*>(b->contents());
  for (int i = 0; i < 64; ++i) {
    int want = i < 4 ? 0xee : (i >= 16 && i < 48) ? i - 8 : 0;
    EXPECT_EQ(pb[i], want) << i;
  }
  EXPECT_EQ(pa[0], 0);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(pa[i], i - 1);
  EXPECT_EQ(pa[11], 11);
}

TEST_F(CommandBuffer, OutOfRangeBlitEndsInErrorAndStopsTheCommandBuffer) {
  struct blit_case {
    const char* what;
    std::function<void(blit_command_encoder*, buffer*, buffer*)> encode;
  };
  // Both buffers hold 64 bytes. Plain cases overshoot, as 60 + 8 = 68 does. The wrapping ones
  // catch a check that adds first: UINT64_MAX + 2 becomes 1 and 8 + UINT64_MAX becomes 7, which
  // both look in range.
  const blit_case cases[] = {
      {"source end", [](auto* e, auto* a, auto* b) { e->copy_buffer(a, 60, b, 0, 8); }},
      {"destination end", [](auto* e, auto* a, auto* b) { e->copy_buffer(a, 0, b, 1, 64); }},
      {"source offset past the end", [](auto* e, auto* a, auto* b) { e->copy_buffer(a, 65, b, 0, 0); }},
      {"wrapping offset", [](auto* e, auto* a, auto* b) { e->copy_buffer(a, UINT64_MAX, b, 0, 2); }},
      {"wrapping size", [](auto* e, auto* a, auto* b) { e->copy_buffer(a, 4, b, 4, UINT64_MAX - 1); }},
      {"fill end", [](auto* e, auto*, auto* b) { e->fill_buffer(b, {32, 33}, 1); }},
      {"fill wrapping", [](auto* e, auto*, auto* b) { e->fill_buffer(b, {8, UINT64_MAX}, 1); }},
      {"no buffer", [](auto* e, auto* a, auto*) { e->copy_buffer(a, 0, nullptr, 0, 1); }},
      {"fill no buffer", [](auto* e, auto*, auto*) { e->fill_buffer(nullptr, {0, 1}, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = new_buffer(64), b = new_buffer(64);
    auto cb = new_cb();
    auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
    // Encoding a bad range is not itself reported; the error shows once the command buffer has
    // been executed.
    c.encode(enc.get(), a.get(), b.get());
    enc->fill_buffer(b.get(), {0, 64}, 9);  // must not run
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), status::error);
    EXPECT_NE(error_text(cb.get()), "");
    EXPECT_EQ(static_cast<uint8_t*>(b->contents())[0], 0);
    // The queue goes on.
    auto next = new_cb();
    next->commit();
    next->wait_until_completed();
    EXPECT_EQ(next->status(), status::completed);
  }
}

TEST_F(CommandBuffer, DelayedCompletion) {
  auto cb = new_cb();
  // The start time is taken before the commit, so the measured span includes the whole delay, and
  // a status read right after the commit falls well inside the 200 ms.
  test::delay_next_completion(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  cb->commit();
  EXPECT_NE(cb->status(), status::completed);
  cb->wait_until_completed();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(cb->status(), status::completed);
  auto next = new_cb();  // the delay was for one command buffer only
  t0 = std::chrono::steady_clock::now();
  next->commit();
  next->wait_until_completed();
  // The bound lies just under the delay: a hook that was still armed would take at least 200 ms,
  // while an empty command buffer has plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
}

// The first queue is stuck inside a kernel while a command buffer of a second queue runs to its
// end, so one queue's execution must not hold up another's.
TEST_F(CommandBuffer, QueuesRunIndependently) {
  gate started, release;
  auto blocked = blocked_cb(started, release);
  blocked->commit();
  started.wait();
  auto other = ref<command_queue>::adopt(dev->new_command_queue(4));
  auto cb = ref<command_buffer>::adopt(other->command_buffer());
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), status::completed);
  EXPECT_EQ(blocked->status(), status::scheduled);
  release.open();
  blocked->wait_until_completed();
}

TEST_F(CommandBuffer, ReleasedQueueFinishesCommittedWork) {
  auto q = ref<command_queue>::adopt(dev->new_command_queue(4));
  auto b = new_buffer(4);
  std::atomic<bool> done{false};
  {
    // The scope drops the last outside reference to the command buffer straight after the commit,
    // and the queue follows. The 20 ms delay keeps completion outstanding meanwhile, and the
    // handler is the test's remaining sign that it came.
    auto cb = ref<command_buffer>::adopt(q->command_buffer());
    auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
    enc->fill_buffer(b.get(), {0, 4}, 3);
    enc->end_encoding();
    cb->add_completed_handler([&](command_buffer*) { done = true; });
    test::delay_next_completion(std::chrono::milliseconds(20));
    cb->commit();
  }
  q.reset();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(static_cast<uint8_t*>(b->contents())[3], 3);
}

using CommandBufferDeathTest = CommandBuffer;

// EXPECT_DEATH runs its statement in a child process, so the parent goes on after each abort. The
// message is a regular expression, hence the escaped parentheses. The alias gives the suite a name
// ending in DeathTest, which GoogleTest runs before the other suites.
TEST_F(CommandBufferDeathTest, MisuseEndsTheProcessWithAMessage) {
  EXPECT_DEATH(
      {
        auto cb = new_cb();
        cb->commit();
        cb->commit();
      },
      "softmetal: commit\\(\\) of a command buffer committed before");
  EXPECT_DEATH(new_cb()->wait_until_completed(),
               "softmetal: wait_until_completed\\(\\) on a command buffer that was not committed");
  // The encoder stays referenced and without end_encoding() up to the commit, which is the state
  // that must be refused.
  EXPECT_DEATH(
      {
        auto cb = new_cb();
        auto enc = ref<blit_command_encoder>::adopt(cb->blit_command_encoder());
        cb->commit();
      },
      "softmetal: commit\\(\\) while an encoder has not ended");
  EXPECT_DEATH(
      {
        auto cb = new_cb();
        cb->commit();
        cb->add_completed_handler([](command_buffer*) {});
      },
      "softmetal: add_completed_handler\\(\\) after commit\\(\\)");
}

}  // namespace
