/*
 * Answers the read-only HTTP requests about the running fleet: its state and routes as JSON, its
 * figures as Prometheus text, and the map page. The handlers are thin: each of the JSON and
 * metrics ones passes Views to a builder, which reads counters, snapshots and settings and returns
 * finished text. Counters are read one by one with relaxed atomics, so a reply is a close picture
 * of the moment and not a single consistent cut. Truck ages use the wall clock, run times the
 * steady clock.
 */
#include "core/service/shell/fleet_endpoints.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/events/alarms.h"
#include "core/service/json/json_text.h"
#include "core/service/shell/map_page.h"

namespace uvivi {
namespace {

using Json = nlohmann::json;

// A coordinate or speed, or null where it is not finite (a route point that
// cannot be written).
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An empty text means not known; the reply says so with null, and the key stays present.
Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

double secondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds to milliseconds: 1.23456 becomes 1.235.
double roundedTo3(double seconds) { return std::round(seconds * 1000) / 1000; }

// Writes one truck. The identity, progress and position keys are there for every truck, null where
// unknown, while the keys for a connection, the dynamics and a scenario appear only when the
// snapshot carries them.
Json truckJson(const TruckSnapshot& t, const Instant& now) {
  Json j = {{"id", t.id},
            {"phase", std::string(phaseName(t.phase))},
            {"route", t.route},
            {"vin", textOrNull(t.vin)},
            {"waybill", textOrNull(t.waybill)},
            {"plate", textOrNull(t.plate)},
            {"driver", textOrNull(t.driver)},
            {"driver_status", textOrNull(t.driverStatus)},
            {"records_published", t.recordsPublished},
            {"records_failed", t.recordsFailed},
            {"seconds_since_update",
             roundedTo3(std::max(0.0, static_cast<double>(nanosecondsBetween(now, t.updated)) / 1e9))}};
  // Without a position the same five keys are written as null, so a reader need not test for their
  // presence. A key added to one branch belongs in the other too.
  if (t.hasPosition) {
    j["latitude"] = number(t.latitude);
    j["longitude"] = number(t.longitude);
    j["leg"] = t.inbound ? "inbound" : "outbound";
    j["target_point"] = t.targetPoint;
    j["speed"] = number(t.speed);
  } else {
    for (const char* key : {"latitude", "longitude", "leg", "target_point", "speed"}) j[key] = nullptr;
  }
  if (!t.connection.empty()) j["connection"] = t.connection;  // a connection per truck
  if (t.vehicle) {  // dynamics
    j["soc"] = t.soc;
    j["odometer_km"] = number(t.odometerKm);
  }
  if (t.scenario) {
    Json faults = Json::object();
    // faultKindNames and the snapshot's faults share one index, so their orders must stay the
    // same.
    for (size_t k = 0; k < faultKinds; ++k) faults[faultKindNames[k]] = t.faults[k];
    j["offline"] = t.offline;
    j["records_buffered"] = t.buffered;
    j["faults"] = std::move(faults);
  }
  return j;
}

// Points are [longitude, latitude] pairs, in that order. A point with a coordinate that is not
// finite is left out whole, and a route that is not there gives an empty array.
Json routeJson(const std::shared_ptr<const RouteList>& route) {
  Json points = Json::array();
  if (!route) return points;
  for (const RoutePoint& p : *route) {
    if (std::isfinite(p.Longitude) && std::isfinite(p.Latitude)) points.push_back(Json::array({p.Longitude, p.Latitude}));
  }
  return points;
}

// The common end of the JSON replies: a failed text becomes a 500 with a fixed message, so the
// cause is not shown to the client. no-store keeps a cache from answering with an old state.
void replyJson(HttpResponse& res, Result<std::string> text) {
  if (!text.ok()) return writePlainTextError(res, 500, "状态获取失败");
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(text).value();
}

// Prometheus' text format: one family at a time, HELP and TYPE first.
class MetricsWriter {
 public:
  // Must come before the family's samples. The writer checks no order itself, so the caller has to
  // finish one family before it opens the next.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::string_view labels, double value) {
    line(name, labels, valueText(value));
  }
  // Counters keep an overload of their own so that large counts are written exactly, as a double
  // is exact only up to 2^53. A signed integer fits neither overload better, so callers must
  // convert it first.
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    line(name, labels, std::to_string(value));
  }
  // Hands the text over by moving it, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

