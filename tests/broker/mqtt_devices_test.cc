// The broker client as a real device sees a broker: TLS with verification and
// client certificates, QoS 1 with acknowledgements, MQTT 5 properties, all
// against a real mosquitto with certificates made for the test.
#include "core/service/broker/mqtt_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/service/state/metrics.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_subscriber.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::BrokerConfig;
using testing::TestBroker;
using testing::TestCertificates;
using testing::TestSubscriber;

// A broker with a TLS listener on the server certificate of `certs`, or the
// one given.
BrokerConfig tlsBroker(const TestCertificates& certs, bool requireCertificate = false, std::string serverCert = "",
                       std::string serverKey = "") {
  // Certificate and key are chosen independently, so a caller must give both or neither: a given
  // certificate with the default key would not form a pair.
  BrokerConfig config;
  config.tlsCaFile = certs.caFile();
  config.tlsCertFile = serverCert.empty() ? certs.serverCert() : std::move(serverCert);
  config.tlsKeyFile = serverKey.empty() ? certs.serverKey() : std::move(serverKey);
  config.requireCertificate = requireCertificate;
  return config;
}

// Gives a test its own event loop, captured log, metrics and client counter, without the service
// state. The order of the members matters: the logger is built on the captured log and the counter
// on the loop's executor, so these come first and are destroyed last.
class MqttDevicesTest : public ::testing::Test {
 protected:
  // Waits for the clients while the loop is still running, since they and their counter work on
  // its executor, and only then shuts it down.
  ~MqttDevicesTest() override {
    EXPECT_TRUE(clients_.waitFor(10s));
    loop_.shutdown();
  }

  // Overwrites the identifier, the connect time-out and the metrics of the options passed in, so
  // setting these in a test has no effect. The identifier is new on every call ("device-test-1",
  // then "device-test-2"), because a broker drops an existing session when another client connects
  // under the same one.
  Result<std::shared_ptr<MqttClient>> connect(BrokerOptions options) {
    options.clientId = fmt::format("device-test-{}", next_++);
    options.connectTimeout = 5s;
    options.metrics = &metrics_;
    return loop_.run(MqttClient::connect(loop_.executor(), options, log_, clients_));
  }

  // The name to be found on the certificate goes into the TLS context and is separate from the
  // address connected to, so a test can make the two differ.
  BrokerOptions tlsOptions(const TestBroker& broker, const std::string& nameOnCert, TlsSettings files) {
    auto tls = TlsContext::create(files, nameOnCert);
    // An EXPECT, since an ASSERT can only be used in a function returning void. The test goes on
    // after a failure, so the value is taken below only if there is one.
    EXPECT_TRUE(tls.ok()) << tls.error().message();
    BrokerOptions options;
    options.host = broker.host();
    options.port = broker.tlsPort();
    if (tls.ok()) options.tls = std::move(tls).value();
    return options;
  }

  EventLoop loop_;
  testing::CapturedLog captured_;
  Logger log_{captured_};
  Metrics metrics_;
  TaskCounter clients_{loop_.executor()};
  int next_ = 1;
};

