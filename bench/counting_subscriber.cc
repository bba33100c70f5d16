// Benchmark subscriber: counts the messages of one topic in 1-second windows
// and, per "vehicle_id", the intervals between consecutive records.
//
//   counting_subscriber [--read-every-us N] HOST TOPIC SECONDS OUT.json [USER PASS]
//
// Counting starts with the first message and lasts SECONDS (or until SIGTERM).
// OUT.json gets
// {"windows":[...],"total":N,"intervals_ms":{"mean":..,"p50":..,"p99":..,"count":..},"cpu_cores":..}
// where cpu_cores is this process's own CPU time over the counting time.
// TOPIC may be a filter with wildcards ("vehicle/sim/data/+"): one subscriber
// then carries several publishers' topics, and OUT.json also gets the same
// figures per topic under "topics".
//
// It speaks just enough MQTT 3.1.1 over a plain socket to subscribe at QoS 0
// and read what the broker sends: it has to keep up with more than 100,000
// messages a second on one core and still take each message's time as it
// arrives. A general client reads a message in several small reads with a
// poll before each; this one reads whatever has arrived in one read and
// times every message in it by that read.
//
// By default it reads as soon as anything arrives. At 100,000 messages a
// second that makes the broker send (and this process acknowledge) a TCP
// segment per message, which costs the broker more than the messages
// themselves: --read-every-us N reads at most once every N microseconds, so
// that the broker's segments fill up while it waits. Each message's time is
// then late by at most N microseconds.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The figures of one topic, or of all together. A vehicle id "Truck-<n>" is
// looked up by its number (below kNumbered); any other id by its text.
constexpr size_t kNumbered = 1 << 22;

struct Counts {
  std::vector<long> windows;
  long total = 0;
  std::vector<Clock::time_point> lastSeenByNumber;
  std::unordered_map<std::string, Clock::time_point> lastSeenByText;
  std::vector<double> intervalsMs;
};

struct State {
  std::string topic;
  bool wildcard = false;
  double seconds = 15;
  bool started = false;
  bool done = false;
  Clock::time_point first;
  double cpuAtFirst = 0;
  Counts all;
  std::vector<double> probeDelaysMs;
  std::map<std::string, Counts, std::less<>> perTopic;
};

std::atomic<bool> terminated{false};
void onTerminate(int) { terminated = true; }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The vehicle id in a record: the text of the first "Truck-..." string.
std::optional<std::string_view> vehicleId(std::string_view payload) {
  const auto key = payload.find("\"Truck-");
  if (key == std::string_view::npos) return std::nullopt;
  const auto close = payload.find('"', key + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return payload.substr(key + 1, close - key - 1);
}

// A message of bench/path_probe: "probe <steady clock in ns when sent>".
constexpr std::string_view kProbe = "probe ";

void noteArrival(Counts& c, Clock::time_point& last, Clock::time_point now) {
  if (last != Clock::time_point{}) c.intervalsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
  last = now;
}

void count(Counts& c, size_t window, Clock::time_point now, std::string_view payload) {
  if (c.windows.size() <= window) c.windows.resize(window + 1, 0);
  ++c.windows[window];
  ++c.total;
  const auto id = vehicleId(payload);
  if (!id) return;
  const std::string_view digits = id->substr(6);  // after "Truck-"
  size_t number = 0;
  bool numeric = !digits.empty() && digits.size() <= 7;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      numeric = false;
      break;
    }
    number = number * 10 + static_cast<size_t>(ch - '0');
  }
  if (numeric && number < kNumbered) {
    if (c.lastSeenByNumber.size() <= number) c.lastSeenByNumber.resize(number + 1);
    noteArrival(c, c.lastSeenByNumber[number], now);
  } else {
    noteArrival(c, c.lastSeenByText[std::string(*id)], now);
  }
}

void onMessage(State& s, std::string_view topic, std::string_view payload, Clock::time_point now) {
  if (s.done) return;
  if (payload.starts_with(kProbe)) {
    if (!s.started) return;
    const auto sent = Clock::time_point(std::chrono::nanoseconds(std::atoll(std::string(payload.substr(kProbe.size())).c_str())));
    s.probeDelaysMs.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
    return;
  }
  if (!s.started) {
    s.started = true;
    s.first = now;
    s.cpuAtFirst = cpuSeconds();
  }
  const double elapsed = std::chrono::duration<double>(now - s.first).count();
  if (elapsed >= s.seconds) {
    s.done = true;
    return;
  }
  const auto window = static_cast<size_t>(elapsed);
  count(s.all, window, now, payload);
  if (s.wildcard) {
    auto it = s.perTopic.find(topic);
    if (it == s.perTopic.end()) it = s.perTopic.emplace(std::string(topic), Counts{}).first;
    count(it->second, window, now, payload);
  }
}

