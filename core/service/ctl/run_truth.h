// A run's truth as reconcile reads it: its run.json and its lines one at a
// time, each counted by its truck and kind as it is read; the counts of
// what became of the messages, the differences with their causes, the
// latency, and the report they make.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/json/json_scanner.h"
#include "core/service/truth/line_file.h"
#include "core/service/truth/truth_log.h"

namespace uvivi::ctl {

// The report keeps its keys in the order written.
using Json = nlohmann::ordered_json;

constexpr std::array<const char*, 3> kKinds = {"telemetry", "event", "alarm"};

// The faults a line names, as bits.
enum FaultBit : uint8_t {
  kDuplicate = 1,
  kOutOfOrder = 2,
  kMalformed = 4,
  kGlitch = 8,
  kDroppedOffline = 16,
  kReplayed = 32,
};
constexpr std::array<std::pair<const char*, uint8_t>, 6> kFaultNames = {{{"duplicate", kDuplicate},
                                                                         {"out_of_order", kOutOfOrder},
                                                                         {"malformed", kMalformed},
                                                                         {"position_glitch", kGlitch},
                                                                         {"dropped_offline", kDroppedOffline},
                                                                         {"replayed", kReplayed}}};

enum class Outcome { kPublished, kReplayed, kFailed, kBuffered, kDroppedOffline, kLostAtStop, kOther };

// What reconcile reads of a truth line.
struct TruthFields {
  int64_t t = 0;
  int64_t truck = 0;
  std::string vin, fleet, kind, topic, outcome, reason, dataTime;
  uint64_t seq = 0;
  uint64_t hash = 0;
  uint8_t faults = 0;
  std::optional<std::pair<double, double>> reported;
  std::optional<std::pair<double, double>> place;  // the true one
  double lon = NAN, lat = NAN;
  void clear() {
    t = truck = 0;
    seq = hash = 0;
    faults = 0;
    vin.clear(), fleet.clear(), kind.clear(), topic.clear(), outcome.clear(), reason.clear(), dataTime.clear();
    reported.reset();
    place.reset();
    lon = lat = NAN;
  }
};

// One line of the truth into `f`; false for a line that is not one.
bool readTruthLine(std::string_view line, TruthFields& f);
Outcome outcomeOf(std::string_view text);
// 0, 1, 2 for telemetry, event, alarm; -1 for another kind.
int kindIndex(std::string_view kind);
bool hexHash(std::string_view text, uint64_t& out);
bool stringValue(JsonScanner& s, std::string& out);
bool integerValue(JsonScanner& s, int64_t& out);

// The fields of one line of an object, by a scanner: the keys wanted are
// read, every other value (a payload among them) is stepped over.
template <typename OnKey>
bool scanObject(std::string_view line, OnKey onKey) {
  JsonScanner s(line);
  s.skipSpace();
  if (s.atEnd() || s.peek() != '{') return false;
  s.advance();
  std::string key;
  s.skipSpace();
  if (!s.atEnd() && s.peek() == '}') return true;
  while (true) {
    key.clear();
    if (!s.objectKey(&key).ok()) return false;
    s.skipSpace();
    if (s.atEnd()) return false;
    if (!onKey(key, s)) return false;
    s.skipSpace();
    if (s.atEnd()) return false;
    if (s.peek() == '}') return true;
    if (s.peek() != ',') return false;
    s.advance();
  }
}

// --- What is counted.

struct Counts {
  uint64_t made = 0, published = 0, failed = 0, received = 0, missing = 0, duplicated = 0, outOfOrder = 0,
           malformed = 0, moved = 0;
  void add(const Counts& o) {
    made += o.made, published += o.published, failed += o.failed, received += o.received, missing += o.missing;
    duplicated += o.duplicated, outOfOrder += o.outOfOrder, malformed += o.malformed, moved += o.moved;
  }
  bool differs() const { return missing || duplicated || outOfOrder || malformed || moved; }
};

struct TruckStats {
  int64_t id = 0;
  std::string vin, fleet;
  std::array<Counts, 3> kinds{};
  std::array<uint64_t, 3> lastSeq{};  // the highest number received, per kind
  std::vector<bool> seen;             // by number: a message of that number had a line
  uint64_t unexplained = 0;
};

// The differences, by what each is and why.
class Causes {
 public:
  void explained(std::string_view what, std::string_view why, uint64_t n = 1) { add(what, why, true, n); }
  void unexplained(std::string_view what, uint64_t n = 1) { add(what, "unexplained", false, n); }
  uint64_t unexplainedTotal() const { return unexplained_; }
  Json json() const {
    Json out = Json::array();
    for (const auto& [key, n] : counts_) {
      out.push_back({{"difference", key.first}, {"cause", key.second}, {"count", n}, {"explained", key.second != "unexplained"}});
    }
    return out;
  }