  // `name="value"` with the value escaped as the format requires.
  static std::string label(std::string_view name, std::string_view value) {
    // A value of a"b under the name path gives path="a\"b". The result has no braces, so that
    // callers can join several labels with commas.
    std::string out = fmt::format("{}=\"", name);
    for (const char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
    return out;
  }

 private:
  void line(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append(name);
    // The tripled braces print one literal pair around the labels. Without labels the braces are
    // left out, as in "uvivi_runs_started_total 3".
    if (!labels.empty()) fmt::format_to(std::back_inserter(out_), "{{{}}}", labels);
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
  // The format spells these values NaN, +Inf and -Inf, unlike fmt, which would write nan and inf.
  // Other values get the shortest text that reads back as the same double.
  static std::string valueText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
  }
  std::string out_;
};

// The process's own figures, as every Prometheus client library names them.
struct ProcessFigures {
  // A figure whose source cannot be read keeps its 0.
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFiles = 0;
  double maxFiles = 0;
};

ProcessFigures processFigures() {
  ProcessFigures p;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // A timeval of 2 s and 500000 µs becomes 2.5. User and system time are added for the one CPU
    // figure.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    p.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  // The first two numbers of statm are the total and the resident size, both in pages: 5000 pages
  // of 4096 bytes are 20480000 bytes. Both are needed before either figure is set.
  if (statm >> pages >> resident) {
    const auto pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    p.virtualBytes = pages * pageSize;
    p.residentBytes = resident * pageSize;
  }
  std::error_code ec;
  // Counts the entries of the process's descriptor directory, the one opened for this listing
  // included. The error_code forms keep a failure from throwing; the loop then ends with what was
  // counted so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++p.openFiles;
  }
  rlimit files{};
  // The soft limit, which is the one that applies when a descriptor is opened.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) p.maxFiles = static_cast<double>(files.rlim_cur);
  return p;
}

}  // namespace

// Builds the whole fleet state from separate reads of the views. The page limits only the list of
// trucks; the counters, the run and the alarms are the same for every page.
Result<std::string> fleetJson(const Views& views, const FleetPage& page) {
  const Metrics& m = views.metrics;
  Json published = Json::object(), failed = Json::object();
  for (size_t i = 0; i < topicKinds; ++i) {
    published[m.topicNames[i]] = m.topics[i].published.load(std::memory_order_relaxed);
    failed[m.topicNames[i]] = m.topics[i].failed.load(std::memory_order_relaxed);
  }
  // Read once, so that the run's multiplier and the top-level one agree within a reply.
  const double multiplier = views.speed.multiplier();
  const auto now = std::chrono::steady_clock::now();
  // Stays null while there is no run, so the key is present either way.
  Json run = nullptr;
  if (auto r = views.fleet.run()) {
    // The remaining time stops at 0 once the deadline has passed, while the elapsed time goes on
    // growing for as long as the run is there.
    run = {{"main_order_number", r->mainOrderNumber},
           {"coal_pickup_order", r->coalPickupOrder},
           {"start_date_time", r->startDateTime},
           {"end_date_time", r->endDateTime},
           {"speed_multiplier", multiplier},
           {"elapsed_seconds", roundedTo3(secondsOf(now - r->launched))},
           {"time_left_seconds", roundedTo3(std::max(0.0, secondsOf(r->deadline - now)))}};
    if (r->scenario) {
      // The run's own counts: since its launch.
      Json faults = Json::object();
      for (size_t k = 0; k < faultKinds; ++k) {
        // The counters run for the life of the process, so the values noted at launch are taken
        // off: 120 now and 100 at launch give 20 for this run.
        faults[faultKindNames[k]] = m.faultsInjected[k].load(std::memory_order_relaxed) - r->faultsAtLaunch[k];
      }
      run["faults_injected"] = std::move(faults);
    }
  }
  Json trucks = Json::array();
  size_t total = 0;
  // Taken before the snapshots are read, so a truck may have been updated after it; truckJson
  // shows such an age as 0, not as a negative number.
  const Instant wallNow = wallClockNow();
  for (const TruckSnapshot& t : views.fleet.trucks(page.offset, page.limit, &total)) {
    trucks.push_back(truckJson(t, wallNow));
  }
  Json alarms = Json::array();
  for (const AlarmNote& n : views.fleet.recentAlarms()) {
    alarms.push_back({{"id", n.id},
                      {"route", n.route},
                      {"status", n.status},
                      {"seconds_ago", roundedTo3(std::max(0.0, secondsOf(now - n.at)))}});
  }
  Json onRoad = Json::object();
  const FleetList& fleets = views.settings.fleets;
  // The stock knows fleets by their index in the settings, so the names are put back here.
  for (size_t f = 0; f < fleets.size(); ++f) onRoad[fleets[f].name] = views.stock.onRoad(f);
  // broker_connected is one flag in both connection modes: with a connection per truck, a single
  // open one is enough for true.
  Json fleet = {{"run", std::move(run)},
                      {"trucks", std::move(trucks)},
                      {"trucks_on_road", std::move(onRoad)},
                      {"speed_multiplier", multiplier},
                      {"is_running", views.stock.running()},
                      {"broker_connected", m.brokerClientsConnected.load(std::memory_order_relaxed) > 0},
                      {"messages_published", std::move(published)},
                      {"messages_failed", std::move(failed)},
                      {"recent_alarms", std::move(alarms)},
                      {"shard", {{"index", views.settings.shardIndex}, {"count", views.settings.shardCount}}}};
  // trucks_total appears only when the query named a limit or an offset, so a plain request keeps
  // its plain shape.
  if (page.paged) fleet["trucks_total"] = total;
  if (views.settings.loops > 1) fleet["loops"] = views.settings.loops;  // one loop: as ever, no key
  return writeJson(fleet);
}

