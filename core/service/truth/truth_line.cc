/*
 * Turns one truth entry into a JSON object on a single line, built by appending to one string in a
 * fixed key order. Identity, topic, payload hash, faults and outcome are written for every entry;
 * the measured values, data_time, reported place, reason and payload appear only when the entry
 * has them.
 */
#include "core/service/truth/truth_line.h"

#include <cmath>

#include "core/service/json/json_text.h"

namespace uvivi {
namespace {

// A key with its colon (and the comma or brace before it), as one append.
template <size_t N>
void key(std::string& out, const char (&quotedKey)[N]) {
  // N counts the literal's closing zero, which must not get into the line.
  out.append(quotedKey, N - 1);
}

}  // namespace

std::string truthLine(const TruthEntry& e) {
  std::string out;
  out.reserve(320);
  key(out, "{\"t\":");
  appendJsonInteger(out, e.wallMs);
  key(out, ",\"truck\":");
  appendJsonInteger(out, e.truck);
  key(out, ",\"vin\":");
  appendJsonString(out, e.vin);
  key(out, ",\"fleet\":");
  appendJsonString(out, e.fleet);
  key(out, ",\"kind\":");
  appendJsonString(out, e.kind);
  key(out, ",\"seq\":");
  appendJsonInteger(out, static_cast<int64_t>(e.seq));
  key(out, ",\"topic\":");
  appendJsonString(out, e.topic);
  // Hashes the payload's own bytes, not their escaped JSON form; the hex digits need no escaping.
  key(out, ",\"payload_hash\":\"");
  out.append(payloadHash(e.payload));
  out.push_back('"');
  const auto number = [&out](const char* name, const std::optional<double>& value) {
    // JSON has no NaN or infinity, so such a value is left out like a missing one.
    if (!value || !std::isfinite(*value)) return;
    out.append(name);
    appendJsonNumber(out, *value);
  };
  number(",\"lon\":", e.longitude);
  number(",\"lat\":", e.latitude);
  number(",\"speed\":", e.speed);
  number(",\"odometer\":", e.odometerKm);
  if (e.soc) {
    key(out, ",\"soc\":");
    appendJsonInteger(out, *e.soc);
  }
  if (!e.dataTime.empty()) {
    key(out, ",\"data_time\":");
    appendJsonString(out, e.dataTime);
  }
  // The published place, when it is not the true one (a device's GPS).
  if (e.reportedLongitude && e.reportedLatitude &&
      (e.reportedLongitude != e.longitude || e.reportedLatitude != e.latitude)) {
    // One differing coordinate is enough: true 110.5, 39.8 and published 110.5, 39.9 give
    // [110.5,39.9]. A missing true value counts as different too.
    key(out, ",\"reported\":[");
    appendJsonNumber(out, *e.reportedLongitude);
    out.push_back(',');
    appendJsonNumber(out, *e.reportedLatitude);
    out.push_back(']');
  }
  key(out, ",\"faults\":[");
  for (size_t i = 0; i < e.faults.size(); ++i) {
    if (i) out.push_back(',');
    appendJsonString(out, e.faults[i]);
  }
  out.push_back(']');
  key(out, ",\"outcome\":");
  appendJsonString(out, e.outcome);
  if (!e.reason.empty()) {
    key(out, ",\"reason\":");
    appendJsonString(out, e.reason);
  }
  if (e.withPayload) {
    key(out, ",\"payload\":");
    appendJsonString(out, e.payload);
  }
  out.push_back('}');
  return out;
}

}  // namespace uvivi
