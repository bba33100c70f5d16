#include "core/service/broker/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/service/common/value_text.h"
#include "core/service/state/service_state.h"

namespace uvivi {
namespace {

// True while this thread runs one of the library's callbacks.
thread_local bool tlsInLibraryCallback = false;

// In-flight publications below which the network thread runs a completion
// itself instead of handing it to the completion thread.
constexpr size_t kDirectCompletionBelow = 16;

struct CallbackScope {
  CallbackScope() { tlsInLibraryCallback = true; }
  ~CallbackScope() { tlsInLibraryCallback = false; }
};

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string reasonText(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
  return mosquitto_strerror(rc);
}

}  // namespace

Status Publisher::publishAndWait(std::string_view topic, std::string_view payload, std::chrono::nanoseconds timeout) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  publish(topic, payload, [waiter](const Status& s) {
    {
      std::lock_guard lock(waiter->mu);
      waiter->done = true;
      waiter->outcome = s;
    }
    waiter->cv.notify_one();
  });
  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, timeout, [&] { return waiter->done; })) {
    return Error(fmt::format("publication not completed within {} ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  }
  return waiter->outcome;
}

MqttClient::MqttClient(BrokerOptions options, Logger& log, TaskCounter& live)
    : options_(std::move(options)), log_(log), live_(live) {
  live_.add();
}

void MqttClient::Deleter::operator()(MqttClient* client) const {
  if (tlsInLibraryCallback) {
    // Never tear a client down from inside its own network thread.
    std::thread([client] { delete client; }).detach();
  } else {
    delete client;
  }
}

MqttClient::~MqttClient() {
  closing_ = true;
  if (mosq_) {
    if (loopStarted_) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
    }
    {
      std::lock_guard lock(pendingMu_);
      completerStopping_ = true;
    }
    completedChanged_.notify_all();
    if (completer_.joinable()) completer_.join();
    failAllPending("client closed");
    mosquitto_destroy(mosq_);
  }
  live_.done();
}

Result<std::shared_ptr<MqttClient>> MqttClient::connect(const BrokerOptions& options, Logger& log, TaskCounter& live) {
  initLibraryOnce();
  std::shared_ptr<MqttClient> client(new MqttClient(options, log, live), Deleter{});
  int connack = -1;
  Status err = client->connectOnce(MQTT_PROTOCOL_V311, &connack);
  if (err && connack == 1 /* unacceptable protocol version */) {
    err = client->connectOnce(MQTT_PROTOCOL_V31, &connack);
  }
  if (err) return *err;
  int rc = mosquitto_loop_start(client->mosq_);
  if (rc != MOSQ_ERR_SUCCESS) return Error(reasonText(rc, errno));
  client->loopStarted_ = true;
  client->completer_ = std::thread([raw = client.get()] { raw->runCompletions(); });
  return client;
}

// One connection attempt, driven on the calling thread so that nothing
// retries it; the network thread starts only after it succeeded.
Status MqttClient::connectOnce(int protocolVersion, int* connackCode) {
  if (mosq_) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
  if (!mosq_) return Error(std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocolVersion);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str());
  mosquitto_reconnect_delay_set(mosq_, 1, static_cast<unsigned>(options_.reconnectDelayMaxSeconds), true);
  mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::onDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::onPublish);

  firstConnack_ = -1;
  auto fail = [&](std::string reason) -> Status {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return Error(std::move(reason));
  };
  errno = 0;
  int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return fail(reasonText(rc, errno));

  // The socket is driven here by hand, reading and writing only: the
  // library's own housekeeping would end the attempt at its keep-alive
  // check, before our connect time-out and with a reason of its own.
  const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  while (firstConnack_ < 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(fmt::format("connection timed out: no answer from the broker within {}",
                              durationText(options_.connectTimeout.count())));
    }
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return fail("connection closed before the broker answered");
    pollfd watch{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (ready <= 0) continue;
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      errno = 0;
      rc = mosquitto_loop_read(mosq_, 1);
      if (firstConnack_ >= 0) break;
      if (rc != MOSQ_ERR_SUCCESS) return fail(reasonText(rc, errno));
    }
    if ((watch.revents & POLLOUT) && mosquitto_socket(mosq_) >= 0) {
      errno = 0;
      rc = mosquitto_loop_write(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) return fail(reasonText(rc, errno));
    }
  }
  *connackCode = firstConnack_;
  if (firstConnack_ != 0) return fail(mosquitto_connack_string(firstConnack_));
  return {};
}

