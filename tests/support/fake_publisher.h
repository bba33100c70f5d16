// A publisher without a broker: records every publication and completes it
// at once, with an error while `failWith` is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/service/broker/publisher.h"
#include "tests/support/test_subscriber.h"

namespace uvivi::testing {

class FakePublisher : public Publisher {
 public:
  void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(Message{std::string(topic), std::string(payload)});
      kinds_.push_back(kind);
      failure = failWith_;
    }
    changed_.notify_all();
    done(failure ? Status(Error(*failure)) : Status());
  }
  void setFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(failure);
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<TopicKind> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  // Waits until `n` messages were published on `topic`; false on time-out.
  bool waitForCount(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const auto& m : messages_) count += m.topic == topic;
      return count >= n;
    });
  }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::vector<TopicKind> kinds_;
  std::optional<std::string> failWith_;
};

// Throws from the publication of the n-th telemetry record and of every
// one after it, as a client that cannot allocate or format would.
class ThrowingPublisher : public FakePublisher {
 public:
  explicit ThrowingPublisher(int records) : left_(records) {}
  void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) override {
    if (kind == TopicKind::kData && --left_ <= 0) throw std::runtime_error("out of memory");
    FakePublisher::publish(kind, topic, payload, std::move(done));
  }

 private:
  std::atomic<int> left_;
};

}  // namespace uvivi::testing
