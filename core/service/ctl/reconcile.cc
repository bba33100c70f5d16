/*
 * Compares a run's truth with what was received, and books each difference either under a cause or
 * as unexplained. runReconcile checks the options, opens the truth and chooses the comparison by
 * the file's ending. reconcileCapture reads truth and capture side by side in time and joins them
 * on topic and payload hash; reconcileCsv loads the truth's telemetry first and then finds each
 * row's record by VIN, second and place. Both read the Truth forward once, count into its
 * per-truck statistics and into Causes, and hand these to finishReport. The result goes out as
 * JSON or through printReport.
 */
#include "core/service/ctl/reconcile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/run_truth.h"
#include "core/service/truth/line_file.h"

namespace uvivi::ctl {
namespace {

constexpr int64_t kLeadMs = 5000;        // a truth line may be written this long after its message arrives
constexpr double kSamePlaceMeters = 1.0;  // a stored record within this of the published one is in its place

// --- Against a capture.

struct Pending {
  // Made by keyOf; a truth line and its message must come to the same value.
  uint64_t key = 0;
  int64_t t = 0;
  uint64_t seq = 0;
  uint32_t truck = 0;  // index
  // Set only when failed is true; an id that truth.reason turns back into text.
  uint32_t reason = 0;
  // Index into kKinds and into the truck's kinds; a line of unknown kind never gets here.
  int8_t kind = 0;
  uint8_t faults = 0;
  bool failed = false;
};

// The factor is odd, so for one payload hash two different topic ids can't give the same key:
// equal payloads on two topics stay apart.
uint64_t keyOf(uint64_t topicId, uint64_t hash) { return hash ^ (topicId * 0x9E3779B97F4A7C15ULL); }

// Numbers topics from 1 in the order they are first seen. Truth lines and received lines must ask
// the same Capture, or their keys would not meet.
struct Capture {
  std::unordered_map<std::string, uint64_t> topicIds;
  uint64_t topicId(const std::string& topic) {
    // The size is taken before the insertion, so the first topic gets 1 and the second 2; a known
    // topic keeps the number it has.
    return topicIds.try_emplace(topic, topicIds.size() + 1).first->second;
  }
};

// The truth's lines that went out and wait for their message, by key, and
// in the order they came for their expiry. A matched line leaves at once;
// the order is compacted whenever most of it is lines already matched, so
// that memory is what is in flight or missing, not what was read.
class Waiting {
 public:
  void add(const Pending& p) {
    byKey_.emplace(p.key, p);
    // Lines should come in the order of their time: expire stops at the first entry that is not
    // due, so an older line behind a younger one waits with it.
    order_.emplace_back(p.t, p.key);
  }
  // The line a message of `key` is, taken out; none. Of lines with the same
  // bytes (alarms of one second alike), the earliest made.
  std::optional<Pending> take(uint64_t key) {
    auto [from, to] = byKey_.equal_range(key);
    if (from == to) return std::nullopt;
    auto it = from;
    // The map promises no useful order among equal keys, so time and then sequence number decide
    // which line is the earliest.
    for (auto other = std::next(from); other != to; ++other) {
      if (std::pair{other->second.t, other->second.seq} < std::pair{it->second.t, it->second.seq}) it = other;
    }
    Pending p = it->second;
    byKey_.erase(it);
    // With 400 lines waiting, the order is rebuilt once it holds more than 1600 entries; with few
    // waiting, not before it passes 1024. The cost of a rebuild is thus spread over many matches.
    if (order_.size() > 1024 && order_.size() > 4 * byKey_.size()) compact();
    return p;
  }
  // Each line made before `before` that still waits, taken out, oldest first.
  template <typename OnExpired>
  void expire(int64_t before, OnExpired onExpired) {
    while (!order_.empty() && order_.front().first < before) {
      const auto [t, key] = order_.front();
      order_.pop_front();
      auto [from, to] = byKey_.equal_range(key);
      for (auto it = from; it != to; ++it) {
        // The key alone is not enough, since lines with the same bytes but another time may still
        // wait. If nothing has this time, the line was matched earlier and its order entry is just
        // dropped.
        if (it->second.t != t) continue;
        // A copy, because the erase below destroys the element before the callback gets it.
        const Pending p = it->second;
        byKey_.erase(it);
        onExpired(p);
        // One order entry stands for one line; a twin of the same key and time has an entry of its
        // own.
        break;
      }
    }
  }
  template <typename OnExpired>
  void expireAll(OnExpired onExpired) {
    expire(std::numeric_limits<int64_t>::max(), onExpired);
  }