// Reads limit and offset from the raw query: "limit=20&offset=40" gives 20 and 40 and marks the
// page as paged. Other keys are skipped, and of a repeated key the last value counts. Nothing is
// percent-decoded, so "limit=%320" is refused.
Result<FleetPage> fleetPageOf(std::string_view query) {
  FleetPage page;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves past the pair just cut off. Without a further & the rest becomes empty, which ends the
    // loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key != "limit" && key != "offset") continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A key without = has an empty value and is refused like one with text after the number.
    // from_chars reads no minus sign into an unsigned type, so "-1" fails as well.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return Error("limit 和 offset 必须是非负整数");
    }
    (key == "limit" ? page.limit : page.offset) = n;
    page.paged = true;
  }
  return page;
}

// The callback can return only a string, so a failure travels beside it: it sets `failure` and
// returns an empty text.
Result<std::string> routesJson(const Views& views) {
  std::string failure;
  const FleetList& fleets = views.settings.fleets;
  auto text = views.fleet.routesText([&failure, &fleets](const FleetView::Routes& routes) {
    Json all = Json::object();
    for (size_t f = 0; f < fleets.size(); ++f) {
      // A fleet whose index lies past the loaded routes still gets its entry, with no points.
      all[fleets[f].name] = {{"name", fleets[f].label},
                             {"points", routeJson(f < routes.size() ? routes[f] : nullptr)}};
    }
    auto written = writeJson(all);
    if (!written.ok()) {
      failure = written.error().message();
      return std::string();
    }
    return std::move(written).value();
  });
  // Checks the text as well as `failure`: an empty text without a message is still an error, under
  // the fixed wording.
  if (!failure.empty() || text->empty()) return Error(failure.empty() ? "routes not written" : failure);
  return *text;
}

