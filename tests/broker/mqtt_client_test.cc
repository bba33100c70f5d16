/*
 * Exercises the MQTT client against test brokers and bare listeners: how an attempt to connect
 * succeeds, is refused, times out or waits its turn, and how publications fare while the link is
 * up, lost or refused. Tests that need only the service's settings and timings go through
 * createMqttClient; those that set a keep-alive, a ping time-out, a connect window or metrics of
 * their own fill in BrokerOptions and call MqttClient::connect. Both run on the loop of state_,
 * while the test's thread waits for the result and then judges it by statuses, captured log lines,
 * counters and what reached the broker. A test that cuts the link waits for the loss to be logged
 * before it goes on, since the client notices it in its own time.
 */
#include "core/service/broker/mqtt_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/service/run/run_client.h"
#include "core/service/shell/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/fast_timings.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::BrokerConfig;
using testing::TestBroker;
using testing::TestSubscriber;

// Each test gets a log and a service of its own, so line counts and metrics start from nothing.
class MqttClientTest : public ::testing::Test {
 protected:
  MqttClientTest() : state_(log_, fastTimings()) {}
  // Runs after the test's locals are gone, so a client the test held has been let go by then; one
  // that has not ended within 10 s fails the test. The members are destroyed only after this body,
  // so a teardown still under way finds the loop and the log in place.
  ~MqttClientTest() override { EXPECT_TRUE(state_.brokerClients.waitFor(10s)); }
  // Must come before createMqttClient, which is handed the settings through runParts().
  void useBroker(const TestBroker& broker) { state_.settings.mqttHost = broker.host(); }
  // Declared before state_, whose constructor takes it: members are built in this order and
  // destroyed in reverse, so the log outlives the service.
  testing::CapturedLog log_;
  Service state_;
};

TEST_F(MqttClientTest, ConnectsAndLogsOnceWithItsIdentifier) {
  TestBroker broker;
  useBroker(broker);
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto* mqtt = dynamic_cast<MqttClient*>(client.value().get());
  ASSERT_NE(mqtt, nullptr);
  // The number has one to five digits and no leading zero: 0 and 99999 match, 007 and 100000 do
  // not.
  EXPECT_TRUE(std::regex_match(mqtt->clientId(), std::regex("DevUviviService_(0|[1-9][0-9]{0,4})")));
  EXPECT_TRUE(log_.waitForLine("成功连接到MQTT Broker", 5s));
  EXPECT_EQ(log_.countLines("成功连接到MQTT Broker"), 1u);
}

TEST_F(MqttClientTest, RefusedTcpFailsAtOnce) {
  state_.settings.mqttHost = testing::freshLoopbackAddress();  // nothing listens there
  const auto t0 = std::chrono::steady_clock::now();
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().message().starts_with("无法连接MQTT: ")) << client.error().message();
  // Tells a refusal, which the kernel reports at once, from an attempt that waited for its
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(log_.countLines("成功连接到MQTT Broker"), 0u);
}

TEST_F(MqttClientTest, SilentListenerFailsAfterTheConnectTimeout) {
  const std::string host = testing::freshLoopbackAddress();
  testing::SilentListener silent(host);
  state_.settings.mqttHost = host;
  // Changed before runParts() is called, so that this attempt has it; the error's "1.5s" below is
  // this value.
  state_.timings.connectTimeout = 1500ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "无法连接MQTT: " + host + ":1883: connection timed out: no answer from the broker within 1.5s");
  // 100 ms below the time-out to allow for timer and clock slack; the upper bound is wide because
  // a busy machine may be late.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
}

