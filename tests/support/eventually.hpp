#pragma once
// Waiting in tests for what another thread does (completion callbacks and the like).
#include <chrono>
#include <functional>
#include <thread>

namespace tamrix::test {

// Spins until cond holds, for at most 20 seconds; whether it held.
inline bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace tamrix::test