// Writes every family in turn into one writer. Some families depend on the settings or on what has
// happened so far, and these are left out whole, header included, when they do not apply.
std::string metricsText(const Views& views) {
  const Metrics& m = views.metrics;
  MetricsWriter w;
  // `field` is a pointer to a member of TopicCounters, so one loop serves the three per-topic
  // families. m.topicNames and m.topics share their index.
  const auto perTopic = [&](std::string_view name, std::string_view help, auto field) {
    w.family(name, "counter", help);
    for (size_t i = 0; i < topicKinds; ++i) {
      w.sample(name, MetricsWriter::label("topic", m.topicNames[i]), (m.topics[i].*field).load(std::memory_order_relaxed));
    }
  };
  perTopic("uvivi_messages_published_total", "Messages the broker client has written, by topic.",
           &TopicCounters::published);
  perTopic("uvivi_messages_failed_total", "Publications that failed, by topic.", &TopicCounters::failed);
  perTopic("uvivi_published_payload_bytes_total", "Payload bytes of the published messages, by topic.",
           &TopicCounters::payloadBytes);
  // Left out when neither a connection per truck nor TLS is set.
  if (views.settings.connectionPerTruck || views.settings.tls) {
    constexpr std::string_view kFailures = "uvivi_broker_connect_failures_total";
    w.family(kFailures, "counter", "Connection attempts that the broker did not accept, by cause.");
    for (size_t i = 0; i < connectFailureCauses; ++i) {
      w.sample(kFailures, MetricsWriter::label("cause", connectFailureCauseNames[i]),
               m.connectFailures[i].load(std::memory_order_relaxed));
    }
  }
  // Lost connections by cause, in every mode (the one name for them: it
  // replaced uvivi_broker_connections_lost_total, their sum).
  constexpr std::string_view kLosses = "uvivi_broker_connection_losses_total";
  w.family(kLosses, "counter", "Accepted connections to the broker that were lost, by cause.");
  for (size_t i = 0; i < lossCauses; ++i) {
    w.sample(kLosses, MetricsWriter::label("cause", lossCauseNames[i]),
             m.connectionLosses[i].load(std::memory_order_relaxed));
  }
  // Compares with a default-constructed value, so the family appears once the QoS settings differ
  // from their defaults.
  if (views.settings.qos != decltype(views.settings.qos){}) {
    constexpr std::string_view kByQos = "uvivi_messages_published_by_qos_total";
    w.family(kByQos, "counter", "Publications that completed, by QoS level (at 1 and 2: acknowledged).");
    // The index in publishedAtQos is the level itself and becomes the label.
    for (size_t level = 0; level < m.publishedAtQos.size(); ++level) {
      w.sample(kByQos, MetricsWriter::label("qos", std::to_string(level)),
               m.publishedAtQos[level].load(std::memory_order_relaxed));
    }
  }

  // These two write a family of exactly one sample without labels. The parameter type picks the
  // overload of sample: whole numbers for counters, doubles for gauges.
  const auto counter = [&](std::string_view name, std::string_view help, uint64_t value) {
    w.family(name, "counter", help);
    w.sample(name, "", value);
  };
  const auto gauge = [&](std::string_view name, std::string_view help, double value) {
    w.family(name, "gauge", help);
    w.sample(name, "", value);
  };
  counter("uvivi_broker_connections_total", "Connections to the broker made (first connections and reconnections).",
          m.brokerConnectionsMade.load(std::memory_order_relaxed));

  const FleetList& fleets = views.settings.fleets;
  w.family("uvivi_trucks_started_total", "counter", "Trucks launched, by route.");
  for (size_t f = 0; f < fleets.size(); ++f) {
    w.sample("uvivi_trucks_started_total", MetricsWriter::label("route", fleets[f].name),
             m.trucksStarted[f].load(std::memory_order_relaxed));
  }
  counter("uvivi_runs_started_total", "Runs launched.", m.runsStarted.load(std::memory_order_relaxed));
  counter("uvivi_trucks_refused_open_files_total",
          "Trucks that did not take the road: no connection of their own fitted in the open-file limit.",
          m.trucksRefusedOpenFiles.load(std::memory_order_relaxed));
  counter("uvivi_runs_ended_total", "Launched runs whose trucks have all ended.",
          m.runsEnded.load(std::memory_order_relaxed));
  // Without truth written there are no lines to lose, so the family waits for this flag.
  if (m.truthWritten.load(std::memory_order_relaxed)) {
    counter("uvivi_truth_lines_dropped_total", "Lines of runs' truth lost: the queue was full or the disk failed.",
            m.truthLinesDropped.load(std::memory_order_relaxed));
  }
  counter("uvivi_log_lines_dropped_total", "Log lines dropped because standard error stalled.",
          views.log.droppedLinesTotal());

  w.family("uvivi_trucks_on_road", "gauge", "Trucks holding a slot now (events, alarms, waiting or driving), by route.");
  for (size_t f = 0; f < fleets.size(); ++f) {
    w.sample("uvivi_trucks_on_road", MetricsWriter::label("route", fleets[f].name),
             static_cast<double>(views.stock.onRoad(f)));
  }
  const int64_t connected = m.brokerClientsConnected.load(std::memory_order_relaxed);
  // The same name carries two meanings: the number of open connections with one per truck, else a
  // flag of 0 or 1. The help text changes with it.
  if (views.settings.connectionPerTruck) {
    gauge("uvivi_broker_connected", "Broker connections open now, one per truck.", static_cast<double>(connected));
  } else {
    gauge("uvivi_broker_connected", "1 while a run's broker client is connected, else 0.", connected > 0 ? 1 : 0);
  }
  gauge("uvivi_speed_multiplier", "The speed multiplier.", views.speed.multiplier());
  gauge("uvivi_http_connections_open", "HTTP connections open now.",
        static_cast<double>(m.httpConnectionsOpen.load(std::memory_order_relaxed)));
  // Both stocks come from one call, so the two samples belong to the same reading.
  const auto coal = views.stock.coal();
  w.family("uvivi_coal_stock_tonnes", "gauge", "Coal in stock at the two ends of the routes, in tonnes.");
  w.sample("uvivi_coal_stock_tonnes", MetricsWriter::label("point", "point1"), coal.point1);
  w.sample("uvivi_coal_stock_tonnes", MetricsWriter::label("point", "point2"), coal.point2);

  // A histogram's samples, after `labels` (empty, or "name=\"value\"").
  const auto histogram = [&w](std::string_view name, const std::string& labels, const DurationHistogram::Snapshot& s) {
    // The le label follows the caller's labels and needs a comma only if there are some: loop="0"
    // gives loop="0",le="+Inf".
    const std::string before = labels.empty() ? "" : labels + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < DurationHistogram::bounds.size(); ++i) {
      // The snapshot holds a count per bucket, but the format wants running totals: buckets of 2,
      // 3 and 1 are written as 2, 5 and 6.
      cumulative += s.buckets[i];
      w.sample(fmt::format("{}_bucket", name),
               before + MetricsWriter::label("le", fmt::format("{}", DurationHistogram::bounds[i])), cumulative);
    }
    // The +Inf bucket takes the total count, so durations above the last bound appear here and the
    // bucket agrees with the _count sample.
    w.sample(fmt::format("{}_bucket", name), before + MetricsWriter::label("le", "+Inf"), s.count);
    w.sample(fmt::format("{}_sum", name), labels, s.sumSeconds);
    w.sample(fmt::format("{}_count", name), labels, s.count);
  };
  constexpr std::string_view h = "uvivi_telemetry_publish_duration_seconds";
  w.family(h, "histogram", "Time from publishing a telemetry record to the client's report that it was written.");
  histogram(h, "", m.telemetryPublish.snapshot());
  if (!views.loops.empty()) {
    // With several loops: each one's own figures.
    w.family("uvivi_loop_busy_ratio", "gauge", "The share of the last window that the loop's thread was busy, by loop.");
    for (size_t i = 0; i < views.loops.size(); ++i) {
      w.sample("uvivi_loop_busy_ratio", MetricsWriter::label("loop", std::to_string(i)),
               views.loops[i]->busyRatio.load(std::memory_order_relaxed));
    }
    constexpr std::string_view lag = "uvivi_loop_lag_seconds";
    w.family(lag, "histogram", "How late the trucks' pauses ended against their deadlines, by loop.");
    // The family is opened once and each loop adds its own set of samples under it, told apart by
    // the loop label.
    for (size_t i = 0; i < views.loops.size(); ++i) {
      histogram(lag, MetricsWriter::label("loop", std::to_string(i)), views.loops[i]->lag.snapshot());
    }
  }

  w.family("uvivi_build_info", "gauge", "Always 1: the build's version, and this process's shard of how many.");
  std::string build = fmt::format("{},{},{}", MetricsWriter::label("version", UVIVI_VERSION),
                                  MetricsWriter::label("shard", std::to_string(views.settings.shardIndex)),
                                  MetricsWriter::label("shard_count", std::to_string(views.settings.shardCount)));
  // The label is added only with more than one loop, so the labels of a single-loop process stay
  // as they are.
  if (views.settings.loops > 1) build += fmt::format(",{}", MetricsWriter::label("loops", std::to_string(views.settings.loops)));
  // The facts are in the labels and the value is constant. The explicit type is needed, as a plain
  // 1 would fit both overloads of sample equally.
  w.sample("uvivi_build_info", build, uint64_t{1});
  const auto phases = views.fleet.phaseCounts(fleets.size());
  w.family("uvivi_trucks", "gauge", "Trucks of the run now, by route and phase (a launched truck drives only after its "
                                    "business events, alarms and a wait).");
  // Every pair of route and phase is written, zeros included, so a series does not vanish when its
  // last truck leaves a phase.
  for (size_t f = 0; f < fleets.size(); ++f) {
    for (size_t p = 0; p < truckPhases; ++p) {
      w.sample("uvivi_trucks",
               fmt::format("{},{}", MetricsWriter::label("route", fleets[f].name),
                           MetricsWriter::label("phase", phaseName(static_cast<TruckPhase>(p)))),
               phases[f][p]);
    }
  }
  w.family("uvivi_alarms_published_total", "counter", "Driver-status alarms whose publication completed, by status.");
  // alarmsPublished is indexed by the place of the status in driverStatuses, so the two must keep
  // the same order.
  for (size_t i = 0; i < driverStatuses.size(); ++i) {
    w.sample("uvivi_alarms_published_total", MetricsWriter::label("status", driverStatuses[i].Status),
             m.alarmsPublished[i].load(std::memory_order_relaxed));
  }
  w.family("uvivi_faults_injected_total", "counter",
           "Faults that scenarios injected, by kind (counted as the message is sent, or lost).");
  for (size_t k = 0; k < faultKinds; ++k) {
    w.sample("uvivi_faults_injected_total", MetricsWriter::label("kind", faultKindNames[k]),
             m.faultsInjected[k].load(std::memory_order_relaxed));
  }
  w.family("uvivi_records_buffered", "gauge", "Messages trucks keep now through an offline spell, to send once back.");
  w.sample("uvivi_records_buffered", "", static_cast<double>(m.recordsBuffered.load(std::memory_order_relaxed)));
  w.family("uvivi_publish_failures_total", "counter", "Publications that failed, by reason.");
  for (size_t i = 0; i < publishFailureCauses; ++i) {
    w.sample("uvivi_publish_failures_total", MetricsWriter::label("reason", publishFailureCauseNames[i]),
             m.publishFailures[i].load(std::memory_order_relaxed));
  }
  w.family("uvivi_http_requests_total", "counter",
           "HTTP requests answered, by path (\"other\": no route, or not readable) and status code.");
  // The key is a pair of path and status code, and each pair in the snapshot gives one sample.
  for (const auto& [key, count] : m.httpRequests.snapshot()) {
    w.sample("uvivi_http_requests_total",
             fmt::format("{},{}", MetricsWriter::label("path", key.first),
                         MetricsWriter::label("code", std::to_string(key.second))),
             count);
  }
  // Both stay 0 without a run, so the two gauges are written either way.
  double elapsed = 0, left = 0;
  if (auto r = views.fleet.run()) {
    const auto now = std::chrono::steady_clock::now();
    elapsed = secondsOf(now - r->launched);
    left = std::max(0.0, secondsOf(r->deadline - now));
  }
  gauge("uvivi_run_elapsed_seconds", "Seconds since the run's launch; 0 without a run.", elapsed);
  gauge("uvivi_run_time_left_seconds", "Seconds until the run ends by itself; 0 without a run.", left);

  // Read while the text is built, so the figures include the work of this request up to here.
  const ProcessFigures process = processFigures();
  w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  w.sample("process_cpu_seconds_total", "", process.cpuSeconds);
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", process.residentBytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", process.virtualBytes);
  gauge("process_open_fds", "Open file descriptors.", process.openFiles);
  gauge("process_max_fds", "The limit of open file descriptors.", process.maxFiles);
  gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
        std::chrono::duration<double>(m.processStarted.time_since_epoch()).count());
  return w.take();
}

