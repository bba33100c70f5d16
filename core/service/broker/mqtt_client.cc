#include "core/service/broker/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/service/text/value_text.h"
#include "core/service/state/metrics.h"

namespace uvivi {
namespace {

constexpr auto kHousekeepingInterval = std::chrono::seconds(1);
constexpr const char* kAbandoned = "abandoned: the run stopped";

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string reasonText(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive";
  return mosquitto_strerror(rc);
}

std::string secondsText(std::chrono::nanoseconds d) { return durationText(d.count()); }

// An MQTT 5 CONNACK carries a reason code of its own numbering.
std::string connackReason(int level, int rc) {
  return level == 5 ? std::string(mosquitto_reason_string(rc)) : std::string(mosquitto_connack_string(rc));
}

}  // namespace

// Counts the library calls under way, so that a teardown never runs inside one.
struct LibraryCallScope {
  explicit LibraryCallScope(int& depth) : depth_(depth) { ++depth_; }
  ~LibraryCallScope() { --depth_; }
  int& depth_;
};

MqttClient::MqttClient(Executor executor, BrokerOptions options, Logger& log, TaskCounter& live)
    : executor_(executor),
      options_(std::move(options)),
      log_(log),
      live_(live),
      socket_(executor),
      housekeepingTimer_(executor),
      reconnectTimer_(executor),
      jitter_(options_.jitterSeed) {
  live_.add();
}

void MqttClient::Deleter::operator()(MqttClient* client) const {
  // The teardown touches the library and the loop's objects: it runs on the
  // loop, never inside one of the client's own library calls.
  const bool loopEnded = client->executor_.context().stopped();  // the process or a test is ending
  if ((client->executor_.running_in_this_thread() && client->inLibraryCall_ == 0) || loopEnded) {
    delete client;
    return;
  }
  std::unique_ptr<MqttClient> owned(client);
  asio::post(client->executor_, [owned = std::move(owned)]() mutable { owned.reset(); });
}

MqttClient::~MqttClient() {
  closing_ = true;
  if (link_ == Link::kConnected) linkDown();
  link_ = Link::kClosed;
  housekeepingTimer_.cancel();
  reconnectTimer_.cancel();
  if (mosq_) {
    {
      LibraryCallScope call(inLibraryCall_);
      mosquitto_disconnect(mosq_);
    }
    if (watchedFd_ >= 0) {
      socket_.cancel();
      socket_.release();  // the library closes its own socket
      watchedFd_ = -1;
    }
    failAllPending("client closed");
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  mosquitto_property_free_all(&publishProperties_);
  live_.done();
}

Task<Result<std::shared_ptr<MqttClient>>> MqttClient::connect(Executor executor, BrokerOptions options, Logger& log,
                                                             TaskCounter& live) {
  initLibraryOnce();
  std::shared_ptr<MqttClient> client(new MqttClient(executor, std::move(options), log, live), Deleter{});
  // The library would look the host up on the loop's thread: do it here,
  // without blocking the loop (Asio looks names up on a thread of its own,
  // started at the first name). A numeric address needs no look-up.
  boost::system::error_code numeric;
  const auto literal = asio::ip::make_address(client->options_.host, numeric);
  if (!numeric) {
    client->address_ = literal.to_string();
  } else {
    asio::ip::tcp::resolver resolver(executor);
    const std::string service = std::to_string(client->options_.port);
    auto [ec, results] =
        co_await resolver.async_resolve(client->options_.host, service, asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) co_return Error(fmt::format("lookup {}: {}", client->options_.host, ec.message()));
    client->address_ = results.begin()->endpoint().address().to_string();
  }

  const int preferred = client->options_.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
  const auto abandoned = [&client] { return client->options_.abandonOn && client->options_.abandonOn->fired(); };
  struct WindowPlace {
    SharedSemaphore* window = nullptr;
    ~WindowPlace() {
      if (window) window->release();
    }
  } place;
  if (auto& window = client->options_.connectWindow) {
    if (!co_await window->acquire(client->options_.abandonOn.get())) co_return Error(kAbandoned);
    place.window = window.get();
  }
  if (client->options_.pacer) {
    const auto now = std::chrono::steady_clock::now();
    const auto at = client->options_.pacer->reserve(now);
    if (at > now) {
      Waiter pause(executor);
      if (client->options_.abandonOn) {
        co_await client->options_.abandonOn->sleepUntil(pause, at);
      } else {
        co_await pause.waitUntil(at);
      }
    }
  }
  if (abandoned()) co_return Error(kAbandoned);
  Status outcome = co_await client->attempt(preferred);
  if (!outcome.ok() && client->first_.fallBack && !client->options_.mqtt5 && !abandoned()) {
    Status older = co_await client->attempt(MQTT_PROTOCOL_V31);
    outcome = std::move(older);
  }
  if (place.window) std::exchange(place.window, nullptr)->release();
  if (abandoned()) co_return Error(kAbandoned);
  if (!outcome.ok()) {
    client->countConnectFailure(outcome.error().message());
    if (!client->options_.keepTrying) co_return outcome.error();
    client->log_.logf(LogLevel::kWarn, {{"client_id", client->options_.clientId}}, "{}MQTT连接失败, 稍后重试: {}",
                      client->options_.logPrefix, outcome.error().message());
    client->libraryProtocol_ = preferred;
    client->scheduleReconnect();
  }
  client->startHousekeeping();
  co_return client;
}

void MqttClient::destroyLibraryClient() {
  if (!mosq_) return;
  if (watchedFd_ >= 0) {
    socket_.cancel();
    socket_.release();
    watchedFd_ = -1;
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

// A library client holds the session's outgoing messages: every connection
// gets a new one, so that nothing failed at a loss is sent again later.
Status MqttClient::createLibraryClient(int protocolLevel) {
  destroyLibraryClient();
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
  if (!mosq_) return Error(std::strerror(errno));
  libraryProtocol_ = protocolLevel;
  protocolLevel_ = protocolLevel == MQTT_PROTOCOL_V31 ? 3 : protocolLevel == MQTT_PROTOCOL_V5 ? 5 : 4;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocolLevel);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, options_.maxInflight);
  mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str());
  if (options_.will) {
    const auto& will = *options_.will;
    mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), will.qos,
                       will.retain);
  }
  if (options_.tls) {
    // Our own context verifies the broker; the library is connected to the
    // numeric address and would check the certificate against that.
    mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, options_.tls->native());
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_tls_insecure_set(mosq_, true);
    mosquitto_log_callback_set(mosq_, &MqttClient::onLog);
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
  if (options_.onMessage) mosquitto_message_callback_set(mosq_, &MqttClient::onMessage);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::onDisconnect);
  if (protocolLevel == MQTT_PROTOCOL_V5) {
    mosquitto_publish_v5_callback_set(mosq_, &MqttClient::onPublishV5);
    if (!publishProperties_) {
      mosquitto_property_add_string(&publishProperties_, MQTT_PROP_CONTENT_TYPE, "application/json");
      for (const auto& [name, value] : options_.userProperties) {
        mosquitto_property_add_string_pair(&publishProperties_, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
      }
    }
  } else {
    mosquitto_publish_callback_set(mosq_, &MqttClient::onPublish);
  }
  return {};
}

