// An MQTT subscriber for tests: subscribes to "vehicle/sim/#" and keeps every
// message it receives. All waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace uvivi::testing {

struct Message {
  std::string topic;
  std::string payload;
};

class TestSubscriber {
 public:
  TestSubscriber(const std::string& host, const std::string& username = "brok_demo",
                 const std::string& password = "brok_demo");
  ~TestSubscriber();

  std::vector<Message> messages() const;
  std::vector<std::string> payloads(const std::string& topic) const;
  size_t count(const std::string& topic) const;
  bool waitForCount(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;

 private:
  static void onMessage(struct mosquitto*, void*, const struct mosquitto_message*);
  static void onSubscribe(struct mosquitto*, void*, int, int, const int*);

  struct mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

}  // namespace uvivi::testing