// The connect time-out (6.5 s) is set longer than the keep-alive (5 s), so that whichever of the
// two ends the attempt shows in the time taken.
TEST_F(MqttClientTest, ConnectTimeOutIsNotCutShortByTheKeepAlive) {
  // With the library's keep-alive check in the connect wait, an attempt
  // ended at the keep-alive with "Unknown error." instead of at its time-out.
  const std::string host = testing::freshLoopbackAddress();
  testing::SilentListener silent(host);
  BrokerOptions options;
  options.host = host;
  options.clientId = "DevUviviService_1";
  options.keepAliveSeconds = 5;  // the library's smallest
  options.connectTimeout = 6500ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto client = state_.loop.run(MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(client.ok());
  // Without the "无法连接MQTT: " prefix and the address that the previous test sees, because this
  // attempt does not go through createMqttClient.
  EXPECT_EQ(client.error().message(), "connection timed out: no answer from the broker within 6.5s");
  // Past the 5 s keep-alive, so an attempt that ended there would fail here as well as on its
  // message.
  EXPECT_GE(took, 6400ms);
  EXPECT_LT(took, 10s);
}

// Clients that share a connect window of one place: the second's attempt
// waits until the first has its outcome (here the first's time-out against
// a listener that never answers), and one whose run stops while it waits
// for a place gives up at once.
TEST_F(MqttClientTest, AConnectWindowHoldsAttemptsBackUntilThoseUnderWayEnd) {
  const std::string silentHost = testing::freshLoopbackAddress();
  testing::SilentListener silent(silentHost);
  TestBroker broker;
  // One place: a second attempt can start only when the first gives it back.
  auto window = std::make_shared<SharedSemaphore>(1);
  const auto optionsFor = [&](const std::string& host, const std::string& id) {
    BrokerOptions options;
    options.host = host;
    options.clientId = id;
    options.connectTimeout = 1500ms;
    options.connectWindow = window;
    return options;
  };
  using Connected = Result<std::shared_ptr<MqttClient>>;
  // Starts an attempt without waiting for it, so that several overlap. The options are captured by
  // value because the coroutine outlives this call, and the optional gives asio a value it can
  // default-construct, which co_spawn needs to report an exception.
  const auto connectOnLoop = [&](BrokerOptions options) {
    return asio::co_spawn(
        state_.loop.executor(),
        [&, options]() -> Task<std::optional<Connected>> {
          auto connected = co_await MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients);
          co_return std::optional<Connected>(std::move(connected));
        },
        asio::use_future);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto first = connectOnLoop(optionsFor(silentHost, "DevUviviService_1"));
  // The first must hold the only place before the second starts; otherwise the second could take
  // it and connect at once, and the lower bound on its time would fail.
  ASSERT_TRUE(testing::waitUntil([&] { return window->inUse() == 1; }, 5s));
  auto second = connectOnLoop(optionsFor(broker.host(), "DevUviviService_2"));
  // A third, whose run stops while it waits behind the second.
  auto stop = std::make_shared<StopSignal>(state_.loop.executor());
  BrokerOptions stopped = optionsFor(broker.host(), "DevUviviService_3");
  stopped.abandonOn = stop;
  auto third = connectOnLoop(stopped);
  // Both the second and the third are queued now, so the stop reaches the third while it waits and
  // not before or during an attempt.
  ASSERT_TRUE(testing::waitUntil([&] { return window->waiting() == 2; }, 5s));
  stop->fire();
  // Ready soon after the stop; the message below shows that it left the queue because of it and
  // made no attempt.
  ASSERT_EQ(third.wait_for(1s), std::future_status::ready);
  auto thirdOutcome = third.get();
  ASSERT_FALSE(thirdOutcome->ok());
  EXPECT_EQ(thirdOutcome->error().message(), "abandoned: the run stopped");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - t0;
  auto secondOutcome = second.get();
  ASSERT_TRUE(secondOutcome->ok()) << secondOutcome->error().message();
  // Timed from before the first attempt: the second's broker answers readily, so nearly all of the
  // 1.5 s is spent waiting for the place.
  EXPECT_GE(took, 1400ms);  // not before the first's attempt ended
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get()->ok());
  // Places come back after a time-out, a success and an abandoned wait alike; one kept would hold
  // back later attempts for good.
  EXPECT_EQ(window->inUse(), 0);
  state_.loop.call([&] { secondOutcome.reset(); });
}

