// The whole executable with a broker connection per truck: the broker sees a
// device per truck, with its own client id and the credentials of the file
// in truck-id order, and the Last Will of every truck when the process dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/support/http_client.h"
#include "tests/support/service_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

std::string startBody(int trucks, const std::string& end = "2030-01-01 00:00:00") {
  return fmt::format(R"({{"main_order_number":"MO9","start_date_time":"2020-01-01 00:00:00",)"
                     R"("end_date_time":"{}","frequency":0.0001,"load_weight":30,)"
                     R"("truck_count":{},"coal_pickup_order":"C9"}})",
                     end, trucks);
}

int openFilesOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A counter's value in a /metrics text; -1 when it is missing.
double metricValue(const std::string& metrics, const std::string& name) {
  const size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + name.size() + 2));
}

// Waits until the broker has accepted `n` connections whose id begins with `prefix`.
std::vector<std::pair<std::string, std::string>> waitForClients(const testing::TestBroker& broker,
                                                                const std::string& prefix, size_t n,
                                                                std::chrono::milliseconds timeout) {
  // The steady clock keeps the timeout right when the wall clock is set during a test.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::pair<std::string, std::string>> trucks;
  while (std::chrono::steady_clock::now() < deadline) {
    // The list is rebuilt on every poll from all the clients seen so far; adding to the old list
    // would count the same connection again each time.
    trucks.clear();
    for (auto& client : broker.clientsSeen()) {
      if (client.first.starts_with(prefix)) trucks.push_back(client);
    }
    // When time runs out the result is whatever the last poll found, which may be fewer than `n`,
    // so callers compare the size themselves.
    if (trucks.size() >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  return trucks;
}

class ServiceDevicesTest : public ::testing::Test {
 protected:
  // A complete set of sample files comes first; a test then overwrites the ones it cares about,
  // before it starts the service.
  ServiceDevicesTest() { testing::writeSampleData(dir_); }
  // setenv changes the test process itself, and a service started later would inherit the broker
  // host. The destructor clears it even when an ASSERT leaves the test early; unsetting an absent
  // name does nothing.
  ~ServiceDevicesTest() override { ::unsetenv("UVIVI_MQTT_HOST"); }
  testing::TempDir dir_;
  // The port is fixed, so the service of one test has to be gone before the next one starts.
  testing::HttpClient client_{"127.0.0.1", 8201};
};

TEST_F(ServiceDevicesTest, EveryTruckIsADeviceWithItsOwnIdAndTheCredentialsInTruckIdOrder) {
  constexpr int kTrucks = 300;
  testing::TestBroker broker;
  // The file names a broker that is not there; the environment overrides it.
  dir_.write("config/broker.json", R"({"host": "192.0.2.1", "connection": "per_truck", "client_id": "truck-{id}",
                                      "credentials_file": "config/devices.json", "connect_rate": 2000})");
  dir_.write("config/devices.json", R"([{"username": "dev-a", "password": "pa"}, {"username": "dev-b", "password": "pb"},
                                       {"username": "dev-c", "password": "pc"}])");
  dir_.write("config/service.json", R"({"max_concurrent_trucks": 300, "max_total_trucks": 300, "log_records": false})");
  ::setenv("UVIVI_MQTT_HOST", broker.host().c_str(), 1);
  auto service = ServiceProcess::startAndWait(dir_.path());
  client_.set_read_timeout(60, 0);
  auto started = client_.Post("/start", startBody(kTrucks), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;

  // The start's check of the broker was the first truck's own connection,
  // closed before that truck connected.
  const auto trucks = waitForClients(broker, "truck-", kTrucks + 1, 60s);
  ASSERT_EQ(trucks.size(), static_cast<size_t>(kTrucks) + 1) << service->stderrText().substr(0, 2000);
  EXPECT_EQ(trucks[0].first, "truck-1");
  EXPECT_EQ(trucks[0].second, "dev-a");
  for (const auto& [id, user] : broker.clientsSeen()) EXPECT_TRUE(id.starts_with("truck-")) << id;
  std::set<std::string> ids;
  for (const auto& [id, user] : std::vector(trucks.begin() + 1, trucks.end())) {
    ids.insert(id);
    const int n = std::stoi(id.substr(6));
    EXPECT_EQ(user, std::string("dev-") + static_cast<char>('a' + (n - 1) % 3)) << id;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTrucks));
  EXPECT_TRUE(service->waitForStderr("卡车 7 成功连接到MQTT Broker", 5s));
  auto fleet = client_.Get("/fleet?limit=1000");
  ASSERT_TRUE(fleet);
  EXPECT_NE(fleet->body.find(R"("connection":"connected")"), std::string::npos);

  auto stopped = client_.Post("/stop", "", "text/plain");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "模拟已停止");
}

