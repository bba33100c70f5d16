#include "core/service/ctl/commands.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/control_client.h"

namespace uvivi::ctl {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLaunchDelay{2000};

// One line per target, then the total; the exit status.
int report(std::ostream& out, const std::vector<Target>& targets, const std::vector<Reply>& replies) {
  size_t succeeded = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Reply& r = replies[i];
    if (r.ok()) ++succeeded;
    out << targets[i].url << ": " << (r.status ? fmt::format("{} {}", r.status, r.body) : r.error) << "\n";
  }
  out << fmt::format("{} 个目标: {} 成功, {} 失败\n", targets.size(), succeeded, targets.size() - succeeded);
  return succeeded == targets.size() ? 0 : 1;
}

// A stop waits for the trucks still in their business events (up to about
// 100 s): meanwhile, every two seconds, how many each target still has.
std::vector<Reply> stopShowingProgress(const std::vector<Target>& targets, const Request& stop, const std::string& token,
                                       std::ostream& err) {
  auto replies = std::async(std::launch::async, [&] { return sendToAll(targets, stop); });
  const auto t0 = std::chrono::steady_clock::now();
  while (replies.wait_for(2s) != std::future_status::ready) {
    const Request look{"GET", "/fleet?limit=0", std::nullopt, token, 5s};
    const std::vector<Reply> fleets = sendToAll(targets, look);
    std::string line;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!fleets[i].ok()) continue;
      const Json fleet = Json::parse(fleets[i].body, nullptr, false);
      if (!fleet.is_object() || !fleet.contains("trucks_total")) continue;
      line += fmt::format(" {} 还有 {} 辆车;", targets[i].url, fleet["trucks_total"].get<int64_t>());
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    err << fmt::format("正在停止 ({} s):{}\n", waited.count(), line.empty() ? " 等待回复" : line) << std::flush;
  }
  return replies.get();
}

}  // namespace

int runControl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               const std::function<const char*(const char*)>& environment) {
  CLI::App app("Starts, stops, speeds up and shows DevUviviService runs, on one service or on several shards at once",
               "devuvivictl");
  app.require_subcommand(1);
  std::vector<std::string> targetUrls;
  std::string fromDns, token;
  app.add_option("--target", targetUrls, "a service, http://HOST:PORT (repeatable; default http://127.0.0.1:8201)")
      ->type_name("URL");
  app.add_option("--targets-from-dns", fromDns, "every address NAME resolves to, on PORT (a headless Service)")
      ->type_name("NAME:PORT");
  app.add_option("--token", token, "the services' access token (env UVIVI_API_TOKEN)")->type_name("TOKEN");

  auto* start = app.add_subcommand("start", "start a run on every target");
  std::optional<int64_t> trucks;
  std::optional<double> load, frequency;
  std::optional<std::string> from, to, order, pickup;
  start->add_option("--trucks", trucks, "truck_count")->type_name("N");
  start->add_option("--from", from, "start_date_time, \"YYYY-MM-DD HH:MM:SS\"")->type_name("TIME");
  start->add_option("--to", to, "end_date_time")->type_name("TIME");
  start->add_option("--order", order, "main_order_number")->type_name("MO");
  start->add_option("--pickup", pickup, "coal_pickup_order")->type_name("ORDER");
  start->add_option("--load", load, "load_weight, tonnes")->type_name("T");
  start->add_option("--frequency", frequency, "minutes between two launches")->type_name("MIN");
  auto* stop = app.add_subcommand("stop", "stop the run on every target (waits for its trucks)");
  auto* speed = app.add_subcommand("speed", "set the speed multiplier on every target");
  double multiplier = 0;
  speed->add_option("X", multiplier, "the multiplier")->required();
  auto* status = app.add_subcommand("status", "the status of every target");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "devuvivictl: " << e.what() << "\n" << app.help();
    return 2;
  }
  if (token.empty()) {
    if (const char* fromEnv = environment("UVIVI_API_TOKEN")) token = fromEnv;
  }
  std::vector<Target> targets;
  for (const std::string& url : targetUrls) {
    auto t = parseTarget(url);
    if (!t.ok()) {
      err << "devuvivictl: " << t.error().message() << "\n";
      return 2;
    }
    targets.push_back(std::move(t).value());
  }
  if (!fromDns.empty()) {
    auto found = targetsFromDns(fromDns);
    if (!found.ok()) {
      err << "devuvivictl: " << found.error().message() << "\n";
      return 2;
    }
    targets.insert(targets.end(), found.value().begin(), found.value().end());
  }
  if (targets.empty()) targets.push_back(parseTarget("http://127.0.0.1:8201").value());

  if (start->parsed()) {
    // Only the values given: the services answer a missing one with their
    // own text.
    Json body = Json::object();
    if (order) body["main_order_number"] = *order;
    if (from) body["start_date_time"] = *from;
    if (to) body["end_date_time"] = *to;
    if (trucks) body["truck_count"] = *trucks;
    if (frequency) body["frequency"] = *frequency;
    if (pickup) body["coal_pickup_order"] = *pickup;
    if (load) body["load_weight"] = *load;
    // Several targets begin together: at one wall-clock moment shortly
    // after every one of them has the request.
    if (targets.size() > 1) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      body["launch_at"] = (now + kLaunchDelay).count();
    }
    return report(out, targets, sendToAll(targets, Request{"POST", "/start", body.dump(), token, 60s}));
  }
  if (stop->parsed()) {
    return report(out, targets, stopShowingProgress(targets, Request{"POST", "/stop", std::nullopt, token, 300s}, token, err));
  }
  if (speed->parsed()) {
    const Json body = {{"multiplier", multiplier}};
    return report(out, targets, sendToAll(targets, Request{"POST", "/setSpeed", body.dump(), token, 30s}));
  }
  (void)status;
  return report(out, targets, sendToAll(targets, Request{"GET", "/allStatus", std::nullopt, token, 30s}));
}

}  // namespace uvivi::ctl