 private:
  void add(std::string_view what, std::string_view why, bool isExplained, uint64_t n) {
    counts_[{std::string(what), std::string(why)}] += n;
    if (!isExplained) unexplained_ += n;
  }
  std::map<std::pair<std::string, std::string>, uint64_t> counts_;
  uint64_t unexplained_ = 0;
};

// Latency from a truth line's time to the arrival, in 1 ms steps up to 10
// minutes (and the largest seen exactly).
class Latency {
 public:
  void add(int64_t ms) {
    ms = std::max<int64_t>(ms, 0);
    ++buckets_[static_cast<size_t>(std::min<int64_t>(ms, kBuckets - 1))];
    max_ = std::max(max_, ms);
    ++count_;
  }
  Json json() const {
    if (count_ == 0) return nullptr;
    return {{"p50_ms", at(0.50)}, {"p99_ms", at(0.99)}, {"max_ms", max_}, {"count", count_}};
  }

 private:
  static constexpr int64_t kBuckets = 600'000;
  int64_t at(double q) const {
    const auto wanted = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= wanted) return static_cast<int64_t>(i);
    }
    return max_;
  }
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(kBuckets);
  int64_t max_ = 0;
  uint64_t count_ = 0;
};

// The truth being read: run.json, and its lines one at a time, each
// counted by its truck and kind.
class Truth {
 public:
  static Result<std::unique_ptr<Truth>> open(const std::string& dir) {
    std::ifstream in(dir + "/run.json");
    if (!in) return Error(fmt::format("{}/run.json: 无法读取 (不是一次运行的记录目录)", dir));
    Json run = Json::parse(in, nullptr, false);
    if (!run.is_object()) return Error(fmt::format("{}/run.json: 不是 JSON 对象", dir));
    if (!run.contains("truth_version") || run["truth_version"] != kTruthVersion) {
      return Error(fmt::format("{}/run.json: 运行记录版本 {} 不受支持 (本程序读取版本 {})",
                               dir, run.contains("truth_version") ? run["truth_version"].dump() : "(无)", kTruthVersion));
    }
    if (run.value("payload_hash", "") != "xxh64") {
      return Error(fmt::format("{}/run.json: 未知的 payload_hash {}", dir, run.value("payload_hash", "(无)")));
    }
    auto reader = LineFileReader::open(dir + "/truth.ndjson.zst");
    if (!reader.ok()) return reader.error();
    auto truth = std::unique_ptr<Truth>(new Truth(std::move(run), std::move(reader).value()));
    // A file that is not zstd says so at once, before anything is reported.
    if (!truth->peek()) {
      if (!truth->error().empty()) return Error(truth->error());
    }
    return truth;
  }

  const Json& run() const { return run_; }
  // The next line, read and counted; null at the end (or at an error).
  const TruthFields* next() {
    if (!peek()) return nullptr;
    havePeeked_ = false;
    count(peeked_);
    return &peeked_;
  }
  // The next line without taking it.
  const TruthFields* peek() {
    if (havePeeked_) return &peeked_;
    while (reader_->next(line_)) {
      ++lines_;
      if (readTruthLine(line_, peeked_)) {
        havePeeked_ = true;
        return &peeked_;
      }
      ++unreadable_;
    }
    return nullptr;
  }
  const std::string& error() const { return reader_->error(); }

