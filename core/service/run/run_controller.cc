/*
 * Starts, runs and ends one simulation at a time. A start claims the run by setting the stop
 * signal under the run lock, prepares routes and broker connections, waits for its start time with
 * the lock free, then takes the lock again to grant trucks and spawn the launchers and the end
 * timer. Every ending fires that signal; closing a run waits for its trucks, writes the totals and
 * frees the slot for the next start. The metrics run on from one run to the next, so a run's own
 * figures are differences against a snapshot taken at its launch.
 */
#include "core/service/run/run_controller.h"

#include "core/service/run/replay.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <cassert>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/json/json_reader.h"
#include "core/service/run/run_client.h"
#include "core/service/text/durations.h"
#include "core/service/text/timestamp.h"
#include "core/service/text/value_text.h"
#include "core/service/run/dispatch.h"

namespace uvivi {
namespace {

constexpr size_t kMinRoutePoints = 2;

// Sums the failures of the topics since the counters began, not of one run; callers subtract the
// value stored at launch. The topics are read one by one, so publications in flight can fall
// between two reads.
uint64_t publicationFailures(const Metrics& m) {
  uint64_t failed = 0;
  for (const TopicCounters& topic : m.topics) failed += topic.failed.load(std::memory_order_relaxed);
  return failed;
}

uint64_t publishedOn(const Metrics& m, TopicKind topic) {
  return m.topics[static_cast<size_t>(topic)].published.load(std::memory_order_relaxed);
}

// The run's counters as its launch found them.
RunSnapshot launchedRun(const Metrics& m, size_t fleets, const SimulationParams& params, int64_t adjustedTotalDuration) {
  // Initialised by position: the order of these values has to follow the order of RunSnapshot's
  // fields.
  RunSnapshot run{params.MainOrderNumber, params.CoalPickupOrder, params.StartDateTime, params.EndDateTime,
                  std::chrono::steady_clock::now(), {}, {}, {}, publicationFailures(m)};
  // Kept on the steady clock, so a change of the system time does not move it. The duration is
  // already scaled by the speed.
  run.deadline = run.launched + std::chrono::nanoseconds(adjustedTotalDuration);
  for (size_t f = 0; f < fleets; ++f) {
    run.trucksStartedAtLaunch.push_back(m.trucksStarted[f].load(std::memory_order_relaxed));
  }
  for (size_t i = 0; i < run.publishedAtLaunch.size(); ++i) {
    run.publishedAtLaunch[i] = m.topics[i].published.load(std::memory_order_relaxed);
  }
  run.scenario = params.scenario != nullptr;
  for (size_t k = 0; k < faultKinds; ++k) run.faultsAtLaunch[k] = m.faultsInjected[k].load(std::memory_order_relaxed);
  return run;
}

// The line with a launched run's totals, once its trucks have ended.
void logRunSummary(Logger& log, const Metrics& m, const FleetList& fleets, const RunSnapshot& run) {
  // Published now less published at launch: 1200 at launch and 1500 now give 300 for this run.
  const auto since = [&](TopicKind topic) {
    return publishedOn(m, topic) - run.publishedAtLaunch[static_cast<size_t>(topic)];
  };
  std::string trucks;
  for (size_t f : summaryOrder(fleets)) {
    const uint64_t started = m.trucksStarted[f].load(std::memory_order_relaxed) - run.trucksStartedAtLaunch.at(f);
    trucks += fmt::format("{}{} {} 辆", trucks.empty() ? "" : ", ", fleets[f].texts.summary, started);
  }
  // Real time, not simulated time. closeRun logs after the trucks have ended, so their winding
  // down is included.
  const auto length = std::chrono::steady_clock::now() - run.launched;
  std::string faults;
  if (run.scenario) {
    // The faults the run's trucks injected, every kind named.
    const auto injected = [&](FaultKind kind) {
      const auto k = static_cast<size_t>(kind);
      return m.faultsInjected[k].load(std::memory_order_relaxed) - run.faultsAtLaunch[k];
    };
    faults = fmt::format(", 注入故障: 重复 {} 条, 乱序 {} 条, 畸形 {} 条, 位置跳变 {} 条, 离线丢失 {} 条, 补发 {} 条",
                         injected(FaultKind::kDuplicate), injected(FaultKind::kOutOfOrder),
                         injected(FaultKind::kMalformed), injected(FaultKind::kPositionGlitch),
                         injected(FaultKind::kDroppedOffline), injected(FaultKind::kReplayed));
  }
  log.logf(LogLevel::kInfo,
           {{"main_order_number", run.mainOrderNumber}, {"seconds", std::chrono::duration<double>(
                                                                          std::chrono::nanoseconds(length)).count()},
            {"data", since(TopicKind::kData)}, {"events", since(TopicKind::kEvent)},
            {"alarms", since(TopicKind::kAlarm)}, {"failed", publicationFailures(m) - run.failedAtLaunch}},
           "本次模拟汇总: 主订单 {}, 运行时长 {}, 车辆 {}, 数据 {} 条, 业务事件 {} 条, "
           "异常状态事件 {} 条, 发布失败 {} 条{}",
           run.mainOrderNumber, durationText(std::chrono::nanoseconds(length).count()), trucks,
           since(TopicKind::kData), since(TopicKind::kEvent), since(TopicKind::kAlarm),
           publicationFailures(m) - run.failedAtLaunch, faults);
}

// The totals of a launched run, as its truth's run.json keeps them.
nlohmann::json runSummary(const Metrics& m, const FleetList& fleets, const RunSnapshot& run) {
  nlohmann::json trucks = nlohmann::json::object();
  // Walks the list in its own order and names each fleet, those that started no truck with 0.
  for (size_t f = 0; f < fleets.size(); ++f) {
    trucks[fleets[f].name] = m.trucksStarted[f].load(std::memory_order_relaxed) - run.trucksStartedAtLaunch.at(f);
  }
  nlohmann::json published = nlohmann::json::object();
  for (const TopicKind kind : {TopicKind::kData, TopicKind::kEvent, TopicKind::kAlarm}) {
    published[kind == TopicKind::kData ? "telemetry" : kind == TopicKind::kEvent ? "event" : "alarm"] =
        publishedOn(m, kind) - run.publishedAtLaunch[static_cast<size_t>(kind)];
  }
  nlohmann::json faults = nlohmann::json::object();
  // Written with or without a scenario, unlike the log line, so readers of run.json find the same
  // keys for each run.
  for (size_t k = 0; k < faultKinds; ++k) {
    faults[faultKindNames[k]] = m.faultsInjected[k].load(std::memory_order_relaxed) - run.faultsAtLaunch[k];
  }
  // The nested braces become JSON objects because each inner pair starts with a string. "ended" is
  // the time this summary is built, after the trucks have ended.
  return {{"ended", timestampText(wallClockNow())},
          {"summary",
           {{"trucks", trucks},
            {"published", published},
            {"failed", publicationFailures(m) - run.failedAtLaunch},
            {"faults_injected", faults}}}};
}

// Reads a route and refuses one with fewer than two points, which has no stretch to drive. The
// text names the file and the count found, so a wrong path in the settings can be traced from the
// start's error.
Result<std::shared_ptr<const RouteList>> loadRoute(const std::string& file, Logger& log) {
  auto route = loadRouteFromFile(file, log);
  if (!route.ok()) return route.error();
  if (route.value().size() < kMinRoutePoints) {
    return Error(fmt::format("路线文件 {} 至少需要 {} 个点，实际只有 {} 个", file, kMinRoutePoints,
                             route.value().size()));
  }
  return std::make_shared<const RouteList>(std::move(route).value());
}

// The thread's own CPU time: the loop's, when read from a coroutine of it.
std::chrono::nanoseconds threadCpuTime() {
  // This clock stands still while the thread sleeps, so its growth over elapsed steady time is the
  // share of time the loop was working.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The lower bound of the bucket that holds the 99th percentile of the
// observations between two snapshots (the p99 is at least that); 0 without
// any.
double lagP99AtLeast(const DurationHistogram::Snapshot& from, const DurationHistogram::Snapshot& to) {
  // Works on the difference of the snapshots, so only the observations between them count. With
  // 200 observations the threshold is 198: bucket counts of 150, 40 and 9 reach 199 in the third
  // bucket, and the result is the second bound.
  const uint64_t count = to.count - from.count;
  if (count == 0) return 0;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < to.buckets.size(); ++i) {
    cumulative += to.buckets[i] - from.buckets[i];
    if (static_cast<double>(cumulative) >= 0.99 * static_cast<double>(count)) {
      // Bucket i starts at bound i - 1; the first one has no bound below it and gives 0.
      return i == 0 ? 0 : DurationHistogram::bounds[i - 1];
    }
  }
  // Reached only when the buckets together hold less than 99% of `count`; the largest bound is
  // then the answer.
  return DurationHistogram::bounds.back();
}

// For ever on loop `index` (until the loop ends): its busy share over the
// last window, sampled ten times a window, and a line when the p99 of its
// pauses' lateness over a window passes the limit (and again when it is
// back below).
Task<void> watchLoopFigures(LoopFigures& figures, Logger& log, const Timings& timings, size_t index) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter tick(executor);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds>> samples;
  DurationHistogram::Snapshot windowStart = figures.lag.snapshot();
  auto windowBegan = std::chrono::steady_clock::now();
  bool late = false;
  while (true) {
    tick.reset();
    // Nothing else knows this waiter, so it serves as a plain timer. With a window of 60 s it ends
    // every 6 s.
    co_await tick.waitFor(timings.loopWindow / 10);
    const auto now = std::chrono::steady_clock::now();
    // Eleven samples enclose ten intervals, which is one window from the oldest to the newest.
    // Until there are eleven, the share covers the shorter time since the start.
    samples.emplace_back(now, threadCpuTime());
    while (samples.size() > 11) samples.pop_front();
    // One sample, or two taken at the same instant, would give no time span to divide by.
    if (samples.size() >= 2 && now > samples.front().first) {
      const double busy = std::chrono::duration<double>(samples.back().second - samples.front().second).count() /
                          std::chrono::duration<double>(now - samples.front().first).count();
      // The thread clock and the steady clock are read one after the other, so a fully busy loop
      // can come out slightly above 1. For example, 3 s of CPU time in 60 s is stored as 0.05.
      figures.busyRatio.store(std::clamp(busy, 0.0, 1.0), std::memory_order_relaxed);
    }
    // The lateness is judged in windows that follow each other, while the busy share above slides
    // with each tick.
    if (now - windowBegan < timings.loopWindow) continue;
    const DurationHistogram::Snapshot windowEnd = figures.lag.snapshot();
    // This is a lower bound, so the warning comes only when the whole bucket lies at or above the
    // limit. With bounds of 0.05, 0.1 and 0.25 s and a limit of 0.1 s, a p99 of 0.08 counts as
    // 0.05 and stays quiet; one of 0.12 counts as 0.1 and warns.
    const double p99 = lagP99AtLeast(windowStart, windowEnd);
    const double limit = std::chrono::duration<double>(timings.loopLateLimit).count();
    const std::string window = durationText(timings.loopWindow.count());
    // `late` remembers the last line written, so a loop that stays behind logs once and not every
    // window. A window without observations has a p99 of 0 and counts as caught up.
    if (!late && p99 >= limit) {
      late = true;
      log.logf(LogLevel::kWarn, {{"loop", index}, {"p99_ms", p99 * 1000}},
               "事件循环 {} 跟不上: 最近 {} 车辆停顿结束的 p99 比预定晚至少 {:.0f} ms, 是模拟器自身落后, "
               "不是代理或平台; 可增加 \"loops\" (config/service.json), 或减少车辆、降低倍速",
               index, window, p99 * 1000);
    } else if (late && p99 < limit) {
      late = false;
      log.logf(LogLevel::kInfo, {{"loop", index}, {"p99_ms", p99 * 1000}},
               "事件循环 {} 已跟上: 最近 {} 车辆停顿结束的 p99 比预定晚不到 {:.0f} ms", index, window, limit * 1000);
    }
    // The end of this window is the start of the next: each observation is judged once and none
    // falls between two windows.
    windowStart = windowEnd;
    windowBegan = now;
  }
}

}  // namespace

