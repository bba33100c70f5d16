// Microbenchmarks of the per-message work: one telemetry record, one business
// event, one alarm, one log line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/service/json/json_text.h"
#include "core/service/common/random.h"
#include "core/service/text/timestamp.h"
#include "core/service/text/value_text.h"
#include "core/service/events/alarms.h"
#include "core/service/events/business_events.h"
#include "core/service/faults/device_faults.h"
#include "core/service/truck/driving.h"

namespace uvivi {
namespace {

// Builds the one truck that the truck benchmarks share in shape: fixed number, route and ids, so
// that runs differ only in the code they time.
std::unique_ptr<Truck> benchTruck() {
  auto t = newTruck(17, std::make_shared<const RouteList>(RouteList{{89.15, 44.75, 0}, {89.16, 44.76, 0}}), nullptr,
                    35.5, "route2", "TMD001", "李四");
  t->OrderId = "MO20261221001";
  t->Waybill = "PAC000000018";
  t->Vin = "LHGCM82633A000018";
  return t;
}

void TelemetryRecord(benchmark::State& state) {
  auto t = benchTruck();
  const RecordTexts texts(*t);  // once per leg
  // A fixed seed gives each run the same sequence of speeds, which keeps results comparable.
  RandomSource random(1);
  const RouteList positions = interpolate({89.15, 44.75, 0}, {89.16, 44.76, 0}, 10);
  size_t i = 0;
  for (auto _ : state) {
    // Scales the draw to 20 and up: a draw of 0.5 gives 0.5 * 80 + 20 = 60.0. The draw and the
    // rounding are inside the loop, so their cost is part of the figure.
    const double speed = roundTo(random.unitInterval() * 80 + 20, 1);
    // A fresh string per iteration, so the allocation is timed too; the reserve spares regrowth
    // while a record stays within 640 bytes.
    std::string payload;
    payload.reserve(640);
    (void)appendTelemetryRecord(payload, texts, positions[i++ % positions.size()], speed, timestampText(wallClockNow()));
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(TelemetryRecord);

// The same record's work under a scenario with every fault on: the draws,
// the reported position, the truck's clock, the record and its route (no
// offline spells: the kept records would pile up).
void TelemetryRecordWithFaults(benchmark::State& state) {
  auto t = benchTruck();
  Scenario scenario;
  scenario.gpsNoiseM = 5;
  scenario.duplicateP = 0.01;
  scenario.outOfOrderP = 0.01;
  scenario.malformedP = 0.001;
  scenario.positionGlitchP = 0.001;
  scenario.clockSkewS = 30;
  scenario.clockDriftPpm = 20;
  DeviceFaults faults(std::make_shared<const Scenario>(scenario), 1, nullptr, nullptr, wallClockNow(),
                      Timings{}.positionPause);
  const RecordTexts texts(*t);
  RandomSource random(1);
  const RouteList positions = interpolate({89.15, 44.75, 0}, {89.16, 44.76, 0}, 10);
  size_t i = 0;
  for (auto _ : state) {
    const double speed = roundTo(random.unitInterval() * 80 + 20, 1);
    const RoutePoint& position = positions[i++ % positions.size()];
    // Drawn once per record and handed to the position, the record text and the route, so that all
    // three act on the same draws.
    const RecordFaults draws = faults.drawRecord();
    // The pair comes back latitude first, but a route point is written longitude first: keep the
    // swap when building the point below.
    const auto [latitude, longitude] = faults.reportedPosition(position.Latitude, position.Longitude, draws);
    std::string payload;
    payload.reserve(640);
    (void)appendTelemetryRecord(payload, texts, {roundTo(longitude, 6), roundTo(latitude, 6), position.Attribute}, speed,
                                faults.deviceTimeText(wallClockNow()), &draws);
    auto route = faults.route(payload, draws);
    // Moves the fault state on by a fixed step per record without sleeping, however fast the loop
    // runs.
    faults.advance(std::chrono::milliseconds(500));
    benchmark::DoNotOptimize(route);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(TelemetryRecordWithFaults);

// Parsed at the first call and kept for the process. The event is copied out of the parsed map,
// which is a temporary and gone after this statement.
const Event& routeTemplate() {
  static const Event e = parseEventTemplates(
                             R"({"0":[{"事件类型":"5","事件名称":"装车完成","车牌":"蒙K123ER","司机":"","vin":"","订单":"","运单":"",)"
                             R"("time":"","msg":"车辆蒙K123ER装车完成","pos":[0,0],"净重吨数":0,"货箱编号":null,"提煤单":""}]})")
                             .value()
                             .at("0")
                             .front();
  return e;
}

void BusinessEvent(benchmark::State& state) {
  auto t = benchTruck();
  Logger log(Logger::Mode::kDiscard);
  for (auto _ : state) {
    // Filling writes into the event, so each iteration works on its own clone and the shared
    // template stays as parsed.
    auto copy = cloneEvent(routeTemplate(), log);
    fillBusinessEvent(*copy, *t);
    auto text = writeJson(*copy);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BusinessEvent);

void Alarm(benchmark::State& state) {
  auto t = benchTruck();
  Logger log(Logger::Mode::kDiscard);
  const Event tmpl = parseEventTemplates(R"({"12":[{"报警类型":"司机状态","状态":"犯困","报警描述":"驾驶员疲劳驾驶","报警等级":2}]})")
                         .value()
                         .at("12")
                         .front();
  for (auto _ : state) {
    auto copy = cloneEvent(tmpl, log);
    fillAlarmEvent(*copy, *t);
    // The filled alarm is rendered twice, as value text and as JSON, and the figure covers both.
    auto line = valueText(*copy);
    auto text = writeJson(*copy);
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(Alarm);

void LogLine(benchmark::State& state) {
  // Keeps the real standard error open under another number, so that it can be put back after the
  // loop.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  Logger log;
  const std::string payload(520, 'x');
  for (auto _ : state) log.logf("卡车 {} ({}) 发布数据: {}", 17, "route2", payload);
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
}
BENCHMARK(LogLine);

}  // namespace
}  // namespace uvivi

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
