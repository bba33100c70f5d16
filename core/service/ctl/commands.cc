#include "core/service/ctl/commands.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/capture.h"
#include "core/service/ctl/control_client.h"
#include "core/service/ctl/reconcile.h"
#include "core/service/text/value_text.h"

namespace uvivi::ctl {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLaunchDelay{2000};

// One line per target, then the total; the exit status.
int report(std::ostream& out, const std::vector<Target>& targets, const std::vector<Reply>& replies) {
  // Both lists are read by one index, so `replies` must hold an entry for each target in the same
  // order.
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
std::vector<Reply> stopShowingProgress(const std::vector<Target>& targets, const Request& stop, const Request& look,
                                       std::ostream& err) {
  auto replies = std::async(std::launch::async, [&] { return sendToAll(targets, stop); });
  const auto t0 = std::chrono::steady_clock::now();
  while (replies.wait_for(2s) != std::future_status::ready) {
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

// What `watch` shows of one target, from its /metrics.
struct Figures {
  bool answered = false;
  std::map<std::string, double> phases;     // by phase, every fleet
  std::map<std::string, double> routes;     // by route, every phase
  std::map<std::string, double> published;  // by topic
  double failed = 0;
  double connected = 0;
  double multiplier = 0;
  double timeLeftS = 0;
};

// "name{labels} value" lines; the value of label `key` in `labels`.
std::string labelOf(std::string_view labels, std::string_view key) {
  // Searching for the key together with =" puts `from` right at the value: for key phase in
  // {phase="driving"}, `at` is 1, `from` 8 and `to` 15, which gives driving. A missing label gives
  // an empty string.
  const std::string wanted = std::string(key) + "=\"";
  const size_t at = labels.find(wanted);
  if (at == std::string_view::npos) return "";
  const size_t from = at + wanted.size(), to = labels.find('"', from);
  return std::string(labels.substr(from, to - from));
}

Figures figuresOf(const Reply& reply) {
  Figures f;
  if (!reply.ok()) return f;
  f.answered = true;
  std::istringstream lines(reply.body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string_view sample(line.data(), space);
    const double value = std::strtod(line.c_str() + space + 1, nullptr);
    const size_t brace = sample.find('{');
    const std::string_view name = sample.substr(0, brace);
    const std::string_view labels = brace == std::string_view::npos ? std::string_view() : sample.substr(brace);
    if (name == "uvivi_trucks") {
      f.phases[labelOf(labels, "phase")] += value;
      f.routes[labelOf(labels, "route")] += value;
    } else if (name == "uvivi_messages_published_total") {
      f.published[labelOf(labels, "topic")] += value;
    } else if (name == "uvivi_messages_failed_total") {
      f.failed += value;
    } else if (name == "uvivi_broker_connected") {
      f.connected = value;
    } else if (name == "uvivi_speed_multiplier") {
      f.multiplier = value;
    } else if (name == "uvivi_run_time_left_seconds") {
      f.timeLeftS = value;
    }
  }
  return f;
}

// In whole seconds, as the service writes durations ("1h2m3s"); "-" without a run.
std::string timeLeftText(double seconds) {
  if (!(seconds > 0)) return "-";
  return durationText(static_cast<int64_t>(std::llround(seconds)) * 1000000000);
}

// A target as the table shows it: without "http://", cut to its column.
std::string targetText(const std::string& url, size_t width) {
  std::string text = url.starts_with("http://") ? url.substr(7) : url;
  if (text.size() > width) text = text.substr(0, width - 1) + "~";
  return text;
}

// Two lines per target, each within 80 columns: the target, its speed, the
// time left of its run, its broker link and its failed publications; then
// its trucks by phase and by route and its messages per second per kind.
constexpr size_t kTargetWidth = 36;
constexpr const char* kPhases[] = {"waiting_for_slot", "business_events", "alarms", "pre_drive_wait", "driving"};

// The fleets' columns: up to two fleets have one each, by name (cut to the
// column); more share one column of all their trucks, and each target gets
// a line of its own with every fleet's trucks.
struct FleetColumns {
  std::vector<std::string> names;  // every fleet the targets report, in name order
  bool oneLineEach() const { return names.size() > 2; }
};

std::string columnText(const std::string& name) { return name.size() > 7 ? name.substr(0, 6) + "~" : name; }

std::string headingLines(const FleetColumns& fleets) {
  std::string first = fleets.oneLineEach() ? "trucks" : fleets.names.size() > 0 ? columnText(fleets.names[0]) : "";
  std::string second = fleets.oneLineEach() || fleets.names.size() < 2 ? "" : columnText(fleets.names[1]);
  return fmt::format("{:<36} {:>8} {:>12} {:>7} {:>9}\n  {:>6} {:>6} {:>6} {:>6} {:>7} {:>7} {:>7} {:>8} {:>7} {:>7}\n",
                     "target", "speed", "left", "link", "failed", "wait", "events", "alarms", "pre", "drive", first,
                     second, "data/s", "event/s", "alarm/s");
}

// "    mine 3, plant 1, rail 1", in lines within 80 columns.
std::string fleetLines(const FleetColumns& fleets, const Figures& f) {
  std::string out;
  std::string line = "   ";
  for (size_t i = 0; i < fleets.names.size(); ++i) {
    const std::string& name = fleets.names[i];
    const std::string part = fmt::format(" {} {:.0f}{}", name, f.routes.count(name) ? f.routes.at(name) : 0,
                                         i + 1 < fleets.names.size() ? "," : "");
    if (line.size() + part.size() > 80 && line.size() > 3) {
      out += line + "\n";
      line = "   ";
    }
    line += part;
  }
  return out + line + "\n";
}

std::string figureLines(const std::string& name, const std::string& speed, const std::string& left,
                        const std::string& link, const Figures& f, const std::map<std::string, double>& rates,
                        const FleetColumns& fleets) {
  std::string out = fmt::format("{:<36} {:>8} {:>12} {:>7} {:>9.0f}\n ", name, speed, left, link, f.failed);
  for (const char* phase : kPhases) out += fmt::format(" {:>{}.0f}", f.phases.count(phase) ? f.phases.at(phase) : 0,
                                                       std::string_view(phase) == "driving" ? 7 : 6);
  if (fleets.oneLineEach()) {
    double trucks = 0;
    for (const auto& [route, n] : f.routes) trucks += n;
    out += fmt::format(" {:>7.0f} {:>7}", trucks, "");
  } else {
    for (size_t i = 0; i < 2; ++i) {
      if (i >= fleets.names.size()) {
        out += fmt::format(" {:>7}", "");
        continue;
      }
      const std::string& route = fleets.names[i];
      out += fmt::format(" {:>7.0f}", f.routes.count(route) ? f.routes.at(route) : 0);
    }
  }
  out += fmt::format(" {:>8.1f}", rates.count("data") ? rates.at("data") : 0);
  for (const char* kind : {"event", "alarm"}) out += fmt::format(" {:>7.1f}", rates.count(kind) ? rates.at(kind) : 0);
  out += "\n";
  if (fleets.oneLineEach()) out += fleetLines(fleets, f);
  return out;
}

// Messages per second per kind (data, event, alarm) between two samples.
std::map<std::string, double> ratesBetween(const Figures& before, const Figures& now, double seconds) {
  std::map<std::string, double> rates;
  if (!before.answered || !(seconds > 0)) return rates;
  for (const auto& [topic, count] : now.published) {
    const auto earlier = before.published.find(topic);
    if (earlier == before.published.end()) continue;
    for (const char* kind : {"data", "event", "alarm"}) {
      if (topic.ends_with(kind)) rates[kind] += std::max(0.0, (count - earlier->second) / seconds);
    }
  }
  return rates;
}

// A table of every target, refreshed each second, until `rounds` (0: until
// the command is interrupted). Every refresh shows the rates over the
// second before it: the first is printed a second after the first sample.
int watch(std::ostream& out, const std::vector<Target>& targets, const Request& metrics, int rounds, bool clear) {
  const auto sample = [&] {
    const auto replies = sendToAll(targets, metrics);
    std::vector<Figures> figures;
    for (const Reply& r : replies) figures.push_back(figuresOf(r));
    return std::pair{replies, figures};
  };
  std::vector<Figures> last = sample().second;
  auto lastAt = std::chrono::steady_clock::now();
  for (int round = 0; rounds == 0 || round < rounds; ++round) {
    std::this_thread::sleep_until(lastAt + 1s);
    const auto [replies, now] = sample();
    const auto at = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(at - lastAt).count();
    FleetColumns fleets;
    {
      std::set<std::string> names;
      for (const Figures& f : now) {
        for (const auto& [route, n] : f.routes) names.insert(route);
      }
      fleets.names.assign(names.begin(), names.end());
    }
    std::string table = (clear ? "\x1b[H\x1b[2J" : "") + headingLines(fleets);
    Figures total;
    std::map<std::string, double> totalRates;
    size_t linked = 0, answered = 0;
    double slowest = 0, longest = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      const Figures& f = now[i];
      const std::string name = targetText(targets[i].url, kTargetWidth);
      if (!f.answered) {
        table += fmt::format("{:<36} {}\n", name, replies[i].status ? std::to_string(replies[i].status) : replies[i].error);
        continue;
      }
      ++answered;
      const auto rates = ratesBetween(last[i], f, seconds);
      const bool up = f.connected > 0;
      linked += up ? 1 : 0;
      table += figureLines(name, fmt::format("x{:g}", f.multiplier), timeLeftText(f.timeLeftS), up ? "已连接" : "未连接",
                           f, rates, fleets);
      for (const auto& [phase, n] : f.phases) total.phases[phase] += n;
      for (const auto& [route, n] : f.routes) total.routes[route] += n;
      for (const auto& [kind, rate] : rates) totalRates[kind] += rate;
      total.failed += f.failed;
      slowest = answered == 1 ? f.multiplier : std::min(slowest, f.multiplier);
      longest = std::max(longest, f.timeLeftS);
    }
    if (targets.size() > 1) {
      const std::string speed = answered ? fmt::format("x{:g}", slowest) : "-";
      table += figureLines("total", speed, timeLeftText(longest), fmt::format("{}/{}", linked, targets.size()), total,
                           totalRates, fleets);
    }
    out << table << std::flush;
    last = now;
    lastAt = at;
  }
  return 0;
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
  app.set_version_flag("--version", std::string("devuvivictl ") + UVIVI_VERSION);
  int timeoutS = 10, startTimeoutS = 60, stopTimeoutS = 150;
  for (const auto& [name, into, help] :
       {std::tuple{"--timeout", &timeoutS,
                   "seconds for a target to connect and to send its whole reply; a target past it is a failure"},
        std::tuple{"--start-timeout", &startTimeoutS, "seconds a start waits for its reply (a start checks the broker first)"},
        std::tuple{"--stop-timeout", &stopTimeoutS,
                   "seconds a stop waits for its reply (a stop waits for the trucks' last events)"}}) {
    app.add_option(name, *into, help)->type_name("S")->check(CLI::Range(1, 86400))->capture_default_str();
  }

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
  auto* watching = app.add_subcommand("watch", "a live table of every target, refreshed each second (Ctrl-C ends it)");
  int rounds = 0;
  watching->add_option("--count", rounds, "end after this many refreshes (default: never)")->type_name("N");
  CaptureOptions captureOptions;
  auto* capture = addCaptureCommand(app, captureOptions);
  ReconcileOptions reconcileOptions;
  auto* reconcile = addReconcileCommand(app, reconcileOptions);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "devuvivictl: " << e.what() << "\n" << app.help();
    return 2;
  }
  // These two speak to a broker and read files, not to a service.
  if (capture->parsed()) return runCapture(captureOptions, out, err);
  if (reconcile->parsed()) return runReconcile(reconcileOptions, out, err);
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
  const std::chrono::seconds timeout(timeoutS);
  const auto request = [&](const char* method, const char* path, std::optional<std::string> body,
                           std::chrono::seconds whole) {
    return Request{method, path, std::move(body), token, whole, timeout};
  };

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
    return report(out, targets,
                  sendToAll(targets, request("POST", "/start", body.dump(), std::chrono::seconds(startTimeoutS))));
  }
  if (stop->parsed()) {
    return report(out, targets,
                  stopShowingProgress(targets, request("POST", "/stop", std::nullopt, std::chrono::seconds(stopTimeoutS)),
                                      request("GET", "/fleet?limit=0", std::nullopt, timeout), err));
  }
  if (speed->parsed()) {
    const Json body = {{"multiplier", multiplier}};
    return report(out, targets, sendToAll(targets, request("POST", "/setSpeed", body.dump(), timeout)));
  }
  if (watching->parsed()) {
    return watch(out, targets, request("GET", "/metrics", std::nullopt, timeout), rounds, /*clear=*/rounds == 0);
  }
  (void)status;
  return report(out, targets, sendToAll(targets, request("GET", "/allStatus", std::nullopt, timeout)));
}

}  // namespace uvivi::ctl
