// A log sink that keeps every line in memory, for tests that read what was
// logged or wait for a line to appear. Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/logging/logger.h"

namespace uvivi::testing {

class CapturedLog : public LogSink {
 public:
  void write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }

  // The lines so far, each without prefix and newline.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Waits until a line satisfies `match`; false on time-out. Every line is
  // matched once, in order, under the log's lock: `match` may count lines
  // but must not call back into the log.
  bool waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    size_t checked = 0;
    while (true) {
      for (; checked < lines_.size(); ++checked) {
        if (match(lines_[checked])) return true;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return true;
    }
    return false;
  }

  bool waitForLine(std::string_view substring, std::chrono::milliseconds timeout) const {
    return waitFor([&](const std::string& l) { return l.find(substring) != std::string::npos; }, timeout);
  }

  size_t countLines(std::string_view substring) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(substring) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace uvivi::testing