  // Why the truth is not the whole of the run; empty when it is.
  std::vector<std::string> incomplete() const {
    std::vector<std::string> why;
    if (reader_->cutShort()) why.push_back("truth.ndjson.zst 在一帧中间结束 (写入时进程被终止)");
    if (!reader_->error().empty()) why.push_back(reader_->error());
    if (run_.value("complete", false) != true) {
      why.push_back(run_.contains("ended") ? "run.json 记录了丢失的行 (complete: false)"
                                           : "run.json 没有运行结束的记录 (运行未正常结束)");
    }
    if (const auto dropped = run_.value("truth_lines_dropped", uint64_t{0}); dropped > 0) {
      why.push_back(fmt::format("运行时丢失了 {} 行运行记录", dropped));
    }
    if (unreadable_ > 0) why.push_back(fmt::format("{} 行无法读取", unreadable_));
    if (run_.contains("truth_lines") && run_["truth_lines"].is_number_unsigned() &&
        run_["truth_lines"].get<uint64_t>() != lines_ && reader_->error().empty()) {
      why.push_back(fmt::format("run.json 记录 {} 行, 文件中有 {} 行", run_["truth_lines"].get<uint64_t>(), lines_));
    }
    return why;
  }

  TruckStats& truck(int64_t id) {
    auto [it, added] = byId_.try_emplace(id, trucks_.size());
    if (added) {
      trucks_.emplace_back();
      trucks_.back().id = id;
    }
    return trucks_[it->second];
  }
  size_t truckIndex(int64_t id) { return (truck(id), byId_.at(id)); }
  std::vector<TruckStats>& trucks() { return trucks_; }
  uint64_t lines() const { return lines_; }

  // Interned texts (failure reasons), by number.
  uint32_t reasonId(const std::string& reason) {
    auto [it, added] = reasonIds_.try_emplace(reason, static_cast<uint32_t>(reasons_.size()));
    if (added) reasons_.push_back(reason);
    return it->second;
  }
  const std::string& reason(uint32_t id) const { return reasons_.at(id); }

 private:
  Truth(Json run, std::unique_ptr<LineFileReader> reader) : run_(std::move(run)), reader_(std::move(reader)) {}

  // Made: the first line of each number; published: every line that went out.
  void count(const TruthFields& f) {
    const int k = kindIndex(f.kind);
    if (k < 0 || f.seq == 0) return;
    TruckStats& t = truck(f.truck);
    if (t.vin.empty()) t.vin = f.vin, t.fleet = f.fleet;
    if (t.seen.size() < f.seq) t.seen.resize(std::max<size_t>(f.seq, t.seen.size() * 2));
    if (!t.seen[f.seq - 1]) {
      t.seen[f.seq - 1] = true;
      ++t.kinds[k].made;
    }
    const Outcome o = outcomeOf(f.outcome);
    if (o == Outcome::kPublished || o == Outcome::kReplayed) ++t.kinds[k].published;
    if (o == Outcome::kFailed) ++t.kinds[k].failed;
  }

  Json run_;
  std::unique_ptr<LineFileReader> reader_;
  std::string line_;
  TruthFields peeked_;
  bool havePeeked_ = false;
  uint64_t lines_ = 0, unreadable_ = 0;
  std::vector<TruckStats> trucks_;
  std::unordered_map<int64_t, size_t> byId_;
  std::unordered_map<std::string, uint32_t> reasonIds_;
  std::vector<std::string> reasons_;
};

// A message made and never sent (dropped in an offline spell, lost at the
// stop): missing, and why.
void countFate(Truth& truth, const TruthFields& f, Causes& causes);

struct Report {
  Json json = Json::object();
  uint64_t unexplained = 0;
  bool incomplete = false;
};

void finishReport(Truth& truth, Causes& causes, Report& report, bool csv);

}  // namespace uvivi::ctl
