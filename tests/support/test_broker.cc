#include "tests/support/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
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
  // The deadline is checked only between attempts, so a zero time-out returns false without trying
  // once.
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
  // Nothing ever calls accept: the kernel completes the handshake from the backlog, so a client
  // connects and then hears nothing.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + host);
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

ScriptedBroker::ScriptedBroker(const std::string& host, Script script)
    : script_(script), listenFd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1883);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + host);
  }
  acceptor_ = std::thread([this] { serve(); });
}

// The order matters: the shutdown wakes the blocked accept, and once the acceptor is joined no
// session or worker can be added. Shutting down the sessions then ends reads that would otherwise
// keep the workers from being joined.
ScriptedBroker::~ScriptedBroker() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : sessions_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::vector<int> ScriptedBroker::levels() const {
  std::lock_guard lock(mu_);
  return levels_;
}

// Bytes the kernel has received on the first connection but the session has not read. They pile up
// under kHoldAfterConnack, which stops reading after its reply.
size_t ScriptedBroker::unreadBytes() const {
  std::lock_guard lock(mu_);
  int available = 0;
  if (sessions_.empty() || ::ioctl(sessions_.front(), FIONREAD, &available) != 0) return 0;
  return static_cast<size_t>(available);
}

void ScriptedBroker::serve() {
  while (!stopping_) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    sessions_.push_back(fd);
    workers_.emplace_back([this, fd] {
      session(fd);
      ::close(fd);
    });
  }
}

void ScriptedBroker::session(int fd) {
  // The CONNECT packet: fixed header, remaining length, protocol name
  // (length-prefixed), then the protocol level byte.
  unsigned char buf[512];
  size_t have = 0;
  int level = -1;
  // The packet may arrive in pieces, so parsing restarts from the first byte after each read until
  // the level is there. For 10 len 00 04 M Q T T 04, i ends at 2, the name length is 4 and the
  // level is buf[8]. If the buffer fills first, the next read has no room, returns 0 and ends the
  // session.
  while (level < 0) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    size_t i = 1;
    while (i < have && (buf[i] & 0x80)) ++i;  // remaining length
    ++i;
    if (i + 2 > have) continue;
    const size_t nameLength = (static_cast<size_t>(buf[i]) << 8) | buf[i + 1];
    if (i + 2 + nameLength >= have) continue;
    level = buf[i + 2 + nameLength];
  }
  {
    std::lock_guard lock(mu_);
    levels_.push_back(level);
  }
  // The level is recorded before this hang-up, so levels() also shows the refused attempts.
  if (script_ == Script::kCloseLevel4 && level == 4) return;
  const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
  if (::write(fd, connack, sizeof connack) != sizeof connack) return;
  if (script_ == Script::kHoldAfterConnack) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  while (!stopping_) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    // 0xC0 is a PINGREQ, answered so that the client's keep-alive holds; whatever else arrives is
    // read and dropped.
    if (script_ == Script::kCloseLevel4 && buf[0] == 0xC0) {
      const unsigned char pingresp[] = {0xD0, 0x00};
      if (::write(fd, pingresp, sizeof pingresp) != sizeof pingresp) return;
    }
  }
}

TestBroker::TestBroker(BrokerConfig config) : config_(std::move(config)), host_(freshLoopbackAddress()) {
  ::chmod(dir_.path().c_str(), 0755);
  // A queue limit of 0 means unlimited in mosquitto, so messages are not dropped for a slow
  // subscriber by count.
  std::string conf = fmt::format("listener 1883 {}\nmax_queued_messages 0\npersistence false\n", host_);
  if (!config_.tlsCertFile.empty()) {
    conf += fmt::format("listener 8883 {}\ncafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate {}\n", host_,
                        config_.tlsCaFile, config_.tlsCertFile, config_.tlsKeyFile,
                        config_.requireCertificate ? "true" : "false");
  }
  if (config_.requireAuth) {
    writePasswordFile();
    conf += fmt::format("allow_anonymous false\npassword_file {}\n", dir_.file("passwd"));
  } else {
    conf += "allow_anonymous true\n";
  }
  conf += config_.extraConfig;
  dir_.write("mosquitto.conf", conf);
  ::chmod(dir_.file("mosquitto.conf").c_str(), 0644);
  start();
}

TestBroker::~TestBroker() { stop(); }

// The file is created anew each time (-c), with config_.username as its only user. The values
// stand in single quotes in a shell command, so they must not contain one.
void TestBroker::writePasswordFile() {
  const std::string pw = dir_.file("passwd");
  const std::string cmd =
      fmt::format("mosquitto_passwd -b -c '{}' '{}' '{}' >/dev/null 2>&1", pw, config_.username, config_.password);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  ::chmod(pw.c_str(), 0644);
}

// Only rewrites the file; a running broker is not signalled, so stop() and start() make the new
// password count.
void TestBroker::setPassword(const std::string& password) {
  config_.password = password;
  writePasswordFile();
}

// Does nothing while a broker is running. After stop() it starts one again on the same address and
// configuration, appending to the same log.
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
    // Drops inherited descriptors such as the test's sockets, which would otherwise stay open in
    // the broker after the test closed them. The log survives as standard output and error.
    for (int other = 3; other < 1024; ++other) ::close(other);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed exec also shows up only here, as a time-out. The log is read after stop(), when the
  // child can write no more.
  if (!waitForListener(host_, 1883, std::chrono::seconds(10))) {
    stop();
    throw std::runtime_error("test broker did not start on " + host_ + ": " + readFile(log));
  }
}

// SIGKILL also ends a frozen broker. Waiting for the child reaps it, and resetting pid_ is what
// lets start() run again.
void TestBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Stops the process but leaves its sockets open: the kernel still takes connections and data,
// while no MQTT answer comes until thaw().
void TestBroker::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void TestBroker::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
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
    // State 01 is ESTABLISHED. Matching the local address counts the broker's end only, not the
    // client's row for the same connection.
    if (local == localAddr && std::string(state) == "01") ++count;
  }
  return count;
}

// Pairs of client id and user name in log order, with "" for a client without a user name. A
// reconnecting client appears again, and entries from before a restart remain.
std::vector<std::pair<std::string, std::string>> TestBroker::clientsSeen() const {
  static const std::regex kLine(R"(New client connected from \S+ as (\S+) \(([^)]*)\))");
  static const std::regex kUser(R"(u'([^']*)')");
  std::vector<std::pair<std::string, std::string>> out;
  const std::string log = readFile(dir_.file("broker.log"));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it) {
    std::smatch user;
    const std::string flags = (*it)[2];
    out.emplace_back((*it)[1], std::regex_search(flags, user, kUser) ? user[1].str() : "");
  }
  return out;
}

std::vector<std::string> TestBroker::clientAddressesSeen() const {
  static const std::regex kLine(R"(New client connected from (\S+):[0-9]+ as \S+ \()");
  std::vector<std::string> out;
  const std::string log = readFile(dir_.file("broker.log"));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

}  // namespace uvivi::testing