 private:
  // Rebuilds the order from what still waits, keeping its sequence. take removes lines from the
  // map only, so entries without a line pile up here.
  void compact() {
    std::unordered_map<uint64_t, std::vector<int64_t>> left;  // the times still waiting, by key
    for (const auto& [key, p] : byKey_) left[key].push_back(p.t);
    std::deque<std::pair<int64_t, uint64_t>> kept;
    for (const auto& [t, key] : order_) {
      auto it = left.find(key);
      if (it == left.end()) continue;
      auto at = std::find(it->second.begin(), it->second.end(), t);
      if (at == it->second.end()) continue;
      // Each time is used up once: of two like lines at t = 5 with one already matched, one order
      // entry is kept and the other dropped.
      it->second.erase(at);
      kept.emplace_back(t, key);
    }
    order_.swap(kept);
  }

  std::unordered_multimap<uint64_t, Pending> byKey_;
  std::deque<std::pair<int64_t, uint64_t>> order_;
};

// What was matched lately, for a message that comes once more: within
// kDuplicateWindowMs of its first arrival it is a duplicate of it, later
// it is not in the truth (either way unexplained, unless the truth made
// the copy).
constexpr int64_t kDuplicateWindowMs = 10'000;
// Remembers the truck and kind of recent matches, so that a repeated message can be counted
// against the truck it belongs to. Old entries leave when a new match is added.
class Matched {
 public:
  struct Seen {
    uint32_t truck = 0;
    int8_t kind = 0;
  };
  void add(uint64_t key, int64_t at, Seen seen) {
    byKey_[key] = seen;
    order_.emplace_back(at, key);
    // Measured from the arrival just added: one at 50000 ms drops those before 40000 ms.
    while (!order_.empty() && order_.front().first < at - kDuplicateWindowMs) {
      byKey_.erase(order_.front().second);
      order_.pop_front();
    }
  }
  // The pointer leads into the map, so use it before the next add, which may erase the entry.
  const Seen* find(uint64_t key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<uint64_t, Seen> byKey_;
  std::deque<std::pair<int64_t, uint64_t>> order_;
};

// For each received line the truth is first read up to that arrival, then lines that waited too
// long are expired, and only then is a match sought. Reading the truth later would leave the
// message without its line. Memory follows the lines in flight, not the length of the run.
Result<Report> reconcileCapture(Truth& truth, const std::string& path, double horizonS) {
  auto opened = LineFileReader::open(path);
  if (!opened.ok()) return opened.error();
  LineFileReader& received = *opened.value();
  Capture capture;
  // The topics named in the run's settings. An empty set, also when the settings name none, turns
  // the filter below off.
  const std::set<std::string> topics = [&] {
    std::set<std::string> out;
    if (truth.run().contains("settings") && truth.run()["settings"].contains("topics")) {
      for (const auto& t : truth.run()["settings"]["topics"]) {
        if (t.is_string()) out.insert(t.get<std::string>());
      }
    }
    return out;
  }();
  Causes causes;
  Latency latency;
  Waiting waiting;
  Matched matched;
  const auto horizonMs = static_cast<int64_t>(horizonS * 1000);

  const auto takeTruthLine = [&](const TruthFields& f) {
    // Every truth line is counted here, including those that never went out and so are not waited
    // for.
    countFate(truth, f, causes);
    const Outcome o = outcomeOf(f.outcome);
    const int k = kindIndex(f.kind);
    // Failed publications wait too, since the message may have arrived although the sender was
    // told otherwise.
    if (k < 0 || !(o == Outcome::kPublished || o == Outcome::kReplayed || o == Outcome::kFailed)) return;
    Pending p;
    p.key = keyOf(capture.topicId(f.topic), f.hash);
    p.t = f.t;
    p.seq = f.seq;
    p.truck = static_cast<uint32_t>(truth.truckIndex(f.truck));
    p.kind = static_cast<int8_t>(k);
    p.faults = f.faults;
    p.failed = o == Outcome::kFailed;
    if (p.failed) p.reason = truth.reasonId(f.reason);
    waiting.add(p);
  };
  // A line whose wait is over without its message: missing, and why.
  const auto missing = [&](const Pending& p) {
    // Reached from expire and expireAll, each line at most once, because it has left the waiting
    // set by then.
    TruckStats& t = truth.trucks()[p.truck];
    const auto k = static_cast<size_t>(p.kind);
    ++t.kinds[k].missing;
    const std::string what = fmt::format("{} missing", kKinds[k]);
    if (p.failed) {
      causes.explained(what, "failed publication: " + truth.reason(p.reason));
    } else {
      ++t.unexplained;
      causes.unexplained(what);
    }
  };

  std::string line, topic, hashText;
  uint64_t otherTopics = 0;
  while (received.next(line)) {
    int64_t at = 0;
    uint64_t hash = 0;
    // The string lives across lines; without this, a line lacking payload_hash would pass with the
    // hash of the line before.
    hashText.clear();
    bool readable = scanObject(line, [&](const std::string& key, JsonScanner& s) {
      if (key == "t") return integerValue(s, at);
      if (key == "topic") return stringValue(s, topic);
      if (key == "payload_hash") return stringValue(s, hashText) && hexHash(hashText, hash);
      return s.skipValue().ok();
    });
    if (!readable || hashText.empty()) {
      causes.unexplained("received line unreadable");
      continue;
    }
    // The truth up to a little past this arrival, and what waited too long.
    while (const TruthFields* f = truth.peek()) {
      // An arrival at 100000 ms takes in truth lines up to 105000 ms. The line that is too new is
      // only peeked at and stays for the next arrival.
      if (f->t > at + kLeadMs) break;
      takeTruthLine(*truth.next());
    }
    // With a horizon of 60 s, an arrival at 100000 ms gives up the lines made before 40000 ms.
    waiting.expire(at - horizonMs, missing);
    // Tested after the truth was advanced, so a message of a foreign topic still moves the time on
    // but is no difference.
    if (!topics.empty() && !topics.contains(topic)) {
      ++otherTopics;
      continue;
    }
    const uint64_t key = keyOf(capture.topicId(topic), hash);
    const std::optional<Pending> match = waiting.take(key);
    if (!match) {
      // No line waits for it, so either it repeats a recent match or the truth does not know it.
      if (const Matched::Seen* seen = matched.find(key)) {
        // Once more than it was sent: not a fault of the scenario.
        TruckStats& t = truth.trucks()[seen->truck];
        ++t.kinds[static_cast<size_t>(seen->kind)].duplicated;
        // The extra arrival counts as received too, so received can exceed the number published.
        ++t.kinds[static_cast<size_t>(seen->kind)].received;
        ++t.unexplained;
        causes.unexplained(fmt::format("{} duplicated", kKinds[static_cast<size_t>(seen->kind)]));
      } else {
        causes.unexplained("received, not in the truth");
      }
      continue;
    }
    matched.add(key, at, {match->truck, match->kind});
    // Can be negative, as a truth line may carry a time up to kLeadMs after the arrival.
    latency.add(at - match->t);
    TruckStats& t = truth.trucks()[match->truck];
    const auto k = static_cast<size_t>(match->kind);
    Counts& c = t.kinds[k];
    ++c.received;
    // The faults are separate bits, so one message may be counted under several of the headings
    // below.
    if (match->faults & kDuplicate) {
      ++c.duplicated;
      causes.explained(fmt::format("{} duplicated", kKinds[k]), "duplicate");
    }
    if (match->faults & kMalformed) {
      ++c.malformed;
      causes.explained(fmt::format("{} malformed", kKinds[k]), "malformed");
    }
    if (match->faults & kGlitch) causes.explained(fmt::format("{} position changed", kKinds[k]), "position_glitch");
    if (match->faults & kReplayed) causes.explained(fmt::format("{} late", kKinds[k]), "replayed");
    if (match->failed) causes.explained(fmt::format("{} received after a failed publication", kKinds[k]), truth.reason(match->reason));
    // Out of order: what the scenario held back (wherever it arrived: one
    // kept through a spell comes back in its place), and any other message
    // that came after a later one of its truck.
    if (match->faults & kOutOfOrder) {
      ++c.outOfOrder;
      causes.explained(fmt::format("{} out of order", kKinds[k]), "out_of_order");
    } else if (match->seq < t.lastSeq[k]) {
      // Compared within one truck and kind: of the arrivals 5, 7, 6, 8 only 6 comes after a later
      // one.
      ++c.outOfOrder;
      if (match->faults & kReplayed) {
        causes.explained(fmt::format("{} out of order", kKinds[k]), "replayed");
      } else {
        ++t.unexplained;
        causes.unexplained(fmt::format("{} out of order", kKinds[k]));
      }
    }
    // The maximum, so that a late message does not lower the mark for those after it.
    t.lastSeq[k] = std::max(t.lastSeq[k], match->seq);
  }
  // next ends the loop for a read error as well as for the end of the file; only here are the two
  // told apart.
  if (!received.error().empty()) return Error(received.error());
  while (truth.peek()) takeTruthLine(*truth.next());
  // The capture is over, so whatever still waits is missing, even if its horizon has not passed.
  waiting.expireAll(missing);
  if (!truth.error().empty()) return Error(truth.error());
  Report report;
  finishReport(truth, causes, report, /*csv=*/false);
  report.json["received"] = {{"file", path}, {"cut_short", received.cutShort()}, {"other_topics", otherTopics}};
  report.json["latency"] = latency.json();
  if (received.cutShort()) {
    // The capture's last frame is gone: what it held counts as missing.
    report.json["received"]["note"] = "the capture ends within a frame: its last lines are left out";
  }
  return report;
}

// --- Against a platform's export.

// A record as the truth has it: where and when it says it was, and what
// became of it.
struct StoredRecord {
  // INT64_MIN marks a number for which no truth line gave a readable time; such a record can't be
  // matched and is not reported as missing.
  int64_t time = INT64_MIN;  // data_time, seconds (no zone)
  int32_t lon = 0, lat = 0;  // micro-degrees, as published
  uint32_t reason = 0;
  // Held at 255 instead of wrapping, since a wrap to 0 would read as never sent.
  uint8_t delivered = 0;  // lines that went out (copies included)
  uint8_t faults = 0;
  uint8_t stored = 0;  // rows of the export that are this record
  uint8_t fate = 0;    // 1 failed, 2 dropped offline, 3 lost at the stop
};

// Seconds since 1970 with the text taken as it stands, fraction dropped. No zone is applied, so
// truth and export must write their times in the same one. Nothing is returned if the text has
// another form.
std::optional<int64_t> secondsOf(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS", a 'T' between, a fraction and a 'Z' after.
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == 'Z')) text.remove_suffix(1);
  if (text.size() < 19) return std::nullopt;
  int y, mo, d, h, mi, s;
  // All n characters must be digits of the number: "1:" for a two-digit field fails. The size
  // check above keeps the reads inside the text.
  const auto num = [&](size_t at, size_t n, int& out) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    return ec == std::errc() && end == text.data() + at + n;
  };
  if (!num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
      (text[10] != ' ' && text[10] != 'T') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
      text[16] != ':' || !num(17, 2, s)) {
    return std::nullopt;
  }
  // Only a fraction may follow the seconds; "2024-01-01 08:00:00+08:00" is refused.
  if (text.size() > 19 && text[19] != '.') return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int yy = y - (mo <= 2);
  // Years start in March here, which puts the leap day last. Division rounds towards zero, so
  // negative years are shifted by 399 to round down.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 = 0, the first day of the count.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// Treats the ground as flat and shrinks longitude by the cosine of the mean latitude, which is
// close enough for the short distances judged here. One micro-degree of latitude is about 0.11 m,
// so rounding to it stays well below kSamePlaceMeters.
double metersBetween(double lon1, double lat1, double lon2, double lat2) {
  constexpr double kEarth = 6371000.0, kRad = M_PI / 180.0;
  const double x = (lon2 - lon1) * kRad * std::cos((lat1 + lat2) / 2 * kRad);
  const double y = (lat2 - lat1) * kRad;
  return kEarth * std::sqrt(x * x + y * y);
}

// The cells of one CSV row (quotes as RFC 4180 has them; a quoted cell may
// not hold a line break here).
std::vector<std::string> csvCells(std::string_view row) {
  // Starts with one cell, so an empty row has one empty cell and a trailing comma adds an empty
  // one: a,"b,c", has three cells.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      // A doubled quote inside quotes is one quote character; both are consumed, so the cell stays
      // open.
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back() += c;
    }
  }
  return cells;
}