TEST_F(MqttClientTest, WrongCredentialsAreRefusedWithoutHandlerLine) {
  TestBroker broker(BrokerConfig{.requireAuth = true});
  useBroker(broker);
  state_.settings.password = "wrong";
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().message().starts_with("无法连接MQTT: ")) << client.error().message();
  EXPECT_NE(client.error().message().find("not authorised"), std::string::npos);
  // The TCP connection was made and only the session refused, which must not be logged as a
  // connection.
  EXPECT_EQ(log_.countLines("成功连接到MQTT Broker"), 0u);
  state_.settings.password = "brok_demo";
  // The same broker accepts the right password, so the refusal above came from the credentials
  // alone. The client is a temporary and is let go at the end of the statement.
  EXPECT_TRUE(state_.loop.run(createMqttClient(state_.runParts())).ok());
}

TEST_F(MqttClientTest, ManyThreadsPublishingAndWaitingLoseNothing) {
  TestBroker broker;
  useBroker(broker);
  TestSubscriber subscriber(broker.host());
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok());
  // 118 threads with 40 messages each make 4720 publications, with up to 118 waiting for their
  // outcomes at the same time.
  constexpr int kThreads = 118, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // Thread and turn make each payload distinct.
        const std::string payload = fmt::format("[{},{}]", i, k);
        if (!client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", payload, 10s).ok()) ++failures;
      }
    });
  }
  // Joined before failures is read and before client, which the threads use by reference, goes out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(subscriber.waitForCount("vehicle/sim/data", kThreads * kEach, 10s));
  // The exact count also rules out a message delivered twice, which a wait for enough messages
  // could let pass.
  EXPECT_EQ(subscriber.count("vehicle/sim/data"), static_cast<size_t>(kThreads * kEach));
}

TEST_F(MqttClientTest, PayloadArrivesAsExactBytes) {
  TestBroker broker;
  useBroker(broker);
  TestSubscriber subscriber(broker.host());
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok());
  const std::string payload = R"({"msg":"蒙K123ER \u003c"})";
  ASSERT_TRUE(client.value()->publishAndWait(TopicKind::kEvent, "vehicle/sim/event", payload, 5s).ok());
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/event", 1, 5s));
  EXPECT_EQ(subscriber.payloads("vehicle/sim/event").front(), payload);
}