void MqttClient::onConnect(struct mosquitto*, void* self, int rc) {
  CallbackScope scope;
  auto* c = static_cast<MqttClient*>(self);
  const bool first = c->firstConnack_ < 0;
  if (first) c->firstConnack_ = rc;
  if (rc != 0 && !first) {
    // A reconnection that the broker refused: say why, once per attempt.
    c->log_.logf("MQTT重新连接被拒绝: {}", mosquitto_connack_string(rc));
  }
  if (rc == 0) {
    c->connected_ = true;
    c->log_.log("成功连接到MQTT Broker");
  }
}

void MqttClient::onDisconnect(struct mosquitto*, void* self, int rc) {
  CallbackScope scope;
  auto* c = static_cast<MqttClient*>(self);
  const bool wasConnected = c->connected_.exchange(false);
  const std::string reason = reasonText(rc, errno);
  c->failAllPending(fmt::format("connection lost: {}", reason));
  if (wasConnected && rc != 0 && !c->closing_) c->log_.logf("MQTT连接丢失: {}", reason);
}

void MqttClient::onPublish(struct mosquitto*, void* self, int mid) {
  CallbackScope scope;
  auto* c = static_cast<MqttClient*>(self);
  std::unique_lock lock(c->pendingMu_);
  auto it = c->pending_.find(mid);
  if (it == c->pending_.end()) {
    c->earlyDone_.insert(mid);  // reported before publish() stored its entry
    return;
  }
  Pending entry = std::move(it->second);
  c->pending_.erase(it);
  // With few publications in flight the network thread wakes the publisher
  // itself, which saves a thread hop per message at moderate rates. Under
  // load it only hands completions over, so that it goes on writing while
  // the completion thread wakes the publishers.
  if (c->pending_.size() < kDirectCompletionBelow && c->completed_.empty()) {
    lock.unlock();
    entry.done(Status{});
    return;  // a last owner let go here moves the teardown off this thread
  }
  c->completed_.push_back(std::move(entry));
  if (c->completed_.size() == 1) c->completedChanged_.notify_one();
}

void MqttClient::runCompletions() {
  // Completions may drop the last owner; the Deleter then moves the teardown
  // off this thread, as for the network thread.
  tlsInLibraryCallback = true;
  std::vector<Pending> batch;
  std::unique_lock lock(pendingMu_);
  while (true) {
    completedChanged_.wait(lock, [&] { return !completed_.empty() || completerStopping_; });
    if (completed_.empty()) return;
    batch.swap(completed_);
    lock.unlock();
    for (auto& entry : batch) entry.done(Status{});
    batch.clear();  // releases keep-alive references outside the lock
    lock.lock();
  }
}

void MqttClient::publish(std::string_view topic, std::string_view payload, PublishCompletion done) {
  const std::string topicText(topic);
  // Raised under pendingMu_; read here without it, which saves the busiest
  // lock of the client one acquisition per message.
  const uint64_t epoch = connectionEpoch_.load();
  // The library call runs outside our lock, so publishers do not queue behind
  // each other; a report that comes before the entry is noted in earlyDone_.
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topicText.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   0, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    done(Error(mosquitto_strerror(rc)));
    return;
  }
  Pending superseded;
  Status immediate;
  bool completeNow = false;
  {
    std::lock_guard lock(pendingMu_);
    if (earlyDone_.erase(mid) > 0) {
      completeNow = true;
    } else if (connectionEpoch_ != epoch) {
      completeNow = true;  // the connection dropped before the entry went in
      immediate = Error("connection lost before the publication was written");
    } else {
      Pending& slot = pending_[mid];
      if (slot.done) superseded = std::move(slot);  // message ids wrap around
      slot = Pending{std::move(done), shared_from_this()};
    }
  }
  if (superseded.done) superseded.done(Error("publication not reported by the client library"));
  if (completeNow) done(immediate);
}

void MqttClient::failAllPending(const std::string& reason) {
  std::unordered_map<int, Pending> failed;
  {
    std::lock_guard lock(pendingMu_);
    failed.swap(pending_);
    earlyDone_.clear();
    ++connectionEpoch_;
  }
  for (auto& [mid, entry] : failed) entry.done(Error(reason));
  // The keep-alive references go with `failed`, outside the lock.
}

Result<PublisherPtr> createMQTTClient(ServiceState& state) {
  BrokerOptions options;
  options.host = state.settings.mqttHost;
  options.port = state.settings.mqttPort;
  options.username = state.settings.username;
  options.password = state.settings.password;
  options.clientId = fmt::format("{}_{}", state.settings.clientID, state.random.intn(100000));
  options.connectTimeout = state.timings.connectTimeout;
  auto client = MqttClient::connect(options, state.log, state.brokerClients);
  if (!client.ok()) return Error(fmt::format("无法连接MQTT: {}", client.error().message()));
  return PublisherPtr(std::move(client).value());
}

}  // namespace uvivi