// What a start prepares before it waits for its start time.
struct RunController::PreparedRun {
  Instant startInstant;
  Instant endInstant;
  FleetView::Routes routes;                   // by fleet, each in its driving order
  std::vector<int64_t> counts;                // trucks by fleet
  PublisherPtr mqttClient;                    // shared by the trucks (of the run's loop), or
  std::vector<PublisherPtr> moreClients;      // ... and of the other loops, in their order; or
  std::shared_ptr<TruckConnector> connector;  // a connection per truck
};

namespace {

// Every fleet's route, read on the loop's helper thread (a route file may
// be large).
Result<FleetView::Routes> loadRoutes(const FleetList& fleets, Logger& log) {
  // One route is pushed per fleet, so routes[f] belongs to fleets[f]; the launch relies on that.
  // The first file that fails ends the loading, and no partial list gets out.
  FleetView::Routes routes;
  for (const FleetSpec& fleet : fleets) {
    auto route = loadRoute(fleet.routeFile, log);
    if (!route.ok()) return route.error();
    // A reversed fleet gets a reversed copy of its own; the route as read stays unchanged.
    routes.push_back(fleet.reversed ? std::make_shared<const RouteList>(reverseRoute(*route.value())) : route.value());
  }
  return routes;
}

// The fleets launched at the start, in list order, with trucks in this run.
std::vector<size_t> fleetsLaunchedAtStart(const FleetList& fleets, const std::vector<int64_t>& counts) {
  std::vector<size_t> out;
  for (size_t f = 0; f < fleets.size(); ++f) {
    // `counts` is indexed like `fleets`. A fleet launched on arrivals is left out even with
    // trucks, since its launcher asks for a grant at each batch.
    if (!fleets[f].afterArrival && counts[f] > 0) out.push_back(f);
  }
  return out;
}

}  // namespace

