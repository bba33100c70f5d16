#include "tests/support/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace uvivi::testing {

std::string freshLoopbackAddress() {
  static std::atomic<int> next{0};
  const int n = next++;
  const int pid = static_cast<int>(::getpid());
  return fmt::format("127.{}.{}.{}", 1 + pid % 250, (pid / 250 + n * 7) % 250 + 1, 1 + n % 250);
}

bool waitForListener(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

SilentListener::SilentListener(const std::string& host) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1883);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + host);
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

TestBroker::TestBroker(BrokerConfig config) : config_(std::move(config)), host_(freshLoopbackAddress()) {
  ::chmod(dir_.path().c_str(), 0755);
  std::string conf = fmt::format("listener 1883 {}\nmax_queued_messages 0\npersistence false\n", host_);
  if (config_.requireAuth) {
    writePasswordFile();
    conf += fmt::format("allow_anonymous false\npassword_file {}\n", dir_.file("passwd"));
  } else {
    conf += "allow_anonymous true\n";
  }
  dir_.write("mosquitto.conf", conf);
  ::chmod(dir_.file("mosquitto.conf").c_str(), 0644);
  start();
}

TestBroker::~TestBroker() { stop(); }

void TestBroker::writePasswordFile() {
  const std::string pw = dir_.file("passwd");
  const std::string cmd =
      fmt::format("mosquitto_passwd -b -c '{}' '{}' '{}' >/dev/null 2>&1", pw, config_.username, config_.password);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  ::chmod(pw.c_str(), 0644);
}

void TestBroker::setPassword(const std::string& password) {
  config_.password = password;
  writePasswordFile();
}

void TestBroker::start() {
  if (pid_ > 0) return;
  const std::string conf = dir_.file("mosquitto.conf");
  const std::string log = dir_.file("broker.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The broker must not hold the test's output open: it may outlive a crashed test.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    for (int other = 3; other < 1024; ++other) ::close(other);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!waitForListener(host_, 1883, std::chrono::seconds(10))) {
    stop();
    throw std::runtime_error("test broker did not start on " + host_ + ": " + readFile(log));
  }
}

void TestBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int TestBroker::establishedConnections() const {
  // /proc/net/tcp lists local address as hex little-endian IP:port.
  in_addr addr{};
  ::inet_pton(AF_INET, host_.c_str(), &addr);
  const std::string local = fmt::format("{:08X}:075B", addr.s_addr);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int count = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    char localAddr[64], remoteAddr[64], state[8];
    int slot;
    if (std::sscanf(line.c_str(), "%d: %63s %63s %7s", &slot, localAddr, remoteAddr, state) != 4) continue;
    if (local == localAddr && std::string(state) == "01") ++count;
  }
  return count;
}

}  // namespace uvivi::testing