std::string trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t from = 0;
  while (from < s.size() && blank(s[from])) ++from;
  // Without this the first column's name in an export with a byte-order mark would never equal the
  // name asked for.
  if (s.size() >= 3 && from == 0 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) from = 3;  // a byte-order mark
  return s.substr(from);
}

// Rows may come in any order, so the truth's telemetry is loaded whole and sorted by time for each
// truck before the first row is matched. What no row claimed is judged at the end. A missing
// column ends the comparison before the truth is read.
Result<Report> reconcileCsv(Truth& truth, const std::string& path, const std::vector<std::string>& columns) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("{}: 无法读取", path));
  std::string row;
  if (!std::getline(in, row)) return Error(fmt::format("{}: 空文件, 缺少标题行", path));
  const std::vector<std::string> header = csvCells(row);
  std::vector<size_t> at;
  for (const std::string& name : columns) {
    // The header's size stands for not found. If a name occurs twice, the last column of that name
    // is used.
    size_t found = header.size();
    for (size_t i = 0; i < header.size(); ++i) {
      if (trimmed(header[i]) == name) found = i;
    }
    if (found == header.size()) {
      return Error(fmt::format("{}: 标题行中没有列 {} (标题行: {})", path, name, trimmed(row)));
    }
    // Positions 0 to 3 are VIN, time, longitude and latitude; a fifth column must exist but its
    // cells are not read.
    at.push_back(found);
  }

  // The truth's telemetry, by truck and number.
  Causes causes;
  std::vector<std::vector<StoredRecord>> records;  // [truck index][seq - 1]
  while (const TruthFields* f = truth.next()) {
    countFate(truth, *f, causes);
    // Numbers start at 1 and are stored at seq - 1, so 0 has no slot.
    if (f->kind != "telemetry" || f->seq == 0) continue;
    const size_t truck = truth.truckIndex(f->truck);
    if (records.size() <= truck) records.resize(truck + 1);
    auto& list = records[truck];
    // A first line numbered 3 makes three slots; the two before it stay without a time until their
    // own lines come.
    if (list.size() < f->seq) list.resize(f->seq);
    StoredRecord& r = list[f->seq - 1];
    // Several lines can share one number, such as copies, so their faults are gathered in one
    // record.
    r.faults |= f->faults;
    if (!f->dataTime.empty()) {
      if (auto s = secondsOf(f->dataTime)) r.time = *s;
    }
    // Published where it truly was, unless the line says otherwise.
    if (const auto place = f->reported ? f->reported : f->place) {
      // 116.397428 degrees becomes 116397428; 180 degrees still fits well into 32 bits.
      r.lon = static_cast<int32_t>(std::lround(place->first * 1e6));
      r.lat = static_cast<int32_t>(std::lround(place->second * 1e6));
    }
    switch (outcomeOf(f->outcome)) {
      case Outcome::kPublished:
      case Outcome::kReplayed: r.delivered = static_cast<uint8_t>(std::min(r.delivered + 1, 255)); break;
      case Outcome::kFailed:
        // A failure does not cancel a delivery: the check at the end looks at fate 1 only when
        // delivered is 0.
        r.fate = 1;
        r.reason = truth.reasonId(f->reason);
        break;
      case Outcome::kDroppedOffline: r.fate = 2; break;
      case Outcome::kLostAtStop: r.fate = 3; break;
      default: break;
    }
  }
  if (!truth.error().empty()) return Error(truth.error());
  // Each truck's records in the order of their time.
  std::unordered_map<std::string, size_t> byVin;
  std::vector<std::vector<uint32_t>> byTime(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // Relies on trucks() using the same index as truckIndex. Should a VIN occur twice, the first
    // truck keeps it.
    byVin.emplace(truth.trucks()[i].vin, i);
    for (uint32_t n = 0; n < records[i].size(); ++n) {
      if (records[i][n].time != INT64_MIN) byTime[i].push_back(n);
    }
    // The binary search for a row's second needs this order; records of the same second only have
    // to be neighbours.
    std::sort(byTime[i].begin(), byTime[i].end(),
              [&](uint32_t a, uint32_t b) { return records[i][a].time < records[i][b].time; });
  }

  uint64_t rows = 0, unreadable = 0;
  while (std::getline(in, row)) {
    if (trimmed(row).empty()) continue;
    ++rows;
    const std::vector<std::string> cells = csvCells(row);
    // A row that is too short yields empty cells, and so ends as unreadable instead of reading
    // past its end.
    const auto cell = [&](size_t i) { return at[i] < cells.size() ? trimmed(cells[at[i]]) : std::string(); };
    const auto vin = byVin.find(cell(0));
    const auto time = secondsOf(cell(1));
    double lon = 0, lat = 0;
    const std::string lonText = cell(2), latText = cell(3);
    const bool placed = std::from_chars(lonText.data(), lonText.data() + lonText.size(), lon).ec == std::errc() &&
                        std::from_chars(latText.data(), latText.data() + latText.size(), lat).ec == std::errc();
    // Comes before the VIN test, so a broken row of an unknown truck is counted once, as
    // unreadable.
    if (!time || !placed) {
      ++unreadable;
      causes.unexplained("stored row unreadable");
      continue;
    }
    if (vin == byVin.end()) {
      causes.unexplained("stored, not in the truth");
      continue;
    }
    const size_t truck = vin->second;
    auto& list = records[truck];
    const auto& order = byTime[truck];
    // The first record of that second. Fractions were dropped on both sides, so several may
    // follow.
    auto from = std::lower_bound(order.begin(), order.end(), *time,
                                 [&](uint32_t n, int64_t s) { return list[n].time < s; });
    // The record of that time it is: one in its place not yet stored, else
    // one in its place (stored again), else the nearest not yet stored
    // (moved), else the nearest.
    StoredRecord* best = nullptr;
    double bestMeters = 0;
    // One worse than the worst rank, so the first candidate is always taken.
    int bestRank = 4;
    for (auto it = from; it != order.end() && list[*it].time == *time; ++it) {
      StoredRecord& r = list[*it];
      const double m = metersBetween(r.lon / 1e6, r.lat / 1e6, lon, lat);
      // Gives 0 for in place and free, 1 in place but stored, 2 elsewhere and free, 3 elsewhere
      // and stored. A stored record 0.2 m away (1) thus beats a free one 30 m away (2), and the
      // row counts as a repeat, not as a move.
      const int rank = (m <= kSamePlaceMeters ? 0 : 2) + (r.stored > 0 ? 1 : 0);
      if (rank < bestRank || (rank == bestRank && m < bestMeters)) best = &r, bestMeters = m, bestRank = rank;
    }
    TruckStats& t = truth.trucks()[truck];
    Counts& c = t.kinds[0];
    // The truck is known but has no record of that second, so the difference is also charged to
    // the truck.
    if (!best) {
      ++t.unexplained;
      causes.unexplained("stored, not in the truth");
      continue;
    }
    ++c.received;
    best->stored = static_cast<uint8_t>(std::min(best->stored + 1, 255));
    if (best->stored > 1) {
      ++c.duplicated;
      // With two lines delivered and the duplicate fault set, the second row is explained and a
      // third is not.
      if (best->stored <= best->delivered && (best->faults & kDuplicate)) {
        causes.explained("telemetry stored twice", "duplicate");
      } else {
        ++t.unexplained;
        causes.unexplained("telemetry stored twice");
      }
    }
    // Independent of the repeat above: one row can be both stored twice and moved.
    if (bestMeters > kSamePlaceMeters) {
      ++c.moved;
      ++t.unexplained;
      causes.unexplained("telemetry stored at another place (> 1 m)");
    }
    if (best->faults & kMalformed) ++c.malformed;
  }
  // What the platform does not hold, and why.
  for (size_t i = 0; i < records.size(); ++i) {
    TruckStats& t = truth.trucks()[i];
    for (const StoredRecord& r : records[i]) {
      // A record without a time could not have been found by any row, so it is not held against
      // the platform.
      if (r.stored > 0 || r.time == INT64_MIN || r.fate >= 2) continue;  // dropped or lost: counted with their lines
      ++t.kinds[0].missing;
      // A failure explains the gap only if no other line of the record went out.
      if (r.delivered == 0 && r.fate == 1) {
        causes.explained("telemetry not stored", "failed publication: " + truth.reason(r.reason));
      } else if (r.faults & kMalformed) {
        causes.explained("telemetry not stored", "malformed");
      } else if (r.delivered == 0) {
        ++t.unexplained;
        causes.unexplained("telemetry not stored (never sent)");
      } else {
        ++t.unexplained;
        causes.unexplained("telemetry not stored");
      }
    }
  }
  Report report;
  finishReport(truth, causes, report, /*csv=*/true);
  report.json["received"] = {{"file", path}, {"csv_rows", rows}, {"unreadable_rows", unreadable}};
  return report;
}

