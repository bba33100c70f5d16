// The service's HTTP interface in the test's own process, with shortened
// timings, on a port of the test's own, pointed at a test broker and sample
// route files. Header-only: tests that include it link the shell library.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/service/datafiles/event_templates.h"
#include "core/service/shell/http_server.h"
#include "core/service/shell/routes.h"
#include "core/service/shell/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/fast_timings.h"
#include "tests/support/http_client.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_ports.h"

namespace uvivi::testing {

class InProcessService {
 public:
  // The small sample files of the tests, or the files the project ships.
  enum class Data { kSample, kShipped };

  // `portOffset` keeps the ports of several services of one test apart.
  // `configure`, when given, adjusts the settings before the server is made.
  // `timings`, when given, adjusts the shortened timings before the loops
  // start (their watchers read them).
  explicit InProcessService(const TestBroker& broker, Data data = Data::kSample, int portOffset = 0,
                            const std::function<void(Settings&)>& configure = nullptr,
                            const std::function<void(Timings&)>& timings = nullptr)
      : state(log, timingsOf(timings)) {
    writeSampleData(dir);
    const std::string from = data == Data::kShipped ? std::string(PROJECT_DATA_DIR) : dir.file("data");
    state.settings.mqttHost = broker.host();
    state.settings.fleets = defaultFleets(from);
    load(from + "/keloTemplateAlarm.json", state.templates.alarm);
    state.settings.listenPort = testListenPort(portOffset);
    if (configure) configure(state.settings);
    for (const FleetSpec& fleet : state.settings.fleets) {
      auto& set = state.templates.fleets.emplace_back();
      if (!fleet.templatesFile.empty()) load(fleet.templatesFile, set.emplace());
    }
    state.startLoops();
    http = makeHttpService(state);
    if (auto err = http->bind(state.settings.listenPort); !err.ok()) throw std::runtime_error(err->message());
    server_ = std::thread([this] { http->serve(); });
    if (!http->waitUntilServing(std::chrono::seconds(5))) throw std::runtime_error("server not serving");
  }
  ~InProcessService() {
    http->stop();
    server_.join();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  int port() const { return state.settings.listenPort; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // A start body for `trucks` trucks, one every `frequency` minutes (of the
  // shortened timings), starting at once and lasting ten years.
  static std::string startBody(int trucks, double frequency = 0.2) {
    return "{\"main_order_number\":\"MO1\",\"start_date_time\":\"2020-01-01 00:00:00\","
           "\"end_date_time\":\"2030-01-01 00:00:00\",\"frequency\":" + std::to_string(frequency) +
           ",\"load_weight\":35.5,\"truck_count\":" + std::to_string(trucks) +
           ",\"coal_pickup_order\":\"TMD001\"}";
  }

  TempDir dir;
  CapturedLog log;
  Service state;
  std::unique_ptr<HttpService> http;

 private:
  void load(const std::string& file, EventTemplateSet& into) {
    auto set = loadAllEvents(file, state.log);
    if (!set.ok()) throw std::runtime_error(set.error().message());
    into = std::move(set).value();
  }
  static Timings timingsOf(const std::function<void(Timings&)>& adjust) {
    Timings t = fastTimings();
    if (adjust) adjust(t);
    return t;
  }
  std::thread server_;
};

}  // namespace uvivi::testing
