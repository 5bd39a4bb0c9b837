#pragma once
// Shared by the Soft Metal tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "../kernel_include/softmetal_abi.h"
#include "softmetal/softmetal.hpp"
#include "softmetal/test_hooks.hpp"

namespace sm_test {

using softmetal::ref;

// A one-way switch threads can wait on. Its state is shared with every caller while it is inside a
// call, so the gate may be destroyed (say, by a test that opens it and returns) while another thread
// is still waking up in wait().
class gate {
 public:
  void open() {
    auto s = state_;
    std::lock_guard<std::mutex> lock(s->m);
    s->open = true;
    s->cv.notify_all();
  }
  void wait() {
    auto s = state_;
    std::unique_lock<std::mutex> lock(s->m);
    s->cv.wait(lock, [&] { return s->open; });
  }
  bool wait_for(std::chrono::milliseconds d) {
    auto s = state_;
    std::unique_lock<std::mutex> lock(s->m);
    return s->cv.wait_for(lock, d, [&] { return s->open; });
  }
  bool is_open() {
    auto s = state_;
    std::lock_guard<std::mutex> lock(s->m);
    return s->open;
  }

 private:
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

// Polls until cond holds or about five seconds passed.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline ref<softmetal::device> default_device() {
  return ref<softmetal::device>::adopt(softmetal::create_system_default_device());
}

inline ref<softmetal::compute_pipeline_state> native_pipeline(softmetal::device* dev, const char* name,
                                                              softmetal::test::native_kernel k,
                                                              uint64_t max_threads = 1024) {
  return ref<softmetal::compute_pipeline_state>::adopt(
      softmetal::test::new_native_pipeline(dev, name, std::move(k), max_threads));
}

// Encodes one dispatch of pipeline p with the given buffers (offsets 0) into cb.
inline void encode_dispatch(softmetal::command_buffer* cb, softmetal::compute_pipeline_state* p,
                            std::initializer_list<softmetal::buffer*> buffers, softmetal::size groups,
                            softmetal::size threads) {
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(p);
  std::vector<softmetal::buffer*> list(buffers);
  std::vector<uint64_t> offsets(list.size(), 0);
  enc->set_buffers(list.data(), offsets.data(), {0, list.size()});
  enc->dispatch_threadgroups(groups, threads);
  enc->end_encoding();
}

inline std::string error_text(const softmetal::command_buffer* cb) {
  const softmetal::error* e = cb->error();
  if (!e || !e->localized_description()) return {};
  return e->localized_description()->str();
}

}  // namespace sm_test
