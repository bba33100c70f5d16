// The broker client of a run, on the Mosquitto client library (MQTT 3.1.1,
// falling back once to 3.1 when the broker refuses the protocol level).
//
// Ownership: the client is shared (std::shared_ptr) by the run, its trucks
// and its pending publications; when the last owner lets go it disconnects
// cleanly and ends its network thread. When that happens on the library's
// own network thread, the teardown moves to a short thread of its own.
//
// Threads: the library's network thread (after the first connection) writes
// the publications and runs the handlers: "成功连接到MQTT Broker" after every
// connection, "MQTT连接丢失: %v" after every loss, "MQTT重新连接被拒绝: %v" after
// every reconnection attempt that the broker refused (bad credentials, say);
// it reconnects by itself with back-off capped at 30 s. With few
// publications in flight the network thread runs the completion of a written
// publication itself; under load a completion thread of the client's own runs
// them, so that the network thread goes on writing. publish() may be called from any number of threads
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>
#include <condition_variable>

#include "core/service/broker/publisher.h"
#include "core/service/common/logger.h"
#include "core/service/common/result.h"
#include "core/service/common/task_counter.h"

struct mosquitto;

namespace uvivi {

class ServiceState;

struct BrokerOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string username;
  std::string password;
  std::string clientId;
  int keepAliveSeconds = 30;
  int reconnectDelayMaxSeconds = 30;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
};

class MqttClient : public Publisher, public std::enable_shared_from_this<MqttClient> {
 public:
  // Connects once, bounded by options.connectTimeout for the TCP connect and
  // the CONNACK together. On failure returns the library's reason, or
  // "connection timed out: no answer from the broker within %v" with the
  // time-out, and leaves no thread or socket behind. `log` and `live` must outlive the client;
  // `live` counts clients not yet torn down.
  static Result<std::shared_ptr<MqttClient>> connect(const BrokerOptions& options, Logger& log, TaskCounter& live);

  ~MqttClient() override;

  void publish(std::string_view topic, std::string_view payload, PublishCompletion done) override;

  const std::string& clientId() const { return options_.clientId; }
  bool connected() const { return connected_.load(); }

 private:
  MqttClient(BrokerOptions options, Logger& log, TaskCounter& live);
  struct Deleter {
    void operator()(MqttClient* client) const;
  };

  Status connectOnce(int protocolVersion, int* connackCode);
  void failAllPending(const std::string& reason);

  static void onConnect(struct mosquitto*, void* self, int rc);
  static void onDisconnect(struct mosquitto*, void* self, int rc);
  static void onPublish(struct mosquitto*, void* self, int mid);
  void runCompletions();

  struct Pending {
    PublishCompletion done;
    std::shared_ptr<MqttClient> keepAlive;
  };

  const BrokerOptions options_;
  Logger& log_;
  TaskCounter& live_;
  struct mosquitto* mosq_ = nullptr;
  bool loopStarted_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  int firstConnack_ = -1;  // set by onConnect during the first connection

  std::mutex pendingMu_;
  std::unordered_map<int, Pending> pending_;
  std::unordered_set<int> earlyDone_;  // reported before their entry was stored
  std::atomic<uint64_t> connectionEpoch_{0};  // raised at every loss of the connection
  std::vector<Pending> completed_;     // written, waiting for the completion thread
  std::condition_variable completedChanged_;
  bool completerStopping_ = false;
  std::thread completer_;
};

// Creates and connects the client of a run from the settings: client
// identifier "DevUviviService_<n>" with n uniform in [0, 100000). Fails with
// "无法连接MQTT: %v".
Result<PublisherPtr> createMQTTClient(ServiceState& state);

}  // namespace uvivi