int MqttClient::startConnect() {
  tlsFailure_.reset();
  LibraryCallScope call(inLibraryCall_);
  errno = 0;
  const char* bind = options_.bindAddress.empty() ? nullptr : options_.bindAddress.c_str();
  return mosquitto_connect_bind_async(mosq_, address_.c_str(), options_.port, options_.keepAliveSeconds, bind);
}

// The TLS layer's own account comes first: the library reports only "A TLS
// error occurred.".
std::string MqttClient::failureReason(int rc, int savedErrno) {
  if (tlsFailure_) return *std::exchange(tlsFailure_, std::nullopt);
  return reasonText(rc, savedErrno);
}

void MqttClient::onLog(struct mosquitto* mosq, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  const std::string_view line(text ? text : "");
  constexpr std::string_view kPrefix = "OpenSSL Error";
  if (level != MOSQ_LOG_ERR || !line.starts_with(kPrefix) || c->tlsFailure_) return;
  std::string detail(line);
  if (const auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
  c->tlsFailure_ = tlsFailureText(ssl ? SSL_get_verify_result(ssl) : X509_V_OK, detail);
}

// One connection attempt at the given level. The socket is driven by hand,
// reading and writing only: the library's own housekeeping would end the
// attempt at its keep-alive check, before our connect time-out and with a
// reason of its own.
Task<Status> MqttClient::attempt(int protocolLevel) {
  if (auto err = createLibraryClient(protocolLevel); !err.ok()) co_return err;
  first_ = FirstOutcome{};
  firstWaiter_ = std::make_unique<Waiter>(executor_);
  link_ = Link::kConnecting;
  const int rc = startConnect();
  const int savedErrno = errno;
  attemptStarted_ = std::chrono::steady_clock::now();
  if (rc != MOSQ_ERR_SUCCESS) {
    link_ = Link::kIdle;
    co_return Error(failureReason(rc, savedErrno));
  }
  syncSocket();
  bool ended;
  {
    // A stop of the run ends the wait as the broker's answer would.
    std::optional<WaiterSet::Member> watching;
    if (options_.abandonOn) watching.emplace(options_.abandonOn->waiters(), *firstWaiter_);
    ended = options_.abandonOn && options_.abandonOn->fired() ? true
                                                               : co_await firstWaiter_->waitFor(options_.connectTimeout);
  }
  firstWaiter_.reset();
  if (options_.abandonOn && options_.abandonOn->fired() && !first_.accepted) {
    link_ = Link::kIdle;
    co_return Error(kAbandoned);
  }
  if (!ended || !first_.done) {
    link_ = Link::kIdle;
    co_return Error(fmt::format("connection timed out: no answer from the broker within {}",
                                secondsText(options_.connectTimeout)));
  }
  if (!first_.accepted) {
    link_ = Link::kIdle;
    co_return Error(first_.reason);
  }
  co_return Status{};
}

void MqttClient::onConnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->closing_) return;
  const bool first = c->firstWaiter_ != nullptr;
  if (rc == 0) {
    c->linkUp();
    c->link_ = Link::kConnected;
    c->reconnectDelay_ = std::chrono::seconds(1);
    c->lastByteIn_ = std::chrono::steady_clock::now();
    c->log_.logf(LogLevel::kInfo, {{"client_id", c->options_.clientId}}, "{}成功连接到MQTT Broker",
                 c->options_.logPrefix);
    // A clean session has no subscriptions: they are made again each time.
    for (const auto& [filter, qos] : c->options_.subscriptions) {
      const int subscribed = mosquitto_subscribe(c->mosq_, nullptr, filter.c_str(), qos);
      if (subscribed != MOSQ_ERR_SUCCESS) {
        c->log_.logf(LogLevel::kError, {{"client_id", c->options_.clientId}, {"topic", filter}}, "{}无法订阅 {}: {}",
                     c->options_.logPrefix, filter, mosquitto_strerror(subscribed));
      }
    }
    if (first && !c->first_.done) {
      c->first_ = FirstOutcome{true, true, false, {}};
      c->firstWaiter_->wake();
    }
    return;
  }
  if (first) {
    if (!c->first_.done) {
      c->first_ = FirstOutcome{true, false, true, connackReason(c->protocolLevel_, rc)};
      c->firstWaiter_->wake();
    }
    return;
  }
  // A reconnection that the broker refused: say why, once per attempt.
  c->countConnectFailure(connackReason(c->protocolLevel_, rc));
  c->log_.logf(LogLevel::kError, {{"client_id", c->options_.clientId}}, "{}MQTT重新连接被拒绝: {}", c->options_.logPrefix,
               connackReason(c->protocolLevel_, rc));
}

