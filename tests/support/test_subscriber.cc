#include "tests/support/test_subscriber.h"

#include <mosquitto.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

namespace uvivi::testing {

TestSubscriber::TestSubscriber(const std::string& host, const std::string& username, const std::string& password) {
  mosquitto_lib_init();
  static std::atomic<int> n{0};
  const std::string id = fmt::format("test-subscriber-{}-{}", ::getpid(), n++);
  mosq_ = mosquitto_new(id.c_str(), true, this);
  mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
  mosquitto_message_callback_set(mosq_, &TestSubscriber::onMessage);
  mosquitto_subscribe_callback_set(mosq_, &TestSubscriber::onSubscribe);
  if (mosquitto_connect(mosq_, host.c_str(), 1883, 30) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("test subscriber cannot connect to " + host);
  }
  mosquitto_subscribe(mosq_, nullptr, "vehicle/sim/#", 0);
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    throw std::runtime_error("test subscriber not subscribed");
  }
}

TestSubscriber::~TestSubscriber() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void TestSubscriber::onSubscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TestSubscriber*>(self);
  {
    std::lock_guard lock(s->mu_);
    s->subscribed_ = true;
  }
  s->changed_.notify_all();
}

void TestSubscriber::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* s = static_cast<TestSubscriber*>(self);
  {
    std::lock_guard lock(s->mu_);
    s->messages_.push_back(Message{m->topic, std::string(static_cast<const char*>(m->payload),
                                                         static_cast<size_t>(m->payloadlen))});
  }
  s->changed_.notify_all();
}

std::vector<Message> TestSubscriber::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> TestSubscriber::payloads(const std::string& topic) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : messages_) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

size_t TestSubscriber::count(const std::string& topic) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.topic == topic;
  return n;
}

bool TestSubscriber::waitForCount(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& m : messages_) c += m.topic == topic;
    return c >= n;
  });
}

}  // namespace uvivi::testing
