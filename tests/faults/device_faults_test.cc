// A truck's faults driven step by step, as its task drives them: the drift
// of the reported position, offline spells with and without their buffer,
// records sent twice or late, the truck's clock, and the same draws from
// the same seed.
#include "core/service/faults/device_faults.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace uvivi {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 500ms;  // the pause after every position

// Starts from a default Scenario, so a test sets only the faults it is about and relies on the
// others staying off.
std::shared_ptr<const Scenario> scenarioWith(const std::function<void(Scenario&)>& set) {
  Scenario s;
  set(s);
  return std::make_shared<const Scenario>(s);
}

// What a truck sent, record by record, as its task would send it: `n`
// records "r<k>", each followed by its pause, what was kept sent once the
// truck is back, the held record at the end.
struct Sent {
  std::vector<OutMessage> messages;
  std::vector<bool> onlineAtRecord;
};

// The order of calls matters: draw, route, send and count, then advance the time. Counting is left
// to the caller through noteSentNow and noteSent, so a message pushed without its note would make
// the counts disagree with what was sent.
Sent drive(DeviceFaults& faults, int n) {
  Sent out;
  for (int k = 0; k < n; ++k) {
    // Read before advance, which may change it, so entry k is the state in which record k was
    // routed.
    out.onlineAtRecord.push_back(faults.online());
    const RecordFaults draws = faults.drawRecord();
    const std::string payload = fmt::format("r{}", k);
    DeviceFaults::RecordRoute route = faults.route(payload, draws);
    if (route.sendNow) {
      faults.noteSentNow(draws, false);
      out.messages.push_back(OutMessage{TopicKind::kData, payload});
      // The second copy is noted separately with true, which is how it gets counted as a
      // duplicate.
      if (route.twice) {
        faults.noteSentNow(draws, true);
        out.messages.push_back(OutMessage{TopicKind::kData, payload});
      }
    }
    // An earlier record that was held back goes out right after the current one: with r4 held, the
    // output reads r5, r4.
    if (route.then) {
      faults.noteSent(*route.then);
      out.messages.push_back(*route.then);
    }
    // Kept records are sent before the next one is drawn, so a replay stays in order with what
    // follows it.
    if (faults.advance(kStep)) {
      for (const OutMessage& m : faults.takeKept()) {
        faults.noteSent(m);
        out.messages.push_back(m);
      }
    }
  }
  // While offline the held record is not taken, so it is missing from the output.
  if (faults.online()) {
    if (auto held = faults.takeHeld()) {
      faults.noteSent(*held);
      out.messages.push_back(*held);
    }
  }
  return out;
}

// Works only on payloads made by drive: "r12" gives 12.
int recordNumber(const OutMessage& m) { return std::stoi(m.payload.substr(1)); }

TEST(DeviceFaultsTest, GaussMarkovDriftStaysWithinSigmaAndMovesLittleBetweenNeighbours) {
  constexpr double kSigma = 8;
  Metrics metrics;
  DeviceFaults faults(scenarioWith([](Scenario& s) { s.gpsNoiseM = kSigma; }), 42, &metrics, nullptr, {}, kStep);
  std::vector<double> north, east;
  for (int k = 0; k < 40000; ++k) {
    const RecordFaults d = faults.drawRecord();
    north.push_back(d.northM);
    east.push_back(d.eastM);
    faults.advance(kStep);
  }
  for (const auto* axis : {&north, &east}) {
    double sum = 0, squares = 0, steps = 0, largest = 0;
    for (size_t k = 0; k < axis->size(); ++k) {
      sum += (*axis)[k];
      squares += (*axis)[k] * (*axis)[k];
      largest = std::max(largest, std::fabs((*axis)[k]));
      if (k > 0) steps += std::fabs((*axis)[k] - (*axis)[k - 1]);
    }
    const double n = static_cast<double>(axis->size());
    const double mean = sum / n;
    const double sd = std::sqrt(squares / n - mean * mean);
    // 40,000 steps of 0.5 s are about 330 correlation times of 60 s.
    EXPECT_NEAR(sd, kSigma, 0.2 * kSigma);
    EXPECT_LT(std::fabs(mean), 0.3 * kSigma);
    EXPECT_LT(largest, 6 * kSigma);
    // sigma * sqrt(2 (1 - exp(-0.5/60))) ~ 0.13 sigma per step, against
    // 1.13 sigma between independent draws.
    EXPECT_LT(steps / (n - 1), 0.2 * kSigma);
  }
  // No other fault was drawn, and the reported position moves by metres.
  const RecordFaults d = faults.drawRecord();
  EXPECT_FALSE(d.glitch || d.duplicate || d.outOfOrder || d.malformation != Malformation::kNone);
  const auto [lat, lon] = faults.reportedPosition(44.0, 89.0, d);
  EXPECT_NEAR((lat - 44.0) * 111320, d.northM, 1e-6);
  EXPECT_NEAR((lon - 89.0) * 111320 * std::cos(44.0 * M_PI / 180), d.eastM, 1e-6);
}