void MqttClient::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->closing_ || !c->options_.onMessage) return;
  c->lastByteIn_ = std::chrono::steady_clock::now();
  c->options_.onMessage(message->topic ? message->topic : "",
                        std::string_view(static_cast<const char*>(message->payload),
                                         static_cast<size_t>(std::max(message->payloadlen, 0))));
}

void MqttClient::onDisconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->closing_) return;
  const int savedErrno = errno;
  const std::string reason =
      c->lossReason_ ? *std::exchange(c->lossReason_, std::nullopt) : c->failureReason(rc, savedErrno);
  const bool tlsRefused = rc == MOSQ_ERR_TLS || reason.starts_with("TLS ");
  const Link was = c->link_;
  if (was == Link::kConnected) c->linkDown();
  c->link_ = Link::kWaiting;
  c->failAllPending(fmt::format("connection lost: {}", reason));
  if (c->firstWaiter_) {
    if (!c->first_.done) {
      // Closed before a CONNACK: worth one try at the older level, unless
      // the TCP connection itself was refused.
      const bool connected = !(rc == MOSQ_ERR_ERRNO && savedErrno == ECONNREFUSED) && !tlsRefused;
      c->first_ = FirstOutcome{true, false, connected, reason};
      c->firstWaiter_->wake();
    }
    return;
  }
  if (was == Link::kConnected) {
    c->countLoss(reason);
    c->log_.logf(LogLevel::kWarn, {{"client_id", c->options_.clientId}}, "{}MQTT连接丢失: {}", c->options_.logPrefix,
                 reason);
  } else if (was == Link::kConnecting) {
    c->countConnectFailure(reason);  // a reconnection that did not get as far as a CONNACK
  }
  c->scheduleReconnect();
}

