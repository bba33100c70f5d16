/*
 * Runs a libmosquitto client whose network thread collects messages while the test thread reads
 * them. The constructor connects, starts that thread and blocks until the subscription is
 * acknowledged, so messages published afterwards are not missed for want of a subscription.
 * Callbacks change the shared state under mu_ and then notify changed_, on which the constructor
 * and waitForCount() wait.
 */
#include "tests/support/test_subscriber.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace uvivi::testing {

TestSubscriber::TestSubscriber(const std::string& host, const std::string& username, const std::string& password)
    : TestSubscriber(host, SubscriberOptions{username, password}) {}

TestSubscriber::TestSubscriber(const std::string& host, SubscriberOptions options) : options_(std::move(options)) {
  mosquitto_lib_init();
  static std::atomic<int> n{0};
  // The id must be unique, because a broker drops a connected client when another arrives with the
  // same id.
  const std::string id = fmt::format("test-subscriber-{}-{}", ::getpid(), n++);
  // The session is a clean one, so nothing from an earlier connection is delivered. The last
  // argument comes back to the callbacks as self.
  mosq_ = mosquitto_new(id.c_str(), true, this);
  mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str());
  if (options_.mqtt5) {
    // The protocol version has to be set before connecting.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(mosq_, &TestSubscriber::onMessageV5);
  } else {
    mosquitto_message_callback_set(mosq_, &TestSubscriber::onMessage);
  }
  mosquitto_connect_callback_set(mosq_, &TestSubscriber::onConnect);
  mosquitto_subscribe_callback_set(mosq_, &TestSubscriber::onSubscribe);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, host.c_str(), 1883, 30) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("test subscriber cannot connect to " + host);
  }
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mu_);
  // A refused login also ends here after 10 seconds, since onConnect() then never subscribes.
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    throw std::runtime_error("test subscriber not subscribed");
  }
}

TestSubscriber::~TestSubscriber() {
  // Disconnecting first lets the network thread finish; the unforced stop waits for it, and only
  // then may the client be destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

// Runs after every reconnection as well, where the clean session has forgotten the subscription.
void TestSubscriber::onConnect(struct mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<TestSubscriber*>(self);
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, s->options_.filter.c_str(), s->options_.qos);
}

void TestSubscriber::onSubscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TestSubscriber*>(self);
  {
    std::lock_guard lock(s->mu_);
    s->subscribed_ = true;
  }
  s->changed_.notify_all();
}

void TestSubscriber::onMessage(struct mosquitto* mosq, void* self, const struct mosquitto_message* m) {
  // Without properties the loop in onMessageV5() does nothing, so both protocols share one path.
  onMessageV5(mosq, self, m, nullptr);
}

void TestSubscriber::onMessageV5(struct mosquitto*, void* self, const struct mosquitto_message* m,
                                 const mosquitto_property* properties) {
  auto* s = static_cast<TestSubscriber*>(self);
  // Copied because the library frees the message after the callback. The explicit length keeps
  // zero bytes in a payload.
  Message message{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                  m->qos};
  for (const mosquitto_property* p = properties; p; p = mosquitto_property_next(p)) {
    const int id = mosquitto_property_identifier(p);
    char* name = nullptr;
    char* value = nullptr;
    if (id == MQTT_PROP_CONTENT_TYPE && mosquitto_property_read_string(p, id, &value, false)) {
      message.contentType = value;
    } else if (id == MQTT_PROP_USER_PROPERTY && mosquitto_property_read_string_pair(p, id, &name, &value, false)) {
      message.userProperties.emplace_back(name, value);
    }
    // The library allocates these strings for the caller; for other properties both are still
    // null, which free() accepts.
    std::free(name);
    std::free(value);
  }
  {
    std::lock_guard lock(s->mu_);
    // Taken under the lock, so the times never decrease along the list.
    message.received = std::chrono::steady_clock::now();
    s->messages_.push_back(std::move(message));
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

// Counts all messages since construction, not since the call, so it returns at once when n are
// already there.
bool TestSubscriber::waitForCount(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& m : messages_) c += m.topic == topic;
    return c >= n;
  });
}

}  // namespace uvivi::testing