TEST_F(MqttClientTest, BrokerRestartIsLoggedPublicationsFailThenRecover) {
  TestBroker broker;
  useBroker(broker);
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok());
  broker.stop();
  ASSERT_TRUE(log_.waitForLine("MQTT连接丢失: ", 10s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[1]", 5s).ok());  // fails, does not hang
  // Well under the 5 s that publishAndWait was given, so the failure came from the lost link and
  // not from that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  broker.start();
  int connects = 0;
  // The first such line is from the initial connection, so only the second shows the reconnection.
  // The && keeps other lines from being counted.
  ASSERT_TRUE(log_.waitFor(
      [&](const std::string& line) { return line == "成功连接到MQTT Broker" && ++connects == 2; }, 40s));
  // Created after the restart, so that it need not live through one, and before the publication it
  // has to see.
  TestSubscriber subscriber(broker.host());
  EXPECT_TRUE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[2]", 5s).ok());
  EXPECT_TRUE(subscriber.waitForCount("vehicle/sim/data", 1, 5s));
}

TEST_F(MqttClientTest, RefusedReconnectionsAreLoggedWithTheirReason) {
  TestBroker broker(BrokerConfig{.requireAuth = true});
  useBroker(broker);
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(log_.waitForLine("成功连接到MQTT Broker", 5s));
  broker.stop();
  ASSERT_TRUE(log_.waitForLine("MQTT连接丢失: ", 10s));
  // Changed while the broker is down: the client's next attempts reach it over TCP but bring the
  // old password, so each is refused at the MQTT level.
  broker.setPassword("changed-on-the-broker");
  broker.start();
  // Attempts come after 1 s, 2 s, 4 s ... of back-off; each refusal is a line.
  int refusals = 0;
  // Waits for two refusals, because one alone would not show that the client goes on trying after
  // a refusal.
  ASSERT_TRUE(log_.waitFor(
      [&](const std::string& line) {
        return line == "MQTT重新连接被拒绝: Connection Refused: not authorised." && ++refusals == 2;
      },
      20s));
  // Still just the initial connection: no refused attempt was logged as a success.
  EXPECT_EQ(log_.countLines("成功连接到MQTT Broker"), 1u);
  // Publications during the refusals fail without a line of the client's own.
  EXPECT_FALSE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[1]", 5s).ok());
}

TEST_F(MqttClientTest, ALevel4ConnectClosedBeforeItsConnackFallsBackToMqtt31) {
  const std::string host = testing::freshLoopbackAddress();
  testing::ScriptedBroker broker(host, testing::ScriptedBroker::Script::kCloseLevel4);
  state_.settings.mqttHost = host;
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto* mqtt = dynamic_cast<MqttClient*>(client.value().get());
  ASSERT_NE(mqtt, nullptr);
  // Level 4 on the wire is MQTT 3.1.1 and level 3 is MQTT 3.1.
  EXPECT_EQ(mqtt->protocolLevel(), 3);
  // The order and the number both matter: one attempt at level 4, then one at level 3, with no
  // repeat of either.
  EXPECT_EQ(broker.levels(), (std::vector<int>{4, 3}));
  EXPECT_EQ(log_.countLines("成功连接到MQTT Broker"), 1u);
}

TEST_F(MqttClientTest, ABrokerSilentForTheKeepAlivePlusThePingTimeOutCountsAsLost) {
  const std::string host = testing::freshLoopbackAddress();
  testing::ScriptedBroker broker(host, testing::ScriptedBroker::Script::kSilentAfterConnack);
  BrokerOptions options;
  options.host = host;
  options.clientId = "DevUviviService_2";
  options.keepAliveSeconds = 5;  // the library's smallest
  // Short, so that the loss is due 5 s + 2 s = 7 s after the broker's last byte.
  options.pingTimeout = 2s;      // 10 s in the service
  auto client = state_.loop.run(MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients));
  ASSERT_TRUE(client.ok()) << client.error().message();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_.waitForLine("MQTT连接丢失: ", 15s));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The clock starts after connect has returned, somewhat later than the broker's last byte, so
  // the bound sits 1 s below the 7 s that the log line names.
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log_.countLines("MQTT连接丢失: ping time-out: no byte from the broker for 7s"), 1u);
  // It reconnects by itself, after the first back-off.
  int connects = 0;
  EXPECT_TRUE(log_.waitFor(
      [&](const std::string& line) { return line == "成功连接到MQTT Broker" && ++connects == 2; }, 10s));
}

TEST_F(MqttClientTest, WithoutAnAcceptedSessionAPublicationFailsAtOnceAndCountsAsFailed) {
  TestBroker broker;
  BrokerOptions options;
  options.host = broker.host();
  options.clientId = "DevUviviService_3";
  options.keepAliveSeconds = 5;  // the library's smallest
  options.pingTimeout = 1s;
  options.metrics = &state_.metrics;
  auto client = state_.loop.run(MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients));
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The counters of kData, the kind published here; the check after the first publication confirms
  // it.
  auto& data = state_.metrics.topics[0];
  ASSERT_TRUE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[0]", 5s).ok());
  EXPECT_EQ(data.published.load(), 1u);
  // Frozen, not stopped: the sockets stay open and no close reaches the client, so it has to find
  // the loss by its ping time-out, after about 5 s + 1 s.
  broker.freeze();
  ASSERT_TRUE(log_.waitForLine("MQTT连接丢失: ", 15s));
  // Baselines are taken only after the loss, so that the differences below come from the two
  // publications of the loop and not from anything earlier.
  const uint64_t publishedAtLoss = data.published.load();
  const uint64_t failedAtLoss = data.failed.load();
  auto& notConnected = state_.metrics.publishFailures[static_cast<size_t>(PublishFailureCause::kNotConnected)];
  const uint64_t notConnectedAtLoss = notConnected.load();
  // Right after the loss (waiting to reconnect), and once the reconnection
  // is under way: the kernel accepts the TCP connection of the frozen
  // broker, which never sends its CONNACK.
  for (const auto wait : {0ms, 2500ms}) {
    SCOPED_TRACE(wait.count());
    std::this_thread::sleep_for(wait);
    const auto t0 = std::chrono::steady_clock::now();
    auto failed = client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[1]", 5s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed->message(), "The client is not currently connected.");
    // A tenth of the 5 s allowed: the publication is turned away and not held until a session
    // exists.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
  EXPECT_EQ(data.published.load(), publishedAtLoss);
  // One failure for each round of the loop, and none of them counted as published.
  EXPECT_EQ(data.failed.load(), failedAtLoss + 2);
  EXPECT_EQ(notConnected.load(), notConnectedAtLoss + 2);  // the reason the metrics give
  broker.thaw();
  int connects = 0;
  ASSERT_TRUE(log_.waitFor(
      [&](const std::string& line) { return line == "成功连接到MQTT Broker" && ++connects == 2; }, 40s));
  EXPECT_TRUE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[2]", 5s).ok());
}