TEST(DeviceFaultsTest, AGlitchJumpsKilometresForOneRecord) {
  Metrics metrics;
  DeviceFaults faults(scenarioWith([](Scenario& s) { s.positionGlitchP = 0.1; }), 7, &metrics, nullptr, {}, kStep);
  int glitches = 0;
  for (int k = 0; k < 2000; ++k) {
    const RecordFaults d = faults.drawRecord();
    const double jump = std::hypot(d.northM, d.eastM);
    if (d.glitch) {
      ++glitches;
      EXPECT_GE(jump, 3000);
      EXPECT_LE(jump, 10000);
    } else {
      EXPECT_EQ(jump, 0);
    }
  }
  EXPECT_NEAR(glitches, 200, 60);
}

TEST(DeviceFaultsTest, StoreAndForwardSendsEveryRecordInOrderAndCountsTheReplayed) {
  Metrics metrics;
  auto view = std::make_shared<TruckView>(1, "route2");
  DeviceFaults faults(scenarioWith([](Scenario& s) {
                        s.signalLoss = SignalLoss{5, 10, /*storeAndForward=*/true, 100000};
                      }),
                      3, &metrics, view, {}, kStep);
  const Sent sent = drive(faults, 3000);
  const auto offline = static_cast<uint64_t>(std::count(sent.onlineAtRecord.begin(), sent.onlineAtRecord.end(), false));
  ASSERT_GT(offline, 500u) << "the scenario must give offline spells";
  const uint64_t keptAtEnd = faults.kept();
  ASSERT_EQ(sent.messages.size() + keptAtEnd, 3000u);
  for (size_t k = 0; k < sent.messages.size(); ++k) {
    EXPECT_EQ(recordNumber(sent.messages[k]), static_cast<int>(k));
    // A record made offline is sent as replayed, and only such a one.
    EXPECT_EQ(sent.messages[k].replayed, !sent.onlineAtRecord[k]) << k;
  }
  const auto replayed = static_cast<uint64_t>(faults.counts()[static_cast<size_t>(FaultKind::kReplayed)]);
  EXPECT_EQ(replayed + keptAtEnd, offline);
  EXPECT_EQ(metrics.faultsInjected[static_cast<size_t>(FaultKind::kReplayed)].load(), replayed);
  EXPECT_EQ(metrics.recordsBuffered.load(), static_cast<int64_t>(keptAtEnd));
  EXPECT_EQ(view->snapshot().faults[static_cast<size_t>(FaultKind::kReplayed)], replayed);
  EXPECT_EQ(faults.counts()[static_cast<size_t>(FaultKind::kDroppedOffline)], 0u);
}