// --- Just enough MQTT 3.1.1 ---

void appendLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 128;
    out.push_back(static_cast<char>(b));
  } while (n);
}

void appendText(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
}

std::string packet(uint8_t header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  appendLength(out, body.size());
  return out + body;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A connection's incoming bytes, cut into packets.
class PacketReader {
 public:
  // Reads whatever has arrived (waiting at most timeoutMs); false once the connection is gone.
  bool read(int fd, int timeoutMs) {
    if (broken_) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (buffer_.size() - end_ < kChunk) buffer_.resize(end_ + kChunk);
    const ssize_t n = recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    end_ += static_cast<size_t>(n);
    return true;
  }

  // The next whole packet's first byte and body, if one has arrived.
  bool next(uint8_t& header, std::string_view& body) {
    size_t length = 0, at = begin_ + 1;
    for (int shift = 0;; shift += 7) {
      if (at >= end_) return compact();
      const auto b = static_cast<uint8_t>(buffer_[at++]);
      length |= static_cast<size_t>(b & 127) << shift;
      if (!(b & 128)) break;
      if (shift == 21) {  // not MQTT: the next read ends the connection
        broken_ = true;
        return false;
      }
    }
    if (end_ - at < length) return compact();
    header = static_cast<uint8_t>(buffer_[begin_]);
    body = std::string_view(buffer_.data() + at, length);
    begin_ = at + length;
    return true;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;

  // Moves the unfinished packet to the front; always false (no packet yet).
  bool compact() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return false;
  }

  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool broken_ = false;
};

constexpr int kKeepAliveSeconds = 60;

int connectTo(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, "1883", &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Connects, subscribes and waits for the broker's acknowledgements; -1 if any step fails.
int subscribe(const char* host, const std::string& filter, const char* user, const char* pass) {
  const int fd = connectTo(host);
  if (fd < 0) return -1;
  std::string connect;
  appendText(connect, "MQTT");
  connect.push_back(4);  // 3.1.1
  connect.push_back(static_cast<char>(0x02 | (user ? 0x80 : 0) | (pass ? 0x40 : 0)));  // clean session
  connect.push_back(0);
  connect.push_back(kKeepAliveSeconds);
  appendText(connect, "counting-subscriber-" + std::to_string(getpid()));
  if (user) appendText(connect, user);
  if (pass) appendText(connect, pass);
  std::string sub{0, 1};  // packet id 1
  appendText(sub, filter);
  sub.push_back(0);  // QoS 0
  if (!sendAll(fd, packet(0x10, connect)) || !sendAll(fd, packet(0x82, sub))) {
    close(fd);
    return -1;
  }
  PacketReader reader;
  bool connected = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && reader.read(fd, 100)) {
    uint8_t header = 0;
    std::string_view body;
    while (reader.next(header, body)) {
      if (header == 0x20) {  // CONNACK: return code in its second byte
        connected = body.size() >= 2 && body[1] == 0;
      } else if (header == 0x90) {  // SUBACK: 0x80 refuses
        if (connected && body.size() >= 3 && static_cast<uint8_t>(body[2]) != 0x80) return fd;
        connected = false;
      }
      if (!connected) {
        close(fd);
        return -1;
      }
    }
  }
  close(fd);
  return -1;
}

// The topic and payload of a QoS 0 PUBLISH body.
bool publication(std::string_view body, std::string_view& topic, std::string_view& payload) {
  if (body.size() < 2) return false;
  const size_t length = static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]);
  if (body.size() < 2 + length) return false;
  topic = body.substr(2, length);
  payload = body.substr(2 + length);
  return true;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// {"total":N,"windows":[...],"intervals_ms":{...}} without the closing brace.
