#pragma once
// Futures: the host's handle of one started run (a kernel call or a transfer).

#include <cstdint>
#include <functional>
#include <utility>

#include "tamrix_bits/interface.hpp"

namespace tamrix {

class future;

namespace impl {
// Waits for the future's run (EX::syntax when it has none) and marks it done; the run's number of
// work-groups and the address of its gathered words go to the out-parameters.
void future_wait(future& f, std::uint64_t* groups, void** gathered);
}  // namespace impl

class future {
 public:
  future() = default;
  // Takes over one reference of the run.
  explicit future(impl::rundata* run) noexcept : run(run) {}
  future(future&& o) noexcept : run(std::exchange(o.run, nullptr)), done(o.done),
                                groups(o.groups), words(o.words) {}
  future& operator=(future&& o) noexcept {
    future old(std::move(*this));
    run = std::exchange(o.run, nullptr);
    done = o.done;
    groups = o.groups;
    words = o.words;
    return *this;
  }
  ~future() {
    if (run) impl::interface::tamrix_4_rd_release(run);
  }

  // Waits until the run has completed; the run's own failure (a kernel assertion, a fault of its
  // work...) arrives here as its exception, at every wait. A failure nobody waits for is printed
  // when the run is released.
  void wait() { impl::future_wait(*this, &groups, &words); }
  // Whether the run has completed, without waiting.
  bool ready() const {
    if (!run) return done;
    bool finished = false;
    impl::check(impl::interface::tamrix_4E_rd_finished(&finished, run));
    return finished;
  }
  // Calls f once the run has completed (also when it failed; wait() reports that): at once when
  // it has already, else from the completion on another thread (possibly after wait() has
  // returned), at the latest when the device's runs are torn down (at exit). An exception f
  // throws is printed on standard error and dropped. Throws when the completion cannot be
  // awaited; f is then never called.
  void then(std::function<void()> f) {
    if (!f) throw std::bad_function_call();
    if (!run) {
      f();
      return;
    }
    auto* held = new std::function<void()>(std::move(f));
    impl::check(impl::interface::tamrix_4_future_set_callback(
        run, held, [](void* p) { (*static_cast<std::function<void()>*>(p))(); },
        [](void* p) { delete static_cast<std::function<void()>*>(p); }));
  }

  // After wait: the kernel run's number of work-groups and its gathered words.
  std::uint64_t num_groups() const noexcept { return groups; }
  const std::uint32_t* gathered() const noexcept {
    return static_cast<const std::uint32_t*>(words);
  }

  impl::rundata* run = nullptr;
  bool done = false;

 private:
  std::uint64_t groups = 0;
  void* words = nullptr;
};

}  // namespace tamrix