// A broker drops a connection that sends a packet above its maximum: such
// a publication is not sent, fails as too large (logged once per kind), and
// the connection stays up. MQTT 3.1.1 knows the maximum from the settings,
// MQTT 5 from the broker itself.
TEST_F(MqttClientTest, APublicationLargerThanTheBrokerTakesIsNotSentAndTheLinkStays) {
  TestBroker broker(BrokerConfig{.extraConfig = "max_packet_size 300\n"});
  TestSubscriber subscriber(broker.host());
  for (const bool mqtt5 : {false, true}) {
    SCOPED_TRACE(mqtt5 ? "MQTT 5" : "MQTT 3.1.1");
    // Log and metrics of this round alone, so that the second protocol's counts do not include the
    // first's.
    testing::CapturedLog lines;
    Logger log(lines);
    Metrics metrics;
    BrokerOptions options;
    options.host = broker.host();
    options.clientId = mqtt5 ? "oversize-5" : "oversize-4";
    options.mqtt5 = mqtt5;
    // Zero sets no limit from the settings, which leaves the one that an MQTT 5 broker announces;
    // with MQTT 3.1.1 the same 300 must be given here.
    options.maxPacketBytes = mqtt5 ? 0 : 300;
    // One flag per topic kind. They start as false, and the first refusal of a kind sets its flag,
    // which is why two refused alarms below give one line.
    options.oversizeLogged = std::make_shared<std::array<std::atomic<bool>, topicKinds>>();
    options.metrics = &metrics;
    auto client = state_.loop.run(MqttClient::connect(state_.loop.executor(), options, log, state_.brokerClients));
    ASSERT_TRUE(client.ok()) << client.error().message();
    const std::string topic = mqtt5 ? "vehicle/sim/five" : "vehicle/sim/four";
    // The payload alone is over 300 bytes, whatever the topic and headers add.
    const std::string large(400, 'x');
    for (int k = 0; k < 2; ++k) {
      auto failed = client.value()->publishAndWait(TopicKind::kAlarm, topic, large, 5s);
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(failed->message().starts_with("message too large: ")) << failed->message();
    }
    // 200 bytes of payload, 16 of topic and a few of header stay below 300, so this one passes,
    // over the same connection.
    ASSERT_TRUE(client.value()->publishAndWait(TopicKind::kAlarm, topic, std::string(200, 'y'), 5s).ok());
    ASSERT_TRUE(subscriber.waitForCount(topic, 1, 5s));
    // Exactly one message on the topic: neither large one arrived, not even late.
    EXPECT_EQ(subscriber.payloads(topic), std::vector<std::string>{std::string(200, 'y')});
    EXPECT_EQ(metrics.publishFailures[static_cast<size_t>(PublishFailureCause::kTooLarge)].load(), 2u);
    EXPECT_EQ(metrics.topics[static_cast<size_t>(TopicKind::kAlarm)].failed.load(), 2u);
    for (const auto& losses : metrics.connectionLosses) EXPECT_EQ(losses.load(), 0u);
    EXPECT_EQ(lines.countLines("MQTT消息未发送 (alarm): message too large: "), 1u);
    // The client's teardown, on the loop, counts into this round's metrics.
    client.value().reset();
    // metrics, log and lines end with this round, and the client holds a pointer to the metrics,
    // so the round must not end before the teardown does.
    ASSERT_TRUE(state_.brokerClients.waitFor(10s));
  }
}

