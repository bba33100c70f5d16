/*
 * Turns a recorded run back into messages grouped by truck. The run's name and its run.json are
 * checked first, and only then is the message file read line by line, so a run that cannot be
 * replayed is refused early. The result is handed out read-only and shared, which lets the trucks
 * of a replay use one copy of the messages.
 */
#include "core/service/run/replay.h"

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "core/service/json/json_reader.h"
#include "core/service/truth/line_file.h"
#include "core/service/truth/truth_log.h"

namespace uvivi {

// With no '/' and no leading '.', neither a nested path nor ".." passes: "a/b" fails,
// "20060102-150405-00ff" passes.
bool isRunId(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

Result<std::shared_ptr<const ReplayPlan>> loadReplay(const std::string& truthDir, const std::string& runId,
                                                     bool rewriteTime) {
  const Error unknown(fmt::format("replay: 未知的运行 {} (运行记录目录 {})", runId, truthDir));
  // Only a name of the truth dir's own: never a path out of it.
  if (!isRunId(runId)) return unknown;
  const std::string dir = truthDir + "/" + runId;
  std::ifstream in(dir + "/run.json");
  if (!in) return unknown;
  // With exceptions off, broken JSON yields a discarded value; that is no object, so it ends in
  // the version error below.
  const nlohmann::json run = nlohmann::json::parse(in, nullptr, false);
  if (!run.is_object() || run.value("truth_version", 0) != kTruthVersion) {
    return Error(fmt::format("replay: 运行 {} 的运行记录版本不受支持", runId));
  }
  if (run.value("payloads", false) != true) {
    return Error(fmt::format("replay: 运行 {} 的运行记录没有保存消息内容 (录制时需要 \"truth\": {{\"payloads\": true}})",
                             runId));
  }
  auto reader = LineFileReader::open(dir + "/truth.ndjson.zst");
  if (!reader.ok()) return Error("replay: " + reader.error().message());
  auto plan = std::make_shared<ReplayPlan>();
  plan->runId = runId;
  plan->request = run.value("request", nlohmann::json::object());
  plan->timing.rewriteTime = rewriteTime;
  // Truck id to index in plan->trucks; an index stays valid when push_back moves the vector.
  std::unordered_map<int64_t, size_t> byTruck;
  bool first = true;
  std::string line;
  while (reader.value()->next(line)) {
    auto parsed = parseJson(line);
    if (!parsed.ok() || !parsed.value().is_object()) continue;
    const nlohmann::json& l = parsed.value();
    const std::string outcome = l.value("outcome", "");
    if (outcome != "published" && outcome != "replayed") continue;
    if (!l.contains("payload") || !l["payload"].is_string()) continue;
    const std::string kind = l.value("kind", "");
    ReplayMessage m;
    m.madeMs = l.value("t", int64_t{0});
    m.kind = kind == "event" ? TopicKind::kEvent : kind == "alarm" ? TopicKind::kAlarm : TopicKind::kData;
    m.topic = l.value("topic", "");
    m.payload = l["payload"].get<std::string>();
    // The earliest time wins, whatever the order of the lines: 5000, 4200, 4800 leaves 4200.
    // `first` keeps the field's initial value out of the comparison.
    if (first || m.madeMs < plan->timing.firstMadeMs) plan->timing.firstMadeMs = m.madeMs;
    first = false;
    const int64_t truck = l.value("truck", int64_t{0});
    auto [it, added] = byTruck.try_emplace(truck, plan->trucks.size());
    if (added) {
      plan->trucks.push_back(ReplayedTruck{truck, l.value("vin", ""), l.value("fleet", ""), {}});
    }
    plan->trucks[it->second].messages.push_back(std::move(m));
    ++plan->messages;
  }
  // A read failure ends the loop as the end of the file does, so it is told apart here and the
  // partial plan is dropped.
  if (!reader.value()->error().empty()) return Error("replay: " + reader.value()->error());
  if (plan->messages == 0) return Error(fmt::format("replay: 运行 {} 没有已发送的消息", runId));
  return std::shared_ptr<const ReplayPlan>(std::move(plan));
}

}  // namespace uvivi