// The run's tasks fall into three groups because they are waited for at different times: trucks at
// every close, publications at a close only when a truth is kept, and the timer, launchers and
// replay only in waitUntilIdle.
RunController::RunController(RunParts parts)
    : parts_(parts),
      runLock_(parts.loop.executor()),
      grants_(runLock_, parts.settings, parts.truckSlots, parts.log),
      truckTasks_(parts.loop.executor(), parts.log, "任务异常结束"),
      runTasks_(parts.loop.executor(), parts.log, "任务异常结束"),
      publishTasks_(parts.loop.executor(), parts.log, "任务异常结束") {}

// Taking the lock's holder as a parameter makes callers show that they hold it, and the assert
// checks that it is this lock. It returns a reference, so the same call reads, sets and clears the
// current run.
StopSignalPtr& RunController::currentStop([[maybe_unused]] const RunLock& held) {
  assert(held.holds(runLock_));
  return stopSignal_;
}

// Both groups are bound to this loop's executor, so coroutines that wait for them are spawned
// there rather than awaited from the run's own loop.
RunController::TruckLoop::TruckLoop(EventLoop& l, size_t speed, Logger& log)
    : loop(l),
      speedIndex(speed),
      truckTasks(l.executor(), log, "任务异常结束"),
      publishTasks(l.executor(), log, "任务异常结束") {}

// The order of the calls fixes the loop numbers: the first one added is loop 1, stored at index 0.
// Other methods read the list without a lock, so loops have to be added before a run starts. Each
// sits behind a unique_ptr, so its task groups keep their address when the list grows.
void RunController::addLoop(EventLoop& loop) {
  moreLoops_.push_back(std::make_unique<TruckLoop>(loop, parts_.speed.addLoop(loop.executor()), parts_.log));
}

