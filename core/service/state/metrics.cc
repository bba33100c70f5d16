#include "core/service/state/metrics.h"

#include <cctype>

#include <algorithm>

namespace uvivi {

void DurationHistogram::observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Finds the first bound not below the value: with bounds 1 and 5, both 3 s and 5 s go to index 1
  // and 6 s to index 2. So buckets_ needs one more place than bounds.
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(d.count(), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // The count is summed from the buckets just read, so the two agree; the sum of seconds may
    // differ by an observation under way.
    s.count += s.buckets[i];
  }
  s.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// From the texts of the client and its library (mosquitto_strerror,
// mosquitto_connack_string, strerror).
// MQTT 3.1.1 and 5 word the same refusal differently ("not authorised", "Not
// authorized"): the texts are compared in lower case.
ConnectFailureCause connectFailureCause(std::string_view reason) {
  if (reason.starts_with("TLS ")) return ConnectFailureCause::kTls;
  std::string lower(reason);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // Comes before "refused", as the library's "Connection Refused: not authorised." contains both.
  // The shortened word covers both spellings.
  if (has("not authori") || has("bad user name or password")) return ConnectFailureCause::kNotAuthorised;
  if (has("timed out")) return ConnectFailureCause::kTimeout;
  if (has("refused")) return ConnectFailureCause::kRefused;
  return ConnectFailureCause::kOther;
}

// From the client's own texts (mqtt_client.cc) and the library's.
PublishFailureCause publishFailureCause(std::string_view reason) {
  if (reason.starts_with("connection lost")) return PublishFailureCause::kConnectionLost;
  if (reason.starts_with("the broker refused")) return PublishFailureCause::kRefused;
  if (reason == "client closed") return PublishFailureCause::kClientClosed;
  if (reason.starts_with("message too large")) return PublishFailureCause::kTooLarge;
  if (reason.find("not currently connected") != std::string_view::npos) return PublishFailureCause::kNotConnected;
  return PublishFailureCause::kOther;
}

LossCause lossCause(std::string_view reason) {
  if (reason.starts_with("ping time-out") || reason.find("keep-alive") != std::string_view::npos) {
    return LossCause::kPingTimeout;
  }
  if (reason.find("connection was lost") != std::string_view::npos ||
      reason.find("Connection reset") != std::string_view::npos) {
    return LossCause::kClosed;
  }
  return LossCause::kOther;
}

}  // namespace uvivi
