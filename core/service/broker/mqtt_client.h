// The broker client of a run, on the Mosquitto client library in its
// no-thread mode, driven by the event loop: MQTT 3.1.1, falling back once to
// 3.1 when a level-4 connect is not accepted, or MQTT 5; over TCP or TLS.
//
// Ownership: the client is shared (std::shared_ptr) by the run, its trucks
// and its pending publications; when the last owner lets go it disconnects
// cleanly. The teardown always runs on the loop.
//
// The loop watches the client's socket and writes a publication at once; the
// ones after it in the same turn of the loop leave together at its end;
// a timer does the library's housekeeping (pings) and notices a silent
// broker: no byte for the keep-alive plus 10 s counts as a lost connection.
// After a loss the client reconnects by itself without blocking the loop,
// waiting 1 s, 2 s, 4 s ... at most 30 s between attempts. Log lines:
// "成功连接到MQTT Broker" after every connection, "MQTT连接丢失: <reason>" after
// every loss, "MQTT重新连接被拒绝: <reason>" after every reconnection attempt that
// the broker refused (bad credentials, say).
//
// A publication made while the client has no session that the broker
// accepted (after a loss, until the CONNACK of the next one) fails at once
// with "The client is not currently connected.". At QoS 0 records written
// before a loss is noticed are gone with the connection; at QoS 1 and 2 a
// publication completes with the broker's acknowledgement, and one still
// unacknowledged at a loss fails then, once: the next session starts clean
// and does not send it again.
//
// publish() may be called from any thread (off the loop it is posted to
// it); completions run on the loop.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/service/broker/publisher.h"
#include "core/service/broker/tls_context.h"
#include "core/service/common/random.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/rate_pacer.h"
#include "core/service/loop/shared_semaphore.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/logging/logger.h"
#include "core/service/common/result.h"
#include "core/service/loop/task_counter.h"
#include "core/service/loop/waiter.h"

struct mosquitto;
struct mqtt5__property;
struct mosquitto_message;

namespace uvivi {

struct Metrics;

struct BrokerOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string username;
  std::string password;
  std::string clientId;
  // The local address the connection leaves from; empty: the system's choice.
  std::string bindAddress;
  int keepAliveSeconds = 30;
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);  // beyond the keep-alive
  std::chrono::nanoseconds reconnectDelayMax = std::chrono::seconds(30);
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
  // TLS when set, with the context's verification; shared by many clients.
  std::shared_ptr<const TlsContext> tls;
  bool mqtt5 = false;  // MQTT 5 instead of 3.1.1, without a fall-back
  // MQTT 5: on every publication, with the content type application/json.
  std::vector<std::pair<std::string, std::string>> userProperties;
  std::array<int, topicKinds> qos{};  // per TopicKind: 0, 1 or 2
  int maxInflight = 20;               // unacknowledged QoS 1/2 publications at once
  // The largest packet the broker takes (0: no limit known): a larger
  // publication is not sent and fails "message too large: ..." (a broker
  // would drop the connection for it). MQTT 5 brokers announce their own
  // limit, which the library applies as well. `oversizeLogged`, shared by the
  // clients of a run, makes the first such failure of each kind one log line.
  size_t maxPacketBytes = 0;
  std::shared_ptr<std::array<std::atomic<bool>, topicKinds>> oversizeLogged;

  // --- A device's own connection (one per truck).
  std::string logPrefix;  // before the connection's log lines ("卡车 12 ")
  // A first connection that fails is logged and retried as after a loss,
  // instead of failing connect(): a device that cannot reach its broker
  // keeps trying, and its publications fail meanwhile.
  bool keepTrying = false;
  struct Will {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 0;
  };
  std::optional<Will> will;  // the Last Will the broker publishes when the link is cut
  // When set, every connection attempt takes a moment from it, and a
  // reconnection waits a uniform random part of its back-off (full jitter),
  // drawn from `jitterSeed`.
  std::shared_ptr<RatePacer> pacer;
  uint64_t jitterSeed = 0;
  // When set, connect() holds a place of it from before its pace to the
  // outcome of its first attempt: connections whose handshake is under way
  // at once, at most its capacity (a broker flooded with more drops them
  // from its listen queue, and they come back only at the kernel's
  // retransmits, seconds later). Reconnections do not take a place.
  std::shared_ptr<SharedSemaphore> connectWindow;
  // --- A subscriber's (the capture's): these topic filters (with their
  // QoS) are subscribed to after every connection the broker accepts, and
  // every message delivered goes to `onMessage`, on the loop.
  std::vector<std::pair<std::string, int>> subscriptions;
  std::function<void(std::string_view topic, std::string_view payload)> onMessage;
  // Told of every change of the link (true: accepted by the broker). Loop only.
  std::function<void(bool up)> onLink;
  // When it fires, connect() gives up at once (its pace or its first
  // attempt) and fails with "abandoned: the run stopped".
  StopSignalPtr abandonOn;
  // Where the client counts its connections and publications (per topic,
  // and the telemetry round trip); none when null. Must outlive the client.
  Metrics* metrics = nullptr;
};