void RunController::watchLoop(size_t loop, LoopFigures& figures) {
  // Loop 0 is the run's own and loop n is entry n - 1, so a loop has to be added before it is
  // watched; at() throws for an unknown number. The stored pointer reaches the trucks at the next
  // launch, and `figures` has to outlive both the loop's watcher and those trucks.
  EventLoop& on = loop == 0 ? parts_.loop : moreLoops_.at(loop - 1)->loop;
  (loop == 0 ? ownFigures_ : moreLoops_.at(loop - 1)->figures) = &figures;
  // Not a task of the run: it ends with its loop, its frame destroyed there.
  asio::co_spawn(on.executor(), watchLoopFigures(figures, parts_.log, parts_.timings, loop), asio::detached);
}

// Blocks the calling thread, so it must not be called on a loop whose tasks it waits for. It
// returns false as soon as one group is still busy at the deadline.
bool RunController::waitUntilIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // All waits share one deadline: of 5000 ms, a first wait of 2000 ms leaves 3000 ms for the next.
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Launchers come before trucks and trucks before publications, the order in which one starts the
  // other; a group found idle then gets no new work from the group before it.
  bool idle = runTasks_.waitFor(left()) && truckTasks_.waitFor(left()) && publishTasks_.waitFor(left());
  for (const auto& l : moreLoops_) idle = idle && l->truckTasks.waitFor(left()) && l->publishTasks.waitFor(left());
  return idle;
}

// The short tasks that raise a start signal after an arrival are counted on truckTasks_ too, so
// the number can briefly exceed that of the trucks on the road.
int64_t RunController::truckTaskCount() const {
  int64_t count = truckTasks_.count();
  for (const auto& l : moreLoops_) count += l->truckTasks.count();
  return count;
}

// Null without a run. A start that is still waiting for its start time already counts as the
// current run.
StopSignalPtr RunController::currentRun() const {
  assertOnLoop(parts_.loop.executor());
  return stopSignal_;  // a read in one step of the loop: no holder of the run lock is midway
}

Task<Result<RunController::PreparedRun>> RunController::prepareRun([[maybe_unused]] const RunLock& held,
                                                                   const SimulationParams& params) {
  assert(held.holds(runLock_));
  const RunParts& parts = parts_;
  PreparedRun run;
  // Both times are parsed before anything is loaded or connected, so a malformed request costs
  // neither a file read nor a connection.
  auto start = parseTimestamp(params.StartDateTime);
  if (!start.ok()) co_return Error(fmt::format("开始时间格式错误: {}", start.error().message()));
  run.startInstant = start.value();
  auto end = parseTimestamp(params.EndDateTime);
  if (!end.ok()) co_return Error(fmt::format("结束时间格式错误: {}", end.error().message()));
  run.endInstant = end.value();
  // The loop goes on with other work while the files are read. The lambda may refer to `parts`
  // because that is the controller's own member and not a local copy.
  auto routes = co_await parts.loop.offload([&parts] { return loadRoutes(parts.settings.fleets, parts.log); });
  if (!routes.ok()) co_return routes.error();
  run.routes = std::move(routes).value();
  // The routes are shown before the broker is reached, so they stay visible even when the
  // connection then fails and the start with it.
  parts.fleet.setRoutes(run.routes);
  run.counts = fleetCountsOf(parts.settings.fleets, params);
  if (parts.settings.connectionPerTruck) {
    // Every truck on the road holds a connection: at least those the start
    // launches.
    const std::vector<size_t> first = fleetsLaunchedAtStart(parts.settings.fleets, run.counts);
    int64_t launched = 0;
    for (size_t f : first) launched += run.counts[f];
    // Counts what can be on the road at the same time: fleets of 30 and 40 trucks under a limit of
    // 50 need 50 connections, not 70.
    const int64_t atOnce = std::min(launched, parts.settings.maxConcurrentTrucks);
    if (auto err = checkOpenFilesFor(atOnce); !err.ok()) co_return err.error();
    // The connector checks the broker with the identity of the first truck to launch. When all
    // fleets wait for arrivals, the first fleet of the list stands in for it.
    const std::string& firstFleet = parts.settings.fleets[first.empty() ? 0 : first.front()].name;
    auto connector = co_await createTruckConnector(parts, firstFleet);
    if (!connector.ok()) co_return connector.error();
    run.connector = std::move(connector).value();
    co_return run;
  }
  if (moreLoops_.empty()) {
    auto client = co_await createMqttClient(parts);
    if (!client.ok()) co_return client.error();
    run.mqttClient = client.value();
    co_return run;
  }
  // The run's own loop goes first, so client 0 belongs to it and client i + 1 to moreLoops_[i].
  std::vector<Executor> loops{parts.loop.executor()};
  for (const auto& l : moreLoops_) loops.push_back(l->loop.executor());
  auto clients = co_await createMqttClients(parts, std::move(loops));
  if (!clients.ok()) co_return clients.error();
  run.mqttClient = clients.value().front();
  // Dropping the first client lines the rest up with moreLoops_, index for index, as startRun
  // expects when it builds the handles.
  run.moreClients.assign(clients.value().begin() + 1, clients.value().end());
  co_return run;
}