// Publications of one turn of the loop may be held back on the socket to
// leave together, but none is still there once the turn is over.
TEST_F(MqttClientTest, PublicationsOfOneTurnOfTheLoopAreAllSentWhenItEnds) {
  const std::string host = testing::freshLoopbackAddress();
  testing::ScriptedBroker broker(host, testing::ScriptedBroker::Script::kHoldAfterConnack);
  BrokerOptions options;
  options.host = host;
  options.clientId = "DevUviviService_4";
  auto client = state_.loop.run(MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients));
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string topic = "vehicle/sim/data";
  const std::string payload(50, 'x');
  // A QoS 0 PUBLISH: the fixed header, the remaining length (one byte
  // here), the topic with its length, and the payload.
  const size_t packet = 2 + 2 + topic.size() + payload.size();
  for (const int count : {1, 2, 40}) {
    SCOPED_TRACE(count);
    // Bytes of earlier rounds are still unread at the broker, so each round is measured as a
    // difference: 70, 140 and 2800 bytes.
    const size_t before = broker.unreadBytes();
    std::promise<int> turnOver;
    // A single handler makes all the publications, which puts them in one turn of the loop;
    // publishing from the test's thread could spread them over several.
    asio::post(state_.loop.executor(), [&] {
      // Shared, because completions may run after this handler has returned and its locals are
      // gone.
      auto ok = std::make_shared<int>(0);
      for (int i = 0; i < count; ++i) {
        client.value()->publish(TopicKind::kData, topic, payload, [ok](const Status& s) { *ok += s.ok(); });
      }
      // Queued after the end of the turn that the publications opened.
      asio::post(state_.loop.executor(), [&turnOver, ok] { turnOver.set_value(*ok); });
    });
    // Blocks until the second handler has run, which also keeps the locals captured by reference
    // alive that long. A total equal to count means that each completion had been called with
    // success by then.
    EXPECT_EQ(turnOver.get_future().get(), count);
    // Read right after the turn, without polling, so bytes still held back on the client's side
    // would show as a shortfall.
    EXPECT_EQ(broker.unreadBytes() - before, count * packet);
  }
}

TEST_F(MqttClientTest, LastOwnerLettingGoDisconnectsTheClient) {
  TestBroker broker;
  useBroker(broker);
  auto client = state_.loop.run(createMqttClient(state_.runParts()));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(log_.waitForLine("成功连接到MQTT Broker", 5s));
  // Taken while the client is connected, as the figure that must drop by one at the end.
  const int withClient = broker.establishedConnections();
  EXPECT_GE(withClient, 1);
  // A pending asynchronous publication keeps the client alive until it completes.
  std::atomic<bool> completed{false};
  client.value()->publish(TopicKind::kAlarm, "vehicle/sim/alarm", "{}", [&](const Status& s) { completed = s.ok(); });
  // Assigning an error destroys the result's value and with it the test's share of the client,
  // while the publication may still be under way.
  client = Error("released");
  EXPECT_TRUE(state_.brokerClients.waitFor(5s));
  // Checked only after the clients have ended: the completion must have run, with success, before
  // the teardown finished.
  EXPECT_TRUE(completed.load());
  // The broker's side may close a little after the client has ended, so this polls for up to 100 ×
  // 20 ms = 2 s.
  for (int i = 0; i < 100 && broker.establishedConnections() >= withClient; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(broker.establishedConnections(), withClient - 1);
}

}  // namespace
}  // namespace uvivi