void MqttClient::onPublish(struct mosquitto*, void* self, int mid) {
  static_cast<MqttClient*>(self)->published(mid, Status{});
}

// An MQTT 5 acknowledgement carries a reason: from 128 on the broker did not
// take the message (not authorised, quota exceeded, ...).
void MqttClient::onPublishV5(struct mosquitto*, void* self, int mid, int reasonCode, const mqtt5__property*) {
  Status outcome;
  if (reasonCode >= 128) {
    outcome = Error(fmt::format("the broker refused the publication: {}", mosquitto_reason_string(reasonCode)));
  }
  static_cast<MqttClient*>(self)->published(mid, std::move(outcome));
}

void MqttClient::published(int mid, Status outcome) {
  if (mid == publishingMid_) {
    publishedInline_ = true;  // written within the publish() call itself
    return;
  }
  auto it = pending_.find(mid);
  if (it == pending_.end()) return;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  // Posted, so that the completion and a last owner's teardown run outside
  // the library call.
  count(entry.counted, outcome);
  asio::post(executor_, [entry = std::move(entry), outcome = std::move(outcome)]() mutable {
    entry.done(outcome);
    entry = {};
  });
}

void MqttClient::publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) {
  if (!executor_.running_in_this_thread()) {
    asio::post(executor_, [self = shared_from_this(), kind, topic = std::string(topic), payload = std::string(payload),
                           done = std::move(done)]() mutable {
      self->publishOnLoop(kind, topic, payload, std::move(done));
    });
    return;
  }
  // The library wants the topic as a C string: each kind keeps its last one,
  // which saves an allocation per publication.
  std::string& text = topicText_[static_cast<size_t>(kind)];
  if (text != topic) text.assign(topic);
  publishOnLoop(kind, text, payload, std::move(done));
}