void writeCounts(FILE* out, const Counts& c) {
  double sum = 0;
  for (double v : c.intervalsMs) sum += v;
  std::fprintf(out, "{\"total\":%ld,\"windows\":[", c.total);
  for (size_t i = 0; i < c.windows.size(); ++i) std::fprintf(out, "%s%ld", i ? "," : "", c.windows[i]);
  std::fprintf(out, "],\"intervals_ms\":{\"count\":%zu,\"mean\":%.4f,\"p50\":%.4f,\"p99\":%.4f}",
               c.intervalsMs.size(), c.intervalsMs.empty() ? 0 : sum / static_cast<double>(c.intervalsMs.size()),
               percentile(c.intervalsMs, 0.5), percentile(c.intervalsMs, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::microseconds readEvery{0};
  if (argc > 2 && std::string_view(argv[1]) == "--read-every-us") {
    readEvery = std::chrono::microseconds(std::atol(argv[2]));
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s [--read-every-us N] HOST TOPIC SECONDS OUT.json [USER PASS]\n", argv[0]);
    return 2;
  }
  State s;
  s.topic = argv[2];
  s.wildcard = s.topic.find_first_of("+#") != std::string::npos;
  s.seconds = std::atof(argv[3]);
  const char* user = argc >= 7 ? argv[5] : nullptr;
  const char* pass = argc >= 7 ? argv[6] : nullptr;
  int fd = subscribe(argv[1], s.topic, user, pass);
  if (fd < 0) {
    std::fprintf(stderr, "cannot subscribe\n");
    return 1;
  }
  std::fprintf(stdout, "subscribed\n");
  std::fflush(stdout);
  std::signal(SIGTERM, onTerminate);
  const auto begin = Clock::now();
  auto lastSent = begin;
  PacketReader reader;
  while (!s.done && !terminated) {
    // Ends by the clock too: SECONDS after the first message, or 2 * SECONDS without any.
    const auto now = Clock::now();
    if ((s.started && now - s.first > std::chrono::duration<double>(s.seconds)) ||
        (!s.started && now - begin > std::chrono::duration<double>(2 * s.seconds))) {
      break;
    }
    if (fd < 0) {  // the connection went: again, until the clock ends it
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fd = subscribe(argv[1], s.topic, user, pass);
      reader = PacketReader{};
      lastSent = Clock::now();
      continue;
    }
    if (now - lastSent > std::chrono::seconds(kKeepAliveSeconds / 2)) {
      sendAll(fd, std::string{static_cast<char>(0xc0), 0});  // PINGREQ
      lastSent = now;
    }
    if (!reader.read(fd, 100)) {
      close(fd);
      fd = -1;
      continue;
    }
    // Acknowledges at once instead of delaying the ACK: a broker that holds
    // small segments back until the last one is acknowledged (Nagle, its
    // default) would otherwise wait for the delayed ACK and add jitter of
    // its own to the intervals. The kernel leaves quick-ACK mode by itself,
    // so it is set again after every read.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    const auto arrived = Clock::now();
    uint8_t header = 0;
    std::string_view body, topic, payload;
    while (reader.next(header, body)) {
      if ((header & 0xf0) == 0x30 && (header & 0x06) == 0 && publication(body, topic, payload)) {
        onMessage(s, topic, payload, arrived);
      }
    }
    if (readEvery.count() > 0) std::this_thread::sleep_until(arrived + readEvery);
  }
  const double cpuCores =
      s.started ? (cpuSeconds() - s.cpuAtFirst) / std::chrono::duration<double>(Clock::now() - s.first).count() : 0;
  FILE* out = std::fopen(argv[4], "w");
  writeCounts(out, s.all);
  if (s.wildcard) {
    std::fprintf(out, ",\"topics\":{");
    bool first = true;
    for (const auto& [topic, counts] : s.perTopic) {
      std::fprintf(out, "%s\"%s\":", first ? "" : ",", topic.c_str());
      writeCounts(out, counts);
      std::fprintf(out, "}");
      first = false;
    }
    std::fprintf(out, "}");
  }
  if (!s.probeDelaysMs.empty()) {
    std::fprintf(out, ",\"probe_delay_ms\":{\"count\":%zu,\"p50\":%.4f,\"p99\":%.4f,\"max\":%.4f}",
                 s.probeDelaysMs.size(), percentile(s.probeDelaysMs, 0.5), percentile(s.probeDelaysMs, 0.99),
                 *std::max_element(s.probeDelaysMs.begin(), s.probeDelaysMs.end()));
  }
  std::fprintf(out, ",\"cpu_cores\":%.4f}\n", cpuCores);
  std::fclose(out);
  if (fd >= 0) {
    sendAll(fd, std::string{static_cast<char>(0xe0), 0});  // DISCONNECT
    close(fd);
  }
  return 0;
}