// --- The report as text.

void printReport(const Report& report, std::ostream& out) {
  const Json& j = report.json;
  out << fmt::format("运行 {}: 运行记录 {} 行, {}\n", j["run_id"].get<std::string>(), j["truth_lines"].get<uint64_t>(),
                     j["truth_complete"].get<bool>() ? "完整" : "不完整");
  for (const auto& why : j["truth_incomplete_because"]) out << "  运行记录不完整: " << why.get<std::string>() << "\n";
  // The report does not name its comparison; a "moved" count in the first kind marks that of a
  // CSV. At least one kind must be present.
  const bool csv = j["kinds"].begin().value().contains("moved");
  // The widths here and in the row format below belong together; change both or the columns drift
  // apart.
  out << fmt::format("{:<10} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}{}\n", "kind", "made", "published",
                     "failed", csv ? "stored" : "received", "missing", "duplicated", "out_order", "malformed",
                     csv ? fmt::format(" {:>9}", "moved") : "");
  for (const auto& [kind, c] : j["kinds"].items()) {
    out << fmt::format("{:<10} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}{}\n", kind, c["made"].get<uint64_t>(),
                       c["published"].get<uint64_t>(), c["failed"].get<uint64_t>(), c["received"].get<uint64_t>(),
                       c["missing"].get<uint64_t>(), c["duplicated"].get<uint64_t>(), c["out_of_order"].get<uint64_t>(),
                       c["malformed"].get<uint64_t>(), csv ? fmt::format(" {:>9}", c["moved"].get<uint64_t>()) : "");
  }
  if (!j["differences"].empty()) out << "差异及原因:\n";
  for (const auto& d : j["differences"]) {
    out << fmt::format("  {:<48} {:>9}  {}\n", d["difference"].get<std::string>(), d["count"].get<uint64_t>(),
                       d["explained"].get<bool>() ? "注入/已知: " + d["cause"].get<std::string>() : "未解释");
  }
  size_t shown = 0, differing = 0;
  for (const auto& t : j["trucks"]) {
    if (!t["differs"].get<bool>()) continue;
    // Counting goes on past the twentieth truck so that the closing line can tell how many were
    // left out: 23 differing trucks give 20 lines and a remainder of 3.
    if (++differing > 20) continue;
    if (shown++ == 0) out << "有差异的车辆:\n";
    std::string kinds;
    for (const auto& [kind, c] : t["kinds"].items()) {
      // Kinds without a difference are left out; "moved" is absent from a capture's report and
      // then counts as 0.
      if (c["missing"] == 0 && c["duplicated"] == 0 && c["out_of_order"] == 0 && c["malformed"] == 0 &&
          c.value("moved", 0) == 0) {
        continue;
      }
      kinds += fmt::format(" {}: 缺失 {} 重复 {} 乱序 {} 畸形 {}{};", kind, c["missing"].get<uint64_t>(),
                           c["duplicated"].get<uint64_t>(), c["out_of_order"].get<uint64_t>(),
                           c["malformed"].get<uint64_t>(),
                           c.contains("moved") ? fmt::format(" 位置改变 {}", c["moved"].get<uint64_t>()) : "");
    }
    out << fmt::format("  卡车 {} ({}, {}):{}\n", t["truck"].get<int64_t>(), t["vin"].get<std::string>(),
                       t["fleet"].get<std::string>(), kinds);
  }
  if (differing > shown) out << fmt::format("  ... 另有 {} 辆车 (--json 列出全部)\n", differing - shown);
  // Only the comparison with a capture sets the latency, and it may be null.
  if (j.contains("latency") && !j["latency"].is_null()) {
    const Json& l = j["latency"];
    out << fmt::format("延迟 (运行记录时间到到达): p50 {} ms, p99 {} ms, 最大 {} ms\n", l["p50_ms"].get<int64_t>(),
                       l["p99_ms"].get<int64_t>(), l["max_ms"].get<int64_t>());
  }
  if (j["received"].contains("other_topics") && j["received"]["other_topics"] != 0) {
    out << fmt::format("其他主题的消息 {} 条 (未计入)\n", j["received"]["other_topics"].get<uint64_t>());
  }
  out << fmt::format("未解释的差异: {}{}\n", report.unexplained, report.incomplete ? " (运行记录不完整)" : "");
}