std::optional<Status> MqttClient::oversize(TopicKind kind, const std::string& topic, std::string_view payload,
                                           int qos) {
  if (options_.maxPacketBytes == 0 || libraryProtocol_ == MQTT_PROTOCOL_V5) return std::nullopt;
  // A PUBLISH of MQTT 3.1.1: the fixed header (a byte and the remaining
  // length in 1 to 4 bytes), the topic with its length, the packet id at
  // QoS 1 and 2, the payload.
  const size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  const size_t lengthBytes = remaining < 128 ? 1 : remaining < 16384 ? 2 : remaining < 2097152 ? 3 : 4;
  const size_t packet = 1 + lengthBytes + remaining;
  if (packet <= options_.maxPacketBytes) return std::nullopt;
  const std::string reason =
      fmt::format("message too large: {} bytes, above max_packet_bytes {}", packet, options_.maxPacketBytes);
  logOversize(kind, reason);
  return Status(Error(reason));
}

void MqttClient::logOversize(TopicKind kind, const std::string& reason) {
  if (options_.oversizeLogged && (*options_.oversizeLogged)[static_cast<size_t>(kind)].exchange(true)) return;
  log_.logf(LogLevel::kWarn, {{"client_id", options_.clientId}, {"kind", topicKindNames[static_cast<size_t>(kind)]}},
            "{}MQTT消息未发送 ({}): {} (此类消息之后不再记录, 计入 uvivi_publish_failures_total{{reason=\"too_large\"}})",
            options_.logPrefix, topicKindNames[static_cast<size_t>(kind)], reason);
}

void MqttClient::publishOnLoop(TopicKind kind, const std::string& topic, std::string_view payload,
                               PublishCompletion done) {
  // An outcome known at once is reported within the call, as its last step:
  // `done` may let go of the last owner of the client.
  const int qos = options_.qos[static_cast<size_t>(kind)];
  Counted counted;
  if (options_.metrics) {
    counted = Counted{static_cast<int>(kind), payload.size(), std::chrono::steady_clock::now(), qos};
  }
  if (closing_ || !mosq_) {
    const Status closed = Error("client closed");
    count(counted, closed);
    done(closed);
    return;
  }
  if (link_ != Link::kConnected) {
    // Between a loss and the broker's acceptance of the next session the
    // library would queue or write the message into a connection that the
    // broker has not accepted: it would be counted and lost.
    const Status notConnected = Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    count(counted, notConnected);
    done(notConnected);
    return;
  }
  if (auto tooLarge = oversize(kind, topic, payload, qos)) {
    count(counted, *tooLarge);
    done(*tooLarge);
    return;
  }
  joinBatch();
  int mid = -1;
  int rc;
  publishedInline_ = false;
  {
    LibraryCallScope call(inLibraryCall_);
    // The library writes the message id before it writes the message, so a
    // completion reported during the call is recognised by it.
    publishingMid_ = -1;
    errno = 0;
    rc = libraryProtocol_ == MQTT_PROTOCOL_V5
             ? mosquitto_publish_v5(mosq_, &publishingMid_, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), qos, false, publishProperties_)
             : mosquitto_publish(mosq_, &publishingMid_, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, false);
    mid = publishingMid_;
    publishingMid_ = -1;
  }
  const int savedErrno = errno;
  syncSocket();
  if (rc != MOSQ_ERR_SUCCESS) {
    const Status failed = Error(rc == MOSQ_ERR_OVERSIZE_PACKET
                                    ? fmt::format("message too large: {} bytes of payload, above the broker's maximum "
                                                  "packet size",
                                                  payload.size())
                                    : reasonText(rc, savedErrno));
    if (rc == MOSQ_ERR_OVERSIZE_PACKET) logOversize(kind, failed->message());
    count(counted, failed);
    done(failed);
  } else if (publishedInline_) {
    count(counted, Status{});
    done(Status{});
  } else {
    Pending& slot = pending_[mid];
    if (slot.done) {
      completeLater(std::move(slot.done), Error("publication not reported by the client library"), slot.counted);
    }
    slot = Pending{std::move(done), shared_from_this(), counted};
  }
}