TEST(DeviceFaultsTest, AFullBufferDropsTheOldestAndWithoutItEveryOfflineRecordIsLost) {
  struct Case {
    bool storeAndForward;
    int64_t bufferMax;
  };
  for (const Case c : {Case{true, 4}, Case{false, 4}, Case{true, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.storeAndForward << " " << c.bufferMax);
    Metrics metrics;
    std::optional<DeviceFaults> faults(std::in_place,
                                       scenarioWith([&](Scenario& s) {
                                         s.signalLoss = SignalLoss{5, 10, c.storeAndForward, c.bufferMax};
                                       }),
                                       11, &metrics, nullptr, Instant{}, kStep);
    const Sent sent = drive(*faults, 3000);
    // A spell's records are sent only when it ended, and then the last
    // bufferMax of them: the spell's first ones are missing.
    std::set<int> arrived;
    for (const OutMessage& m : sent.messages) arrived.insert(recordNumber(m));
    const bool keeps = c.storeAndForward && c.bufferMax > 0;
    int k = 0;
    uint64_t missing = 0;
    while (k < 3000) {
      if (sent.onlineAtRecord[static_cast<size_t>(k)]) {
        EXPECT_TRUE(arrived.count(k)) << k;
        ++k;
        continue;
      }
      int end = k;
      while (end < 3000 && !sent.onlineAtRecord[static_cast<size_t>(end)]) ++end;
      if (end == 3000) break;  // the last spell outlives the drive
      for (int r = k; r < end; ++r) {
        const bool kept = keeps && r >= end - c.bufferMax;
        EXPECT_EQ(arrived.count(r) == 1, kept) << r;
        missing += kept ? 0 : 1;
      }
      k = end;
    }
    const int64_t lastSpell = 3000 - k;
    const uint64_t inLastSpell = faults->kept();
    EXPECT_EQ(inLastSpell, static_cast<uint64_t>(keeps ? std::min(lastSpell, c.bufferMax) : 0));
    const uint64_t dropped = faults->counts()[static_cast<size_t>(FaultKind::kDroppedOffline)];
    EXPECT_EQ(dropped, missing + static_cast<uint64_t>(lastSpell) - inLastSpell);
    EXPECT_EQ(sent.messages.size() + dropped + inLastSpell, 3000u);
    // What the truck still keeps when it ends is lost with it.
    faults.reset();
    EXPECT_EQ(metrics.faultsInjected[static_cast<size_t>(FaultKind::kDroppedOffline)].load(), dropped + inLastSpell);
    EXPECT_EQ(metrics.recordsBuffered.load(), 0);
  }
}

TEST(DeviceFaultsTest, DuplicatesAndLateRecordsAreCountedAsTheyAreSent) {
  Metrics metrics;
  DeviceFaults faults(scenarioWith([](Scenario& s) {
                        s.duplicateP = 0.15;
                        s.outOfOrderP = 0.15;
                      }),
                      5, &metrics, nullptr, {}, kStep);
  const Sent sent = drive(faults, 5000);
  uint64_t duplicates = 0, inversions = 0;
  std::set<int> seen;
  for (size_t k = 0; k < sent.messages.size(); ++k) {
    const int r = recordNumber(sent.messages[k]);
    seen.insert(r);
    if (k == 0) continue;
    const int before = recordNumber(sent.messages[k - 1]);
    duplicates += r == before;
    inversions += r < before;
    // A late record comes right after the one made after it.
    if (r < before) {
      EXPECT_EQ(r + 1, before);
    }
  }
  EXPECT_EQ(seen.size(), 5000u) << "every record arrives";
  EXPECT_EQ(duplicates, faults.counts()[static_cast<size_t>(FaultKind::kDuplicate)]);
  EXPECT_EQ(inversions, faults.counts()[static_cast<size_t>(FaultKind::kOutOfOrder)]);
  EXPECT_NEAR(static_cast<double>(duplicates), 5000 * 0.15 * 0.85, 150);
  EXPECT_GT(inversions, 400u);
  EXPECT_EQ(metrics.faultsInjected[static_cast<size_t>(FaultKind::kDuplicate)].load(), duplicates);
}

TEST(DeviceFaultsTest, TheSameSeedGivesTheSameFaultsAtTheSameRecords) {
  const auto scenario = scenarioWith([](Scenario& s) {
    s.gpsNoiseM = 5;
    s.duplicateP = 0.1;
    s.outOfOrderP = 0.1;
    s.malformedP = 0.1;
    s.positionGlitchP = 0.05;
    s.clockSkewS = 30;
    s.signalLoss = SignalLoss{3, 3, true, 10};
  });
  const auto run = [&](uint64_t seed) {
    DeviceFaults faults(scenario, seed, nullptr, nullptr, {}, kStep);
    std::vector<std::string> sequence;
    for (const OutMessage& m : drive(faults, 2000).messages) {
      sequence.push_back(m.payload + (m.malformed ? "m" : "") + (m.glitch ? "g" : "") +
                         (m.swapped ? "s" : "") + (m.replayed ? "r" : ""));
    }
    return std::pair{sequence, faults.deviceTime(Instant{1000, 0})};
  };
  EXPECT_EQ(run(99), run(99));
  EXPECT_NE(run(99).first, run(100).first);
}

TEST(DeviceFaultsTest, TheTrucksClockIsOffsetAndDrifts) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    DeviceFaults faults(scenarioWith([](Scenario& s) {
                          s.clockSkewS = 120;
                          s.clockDriftPpm = 1000;
                        }),
                        seed, nullptr, nullptr, Instant{1000000, 0}, kStep);
    const auto offsetAt = [&](int64_t seconds) {
      return static_cast<double>(nanosecondsBetween(faults.deviceTime(Instant{seconds, 250000000}),
                                                    Instant{seconds, 250000000})) / 1e9;
    };
    const double skew = offsetAt(1000000);
    EXPECT_LE(std::fabs(skew), 120.0);
    // A day later the clock has drifted by at most 1000 ppm of it.
    const double drift = offsetAt(1000000 + 86400) - skew;
    EXPECT_LE(std::fabs(drift), 86.4 + 1e-6);
  }
  DeviceFaults exact(scenarioWith([](Scenario&) {}), 1, nullptr, nullptr, {}, kStep);
  EXPECT_EQ(exact.deviceTime(Instant{5, 6}), (Instant{5, 6}));
}