class MqttClient : public Publisher, public std::enable_shared_from_this<MqttClient> {
 public:
  // Connects once (a level-4 connect that is refused or closed before its
  // CONNACK is tried once more with MQTT 3.1), each attempt bounded by
  // options.connectTimeout for the TCP connect and the CONNACK together. On
  // failure returns the library's reason, or "connection timed out: no answer
  // from the broker within <time-out>", and leaves nothing behind. Loop only. `log`
  // and `live` must outlive the client; `live` counts clients not yet torn
  // down.
  static Task<Result<std::shared_ptr<MqttClient>>> connect(Executor executor, BrokerOptions options, Logger& log,
                                                          TaskCounter& live);

  ~MqttClient() override;

  void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) override;

  const std::string& clientId() const { return options_.clientId; }
  // The protocol level that the broker accepted (5, 4 or 3).
  int protocolLevel() const { return protocolLevel_; }

 private:
  enum class Link { kIdle, kConnecting, kConnected, kWaiting, kClosed };
  struct Deleter {
    void operator()(MqttClient* client) const;
  };
  // What the metrics need of a publication.
  struct Counted {
    int topic = -1;  // a TopicKind, -1 for none
    size_t bytes = 0;
    std::chrono::steady_clock::time_point started;
    int qos = 0;
  };
  struct Pending {
    PublishCompletion done;
    std::shared_ptr<MqttClient> keepAlive;
    Counted counted;
  };
  // The end of the first connection attempt.
  struct FirstOutcome {
    bool done = false;
    bool accepted = false;
    bool fallBack = false;  // refused, or closed before a CONNACK
    std::string reason;
  };

  MqttClient(Executor executor, BrokerOptions options, Logger& log, TaskCounter& live);

  Task<Status> attempt(int protocolLevel);
  Status createLibraryClient(int protocolLevel);
  void destroyLibraryClient();
  int startConnect();
  std::string failureReason(int rc, int savedErrno);
  void publishOnLoop(TopicKind kind, const std::string& topic, std::string_view payload, PublishCompletion done);
  // The publications of one turn of the loop, sent together.
  void joinBatch();
  void endBatch(uint64_t epoch);

  // The socket: after every library call the watched descriptor follows the
  // library's socket and the waits are armed.
  void syncSocket();
  void armRead();
  void armWrite();
  void onReadable();
  void onWritable();
  bool readyNow(short events) const;
  int readableBytes() const;
  bool atEndOfStream() const;
  bool inTlsHandshake() const;
  void handshakeFailed(int rc);

  void startHousekeeping();
  void housekeeping();
  void dropConnection(std::string reason);
  void scheduleReconnect();
  void reconnect();

  void completeLater(PublishCompletion done, Status outcome, Counted counted);
  // The failure of a publication larger than the broker takes, if it is one.
  std::optional<Status> oversize(TopicKind kind, const std::string& topic, std::string_view payload, int qos);
  void logOversize(TopicKind kind, const std::string& reason);
  void count(const Counted& counted, const Status& outcome) const;
  void linkUp();
  void linkDown();
  void countConnectFailure(std::string_view reason) const;
  void countLoss(std::string_view reason) const;
  void failAllPending(const std::string& reason);

  static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
  static void onConnect(struct mosquitto*, void* self, int rc);
  static void onDisconnect(struct mosquitto*, void* self, int rc);
  static void onPublish(struct mosquitto*, void* self, int mid);
  static void onPublishV5(struct mosquitto*, void* self, int mid, int reasonCode, const mqtt5__property*);
  static void onLog(struct mosquitto*, void* self, int level, const char* text);
  void published(int mid, Status outcome);

  const Executor executor_;
  const BrokerOptions options_;
  Logger& log_;
  TaskCounter& live_;
  std::string address_;  // the host resolved to a numeric address

  struct mosquitto* mosq_ = nullptr;
  int protocolLevel_ = 4;
  int libraryProtocol_ = 0;                 // the level of the library client now (MQTT_PROTOCOL_*)
  mqtt5__property* publishProperties_ = nullptr;  // MQTT 5: of every publication
  std::optional<std::string> tlsFailure_;  // why the TLS layer ended the last attempt
  Link link_ = Link::kIdle;
  bool closing_ = false;
  int inLibraryCall_ = 0;

  asio::posix::stream_descriptor socket_;
  int watchedFd_ = -1;
  uint64_t socketEpoch_ = 0;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool batchOpen_ = false;  // an end of the batch is posted
  bool corked_ = false;     // the socket holds back partial segments until the end of the batch
  std::chrono::steady_clock::time_point lastByteIn_;
  std::chrono::steady_clock::time_point attemptStarted_;
  std::optional<std::string> lossReason_;  // set when the client itself dropped the link

  asio::steady_timer housekeepingTimer_;
  asio::steady_timer reconnectTimer_;
  std::chrono::nanoseconds reconnectDelay_ = std::chrono::seconds(1);
  RandomSource jitter_;

  FirstOutcome first_;
  std::unique_ptr<Waiter> firstWaiter_;

  std::array<std::string, topicKinds> topicText_;  // per TopicKind, the topic of its last publication
  int publishingMid_ = -1;   // the message id of the publish() call under way
  bool publishedInline_ = false;
  std::unordered_map<int, Pending> pending_;
};

// "host:port", with an IPv6 literal in brackets ("[::1]:1883").
std::string hostPortText(const std::string& host, int port);

}  // namespace uvivi