// The publications of one turn of the loop leave together: the first at
// once, as before, and the ones after it on a corked socket, which holds
// partial segments back until the end of the turn. Thousands of trucks that
// wake together then cost the kernel and the broker a few large segments
// instead of one small one each.
void MqttClient::joinBatch() {
  if (watchedFd_ < 0) return;
  if (!batchOpen_) {
    batchOpen_ = true;
    asio::post(executor_, [weak = weak_from_this(), epoch = socketEpoch_] {
      if (auto c = weak.lock()) c->endBatch(epoch);
    });
    return;
  }
  if (!corked_) {
    const int on = 1;
    corked_ = ::setsockopt(watchedFd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  }
}

void MqttClient::endBatch(uint64_t epoch) {
  batchOpen_ = false;
  // A socket replaced within the turn was closed with its data sent.
  if (corked_ && epoch == socketEpoch_ && watchedFd_ >= 0) {
    const int off = 0;
    ::setsockopt(watchedFd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  corked_ = false;
}

void MqttClient::count(const Counted& counted, const Status& outcome) const {
  if (!options_.metrics || counted.topic < 0) return;
  TopicCounters& topic = options_.metrics->topics[static_cast<size_t>(counted.topic)];
  if (!outcome.ok()) {
    topic.failed.fetch_add(1, std::memory_order_relaxed);
    options_.metrics->publishFailures[static_cast<size_t>(publishFailureCause(outcome->message()))].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  topic.published.fetch_add(1, std::memory_order_relaxed);
  topic.payloadBytes.fetch_add(counted.bytes, std::memory_order_relaxed);
  options_.metrics->publishedAtQos[static_cast<size_t>(counted.qos)].fetch_add(1, std::memory_order_relaxed);
  if (counted.topic == static_cast<int>(TopicKind::kData)) {
    options_.metrics->telemetryPublish.observe(std::chrono::steady_clock::now() - counted.started);
  }
}

void MqttClient::linkUp() {
  if (options_.onLink) options_.onLink(true);
  if (!options_.metrics) return;
  options_.metrics->brokerConnectionsMade.fetch_add(1, std::memory_order_relaxed);
  options_.metrics->brokerClientsConnected.fetch_add(1, std::memory_order_relaxed);
}

void MqttClient::linkDown() {
  if (options_.onLink && !closing_) options_.onLink(false);
  if (!options_.metrics) return;
  options_.metrics->brokerClientsConnected.fetch_sub(1, std::memory_order_relaxed);
}

void MqttClient::countConnectFailure(std::string_view reason) const {
  if (!options_.metrics) return;
  options_.metrics->connectFailures[static_cast<size_t>(connectFailureCause(reason))].fetch_add(
      1, std::memory_order_relaxed);
}

void MqttClient::countLoss(std::string_view reason) const {
  if (!options_.metrics) return;
  options_.metrics->connectionLosses[static_cast<size_t>(lossCause(reason))].fetch_add(1, std::memory_order_relaxed);
}

void MqttClient::completeLater(PublishCompletion done, Status outcome, Counted counted) {
  count(counted, outcome);
  // The client stays until the completion has run, as for a pending one.
  asio::post(executor_,
             [done = std::move(done), outcome = std::move(outcome), keepAlive = shared_from_this()]() mutable {
               done(outcome);
               keepAlive.reset();
             });
}

void MqttClient::failAllPending(const std::string& reason) {
  std::unordered_map<int, Pending> failed;
  failed.swap(pending_);
  const Status failure = Error(reason);
  for (auto& [mid, entry] : failed) {
    count(entry.counted, failure);
    asio::post(executor_, [entry = std::move(entry), reason]() mutable {
      entry.done(Error(reason));
      entry = {};
    });
  }
}

// --- The socket.

void MqttClient::syncSocket() {
  if (closing_ || !mosq_) return;
  const int fd = mosquitto_socket(mosq_);
  if (fd != watchedFd_) {
    if (watchedFd_ >= 0) {
      socket_.cancel();
      socket_.release();
    }
    ++socketEpoch_;
    readArmed_ = writeArmed_ = false;
    watchedFd_ = -1;
    if (fd >= 0) {
      boost::system::error_code ec;
      socket_.assign(fd, ec);
      if (!ec) watchedFd_ = fd;
    }
  }
  if (watchedFd_ < 0) return;
  // The reactor reports edges: readiness that came before a wait was armed
  // would not be reported, so a newly armed wait is followed by one look.
  const auto lookOnce = [this](short events, void (MqttClient::*handler)()) {
    if (!readyNow(events)) return;
    asio::post(executor_, [weak = weak_from_this(), epoch = socketEpoch_, handler] {
      if (auto c = weak.lock(); c && c->socketEpoch_ == epoch) ((*c).*handler)();
    });
  };
  if (!readArmed_) {
    armRead();
    lookOnce(POLLIN, &MqttClient::onReadable);
  }
  if (!writeArmed_ && mosquitto_want_write(mosq_)) {
    armWrite();
    lookOnce(POLLOUT, &MqttClient::onWritable);
  }
}

bool MqttClient::readyNow(short events) const {
  if (watchedFd_ < 0) return false;
  pollfd p{watchedFd_, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void MqttClient::armRead() {
  readArmed_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [weak = weak_from_this(), epoch = socketEpoch_](const boost::system::error_code& ec) {
                       auto c = weak.lock();
                       if (!c || c->socketEpoch_ != epoch) return;
                       c->readArmed_ = false;
                       if (ec) return;
                       c->onReadable();
                     });
}

void MqttClient::armWrite() {
  writeArmed_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                     [weak = weak_from_this(), epoch = socketEpoch_](const boost::system::error_code& ec) {
                       auto c = weak.lock();
                       if (!c || c->socketEpoch_ != epoch) return;
                       c->writeArmed_ = false;
                       if (ec) return;
                       c->onWritable();
                     });
}

// Bytes the library can read without waiting: those on the socket, and with
// TLS those that the TLS layer already took off the socket but has not
// handed on (a record holding several packets). The socket's readiness
// would never report the latter.
int MqttClient::readableBytes() const {
  int available = 0;
  if (::ioctl(watchedFd_, FIONREAD, &available) != 0) available = 0;
  if (options_.tls && mosq_) {
    if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_))) available += SSL_pending(ssl);
  }
  return available;
}

bool MqttClient::atEndOfStream() const {
  char byte;
  return ::recv(watchedFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool MqttClient::inTlsHandshake() const {
  if (!options_.tls || !mosq_) return false;
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
  return ssl && !SSL_is_init_finished(ssl);
}

void MqttClient::onReadable() {
  if (closing_ || !mosq_ || watchedFd_ < 0) return;
  // The library reads one packet per call; read until nothing is left, the
  // end of the stream included: it may have come with the last bytes, and
  // the socket would not report it again.
  for (int i = 0; i < 1000; ++i) {
    if (link_ == Link::kConnecting && inTlsHandshake() && atEndOfStream()) {
      // The library takes the end of the stream in a handshake for "try
      // again" and would never report it.
      if (!tlsFailure_) tlsFailure_ = tlsFailureText(0, "the broker closed the connection during the handshake");
      handshakeFailed(MOSQ_ERR_TLS);
      return;
    }
    int available = readableBytes();
    if (available > 0) lastByteIn_ = std::chrono::steady_clock::now();
    int rc;
    {
      LibraryCallScope call(inLibraryCall_);
      errno = 0;
      rc = mosquitto_loop_read(mosq_, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      handshakeFailed(rc);
      break;
    }
    if (!mosq_ || mosquitto_socket(mosq_) != watchedFd_) break;
    if (available <= 0 || readableBytes() <= 0) {
      if (!atEndOfStream()) break;
    }
  }
  syncSocket();
}

// A TLS handshake that fails ends the library call with an error but
// reports no disconnection: the attempt ends here as if the broker had
// closed it.
// The library client goes with it: its socket is no longer of use, and a
// socket at its end would keep the read wait firing.
void MqttClient::handshakeFailed(int rc) {
  if (rc != MOSQ_ERR_TLS || link_ != Link::kConnecting || closing_) return;
  if (!tlsFailure_) tlsFailure_ = tlsFailureText(0, mosquitto_strerror(rc));
  onDisconnect(mosq_, this, rc);
  destroyLibraryClient();
}

void MqttClient::onWritable() {
  if (closing_ || !mosq_ || watchedFd_ < 0) return;
  {
    LibraryCallScope call(inLibraryCall_);
    errno = 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (options_.tls && link_ == Link::kConnecting) {
      // The library moves its TLS handshake on in its read step only; on a
      // writable socket that step sends what the handshake has to send.
      rc = mosquitto_loop_read(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) == watchedFd_) rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) handshakeFailed(rc);
  }
  syncSocket();
}

// --- Housekeeping and reconnection.

void MqttClient::startHousekeeping() {
  housekeepingTimer_.expires_after(kHousekeepingInterval);
  housekeepingTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (!c || ec || c->closing_) return;
    c->housekeeping();
    c->startHousekeeping();
  });
}

void MqttClient::housekeeping() {
  const auto now = std::chrono::steady_clock::now();
  if (link_ == Link::kConnected) {
    {
      LibraryCallScope call(inLibraryCall_);
      mosquitto_loop_misc(mosq_);  // sends the ping when the link was idle for the keep-alive
    }
    const auto silence = std::chrono::seconds(options_.keepAliveSeconds) + options_.pingTimeout;
    if (link_ == Link::kConnected && now - lastByteIn_ > silence) {
      dropConnection(fmt::format("ping time-out: no byte from the broker for {}", secondsText(silence)));
    }
  } else if (link_ == Link::kConnecting && now - attemptStarted_ > options_.connectTimeout) {
    dropConnection(fmt::format("connection timed out: no answer from the broker within {}",
                               secondsText(options_.connectTimeout)));
  }
  syncSocket();
}

void MqttClient::dropConnection(std::string reason) {
  lossReason_ = std::move(reason);
  if (watchedFd_ >= 0) ::shutdown(watchedFd_, SHUT_RDWR);
  // The library sees the closed socket on its next read and reports the loss.
  onReadable();
  if (link_ != Link::kWaiting) {
    // Nothing was reported (no socket at all): treat it as lost here.
    onDisconnect(mosq_, this, MOSQ_ERR_CONN_LOST);
  }
}

void MqttClient::scheduleReconnect() {
  if (closing_) return;
  link_ = Link::kWaiting;
  if (options_.pacer) {
    // Full jitter: a fleet that lost its broker at one moment does not come
    // back at one moment, and the pacer spreads what is left.
    const auto wait = std::chrono::nanoseconds(jitter_.below(std::max<int64_t>(reconnectDelay_.count(), 1)));
    reconnectTimer_.expires_at(options_.pacer->reserve(std::chrono::steady_clock::now() + wait));
  } else {
    reconnectTimer_.expires_after(reconnectDelay_);
  }
  reconnectDelay_ = std::min(reconnectDelay_ * 2, options_.reconnectDelayMax);
  reconnectTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (!c || ec || c->closing_) return;
    c->reconnect();
  });
}

void MqttClient::reconnect() {
  if (auto err = createLibraryClient(libraryProtocol_); !err.ok()) {
    scheduleReconnect();
    return;
  }
  link_ = Link::kConnecting;
  attemptStarted_ = std::chrono::steady_clock::now();
  if (startConnect() != MOSQ_ERR_SUCCESS) {
    tlsFailure_.reset();
    scheduleReconnect();
    return;
  }
  syncSocket();
}

std::string hostPortText(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace uvivi
