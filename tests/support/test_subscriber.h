// An MQTT subscriber for tests: subscribes to "vehicle/sim/#" (or a filter of
// its options) and keeps every message it receives. It subscribes again
// after every reconnection. All waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Declared here so that a test including this header does not need the libmosquitto headers.
struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace uvivi::testing {

// onMessageV5() fills the first three members by position, so their order must stay.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  // MQTT 5 only.
  std::string contentType{};
  // A list of pairs and not a map, because MQTT 5 lets a name repeat and keeps the order.
  std::vector<std::pair<std::string, std::string>> userProperties{};
  // When the network thread stored the message, on the steady clock; good for intervals, not for
  // the time of day.
  std::chrono::steady_clock::time_point received{};
};

// The constructor with user name and password fills the first two members by position.
struct SubscriberOptions {
  std::string username = "brok_demo";
  std::string password = "brok_demo";
  std::string filter = "vehicle/sim/#";
  // The highest level the broker delivers with: a message published at 1 arrives at 0 under this
  // default.
  int qos = 0;
  bool mqtt5 = false;
};

class TestSubscriber {
 public:
  TestSubscriber(const std::string& host, const std::string& username = "brok_demo",
                 const std::string& password = "brok_demo");
  TestSubscriber(const std::string& host, SubscriberOptions options);
  ~TestSubscriber();

  std::vector<Message> messages() const;
  std::vector<std::string> payloads(const std::string& topic) const;
  size_t count(const std::string& topic) const;
  bool waitForCount(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;

 private:
  static void onConnect(struct mosquitto*, void*, int);
  static void onMessage(struct mosquitto*, void*, const struct mosquitto_message*);
  static void onMessageV5(struct mosquitto*, void*, const struct mosquitto_message*, const struct mqtt5__property*);
  static void onSubscribe(struct mosquitto*, void*, int, int, const int*);

  SubscriberOptions options_;
  struct mosquitto* mosq_ = nullptr;
  // Guards subscribed_ and messages_, which the network thread writes; mutable so that const
  // readers can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

}  // namespace uvivi::testing