// Empty parts are kept: "a,,b" gives three names with the middle one empty, which lets
// runReconcile refuse it.
std::vector<std::string> columnsOf(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    out.push_back(trimmed(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

// The options are bound to o by reference and filled when the command line is parsed, so o has to
// live until then. The returned subcommand lets the caller see whether it was chosen.
CLI::App* addReconcileCommand(CLI::App& app, ReconcileOptions& o) {
  auto* r = app.add_subcommand("reconcile", "a run's truth against what arrived: every difference and its cause");
  r->add_option("--truth", o.truthDir, "the run's directory, DIR/<run id> (run.json and truth.ndjson.zst)")
      ->type_name("DIR")
      ->required();
  r->add_option("--received", o.received, "a capture (devuvivictl capture), or a platform's export (*.csv)")
      ->type_name("FILE")
      ->required();
  r->add_flag("--json", o.json, "the report as JSON");
  r->add_option("--csv-columns", o.csvColumns,
                "the export's columns of the VIN, the data time, the longitude, the latitude (and the speed)")
      ->type_name("A,B,C,D[,E]")
      ->capture_default_str();
  r->add_option("--horizon", o.horizonS, "seconds a truth line waits for its message before it is missing")
      ->type_name("S")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  return r;
}

// Returns 2 when the comparison could not be made, 1 for an unexplained difference or an
// incomplete truth, and 0 otherwise. Explained differences alone do not change the 0.
int runReconcile(const ReconcileOptions& o, std::ostream& out, std::ostream& err) {
  const auto refuse = [&](const std::string& why) {
    err << "devuvivictl reconcile: " << why << "\n";
    return 2;
  };
  // The ending is compared exactly, so "export.CSV" is read as a capture.
  const bool csv = o.received.size() >= 4 && o.received.compare(o.received.size() - 4, 4, ".csv") == 0;
  const std::vector<std::string> columns = columnsOf(o.csvColumns);
  // The column names matter only for a CSV; with a capture they are not checked.
  if (csv && (columns.size() < 4 || columns.size() > 5 ||
              std::any_of(columns.begin(), columns.end(), [](const std::string& c) { return c.empty(); }))) {
    return refuse(fmt::format("--csv-columns {}: 须为 4 或 5 个列名, 以逗号分隔", o.csvColumns));
  }
  // Trailing slashes go, but a lone "/" stays.
  std::string truthDir = o.truthDir;
  while (truthDir.size() > 1 && truthDir.back() == '/') truthDir.pop_back();
  auto truth = Truth::open(truthDir);
  if (!truth.ok()) return refuse(truth.error().message());
  {
    // Tried before the comparison, so an unreadable file is refused before the truth's lines are
    // gone through.
    std::ifstream probe(o.received, std::ios::binary);
    if (!probe) return refuse(fmt::format("{}: 无法读取", o.received));
  }
  auto report = csv ? reconcileCsv(*truth.value(), o.received, columns)
                    : reconcileCapture(*truth.value(), o.received, o.horizonS);
  if (!report.ok()) return refuse(report.error().message());
  if (o.json) {
    out << report.value().json.dump(2) << "\n";
  } else {
    printReport(report.value(), out);
  }
  return report.value().unexplained == 0 && !report.value().incomplete ? 0 : 1;
}

}  // namespace uvivi::ctl