// A start that fails after creating its stop signal leaves no run behind:
// the signal is fired (ending a timer it armed) and cleared.
Result<std::shared_ptr<RunTruth>> RunController::openTruth(const SimulationParams& params) {
  const Settings& s = parts_.settings;
  const Instant now = wallClockNow();
  std::string stamp = timestampText(now);  // 2006-01-02 15:04:05
  // "2006-01-02 15:04:05" becomes "20060102-150405", which then gets four random hex digits, as in
  // "20060102-150405-00ff". The digits tell apart runs started in the same second, and the result
  // fits the characters isRunId accepts, so a later replay can name it.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::replace(stamp.begin(), stamp.end(), ' ', '-');
  const std::string runId = fmt::format("{}-{:04x}", stamp, parts_.random.below(0x10000));
  nlohmann::json request = nlohmann::json::object();
  // A request text that does not parse is recorded as an empty object; the start does not fail for
  // it.
  if (auto parsed = parseJson(params.Request); parsed.ok()) request = std::move(parsed).value();
  nlohmann::json fleets = nlohmann::json::array();
  for (const FleetSpec& f : s.fleets) fleets.push_back({{"name", f.name}, {"label", f.label}, {"vehicle_type", f.vehicleType}});
  nlohmann::json hosts = nlohmann::json::array();
  for (const Settings::BrokerAddress& a : brokerAddresses(s)) hosts.push_back(fmt::format("{}:{}", a.host, a.port));
  // The settings that shape the stream; never a password or a token.
  nlohmann::json settings = {{"broker", hosts},
                             {"username", s.username},
                             {"tls", s.tls.has_value()},
                             {"protocol", s.mqtt5 ? "5" : "3.1.1"},
                             {"qos", s.qos},
                             {"topics", s.topics},
                             {"connection", s.connectionPerTruck ? "per_truck" : "shared"},
                             {"loops", s.loops},
                             {"max_concurrent_trucks", s.maxConcurrentTrucks},
                             {"max_total_trucks", s.maxTotalTrucks},
                             {"shard", {{"index", s.shardIndex}, {"count", s.shardCount}}}};
  // "scenario" has three cases: the request's own is copied, one that came from elsewhere is
  // recorded as "from the settings", and null means none. TruthPayloads is dereferenced here, so
  // the caller has to check that it is set. loadReplay reads "truth_version", "payloads" and
  // "request" back, so renaming them breaks replays.
  nlohmann::json run = {{"truth_version", kTruthVersion},
                        {"run_id", runId},
                        {"started", timestampText(now)},
                        {"request", request},
                        {"settings", settings},
                        {"seed", s.seed ? nlohmann::json(*s.seed) : nlohmann::json(nullptr)},
                        {"scenario", request.contains("scenario") ? request["scenario"]
                                     : params.scenario           ? nlohmann::json("from the settings")
                                                                 : nlohmann::json(nullptr)},
                        {"fleets", fleets},
                        {"payload_hash", "xxh64"},
                        {"payloads", *params.TruthPayloads},
                        {"kinds", {"telemetry", "event", "alarm"}}};
  if (params.replay) run["replay_of"] = params.replay->runId;
  auto log = TruthLog::open(s.truthDir + "/" + runId, std::move(run), &parts_.metrics.truthLinesDropped);
  if (!log.ok()) return log.error();
  parts_.metrics.truthWritten.store(true, std::memory_order_relaxed);
  return std::make_shared<RunTruth>(std::move(log).value(), *params.TruthPayloads);
}

// Firing comes first, so that an end timer already armed wakes up as stopped and the signals of
// the other loops fire too. The slot is cleared only if it still holds this start's signal. The
// error comes back unchanged, so callers can return it in one step.
Error RunController::abandonStart(const RunLock& held, const StopSignalPtr& stop, Error error) {
  stop->fire();
  if (currentStop(held) == stop) currentStop(held) = nullptr;
  return error;
}

// The grants of the fleets launched at the start. The first one's refusal
// is the start's; a later one's leaves that fleet without trucks.
Result<std::vector<int64_t>> RunController::grantFleetsAtStart(const RunLock& held,
                                                               const std::vector<int64_t>& counts) {
  const FleetList& fleets = parts_.settings.fleets;
  // A fleet without a grant stays at 0, and launchRun skips it.
  std::vector<int64_t> granted(fleets.size(), 0);
  bool first = true;
  for (size_t f : fleetsLaunchedAtStart(fleets, counts)) {
    auto toStart = grants_.grant(held, counts[f], fleets[f].texts);
    // For two fleets asking for 30 and 40 trucks, a refusal of the first fails the start, while a
    // refusal of the second gives {30, 0} and the run goes on. If all fleets wait for arrivals,
    // nothing is asked and the start succeeds with zeros.
    if (!toStart.ok() && first) return toStart.error();
    if (toStart.ok()) granted[f] = toStart.value();
    first = false;
  }
  return granted;
}

