// Polls `done` every 20 ms until it holds or `timeout` has passed; whether
// it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace uvivi::testing {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace uvivi::testing