Task<void> fleetHandler(const Views& views, const HttpRequest& req, HttpResponse& res) {
  // The query is checked before the fleet is read, so a bad limit or offset costs no snapshot.
  auto page = fleetPageOf(req.query);
  if (!page.ok()) co_return writePlainTextError(res, 400, page.error().message());
  replyJson(res, fleetJson(views, page.value()));
}

Task<void> routesHandler(const Views& views, const HttpRequest&, HttpResponse& res) {
  replyJson(res, routesJson(views));
  // Nothing is awaited here; the co_return makes the function a coroutine, as its Task return type
  // requires.
  co_return;
}

Task<void> metricsHandler(const Views& views, const HttpRequest&, HttpResponse& res) {
  res.status = 200;
  // The version names the Prometheus text format that MetricsWriter produces, so the two must
  // change together.
  res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.body = metricsText(views);
  co_return;
}

Task<void> mapHandler(const HttpRequest&, HttpResponse& res) {
  res.status = 200;
  // The page's script and style are inline, which the policy below has to allow. connect-src
  // 'self' lets the script fetch from this service and from nowhere else.
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page loads nothing from elsewhere; it may not be framed.
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                "img-src data:; frame-ancestors 'none'");
  // Keeps a browser from guessing another content type than the one given.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(mapPage());
  co_return;
}

}  // namespace uvivi