// Only spawns the coroutines and returns; the trucks set off later, on their loops. The handles
// are copied into each coroutine, as they have to outlive the start.
void RunController::launchRun(const SimulationParams& params, const PreparedRun& prepared, const RunHandles& handles,
                              const ArrivalLaunches& arrivals, const std::vector<int64_t>& granted) {
  // A replay brings its own trucks and their timing, so no route launcher and no arrival launcher
  // runs beside it.
  if (params.replay) {
    runTasks_.spawn(replayRun(params.replay, handles, params));
    return;
  }
  const FleetList& fleets = parts_.settings.fleets;
  const auto orderOf = [&](size_t f, int64_t trucks) {
    // A fleet's own interval goes before the request's: with 5 set for the fleet and 10 in the
    // request, a truck leaves every 5 minutes.
    const double frequency = fleets[f].everyMinutes.value_or(params.Frequency);
    return LaunchOrder{f, prepared.routes[f], params.LoadWeight, trucks, frequency, params.MainOrderNumber,
                       params.CoalPickupOrder};
  };
  for (size_t f = 0; f < fleets.size(); ++f) {
    if (granted[f] <= 0) continue;
    LaunchOrder order = orderOf(f, granted[f]);
    parts_.log.logf(fmt::runtime(fleets[f].texts.launching), order.truckCount, order.frequency);
    runTasks_.spawn(startRoute(parts_, handles, std::move(order)));
  }
  for (size_t f = 0; f < fleets.size(); ++f) {
    if (const ArrivalLaunches::Rule* rule = arrivals.rule(f)) {
      // The order carries the count asked for, not a granted one: it is the size of each batch,
      // and the launcher has every batch granted when its signal is raised. `grants_` goes by
      // reference, so the controller has to outlive the launcher.
      runTasks_.spawn(runArrivalLauncher(parts_, grants_, handles, orderOf(f, prepared.counts[f]), *rule));
    }
  }
}

// Takes the run lock twice, with the waits in between. It returns success not only for a launched
// run but also when it was stopped while waiting or when the time span is empty.
Task<Status> RunController::startRun(SimulationParams params) {
  assertOnLoop(parts_.loop.executor());
  StopSignalPtr stop;
  std::vector<StopSignalPtr> loopStops;
  PreparedRun prepared;
  double currentMultiplier;
  int64_t adjustedWaitDuration = 0;
  {
    auto held = co_await runLock_.lock();
    // A start that is still waiting has its signal set as well, so it refuses a second one just as
    // a driving run does.
    if (currentStop(held)) co_return Error("模拟已经在运行中");
    stop = std::make_shared<StopSignal>(parts_.loop.executor());
    currentStop(held) = stop;
    // The stop of each of the other loops fires with the run's.
    for (const auto& l : moreLoops_) {
      loopStops.push_back(std::make_shared<StopSignal>(l->loop.executor()));
      stop->alsoFire(loopStops.back());
    }
    auto run = co_await prepareRun(held, params);
    if (!run.ok()) co_return abandonStart(held, stop, run.error());
    prepared = std::move(run).value();
    const Instant now = wallClockNow();
    // The speed is read once and used for both the wait and the length of the run; a change made
    // during the wait alters neither.
    currentMultiplier = parts_.speed.multiplier();
    if (now < prepared.startInstant) {
      const int64_t waitDuration = nanosecondsBetween(prepared.startInstant, now);
      adjustedWaitDuration = scaleDuration(waitDuration, currentMultiplier);
      parts_.log.logf("等待 {} 后开始模拟", durationText(adjustedWaitDuration));
    } else {
      parts_.log.log("开始时间已过去，立即开始模拟");
    }
  }
  // The run lock is free during the waits: a stop ends the pending start,
  // and a second start is refused because the stop signal is set.
  if (params.LaunchAtMs >= 0) {
    const auto launchAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(params.LaunchAtMs));
    const auto wait = launchAt - std::chrono::system_clock::now();
    // A launch time already past causes no wait, so a shard that gets its request late starts at
    // once.
    if (wait.count() > 0) {
      parts_.log.logf("等待 {} 后与其他分片同时开始", durationText(std::chrono::nanoseconds(wait).count()));
      // Whoever fired the signal has also cleared the slot in closeRun, so nothing is left to undo
      // here.
      if (co_await stop->sleepFor(std::chrono::nanoseconds(wait))) co_return Status{};
    }
    // The start time is measured from the launch.
    const Instant now = wallClockNow();
    // Replaces the wait computed under the lock, since part of it has passed by now. At speed 1,
    // with the launch 10 s away and the start time 30 s away, 20 s remain; keeping the old value
    // would start the run 10 s late.
    adjustedWaitDuration =
        now < prepared.startInstant ? scaleDuration(nanosecondsBetween(prepared.startInstant, now), currentMultiplier) : 0;
  }
  if (adjustedWaitDuration > 0) {
    const bool stopped = co_await stop->sleepFor(std::chrono::nanoseconds(adjustedWaitDuration));
    if (stopped) co_return Status{};
  }

  auto held = co_await runLock_.lock();
  // Compares with this start's own signal and not with null, because another start may have
  // claimed the slot in the meantime.
  if (currentStop(held) != stop) co_return Status{};  // stopped as the wait ended
  // The length is end minus start, whatever the time is now: a run from 08:00 to 10:00 launched at
  // 09:00 still lasts two simulated hours.
  const int64_t totalDuration = nanosecondsBetween(prepared.endInstant, prepared.startInstant);
  const int64_t adjustedTotalDuration = scaleDuration(totalDuration, currentMultiplier);
  // An empty or reversed span is no error for the caller: the run is closed as by a stop and the
  // start reports success.
  if (adjustedTotalDuration <= 0) {
    parts_.log.log("结束时间早于或等于开始时间，停止模拟");
    co_await closeRun(held);
    co_return Status{};
  }
  // Opened only after the waits, so a start stopped while pending leaves no directory behind. The
  // option being set asks for a truth; its value says whether the payloads go in.
  if (params.TruthPayloads) {
    auto truth = openTruth(params);
    if (!truth.ok()) co_return abandonStart(held, stop, Error("无法写入运行记录: " + truth.error().message()));
    truth_ = std::move(truth).value();
    parts_.log.logf("本次运行记录写入 {}", truth_->log->dir());
  }
  // Armed before the grants; when these fail, abandonStart fires the signal and the timer ends
  // with it.
  runTasks_.spawn(endOfRunTimer(stop, adjustedTotalDuration));
  auto granted = grantFleetsAtStart(held, prepared.counts);
  if (!granted.ok()) {
    if (truth_) {
      // Nothing ran: no truth of it is left behind.
      const std::string dir = truth_->log->dir();
      // The log is let go before its directory is removed, so that nothing still writes into it. A
      // failed removal is ignored, and the start reports the refused grant.
      truth_.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    co_return abandonStart(held, stop, granted.error());
  }
  // The raise tasks are counted with the trucks, so closeRun waits for them too.
  auto arrivals = std::make_shared<ArrivalLaunches>(parts_.loop.executor(), parts_.settings.fleets, prepared.counts,
                                                    truckTasks_, stop);
  RunHandles handles{stop, prepared.mqttClient,
                     truckContextOf(parts_, truckTasks_, publishTasks_, prepared.connector, arrivals, 0, ownFigures_,
                                    truth_.get()),
                     params.scenario};
  for (size_t i = 0; i < moreLoops_.size(); ++i) {
    TruckLoop& l = *moreLoops_[i];
    // The i-th extra loop gets the i-th extra stop signal and client. The client is null when
    // trucks have their own connections, and the connector is then shared by all loops.
    handles.moreLoops.push_back(LoopHandles{
        loopStops[i], prepared.moreClients.empty() ? nullptr : prepared.moreClients[i],
        truckContextOf(parts_, l.truckTasks, l.publishTasks, prepared.connector, arrivals, l.speedIndex, l.figures,
                       truth_.get())});
  }
  launchRun(params, prepared, handles, *arrivals, granted.value());
  // The launchers spawned above take their first step only after this one, so the snapshot finds
  // the counters without trucks of this run. closeRun takes a stored snapshot as the sign that the
  // run was launched.
  parts_.fleet.setRun(launchedRun(parts_.metrics, parts_.settings.fleets.size(), params, adjustedTotalDuration));
  parts_.metrics.runsStarted.fetch_add(1, std::memory_order_relaxed);
  co_return Status{};
}

