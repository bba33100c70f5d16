// Benchmark subscriber: counts the messages of one topic in 1-second windows
// and, per "vehicle_id", the intervals between consecutive records.
//
//   counting_subscriber HOST TOPIC SECONDS OUT.json [USER PASS]
//
// Counting starts with the first message and lasts SECONDS (or until SIGTERM).
// OUT.json gets
// {"windows":[...],"total":N,"intervals_ms":{"mean":..,"p50":..,"p99":..,"count":..}}.
// TOPIC may be a filter with wildcards ("vehicle/sim/data/+"): one subscriber
// then carries several publishers' topics, and OUT.json also gets the same
// figures per topic under "topics".
#include <mosquitto.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The figures of one topic, or of all together.
struct Counts {
  std::vector<long> windows;
  long total = 0;
  std::unordered_map<std::string, Clock::time_point> lastSeen;
  std::vector<double> intervalsMs;
};

struct State {
  std::string topic;
  bool wildcard = false;
  double seconds = 15;
  bool started = false;
  Clock::time_point first;
  Counts all;
  std::unordered_map<std::string, Counts> perTopic;
  std::atomic<bool> done{false};
};

std::atomic<bool> terminated{false};
void onTerminate(int) { terminated = true; }

void count(Counts& c, size_t window, Clock::time_point now, const struct mosquitto_message* m) {
  if (c.windows.size() <= window) c.windows.resize(window + 1, 0);
  ++c.windows[window];
  ++c.total;
  const char* p = static_cast<const char*>(m->payload);
  const char* end = p + m->payloadlen;
  const char* key = static_cast<const char*>(memmem(p, static_cast<size_t>(m->payloadlen), "\"Truck-", 7));
  if (!key) return;
  const char* close = static_cast<const char*>(memchr(key + 1, '"', static_cast<size_t>(end - key - 1)));
  if (!close) return;
  std::string id(key + 1, close);
  auto it = c.lastSeen.find(id);
  if (it != c.lastSeen.end()) {
    c.intervalsMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    it->second = now;
  } else {
    c.lastSeen.emplace(std::move(id), now);
  }
}

void onMessage(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
  auto* s = static_cast<State*>(obj);
  if (s->done) return;
  if (s->wildcard) {
    bool matches = false;
    if (mosquitto_topic_matches_sub(s->topic.c_str(), m->topic, &matches) != MOSQ_ERR_SUCCESS || !matches) return;
  } else if (s->topic != m->topic) {
    return;
  }
  const auto now = Clock::now();
  if (!s->started) {
    s->started = true;
    s->first = now;
  }
  const double elapsed = std::chrono::duration<double>(now - s->first).count();
  if (elapsed >= s->seconds) {
    s->done = true;
    return;
  }
  const auto window = static_cast<size_t>(elapsed);
  count(s->all, window, now, m);
  if (s->wildcard) count(s->perTopic[m->topic], window, now, m);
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
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST TOPIC SECONDS OUT.json [USER PASS]\n", argv[0]);
    return 2;
  }
  State s;
  s.topic = argv[2];
  s.wildcard = s.topic.find_first_of("+#") != std::string::npos;
  s.seconds = std::atof(argv[3]);
  mosquitto_lib_init();
  struct mosquitto* mosq = mosquitto_new(nullptr, true, &s);
  if (argc >= 7) mosquitto_username_pw_set(mosq, argv[5], argv[6]);
  mosquitto_message_callback_set(mosq, onMessage);
  if (mosquitto_connect(mosq, argv[1], 1883, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  mosquitto_subscribe(mosq, nullptr, s.topic.c_str(), 0);
  std::fprintf(stdout, "subscribed\n");
  std::fflush(stdout);
  std::signal(SIGTERM, onTerminate);
  const auto begin = Clock::now();
  while (!s.done && !terminated) {
    // Ends by the clock too: SECONDS after the first message, or 2 * SECONDS without any.
    const auto now = Clock::now();
    if ((s.started && now - s.first > std::chrono::duration<double>(s.seconds)) ||
        (!s.started && now - begin > std::chrono::duration<double>(2 * s.seconds))) {
      break;
    }
    // Acknowledges at once instead of delaying the ACK: a broker that holds
    // small segments back until the last one is acknowledged (Nagle, its
    // default) would otherwise wait for the delayed ACK and add jitter of
    // its own to the intervals.
    if (const int fd = mosquitto_socket(mosq); fd >= 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    if (mosquitto_loop(mosq, 100, 1000) != MOSQ_ERR_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mosquitto_reconnect(mosq);
    }
  }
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
  std::fprintf(out, "}\n");
  std::fclose(out);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  return 0;
}
