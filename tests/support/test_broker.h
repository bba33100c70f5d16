// A real mosquitto broker for one test, on a loopback address of its own
// (127.x.y.1, port 1883), optionally requiring a user name and password. The
// broker is started by the fixture and always ended by it, by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"

namespace uvivi::testing {

struct BrokerConfig {
  bool requireAuth = false;
  std::string username = "brok_demo";
  std::string password = "brok_demo";
  // A TLS listener on port 8883 beside the plain one, when a certificate is
  // given; with requireCertificate a client must show one the CA signed.
  std::string tlsCaFile{};
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
  bool requireCertificate = false;
  // Lines added to the broker's configuration ("max_packet_size 300\n").
  std::string extraConfig{};
};

class TestBroker {
 public:
  explicit TestBroker(BrokerConfig config = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return 1883; }
  int tlsPort() const { return 8883; }
  void start();
  void stop();
  // Changes the password that the broker accepts from its next start on.
  void setPassword(const std::string& password);
  bool running() const { return pid_ > 0; }
  // Stops the broker's process where it is (SIGSTOP): its sockets stay open
  // and the kernel still accepts connections, but it answers nothing until
  // thaw() (SIGCONT).
  void freeze();
  void thaw();
  // Connections seen on the broker's listener (from /proc/net/tcp).
  int establishedConnections() const;
  // The client id and user name of every connection the broker accepted so
  // far, in order, from its log ("New client connected ... as <id> (...,
  // u'<user>')"); the user name is empty for an anonymous client.
  std::vector<std::pair<std::string, std::string>> clientsSeen() const;
  // The address each of those connections came from, in the same order.
  std::vector<std::string> clientAddressesSeen() const;

 private:
  void writePasswordFile();

  BrokerConfig config_;
  TempDir dir_;
  std::string host_;
  pid_t pid_ = -1;
};

// A TCP listener on host:1883 that accepts connections and never answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  int fd_ = -1;
};

// A scripted MQTT peer on host:1883 for the client's corner cases: it reads
// each CONNECT and notes its protocol level, then answers as its script says.
class ScriptedBroker {
 public:
  enum class Script {
    kCloseLevel4,          // closes a level-4 connect before its CONNACK, accepts level 3
    kSilentAfterConnack,   // accepts, then never sends another byte
    kHoldAfterConnack,     // accepts, then reads nothing more: what comes stays on the socket
  };
  ScriptedBroker(const std::string& host, Script script);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  // The protocol levels of the CONNECT packets seen so far.
  std::vector<int> levels() const;
  // kHoldAfterConnack: the bytes that arrived on the first session after
  // its CONNECT.
  size_t unreadBytes() const;

 private:
  void serve();
  void session(int fd);

  const Script script_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<int> levels_;
  std::vector<int> sessions_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A fresh loopback address for this process: 127.<a>.<b>.1.
std::string freshLoopbackAddress();

// True once something accepts TCP connections on host:port.
bool waitForListener(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace uvivi::testing