// Ends whichever run is current, a start still waiting included. Without one it only logs.
Task<void> RunController::stopRun() {
  assertOnLoop(parts_.loop.executor());
  auto held = co_await runLock_.lock();
  if (!currentStop(held)) {
    parts_.log.log("模拟未在运行中");
    co_return;
  }
  co_await closeRun(held);
}

Task<void> RunController::stopRunOf(StopSignalPtr stop) {
  assertOnLoop(parts_.loop.executor());
  auto held = co_await runLock_.lock();
  // The signal identifies the run, so a timer that wakes late cannot end the run that came after
  // its own. The null check matters when `stop` is itself null and would equal an empty slot.
  if (!currentStop(held) || currentStop(held) != stop) {
    parts_.log.log("模拟未在运行中");
    co_return;
  }
  co_await closeRun(held);
}

// Fires the stop signal, waits for the truck tasks and resets the run
// counters.
Task<void> RunController::closeRun(const RunLock& held) {
  // The slot is emptied at once, but the caller holds the lock until the end, so the next start
  // gets in only after the old trucks are gone.
  if (StopSignalPtr& stop = currentStop(held)) {
    stop->fire();
    stop = nullptr;
  }
  // runTasks_ is deliberately not awaited here: the end timer and the replay call this from inside
  // that group and would wait for themselves, and a launcher may be waiting for the run lock held
  // here.
  co_await truckTasks_.wait();
  for (const auto& l : moreLoops_) co_await asio::co_spawn(l->loop.executor(), l->truckTasks.wait(), asio::use_awaitable);
  if (truth_) {
    // Events and alarms still on their way have their lines to write.
    co_await publishTasks_.wait();
    for (const auto& l : moreLoops_) {
      co_await asio::co_spawn(l->loop.executor(), l->publishTasks.wait(), asio::use_awaitable);
    }
  }
  // Empty when the run was stopped before its launch. It then gets no summary and is not counted
  // as ended, which keeps the counts of started and ended runs in step.
  if (auto run = parts_.fleet.run()) {
    parts_.fleet.clearRun();
    parts_.metrics.runsEnded.fetch_add(1, std::memory_order_relaxed);
    logRunSummary(parts_.log, parts_.metrics, parts_.settings.fleets, *run);
    if (truth_) {
      // Its trucks have ended: every line is in.
      const Status finished = truth_->log->finish(runSummary(parts_.metrics, parts_.settings.fleets, *run));
      // A truth that cannot be completed is only logged; the rest of the closing has to happen so
      // that another run can start.
      if (!finished.ok()) parts_.log.logf(LogLevel::kError, {}, "运行记录无法写完: {}", finished->message());
      parts_.log.logf("运行记录已写入 {}: {} 行, 丢失 {} 行", truth_->log->dir(), truth_->log->written(),
                      truth_->log->dropped());
    }
  }
  truth_.reset();
  // Done under the run lock and after the trucks have ended, so the next run begins with its full
  // allowance.
  grants_.clear(held);
  parts_.stock.clearActive();
  parts_.log.log("所有车辆模拟已停止");
  // The run's trucks are gone: what the allocator keeps of their memory
  // goes back to the system (a large fleet leaves hundreds of megabytes).
  parts_.loop.background([] { ::malloc_trim(0); });
}

