#include "core/service/faults/device_faults.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "core/service/text/durations.h"

namespace uvivi {
namespace {

constexpr double kMetresPerDegree = 111320.0;  // of latitude, and of longitude at the equator
constexpr double kGlitchShortestM = 3000;
constexpr double kGlitchLongestM = 10000;
constexpr size_t kRecordFields = 27;
// Past this many spells within one step of simulated time, where the truck
// ends up is drawn as after a long time instead of spell by spell.
constexpr int kMostSpellsPerStep = 64;

int64_t secondsToNanoseconds(double s) { return saturatingNanoseconds(s * 1e9); }

}  // namespace

// Writes the id in base 34, last sign first, padded with zeros: 343 is 10 * 34 + 3 and gives
// "蒙K000A3". The sign of the id is dropped, so 7 and -7 share a plate.
std::string plateOfTruck(int64_t truckId) {
  static constexpr std::string_view kSigns = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  constexpr int64_t kBase = static_cast<int64_t>(kSigns.size());
  int64_t n = truckId < 0 ? -truckId : truckId;
  std::string signs(5, '0');
  for (size_t k = signs.size(); k-- > 0;) {
    signs[k] = kSigns[static_cast<size_t>(n % kBase)];
    n /= kBase;
  }
  return "蒙K" + signs;
}

DeviceFaults::DeviceFaults(std::shared_ptr<const Scenario> scenario, uint64_t seed, Metrics* metrics,
                           std::shared_ptr<TruckView> view, Instant startedAt, std::chrono::nanoseconds shortestSpell)
    : scenario_(std::move(scenario)),
      engine_(seed),
      metrics_(metrics),
      view_(std::move(view)),
      startedAt_(startedAt),
      shortestSpell_(std::max<int64_t>(1, shortestSpell.count())) {
  // The draws of the truck's life begin with its clock and its first spell.
  skewS_ = (uniform() * 2 - 1) * scenario_->clockSkewS;
  driftPpm_ = (uniform() * 2 - 1) * scenario_->clockDriftPpm;
  if (scenario_->signalLoss) spellLeft_ = drawSpell(true);
  if (view_) view_->setLink(false, 0);
}

DeviceFaults::~DeviceFaults() {
  const uint64_t lost = kept_.size() + (held_ ? 1 : 0);
  if (lost > 0) count(FaultKind::kDroppedOffline, lost);
  // The held record never entered the gauge, so only the kept ones are taken off.
  if (metrics_) metrics_->recordsBuffered.fetch_sub(static_cast<int64_t>(kept_.size()), std::memory_order_relaxed);
}

// Scales the top 53 bits of a draw to [0, 1), which a double holds exactly. The standard fixes the
// engine's output but not that of its distributions, so this gives the same values with any
// library.
double DeviceFaults::uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

std::pair<double, double> DeviceFaults::gaussianPair() {
  // Box-Muller: two independent values from two uniform draws, the same
  // sequence on every platform.
  const double u1 = 1.0 - uniform();  // (0, 1]
  const double u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  return {r * std::cos(a), r * std::sin(a)};
}

// Inverts the exponential distribution: with a mean of 600 s, a draw of 0.5 gives about 416 s. As
// uniform() stays below 1, the logarithm is finite.
double DeviceFaults::exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

int64_t DeviceFaults::drawSpell(bool online) {
  const SignalLoss& loss = *scenario_->signalLoss;
  const double drawn = exponential(online ? loss.meanOnlineS : loss.meanOfflineS);
  return std::max(shortestSpell_, secondsToNanoseconds(drawn));
}

void DeviceFaults::count(FaultKind kind, uint64_t n) {
  counts_[static_cast<size_t>(kind)] += n;
  if (metrics_) metrics_->faultsInjected[static_cast<size_t>(kind)].fetch_add(n, std::memory_order_relaxed);
  if (view_) view_->countFault(kind, n);
}

void DeviceFaults::showLink() {
  if (view_) view_->setLink(!online_, kept_.size());
}

bool DeviceFaults::advance(std::chrono::nanoseconds simulated) {
  const int64_t step = simulated.count() > 0 ? simulated.count() : 0;
  now_ = step > std::numeric_limits<int64_t>::max() - now_ ? std::numeric_limits<int64_t>::max() : now_ + step;
  if (!scenario_->signalLoss) return false;
  const SignalLoss& loss = *scenario_->signalLoss;
  const bool wasOnline = online_;
  spellLeft_ -= step;
  for (int spells = 0; spellLeft_ <= 0; ++spells) {
    if (spells == kMostSpellsPerStep) {
      // The step spans many spells: after that long the truck is online
      // with the share of its time that it spends online, and (the spells
      // being memoryless) what is left of its spell is a fresh one.
      const double onlineShare = loss.meanOnlineS / (loss.meanOnlineS + loss.meanOfflineS);
      online_ = uniform() < onlineShare;
      spellLeft_ = drawSpell(online_);
      break;
    }
    online_ = !online_;
    spellLeft_ += drawSpell(online_);
  }
  if (online_ != wasOnline) showLink();
  return online_ && !kept_.empty();
}

// A fault that the scenario leaves off uses no draw. The order of the draws is part of the result:
// moving one would change all later faults of the same seed.
RecordFaults DeviceFaults::drawRecord() {
  const Scenario& s = *scenario_;
  RecordFaults d;
  if (s.gpsNoiseM > 0) {
    // First-order Gauss-Markov: x' = a x + sigma sqrt(1 - a^2) w, with
    // a = exp(-dt / tau) over the simulated time since the last record;
    // the first value is drawn from the stationary distribution.
    const auto [zNorth, zEast] = gaussianPair();
    if (!lastRecordAt_) {
      northM_ = s.gpsNoiseM * zNorth;
      eastM_ = s.gpsNoiseM * zEast;
    } else {
      const double dt = static_cast<double>(now_ - *lastRecordAt_) / 1e9;
      // The weights keep the spread at gpsNoiseM however long the gap. With dt equal to the
      // correlation time, a is about 0.37 and the new noise weighs about 0.93 of gpsNoiseM; after
      // a long gap the old offset hardly matters.
      const double a = std::exp(-dt / s.gpsNoiseCorrelationS);
      const double spread = s.gpsNoiseM * std::sqrt(std::max(0.0, 1 - a * a));
      northM_ = a * northM_ + spread * zNorth;
      eastM_ = a * eastM_ + spread * zEast;
    }
    lastRecordAt_ = now_;
    d.northM = northM_;
    d.eastM = eastM_;
  }
  if (s.positionGlitchP > 0 && uniform() < s.positionGlitchP) {
    d.glitch = true;
    // Between 3 and 10 km in any direction. It is added to this record's offset only, not to
    // northM_ and eastM_, so the next record returns to the slow drift.
    const double distance = kGlitchShortestM + uniform() * (kGlitchLongestM - kGlitchShortestM);
    const double bearing = uniform() * 2 * std::numbers::pi;
    d.northM += distance * std::cos(bearing);
    d.eastM += distance * std::sin(bearing);
  }
  if (s.malformedP > 0 && uniform() < s.malformedP) {
    // The 1 skips kNone: a draw of 0.5 gives 1 + 1, which is kWrongType. The field (0 to 26) and
    // the cut are drawn for each kind, so all kinds use the same number of draws.
    d.malformation = static_cast<Malformation>(1 + static_cast<int>(uniform() * 3));
    d.field = static_cast<size_t>(uniform() * kRecordFields);
    d.cutFraction = uniform();
  }
  if (s.duplicateP > 0) d.duplicate = uniform() < s.duplicateP;
  if (s.outOfOrderP > 0) d.outOfOrder = uniform() < s.outOfOrderP;
  return d;
}

std::pair<double, double> DeviceFaults::reportedPosition(double latitude, double longitude,
                                                         const RecordFaults& draws) const {
  if (draws.northM == 0 && draws.eastM == 0) return {latitude, longitude};
  const double lat = latitude + draws.northM / kMetresPerDegree;
  // Near a pole a metre east is many degrees; the cosine is kept away from 0.
  const double metresPerDegreeEast = kMetresPerDegree * std::max(0.01, std::cos(latitude * std::numbers::pi / 180));
  // At latitude 60 the cosine is 0.5, so 111.32 m east is 0.002 degrees, while the same distance
  // north is 0.001.
  return {lat, longitude + draws.eastM / metresPerDegreeEast};
}

Instant DeviceFaults::deviceTime(const Instant& wall) const {
  if (skewS_ == 0 && driftPpm_ == 0) return wall;
  const double since = static_cast<double>(nanosecondsBetween(wall, startedAt_));
  // Skew plus drift in parts per million: 2 s of skew and 50 ppm over one hour make 2 + 0.18 =
  // 2.18 s.
  const int64_t offset = saturatingNanoseconds(skewS_ * 1e9 + since * driftPpm_ * 1e-6);
  const int64_t ns = static_cast<int64_t>(wall.nanoseconds) + offset % 1000000000;
  int64_t seconds = wall.seconds + offset / 1000000000 + ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Division truncates towards zero, so a clock running behind can leave a negative remainder.
  // Wall time 100.2 s with an offset of -0.5 s gives 100 s and -0.3 s, and borrowing a second
  // makes it 99.7 s.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return Instant{seconds, static_cast<int32_t>(rest)};
}

const std::string& DeviceFaults::deviceTimeText(const Instant& wall) {
  const Instant device = deviceTime(wall);
  if (text_.empty() || device.seconds != textSecond_) {
    text_ = timestampText(device);
    textSecond_ = device.seconds;
  }
  // The caller gets a reference to the cached text, which a call for another second overwrites.
  return text_;
}

bool DeviceFaults::keep(OutMessage message) {
  const SignalLoss& loss = *scenario_->signalLoss;
  if (!loss.storeAndForward || loss.bufferMax <= 0) {
    count(FaultKind::kDroppedOffline);
    if (onDropped_) onDropped_(message);
    return false;
  }
  if (static_cast<int64_t>(kept_.size()) >= loss.bufferMax) {
    if (onDropped_) onDropped_(kept_.front());
    kept_.pop_front();  // the oldest make room
    count(FaultKind::kDroppedOffline);
  } else if (metrics_) {
    metrics_->recordsBuffered.fetch_add(1, std::memory_order_relaxed);
  }
  message.replayed = true;
  kept_.push_back(std::move(message));
  showLink();
  return true;
}

DeviceFaults::RecordRoute DeviceFaults::route(const std::string& payload, const RecordFaults& draws,
                                              const RecordFacts& facts) {
  RecordRoute out;
  const auto stored = [&] {
    OutMessage m{TopicKind::kData, payload};
    m.seq = facts.seq;
    m.dataTime = facts.dataTime;
    m.reported = facts.reported;
    // A malformed record is no record at all: it counts as that alone.
    m.malformed = draws.malformation != Malformation::kNone;
    m.glitch = draws.glitch && !m.malformed;
    return m;
  };
  if (!online_) {
    out.kept = keep(stored());
    out.dropped = !out.kept;
    if (held_) {
      held_->swapped = true;
      keep(std::move(*held_));
      held_.reset();
    }
    return out;
  }
  if (!held_ && draws.outOfOrder) {
    held_ = stored();
    return out;
  }
  out.sendNow = true;
  out.twice = draws.duplicate;
  if (held_) {
    held_->swapped = true;
    out.then = std::move(held_);
    held_.reset();
  }
  return out;
}

bool DeviceFaults::withhold(OutMessage message) {
  if (online_) return false;
  keep(std::move(message));
  return true;
}

std::vector<OutMessage> DeviceFaults::takeKept() {
  std::vector<OutMessage> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  if (metrics_) metrics_->recordsBuffered.fetch_sub(static_cast<int64_t>(out.size()), std::memory_order_relaxed);
  showLink();
  return out;
}

std::optional<OutMessage> DeviceFaults::takeHeld() {
  std::optional<OutMessage> held = std::move(held_);
  // Moving from an optional leaves it engaged. Without the reset the destructor would count this
  // record as dropped.
  held_.reset();
  if (held) held->swapped = false;  // nothing came after it
  return held;
}

void DeviceFaults::noteSentNow(const RecordFaults& draws, bool copy) {
  // A copy counts as a duplicate alone, even when the record is malformed or glitched, since the
  // original has already counted those.
  if (copy) {
    count(FaultKind::kDuplicate);
    return;
  }
  const bool malformed = draws.malformation != Malformation::kNone;
  if (malformed) count(FaultKind::kMalformed);
  if (draws.glitch && !malformed) count(FaultKind::kPositionGlitch);
}

// One message can add to several counts: a glitched record that was held back and then kept
// offline counts as glitch, out of order and replayed.
void DeviceFaults::noteSent(const OutMessage& message) {
  if (message.malformed) count(FaultKind::kMalformed);
  if (message.glitch) count(FaultKind::kPositionGlitch);
  if (message.swapped) count(FaultKind::kOutOfOrder);
  if (message.replayed) count(FaultKind::kReplayed);
}

}  // namespace uvivi