TEST_F(ServiceDevicesTest, TheLastWillOfEveryTruckReachesASubscriberWhenTheProcessDies) {
  constexpr int kTrucks = 5;
  testing::TestBroker broker;
  testing::TestSubscriber wills(broker.host(), testing::SubscriberOptions{.filter = "fleet/#"});
  dir_.write("config/broker.json", fmt::format(R"({{"host": "{}", "connection": "per_truck",
      "will": {{"topic": "fleet/{{vin}}/status", "payload": "{{\"id\":{{id}},\"state\":\"vanished\"}}"}}}})",
                                               broker.host()));
  auto service = ServiceProcess::startAndWait(dir_.path());
  client_.set_read_timeout(60, 0);
  auto started = client_.Post("/start", startBody(kTrucks), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  // The trucks, and before them the start's check with the first truck's id.
  ASSERT_EQ(waitForClients(broker, "LHGCM", kTrucks + 1, 30s).size(), static_cast<size_t>(kTrucks) + 1)
      << service->stderrText().substr(0, 2000);
  EXPECT_EQ(wills.messages().size(), 0u) << "a will before the trucks vanished";

  ::kill(service->pid(), SIGKILL);
  ASSERT_TRUE(service->waitForExit(10s).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (wills.messages().size() < kTrucks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::set<std::string> payloads;
  for (const auto& m : wills.messages()) {
    EXPECT_TRUE(m.topic.starts_with("fleet/") && m.topic.ends_with("/status")) << m.topic;
    payloads.insert(m.payload);
  }
  std::set<std::string> expected;
  for (int id = 1; id <= kTrucks; ++id) expected.insert(fmt::format(R"({{"id":{},"state":"vanished"}})", id));
  EXPECT_EQ(payloads, expected);
}

TEST_F(ServiceDevicesTest, AStartChecksTheBrokerFirstAndRefusesWhenItCannotConnect) {
  // Nobody listens on this address, so the connect is refused at once instead of running into a
  // timeout. The configuration names no port, hence the 1883 in the message.
  const std::string nobody = testing::freshLoopbackAddress();
  dir_.write("config/broker.json", R"({"host": ")" + nobody + R"(", "connection": "per_truck"})");
  auto service = ServiceProcess::startAndWait(dir_.path());
  client_.set_read_timeout(60, 0);
  auto started = client_.Post("/start", startBody(3), "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 403);
  EXPECT_EQ(started->body, "无法连接MQTT: " + nobody + ":1883: Connection refused\n");
  EXPECT_NE(client_.Get("/allStatus")->body.find(R"("is_running":false)"), std::string::npos);
}

TEST_F(ServiceDevicesTest, AStopDoesNotWaitForTrucksStillWaitingToConnect) {
  testing::TestBroker broker;
  // Five connections a second: most of the 50 trucks are still waiting for their turn. No
  // business events or alarms (which a stop waits for), so that a connected truck is in its
  // pre-drive wait, which a stop ends.
  dir_.write("data/keloTemplateroute1.json", "{}");
  dir_.write("data/keloTemplateroute2.json", "{}");
  dir_.write("data/keloTemplateAlarm.json", R"({"12":[]})");
  dir_.write("config/broker.json", R"({"host": ")" + broker.host() + R"(", "connection": "per_truck", "connect_rate": 5})");
  auto service = ServiceProcess::startAndWait(dir_.path());
  client_.set_read_timeout(60, 0);
  auto started = client_.Post("/start", startBody(50), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_GE(waitForClients(broker, "LHGCM", 3, 10s).size(), 3u);
  // At five a second, 50 trucks need about 10 s to connect. With only a few connected so far, a
  // stop that waited for the rest could not finish within 3 s.
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = client_.Post("/stop", "", "text/plain");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "模拟已停止");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) ;
  EXPECT_LT(waitForClients(broker, "LHGCM", 50, 0ms).size(), 20u);
}

TEST_F(ServiceDevicesTest, AStartRefusesMoreConnectionsThanTheOpenFileLimitAllows) {
  testing::TestBroker broker;
  dir_.write("config/broker.json", R"({"host": ")" + broker.host() + R"(", "connection": "per_truck"})");
  // The truck limits admit 1000 trucks, which leaves the open file limit as the reason for the
  // refusal.
  dir_.write("config/service.json", R"({"max_concurrent_trucks": 1000, "max_total_trucks": 1000})");
  // 1000 trucks at 3 descriptors each need 3000, more than the 2048 the process is given here.
  auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Streams::kFiles, 2048);
  auto started = client_.Post("/start", startBody(1000), "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 403);
  // Only the beginning is compared, because the number that follows depends on how many
  // descriptors the service already has open.
  EXPECT_TRUE(started->body.starts_with("每辆车一个连接需要 3000 个文件描述符 (每个连接 3 个), 但只剩 ")) << started->body;
  EXPECT_NE(started->body.find("(打开文件上限 2048)"), std::string::npos) << started->body;
  // A fleet that fits starts.
  started = client_.Post("/start", startBody(100), "application/json");
  ASSERT_TRUE(started);
  // 100 trucks need 300 descriptors. The same process accepts them, so the refusal left nothing
  // behind that blocks a later start.
  EXPECT_EQ(started->status, 200) << started->body;
}

// Route-1 batches launched on arrivals raise the trucks on the road past
// what the start checked: a truck whose connection would not fit is refused
// and counted, the descriptors that HTTP needs stay free, and the run ends
// at its length.
TEST_F(ServiceDevicesTest, TrucksLaunchedAfterTheStartNeverTakeTheDescriptorsOfTheControlPlane) {
  constexpr int kLimit = 2048;
  testing::TestBroker broker;
  // No business events or alarms and a short route: the route-2 trucks
  // arrive soon, and every arrival launches a route-1 batch.
  dir_.write("data/keloTemplateroute1.json", "{}");
  dir_.write("data/keloTemplateroute2.json", "{}");
  dir_.write("data/keloTemplateAlarm.json", R"({"12":[]})");
  dir_.write("config/broker.json",
             R"({"host": ")" + broker.host() + R"(", "connection": "per_truck", "connect_rate": 5000})");
  dir_.write("config/service.json", R"({"max_concurrent_trucks": 3000, "max_total_trucks": 3000,
                                       "scale_preparation": true, "log_records": false})");
  auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Streams::kFiles, kLimit);
  client_.set_read_timeout(10, 0);
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":1000})", "application/json")->status, 200);
  // Three hours at x1000: the run lasts 10.8 s.
  auto started = client_.Post("/start", startBody(300, "2020-01-01 03:00:00"), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;

  ASSERT_TRUE(service->waitForStderr("不上路: 打开文件上限 2048 只容得下本次运行的 ", 30s))
      << service->stderrText().substr(0, 3000);
  const int openWhenRefused = openFilesOf(service->pid());
  EXPECT_LE(openWhenRefused, kLimit - 1024);
  // The control plane answers while trucks are refused.
  for (int i = 0; i < 20; ++i) {
    auto status = client_.Get("/allStatus");
    ASSERT_TRUE(status) << i;
    EXPECT_EQ(status->status, 200);
  }
  auto metrics = client_.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_GT(metricValue(metrics->body, "uvivi_trucks_refused_open_files_total"), 0) << metrics->body.substr(0, 500);
  // Every connection the broker saw is a truck's (and the start's check of
  // the first), within the room the limit leaves.
  EXPECT_LE(broker.clientsSeen().size(), static_cast<size_t>((kLimit - 1024) / 3 + 1));

  ASSERT_TRUE(service->waitForStderr("达到结束时间，停止模拟", 30s));
  ASSERT_TRUE(service->waitForStderr("所有车辆模拟已停止", 30s));
  const std::string log = service->stderrText();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  size_t refusedLines = 0;
  for (size_t at = log.find("不上路: 打开文件上限"); at != std::string::npos; at = log.find("不上路: 打开文件上限", at + 1)) {
    ++refusedLines;
  }
  EXPECT_EQ(refusedLines, 1u);
  auto status = client_.Get("/allStatus");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("is_running":false)"), std::string::npos) << status->body;
}

}  // namespace
}  // namespace uvivi
