/*
 * Turns the text of truth lines into TruthFields and the gathered counts into the final report.
 * readTruthLine is the way in: Truth::peek hands it a line, and a false result makes that line
 * count as unreadable. outcomeOf and kindIndex then map the texts to values that Truth::count and
 * countFate tally by truck and kind. finishReport comes last, since it copies totals that must no
 * longer change.
 */
#include "core/service/ctl/run_truth.h"

#include <charconv>

namespace uvivi::ctl {

// The whole text must be hex digits: "ff" gives 255, while "ffg", a "0x" prefix or a value over 64
// bits gives false. `out` may already be changed when the result is false, as with "ffg".
bool hexHash(std::string_view text, uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Parsing must reach the end of the text, so "12.5" and "1e3" are refused rather than cut to 12
// and 1.
bool integerOf(std::string_view text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool stringValue(JsonScanner& s, std::string& out) {
  out.clear();
  return !s.atEnd() && s.peek() == '"' && s.string(&out).ok();
}

bool integerValue(JsonScanner& s, int64_t& out) {
  std::string_view text;
  return s.number(&text).ok() && integerOf(text, out);
}

bool numberValue(JsonScanner& s, double& out) {
  std::string_view text;
  if (!s.number(&text).ok()) return false;
  auto value = jsonNumberValue(text);
  if (!value.ok()) return false;
  out = value.value();
  return true;
}

// `f` is reused from line to line, so it is cleared first; a key absent from the line keeps its
// default. One bad value refuses the whole line and leaves `f` half filled.
bool readTruthLine(std::string_view line, TruthFields& f) {
  f.clear();
  std::string text;
  return scanObject(line, [&](const std::string& key, JsonScanner& s) {
    if (key == "t") return integerValue(s, f.t);
    if (key == "truck") return integerValue(s, f.truck);
    if (key == "seq") {
      int64_t seq = 0;
      // A negative number would wrap to a huge one in the cast, and Truth::count sizes a truck's
      // `seen` by it.
      if (!integerValue(s, seq) || seq < 0) return false;
      f.seq = static_cast<uint64_t>(seq);
      return true;
    }
    if (key == "vin") return stringValue(s, f.vin);
    if (key == "fleet") return stringValue(s, f.fleet);
    if (key == "kind") return stringValue(s, f.kind);
    if (key == "topic") return stringValue(s, f.topic);
    if (key == "outcome") return stringValue(s, f.outcome);
    if (key == "reason") return stringValue(s, f.reason);
    if (key == "data_time") return stringValue(s, f.dataTime);
    if (key == "lon" || key == "lat") {
      if (!numberValue(s, key == "lon" ? f.lon : f.lat)) return false;
      // The two keys may come in either order; NAN marks the one not read yet, so the place is set
      // at the second.
      if (!std::isnan(f.lon) && !std::isnan(f.lat)) f.place = std::pair{f.lon, f.lat};
      return true;
    }
    if (key == "payload_hash") return stringValue(s, text) && hexHash(text, f.hash);
    if (key == "reported") {
      double lon = 0, lat = 0;
      // No atEnd check is needed before this peek: scanObject made it just before calling.
      if (s.peek() != '[') return false;
      s.advance();
      s.skipSpace();
      if (!numberValue(s, lon)) return false;
      s.skipSpace();
      if (s.atEnd() || s.peek() != ',') return false;
      s.advance();
      s.skipSpace();
      if (!numberValue(s, lat)) return false;
      s.skipSpace();
      if (s.atEnd() || s.peek() != ']') return false;
      s.advance();
      f.reported = std::pair{lon, lat};
      return true;
    }
    if (key == "faults") {
      if (s.peek() != '[') return false;
      s.advance();
      while (true) {
        s.skipSpace();
        if (s.atEnd()) return false;
        if (s.peek() == ']') {
          s.advance();
          return true;
        }
        if (s.peek() == ',') {
          s.advance();
          continue;
        }
        if (!stringValue(s, text)) return false;
        // The bits add up: "duplicate" and "malformed" give 1 | 4 = 5. A name not in the table
        // sets no bit and the line still counts.
        for (const auto& [name, bit] : kFaultNames) {
          if (text == name) f.faults |= bit;
        }
      }
    }
    // The value must be consumed even when unwanted, as scanObject expects a comma or the closing
    // brace next.
    return s.skipValue().ok();
  });
}

// An unknown text is no error: it becomes kOther, which Truth::count adds to neither published nor
// failed.
Outcome outcomeOf(std::string_view text) {
  if (text == "published") return Outcome::kPublished;
  if (text == "replayed") return Outcome::kReplayed;
  if (text == "failed") return Outcome::kFailed;
  if (text == "buffered") return Outcome::kBuffered;
  if (text == "dropped_offline") return Outcome::kDroppedOffline;
  if (text == "lost_at_stop") return Outcome::kLostAtStop;
  return Outcome::kOther;
}

int kindIndex(std::string_view kind) {
  for (size_t k = 0; k < kKinds.size(); ++k) {
    if (kind == kKinds[k]) return static_cast<int>(k);
  }
  return -1;
}

// Truth::next has already counted the line as made, so this adds just the missing count and its
// cause. Lines with another outcome, or of an unknown kind, change nothing.
void countFate(Truth& truth, const TruthFields& f, Causes& causes) {
  const int k = kindIndex(f.kind);
  if (k < 0) return;
  const Outcome o = outcomeOf(f.outcome);
  if (o != Outcome::kDroppedOffline && o != Outcome::kLostAtStop) return;
  // Made and never sent: missing, and why.
  TruckStats& t = truth.truck(f.truck);
  ++t.kinds[k].missing;
  causes.explained(fmt::format("{} missing", kKinds[k]), o == Outcome::kDroppedOffline ? "dropped_offline" : "lost_at_stop");
}

Json countsJson(const Counts& c, bool csv) {
  Json out = {{"made", c.made},         {"published", c.published},     {"failed", c.failed},
              {"received", c.received}, {"missing", c.missing},         {"duplicated", c.duplicated},
              {"out_of_order", c.outOfOrder}, {"malformed", c.malformed}};
  if (csv) out["moved"] = c.moved;
  return out;
}

// Call it after the last truth line is read and the last cause is added: incomplete() compares the
// lines read so far with the number in run.json, and would report a difference if called early.
void finishReport(Truth& truth, Causes& causes, Report& report, bool csv) {
  std::array<Counts, 3> totals{};
  Json trucks = Json::array();
  for (const TruckStats& t : truth.trucks()) {
    Json kinds = Json::object();
    bool differs = false;
    for (size_t k = 0; k < kKinds.size(); ++k) {
      totals[k].add(t.kinds[k]);
      // With a CSV just telemetry (index 0) is reported, so `differs` ignores events and alarms
      // there. The totals above still take them in, but the loop below leaves them out too.
      if (csv && k != 0) continue;
      kinds[kKinds[k]] = countsJson(t.kinds[k], csv);
      differs = differs || t.kinds[k].differs();
    }
    trucks.push_back({{"truck", t.id}, {"vin", t.vin}, {"fleet", t.fleet}, {"kinds", kinds}, {"differs", differs}});
  }
  Json kinds = Json::object();
  for (size_t k = 0; k < kKinds.size(); ++k) {
    if (csv && k != 0) continue;
    kinds[kKinds[k]] = countsJson(totals[k], csv);
  }
  const auto incomplete = truth.incomplete();
  report.incomplete = !incomplete.empty();
  report.unexplained = causes.unexplainedTotal();
  report.json["run_id"] = truth.run().value("run_id", "");
  report.json["truth_lines"] = truth.lines();
  report.json["truth_complete"] = incomplete.empty();
  report.json["truth_incomplete_because"] = incomplete;
  report.json["kinds"] = kinds;
  report.json["differences"] = causes.json();
  report.json["unexplained"] = report.unexplained;
  report.json["trucks"] = trucks;
}

}  // namespace uvivi::ctl