TEST_F(MqttDevicesTest, TlsVerifiesTheBrokerAndNamesWhyItRefusedOne) {
  const std::string host = testing::freshLoopbackAddress();
  TestCertificates certs(host);
  struct Case {
    const char* name;
    std::string serverCert, serverKey, caFile, nameOnCert;
    std::string expected;  // empty: connects
  };
  // Relative to the first row, each row changes one thing: the CA that the client trusts, the name
  // on the broker's certificate, or its period of validity. The error can therefore be put down to
  // that one change.
  const Case cases[] = {
      {"verified", certs.serverCert(), certs.serverKey(), certs.caFile(), host, ""},
      {"another CA", certs.serverCert(), certs.serverKey(), certs.otherCaFile(), host, "TLS unknown CA"},
      {"another name", certs.otherNameCert(), certs.otherNameKey(), certs.caFile(), host, "TLS host-name mismatch"},
      {"expired", certs.expiredCert(), certs.expiredKey(), certs.caFile(), host, "TLS expired certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBroker broker(tlsBroker(certs, false, c.serverCert, c.serverKey));
    // The broker has a TLS port beside its plain one; this waits for the TLS listener itself, so
    // that a slow start is not mistaken for a refusal.
    ASSERT_TRUE(testing::waitForListener(broker.host(), broker.tlsPort(), 5s));
    // The subscriber gets the host alone and no TLS settings, so the message comes in over TLS and
    // leaves over a plain connection.
    TestSubscriber subscriber(broker.host());
    auto client = connect(tlsOptions(broker, c.nameOnCert, TlsSettings{c.caFile, "", "", false}));
    if (c.expected.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      EXPECT_TRUE(client.value()->publishAndWait(TopicKind::kData, "vehicle/sim/data", "[1]", 5s).ok());
      EXPECT_TRUE(subscriber.waitForCount("vehicle/sim/data", 1, 5s));
    } else {
      ASSERT_FALSE(client.ok());
      // Only the beginning is compared; the text after the category is left open.
      EXPECT_TRUE(client.error().message().starts_with(c.expected)) << client.error().message();
    }
  }
}

TEST_F(MqttDevicesTest, MutualTlsConnectsWithTheClientCertificateOnly) {
  const std::string host = testing::freshLoopbackAddress();
  TestCertificates certs(host);
  TestBroker broker(tlsBroker(certs, /*requireCertificate=*/true));
  ASSERT_TRUE(testing::waitForListener(broker.host(), broker.tlsPort(), 5s));

  // Trusts the right CA but presents no certificate of its own, so the broker is the side that
  // refuses.
  auto without = connect(tlsOptions(broker, host, TlsSettings{certs.caFile(), "", "", false}));
  ASSERT_FALSE(without.ok());
  // Under TLS 1.3 a client can finish its part of the handshake before the server's refusal
  // arrives. The failure must be reported as a TLS error even then.
  EXPECT_TRUE(without.error().message().starts_with("TLS ")) << without.error().message();

  // Same broker, CA and name as above; the client certificate and its key are the only difference.
  auto with = connect(
      tlsOptions(broker, host, TlsSettings{certs.caFile(), certs.clientCert(), certs.clientKey(), false}));
  ASSERT_TRUE(with.ok()) << with.error().message();
  EXPECT_TRUE(with.value()->publishAndWait(TopicKind::kEvent, "vehicle/sim/event", "{}", 5s).ok());
}

TEST_F(MqttDevicesTest, TlsContextRefusesFilesItCannotUse) {
  const std::string host = testing::freshLoopbackAddress();
  TestCertificates certs(host);
  struct Case {
    TlsSettings files;
    std::string expected;
  };
  // The first two rows name files that do not exist. In the third, the key is readable but belongs
  // to another certificate; in the fourth, a private key stands where a CA certificate is
  // expected. For these two the reason after the colon is left open.
  const Case cases[] = {
      {{"/nonexistent/ca.pem", "", "", false}, "\"ca_file\" /nonexistent/ca.pem: No such file or directory"},
      {{certs.caFile(), certs.clientCert(), "/nonexistent/key.pem", false},
       "\"key_file\" /nonexistent/key.pem: No such file or directory"},
      {{certs.caFile(), certs.clientCert(), certs.serverKey(), false}, "\"key_file\" " + certs.serverKey() +
                                                                          ": "},
      {{certs.clientKey(), "", "", false}, "\"ca_file\" " + certs.clientKey() + ": "},
  };
  for (const Case& c : cases) {
    // Bad files are reported when the context is created, before any connection is tried, and the
    // message names the setting and the path.
    auto tls = TlsContext::create(c.files, host);
    ASSERT_FALSE(tls.ok()) << c.expected;
    EXPECT_TRUE(tls.error().message().starts_with(c.expected)) << tls.error().message();
  }
  EXPECT_TRUE(TlsContext::create(TlsSettings{"", "", "", true}, host).ok());
}

// A TLS peer on 127.0.0.1 that notes the server name of the first handshake
// and then closes the connection and its listener (a second connect, the
// client's try at MQTT 3.1, is refused).
class ServerNameRecorder {
 public:
  explicit ServerNameRecorder(const TestCertificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, certs.localhostCert().c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, certs.localhostKey().c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one. The getsockname call
    // after listen fills in the actual number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known: a client can connect as
    // soon as the constructor has returned. The mutex and the name exist already, although they
    // are declared after the thread.
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      {
        // Closing and marking the descriptor happen under one lock, so the destructor cannot shut
        // down a number that has meanwhile been given to another file.
        std::lock_guard lock(mu_);
        ::close(fd_);
        fd_ = -1;
      }
      // No client came: the destructor has woken the accept.
      if (peer < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, peer);
      // The result is not needed: the name is in the client's first handshake message and can be
      // read even if the handshake fails later.
      SSL_accept(ssl);
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        // Stored before the connection is closed below. The client's connect fails because of that
        // close, so a test that reads the name after the failure finds it set.
        std::lock_guard lock(mu_);
        // The pointer belongs to the SSL object, so the text is copied before that is freed. A
        // client that sent no name is recorded as "(none)".
        name_ = name ? name : "(none)";
      }
      SSL_free(ssl);
      ::close(peer);
    });
  }
  ~ServerNameRecorder() {
    {
      std::lock_guard lock(mu_);
      // Wakes an accept that is still blocked; without it the join below would wait forever when
      // no client has connected.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // The thread uses the SSL context, so it has to end before the context is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Empty until a handshake has been noted; locked because the recorder's thread writes it.
  std::string name() const {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string name_;
};

TEST_F(MqttDevicesTest, ABrokerNamedByAHostNameIsAskedForThatName) {
  TestCertificates certs(testing::freshLoopbackAddress());
  ServerNameRecorder peer(certs);
  // TLS server names are host names and not IP addresses, so this test needs "localhost" where the
  // others use a loopback address. The certificate is issued for that name and passes
  // verification.
  auto tls = TlsContext::create(TlsSettings{certs.caFile(), "", "", false}, "localhost");
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  BrokerOptions options;
  options.host = "localhost";
  options.port = peer.port();
  options.tls = std::move(tls).value();
  EXPECT_FALSE(connect(options).ok());  // the peer speaks no MQTT
  EXPECT_EQ(peer.name(), "localhost");
}

// Many small publications at QoS 1 over TLS, all in flight together: every
// acknowledgement must complete its publication although several arrive in
// one read of the socket.
TEST_F(MqttDevicesTest, QosOneOverTlsCompletesEveryPublicationWithItsAcknowledgement) {
  const std::string host = testing::freshLoopbackAddress();
  TestCertificates certs(host);
  TestBroker broker(tlsBroker(certs));
  ASSERT_TRUE(testing::waitForListener(broker.host(), broker.tlsPort(), 5s));
  // A broker delivers at the lower of the publication's and the subscription's QoS. With a
  // subscription at 0, the check of the received QoS below would fail.
  TestSubscriber subscriber(broker.host(), testing::SubscriberOptions{.qos = 1});
  BrokerOptions options = tlsOptions(broker, host, TlsSettings{certs.caFile(), "", "", false});
  options.qos = {1, 1, 1};
  // The 2000 publications are 40 times this window, so most of them have to wait until
  // acknowledgements make room.
  options.maxInflight = 50;
  auto client = connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();

  constexpr int kMessages = 2000;
  std::atomic<int> ok{0}, failed{0};
  // Hands over all publications in one call on the loop, so no acknowledgement is handled in
  // between and the window fills up.
  loop_.call([&] {
    for (int i = 0; i < kMessages; ++i) {
      client.value()->publish(TopicKind::kData, "vehicle/sim/data", fmt::format("[{}]", i),
                              [&](const Status& s) { (s.ok() ? ok : failed)++; });
    }
  });
  // Ends the polling if completions are missing, so that a lost acknowledgement shows as a wrong
  // count and not as a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ok + failed < kMessages && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kMessages);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", kMessages, 10s));
  for (const auto& m : subscriber.messages()) EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(metrics_.publishedAtQos[1].load(), static_cast<uint64_t>(kMessages));
  // The publish-time statistics must hold one sample per publication, including those that had to
  // wait for the window.
  EXPECT_EQ(metrics_.telemetryPublish.snapshot().count, static_cast<uint64_t>(kMessages));
}

// A broker that goes away during a run at QoS 1: every publication completes
// exactly once, as published or as failed, and the counters agree.
TEST_F(MqttDevicesTest, QosOneAcrossABrokerRestartCountsEveryPublicationOnce) {
  TestBroker broker;
  TestSubscriber subscriber(broker.host(), testing::SubscriberOptions{.qos = 1});
  BrokerOptions options;
  options.host = broker.host();
  options.qos = {1, 1, 1};
  // Caps the back-off so that the client is connected again while publications are still being
  // made.
  options.reconnectDelayMax = 200ms;
  auto client = connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();

  constexpr int kMessages = 300;
  std::mutex mu;
  // Counts rather than flags, so that a publication completed twice shows up as 2.
  std::vector<int> completions(kMessages, 0);
  std::set<int> acknowledged;
  // Publishing takes at least 300 times 6 ms, 1.8 s. The broker is stopped at about 0.6 s and
  // started at about 1.1 s, so publications fall before, during and after the outage.
  std::thread restarts([&] {
    std::this_thread::sleep_for(600ms);
    broker.stop();
    std::this_thread::sleep_for(500ms);
    broker.start();
  });
  for (int i = 0; i < kMessages; ++i) {
    loop_.call([&, i] {
      client.value()->publish(TopicKind::kData, "vehicle/sim/data", fmt::format("[{}]", i), [&, i](const Status& s) {
        // Completions run on the loop while the test's thread reads the same containers.
        std::lock_guard lock(mu);
        ++completions[i];
        if (s.ok()) acknowledged.insert(i);
      });
    });
    std::this_thread::sleep_for(6ms);
  }
  // Joined before the results are judged: the broker is back by then, and no other thread uses it
  // any more.
  restarts.join();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Takes the lock for one look at a time. The lock for the final checks is taken only after the
  // polling, as std::mutex cannot be locked twice by one thread.
  auto allCompleted = [&] {
    std::lock_guard lock(mu);
    for (int n : completions) {
      if (n == 0) return false;
    }
    return true;
  };
  while (!allCompleted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(completions[i], 1) << "publication " << i;
  const auto& data = metrics_.topics[static_cast<size_t>(TopicKind::kData)];
  EXPECT_EQ(data.published.load(), acknowledged.size());
  // Published and failed together must give 300: a publication counted as both, or as neither,
  // would break the sum.
  EXPECT_EQ(data.published.load() + data.failed.load(), static_cast<uint64_t>(kMessages));
  // Guards the test itself: without a failure the outage would have missed the publications and
  // the sums would prove little.
  EXPECT_GT(data.failed.load(), 0u) << "the restart failed nothing";
  EXPECT_TRUE(acknowledged.contains(kMessages - 1)) << "nothing published after the restart";
}

TEST_F(MqttDevicesTest, MqttFiveCarriesTheContentTypeAndUserProperties) {
  TestBroker broker;
  // Only an MQTT 5 subscriber is sent properties; for an older protocol level the broker leaves
  // them out.
  TestSubscriber subscriber(broker.host(), testing::SubscriberOptions{.mqtt5 = true});
  BrokerOptions options;
  options.host = broker.host();
  options.mqtt5 = true;
  options.userProperties = {{"simulated", "true"}, {"fleet", "north"}};
  auto client = connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client.value()->protocolLevel(), 5);
  ASSERT_TRUE(client.value()->publishAndWait(TopicKind::kAlarm, "vehicle/sim/alarm", "{}", 5s).ok());
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/alarm", 1, 5s));
  const auto m = subscriber.messages().front();
  // The test sets no content type, so this value comes from the client itself.
  EXPECT_EQ(m.contentType, "application/json");
  // Compared as a list, since MQTT 5 keeps user properties in the order they were sent.
  const std::vector<std::pair<std::string, std::string>> expected = {{"simulated", "true"}, {"fleet", "north"}};
  EXPECT_EQ(m.userProperties, expected);
}

}  // namespace
}  // namespace uvivi
