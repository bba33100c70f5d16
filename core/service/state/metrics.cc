#include "core/service/state/metrics.h"

#include <algorithm>

namespace uvivi {

void DurationHistogram::observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(d.count(), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += s.buckets[i];
  }
  s.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// From the texts of the client and its library (mosquitto_strerror,
// mosquitto_connack_string, strerror).
ConnectFailureCause connectFailureCause(std::string_view reason) {
  const auto has = [&](std::string_view part) { return reason.find(part) != std::string_view::npos; };
  if (reason.starts_with("TLS ")) return ConnectFailureCause::kTls;
  if (has("not authorised") || has("bad user name or password")) return ConnectFailureCause::kNotAuthorised;
  if (has("timed out")) return ConnectFailureCause::kTimeout;
  if (has("refused") || has("Refused")) return ConnectFailureCause::kRefused;
  return ConnectFailureCause::kOther;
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