// Means far below one record's pause, down to the smallest doubles, once
// spun the spell computation for ever; every spell is now one pause at
// least, and a step of hours ends all the same.
TEST(DeviceFaultsTest, TinySpellMeansGiveSpellsOfOnePauseAndEveryStepEnds) {
  for (const double mean : {1e-6, 1e-9, 1e-320, 4.9e-324}) {
    SCOPED_TRACE(mean);
    DeviceFaults faults(scenarioWith([&](Scenario& s) { s.signalLoss = SignalLoss{mean, mean, false, 10}; }), 9,
                        nullptr, nullptr, {}, kStep);
    // Each pause ends a spell: the truck is online at every other record.
    std::vector<bool> online;
    for (int k = 0; k < 2000; ++k) {
      online.push_back(faults.online());
      faults.advance(kStep);
    }
    for (size_t k = 1; k < online.size(); ++k) ASSERT_NE(online[k], online[k - 1]) << k;
    // Steps of many thousand pauses, and the longest a step can be.
    int onlineAfterLongSteps = 0;
    for (int k = 0; k < 400; ++k) {
      faults.advance(k % 2 == 0 ? std::chrono::nanoseconds(3h) : std::chrono::nanoseconds::max());
      onlineAfterLongSteps += faults.online() ? 1 : 0;
    }
    EXPECT_GT(onlineAfterLongSteps, 120);
    EXPECT_LT(onlineAfterLongSteps, 280);
  }
}

TEST(DeviceFaultsTest, AfterAnOnlineSpellOfOnePauseATruckStaysInItsLongOfflineSpell) {
  DeviceFaults faults(scenarioWith([](Scenario& s) { s.signalLoss = SignalLoss{1e-9, 1e6, false, 10}; }), 4,
                      nullptr, nullptr, {}, kStep);
  EXPECT_TRUE(faults.online());
  faults.advance(kStep);
  EXPECT_FALSE(faults.online());
  for (int k = 0; k < 10; ++k) {
    faults.advance(1min);
    ASSERT_FALSE(faults.online()) << k;
  }
}

TEST(DeviceFaultsTest, PlatesAreWellFormedAndDistinct) {
  const std::regex plate("蒙K[0-9A-HJ-NP-Z]{5}");
  std::set<std::string> plates;
  for (int64_t id = 1; id <= 50000; ++id) {
    const std::string p = plateOfTruck(id);
    ASSERT_TRUE(std::regex_match(p, plate)) << p;
    plates.insert(p);
  }
  // Independent random picks would give about 27 clashes among 50,000, so the plate must follow
  // from the id in a way that avoids them.
  EXPECT_EQ(plates.size(), 50000u);
}

}  // namespace
}  // namespace uvivi
