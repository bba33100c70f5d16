// The service's counters, gauges and the telemetry publish histogram, read
// by /metrics, /fleet and the end-of-run summary. Every member is an atomic
// written where the event happens (relaxed: each counts on its own), so
// that reading never holds up a truck or a request; only the counts whose
// labels are texts (request paths) take a short lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/state/fleets.h"
#include "core/service/state/scenario.h"
#include "core/service/state/topics.h"

namespace uvivi {


// Why a connection attempt failed, and why a connection was lost, as the
// metrics label them.
enum class ConnectFailureCause { kRefused, kNotAuthorised, kTimeout, kTls, kOther };
inline constexpr size_t connectFailureCauses = 5;
inline constexpr std::array<const char*, connectFailureCauses> connectFailureCauseNames = {
    "refused", "not_authorised", "timeout", "tls", "other"};
ConnectFailureCause connectFailureCause(std::string_view reason);

enum class LossCause { kPingTimeout, kClosed, kOther };
inline constexpr size_t lossCauses = 3;
inline constexpr std::array<const char*, lossCauses> lossCauseNames = {"ping_timeout", "closed", "other"};
LossCause lossCause(std::string_view reason);

// Why a publication failed, from the client's text for it.
enum class PublishFailureCause { kNotConnected, kConnectionLost, kRefused, kClientClosed, kTooLarge, kOther };
inline constexpr size_t publishFailureCauses = 6;
inline constexpr std::array<const char*, publishFailureCauses> publishFailureCauseNames = {
    "not_connected", "connection_lost", "refused", "client_closed", "too_large", "other"};
PublishFailureCause publishFailureCause(std::string_view reason);

inline constexpr size_t driverStatusKinds = 5;

// Counts by a key of a small, bounded set (request paths of the routes and
// status codes). Any thread.
template <typename Key>
class KeyedCounts {
 public:
  void add(Key key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++counts_[std::move(key)];
  }
  std::map<Key, uint64_t> snapshot() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return counts_;
  }

 private:
  mutable Mutex mu_;
  std::map<Key, uint64_t> counts_ GUARDED_BY(mu_);
};

struct TopicCounters {
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> payloadBytes{0};  // of the published messages
};

// A histogram of durations with fixed upper bounds (seconds), as Prometheus
// reads one: cumulative buckets, a sum and a count.
class DurationHistogram {
 public:
  static constexpr std::array<double, 14> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                    0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
  void observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<uint64_t, bounds.size() + 1> buckets{};  // not cumulative; the last one is above every bound
    uint64_t count = 0;                                 // the sum of the buckets
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, bounds.size() + 1> buckets_{};
  std::atomic<int64_t> sumNanoseconds_{0};
};

struct Metrics {
  // The topics as the settings give them (with their placeholders), set at
  // start-up: the label of each kind's counters.
  TopicTexts topicNames = defaultTopics();
  std::array<TopicCounters, topicKinds> topics;
  std::array<std::atomic<uint64_t>, 3> publishedAtQos{};  // publications that completed, per QoS level

  std::atomic<uint64_t> brokerConnectionsMade{0};
  std::atomic<int64_t> brokerClientsConnected{0};  // clients whose link is up now
  // Attempts that did not end in an accepted session, and losses, by cause.
  std::array<std::atomic<uint64_t>, connectFailureCauses> connectFailures{};
  std::array<std::atomic<uint64_t>, lossCauses> connectionLosses{};
  std::array<std::atomic<uint64_t>, publishFailureCauses> publishFailures{};

  std::array<std::atomic<uint64_t>, kMaxFleets> trucksStarted{};  // by the fleet's index
  // Trucks that did not take the road because no connection of their own
  // fitted in the open-file limit.
  std::atomic<uint64_t> trucksRefusedOpenFiles{0};
  // Lines of runs' truth that were lost (a full queue, a failed disk), once
  // a run wrote one.
  std::atomic<bool> truthWritten{false};
  std::atomic<uint64_t> truthLinesDropped{0};
  std::atomic<uint64_t> runsStarted{0};
  std::atomic<uint64_t> runsEnded{0};
  std::atomic<int64_t> httpConnectionsOpen{0};
  KeyedCounts<std::pair<std::string, int>> httpRequests;  // answered, by path and status code
  // Alarms whose publication completed, by driver status (in the order of
  // the statuses the trucks draw from).
  std::array<std::atomic<uint64_t>, driverStatusKinds> alarmsPublished{};

  // What scenarios injected, by kind, and the messages trucks keep now in
  // offline spells.
  std::array<std::atomic<uint64_t>, faultKinds> faultsInjected{};
  std::atomic<int64_t> recordsBuffered{0};

  DurationHistogram telemetryPublish;  // publish to completion, telemetry records
  // Taken when the service's state is made, at the start of the process.
  const std::chrono::system_clock::time_point processStarted = std::chrono::system_clock::now();
};

}  // namespace uvivi