// The end-of-run timer of one run.
Task<void> RunController::endOfRunTimer(StopSignalPtr stop, int64_t adjustedTotalDuration) {
  // True means that the signal fired first: someone else is closing the run, and this task must
  // not do so again.
  const bool stopped = co_await stop->sleepFor(std::chrono::nanoseconds(adjustedTotalDuration));
  if (stopped) {
    parts_.log.log("收到停止信号，停止模拟");
    co_return;
  }
  parts_.log.log("达到结束时间，停止模拟");
  co_await stopRunOf(stop);
}

Task<void> RunController::replayRun(std::shared_ptr<const ReplayPlan> plan, RunHandles run, SimulationParams params) {
  parts_.log.logf("回放运行 {}: {} 辆车, {} 条消息{}", plan->runId, plan->trucks.size(), plan->messages,
                  plan->timing.rewriteTime ? ", 时间改为回放时的时间" : "");
  const FleetList& fleets = parts_.settings.fleets;
  for (size_t i = 0; i < plan->trucks.size(); ++i) {
    if (run.stop->fired()) co_return;
    const ReplayedTruck& recorded = plan->trucks[i];
    // Follows the rule of RunHandles: with three loops, truck 5 gives 4 mod 3 = 1, the first of
    // the extra loops. A line recorded without a truck number has id 0, which max keeps from going
    // negative and puts on loop 0.
    const size_t loop = static_cast<size_t>(std::max<int64_t>(recorded.id - 1, 0) %
                                            static_cast<int64_t>(1 + run.moreLoops.size()));
    const LoopHandles own = loop == 0 ? LoopHandles{run.stop, run.mqttClient, run.trucks} : run.moreLoops[loop - 1];
    // A recorded fleet that the present settings do not list is counted under the first fleet; the
    // truck still carries its recorded fleet name.
    const size_t fleet = fleetIndex(fleets, recorded.fleet).value_or(0);
    // No route is passed: a replayed truck sends what was recorded instead of driving.
    auto truck = newTruck(recorded.id, nullptr, own.mqttClient, params.LoadWeight, recorded.fleet,
                          params.CoalPickupOrder, "", fleet);
    truck->Vin = recorded.vin;
    truck->OrderId = params.MainOrderNumber;
    truck->VehicleType = fleets[fleet].vehicleType;
    parts_.metrics.trucksStarted[fleet].fetch_add(1, std::memory_order_relaxed);
    // This pointer leads to one truck's record but shares ownership of the whole plan, so the
    // messages are not copied and the plan lives as long as a truck still replays it.
    startReplayTruckTask(own.trucks, std::move(truck), std::shared_ptr<const ReplayedTruck>(plan, &recorded),
                         TruckRunSignals{own.stop}, plan->timing);
  }
  // Every truck has sent what it recorded: the run is over.
  co_await truckTasks_.wait();
  for (const auto& l : moreLoops_) co_await asio::co_spawn(l->loop.executor(), l->truckTasks.wait(), asio::use_awaitable);
  // When the signal has fired, whoever fired it closes the run; otherwise the replay ends its own
  // run here, before the end timer would.
  if (run.stop->fired()) co_return;
  parts_.log.log("回放完毕，停止模拟");
  co_await stopRunOf(run.stop);
}

// The outcome line comes in the same step of the loop as the start's
// return: the launchers that the start put on the loop log only after it.
Task<Status> RunController::startAndLog(SimulationParams params) {
  Status started = co_await startRun(std::move(params));
  if (!started.ok()) {
    parts_.log.logf(LogLevel::kWarn, {}, "启动模拟失败: {}", started->message());
  } else {
    parts_.log.log("模拟已启动");
  }
  co_return started;
}

Task<void> RunController::stopAndLog() {
  co_await stopRun();
  parts_.log.log("模拟已停止");
}

// May be awaited from another executor, since the work moves to the run's loop as startRun
// demands. The caller gets its answer only after the waits for the launch and start times.
Task<Status> RunController::start(SimulationParams params) {
  co_return co_await asio::co_spawn(parts_.loop.executor(), startAndLog(std::move(params)), asio::use_awaitable);
}

Task<void> RunController::stop() {
  co_await asio::co_spawn(parts_.loop.executor(), stopAndLog(), asio::use_awaitable);
}

// Takes no run lock. The end of a run already launched stays where the speed at its start put it.
void RunController::setSpeed(double multiplier) { parts_.speed.set(multiplier); }

// Reads the stock and the speed control but not the stop signal, so it needs neither the loop nor
// the run lock. Both coal values come from one read and belong together.
RunStatus RunController::status() const {
  const auto coal = parts_.stock.coal();
  return RunStatus{parts_.stock.running(), coal.point1, coal.point2, parts_.speed.multiplier()};
}

}  // namespace uvivi
