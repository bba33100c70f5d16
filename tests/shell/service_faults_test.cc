// Faults, hostile input, races and a soak against the whole executable.
#include <gtest/gtest.h>
#include "tests/support/http_client.h"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/service_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TempDir;

// The default window covers ten simulated hours; a test that must not see its run end passes a
// later `end`. The texts go into the JSON unescaped.
std::string startBody(int trucks, const std::string& start = "2020-01-01 00:00:00",
                      const std::string& end = "2020-01-01 10:00:00") {
  return fmt::format(R"({{"main_order_number":"MO1","start_date_time":"{}","end_date_time":"{}","frequency":0.01,)"
                     R"("load_weight":10,"truck_count":{},"coal_pickup_order":"C1"}})",
                     start, end, trucks);
}

// Reading with >> splits the file at white space, so the word after "VmRSS:" is the number, which
// Linux gives in kB. The result is 0 when the process is gone or the entry is absent.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
  }
  return 0;
}

// Each entry of /proc/<pid>/fd is one open descriptor, and the default-constructed iterator marks
// the end. The process must be alive: opening the directory of a vanished one throws.
int openFds(pid_t pid) {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

class ServiceFaultsTest : public ::testing::Test {
 protected:
  ServiceFaultsTest() {
    testing::writeSampleData(dir_);
    // Trucks reach their driving quickly: no business events, no alarm templates.
    dir_.write("data/keloTemplateroute1.json", "{}");
    dir_.write("data/keloTemplateroute2.json", "{}");
    dir_.write("data/keloTemplateAlarm.json", R"({"12":[]})");
    client_.set_read_timeout(60, 0);
  }
  // Replaces the whole file, so settings from the sample data are lost. Neither argument is
  // escaped for JSON, so quotes and backslashes would break the file. The tests call it before
  // startService().
  void useBroker(const std::string& host, const std::string& password = "brok_demo") {
    dir_.write("config/broker.json", R"({"host":")" + host + R"(","password":")" + password + R"("})");
  }
  std::unique_ptr<ServiceProcess> startService() { return ServiceProcess::startAndWait(dir_.path()); }
  // Without a reply the result is empty, so a comparison fails with a readable message instead of
  // reading through a missing response.
  std::string status() {
    auto r = client_.Get("/allStatus");
    return r ? r->body : "";
  }
  TempDir dir_;
  testing::HttpClient client_{"127.0.0.1", 8201};
};

TEST_F(ServiceFaultsTest, BrokerDownAtStartThenUp) {
  testing::TestBroker broker;
  useBroker(broker.host());
  // Creating the broker and then stopping it gives an address for the configuration on which
  // nobody listens yet.
  broker.stop();
  auto service = startService();
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = client_.Post("/start", startBody(1), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(refused->body.starts_with("无法连接MQTT: ")) << refused->body;
  // A refused connection is known at once, so the request must not sit out a connect timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The broker returns while the same service keeps running, so the next start shows that the
  // failed one left no lasting state.
  broker.start();
  auto started = client_.Post("/start", startBody(1), "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
}

TEST_F(ServiceFaultsTest, SilentBrokerTimesOutWhileTheControlPlaneAnswers) {
  const std::string host = testing::freshLoopbackAddress();
  std::atomic<bool> done{false};
  testing::SilentListener silent(host);
  useBroker(host);
  auto service = startService();
  const auto t0 = std::chrono::steady_clock::now();
  // This request blocks for about half a minute, so it has a thread and a client of its own while
  // the test keeps using client_.
  std::thread start([&] {
    testing::HttpClient c("127.0.0.1", 8201);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/start", startBody(1), "application/json");
    const auto took = std::chrono::steady_clock::now() - t0;
    // An ASSERT inside the lambda leaves only the lambda. `done` then stays false, and the check
    // after the join reports it as well.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(r->body.starts_with("无法连接MQTT: ")) << r->body;
    // The lower bound shows that the service really waited for the broker, the upper one that it
    // gave up after roughly 30 s.
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 35s);
    done = true;
  });
  // Gives the start time to reach its wait for the broker. The five rounds below take little more
  // than 5 s, so they fall well within the 29 s it must last.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) {
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Get("/allStatus")->status, 200);
    EXPECT_EQ(client_.Post("/setSpeed", R"({"multiplier":2})", "application/json")->status, 200);
    // The bound covers both requests together; if either had to wait for the pending start, it
    // would be passed by far.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);
    std::this_thread::sleep_for(1s);
  }
  // The thread uses locals by reference, and destroying a joinable std::thread ends the program,
  // so it is joined before anything goes out of scope.
  start.join();
  EXPECT_TRUE(done.load());
}

TEST_F(ServiceFaultsTest, BrokerKilledMidRunAndRestarted) {
  testing::TestBroker broker;
  useBroker(broker.host());
  auto service = startService();
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":20})", "application/json")->status, 200);
  ASSERT_EQ(client_.Post("/start", startBody(2), "application/json")->status, 200);
  {
    // This subscriber lives in a block of its own, so its connection is gone before the broker is
    // stopped.
    testing::TestSubscriber subscriber(broker.host());
    ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 10, 30s)) << service->stderrText();
  }
  broker.stop();
  // The log line shows that the service has noticed the loss, so what follows tests its recovery
  // and not a restart it never saw.
  ASSERT_TRUE(service->waitForStderr("MQTT连接丢失: ", 10s));
  // The outage lasts long enough for trucks to try to publish without a connection; the failure
  // line looked for below comes from such attempts.
  std::this_thread::sleep_for(2s);
  broker.start();
  const auto restarted = std::chrono::steady_clock::now();
  // A new subscriber begins at zero, so the ten messages it waits for were delivered after the
  // restart.
  testing::TestSubscriber subscriber(broker.host());
  // The wait is longer than the 31 s allowed below, so a slightly late recovery is reported with
  // its time and not just as missing.
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 10, 35s)) << service->stderrText().substr(0, 2000);
  const auto resumed = std::chrono::steady_clock::now() - restarted;
  EXPECT_LT(resumed, 31s);
  std::cout << "telemetry resumed " << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
            << " ms after the broker restart\n";
  const std::string log = service->stderrText();
  EXPECT_NE(log.find("发布 MQTT 数据消息失败: "), std::string::npos);
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 10);
  const auto stopStart = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
  // After an outage and a reconnect the stop must still end the trucks promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 5s);
  EXPECT_EQ(service->waitForExit(10ms), std::nullopt);  // still alive
}

TEST_F(ServiceFaultsTest, WrongCredentialsNeverShowThePassword) {
  testing::TestBroker broker(testing::BrokerConfig{.requireAuth = true});
  // An unusual text, so that finding it in the output cannot be a coincidence. The reply, standard
  // error and standard output are all searched, since the password could surface in each.
  useBroker(broker.host(), "Wr0ng-Secret");
  auto service = startService();
  auto r = client_.Post("/start", startBody(1), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(r->body.starts_with("无法连接MQTT: ")) << r->body;
  EXPECT_EQ(r->body.find("Wr0ng-Secret"), std::string::npos);
  EXPECT_EQ(service->stderrText().find("Wr0ng-Secret"), std::string::npos);
  EXPECT_EQ(service->stdoutText().find("Wr0ng-Secret"), std::string::npos);
}

TEST_F(ServiceFaultsTest, HostileBodiesAreRefusedAndChangeNothing) {
  auto service = startService();
  // Taken before the first body and compared after the last one, so a change made by any of the
  // requests shows up.
  const std::string before = status();
  // 100000 nested arrays: a parser that calls itself for each level without a bound would run out
  // of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The bodies cover empty input, numbers beyond the range of a double or an integer, deep
  // nesting, bytes that are not UTF-8, 2 MiB of open braces (2 << 20) and well-formed JSON of the
  // wrong types.
  const std::string bodies[] = {
      "",
      "   ",
      R"({"multiplier":1e400,"frequency":1e400})",
      R"({"truck_count":99999999999999999999999,"multiplier":99999999999999999999999e999})",
      R"({"x":)" + deep + "}",
      deep,
      "{\"main_order_number\":\"\xff\xfe\",\"multiplier\":\"\xc3\x28\"}",
      std::string(2 << 20, '{'),
      R"({"multiplier":true,"truck_count":"3"})",
      R"({"multiplier":[2],"main_order_number":{}})",
      "[]",
  };
  for (const auto& body : bodies) {
    // Both endpoints get every body, so an entry has to be unacceptable to each: the one with
    // "truck_count":"3", for instance, also carries a multiplier that is not a number.
    for (const char* path : {"/start", "/setSpeed"}) {
      SCOPED_TRACE(std::string(path) + " " + body.substr(0, 40));
      auto r = client_.Post(path, body, "application/json");
      ASSERT_TRUE(r);
      // Which 4xx it is stays open, but a 5xx would mean that the input got past validation and
      // failed further in.
      EXPECT_GE(r->status, 400);
      EXPECT_LT(r->status, 500);
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(status(), before);
  EXPECT_EQ(service->waitForExit(10ms), std::nullopt);
}

TEST_F(ServiceFaultsTest, HostileDataFiles) {
  {
    dir_.write("data/keloTemplateroute1.json", R"({"0":[{"a":)" + std::string(200000, '[') +
                                                  std::string(200000, ']') + "}]}");
    // Constructed directly and not through startAndWait, because this process is expected to exit
    // with status 1 instead of becoming ready. The block ends it before the next service starts.
    ServiceProcess service(dir_.path());
    EXPECT_EQ(service.waitForExit(20s), 1);
    EXPECT_NE(service.stderrText().find("加载 route1 事件失败: 无法解析事件 JSON 数据: "), std::string::npos);
    // The good file is put back, or the second service would fail in the same way.
    dir_.write("data/keloTemplateroute1.json", "{}");
  }
  testing::TestBroker broker;
  useBroker(broker.host());
  auto service = startService();
  // Written while the service is running: the refusal shows that the route is read at the start of
  // a run, and that a text in place of a coordinate is reported and not fatal.
  dir_.write("data/route_G7MainLine.json", R"([[1,2],["east",3]])");
  auto refused = client_.Post("/start", startBody(1), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(refused->body.starts_with("无法解析 JSON 数据: ")) << refused->body;
  std::string big = "[";
  // A million points. The comma goes before every point but the first, and six decimals keep
  // neighbours distinct: 89.000000, 89.000001 and so on up to 89.999999.
  for (int i = 0; i < 1000000; ++i) big += fmt::format("{}[{:.6f},{:.6f}]", i ? "," : "", 89 + i * 1e-6, 44.0);
  big += "]";
  dir_.write("data/route_G7MainLine.json", big);
  const auto t0 = std::chrono::steady_clock::now();
  // The route was refused a moment ago and is now valid, so the same process must read it afresh.
  auto started = client_.Post("/start", startBody(1), "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
}

TEST_F(ServiceFaultsTest, ConcurrentRequestsNeverHangAndLeaveNothingBehind) {
  testing::TestBroker broker;
  useBroker(broker.host());
  auto service = startService();
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":50})", "application/json")->status, 200);
  // The count to return to, taken before the first start so that no thread of a run is included.
  const int idleThreads = service->threadCount();
  std::atomic<long> worstMs{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    // `c` is captured by value because the loop changes it while the threads run; the shared
    // counters are atomics captured by reference.
    clients.emplace_back([&, c] {
      testing::HttpClient http("127.0.0.1", 8201);
      http.set_read_timeout(30, 0);
      for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        bool answered = false;
        // Adding the client's number shifts the sequences against each other: in round 0 the six
        // clients send start, stop, setSpeed, status, start and stop, so different operations meet
        // in every round.
        switch ((c + i) % 4) {
          // Only the presence of an answer counts, not its status, because a start may be refused
          // while another run is going on.
          case 0: answered = static_cast<bool>(http.Post("/start", startBody(1 + (i % 5)), "application/json")); break;
          case 1: answered = static_cast<bool>(http.Post("/stop", "", "text/plain")); break;
          case 2: answered = static_cast<bool>(http.Post("/setSpeed", R"({"multiplier":40})", "application/json")); break;
          default: answered = static_cast<bool>(http.Get("/allStatus")); break;
        }
        if (!answered) ++unanswered;
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        long seen = worstMs.load();
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // `seen`, so the loop ends once `ms` is stored or another thread has stored at least as
        // much.
        while (ms > seen && !worstMs.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_LT(worstMs.load(), 15000);
  std::cout << "worst request latency under the race: " << worstMs.load() << " ms\n";
  // Whichever start came last may have left a run going, so a final stop brings the service to a
  // known state.
  ASSERT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
  EXPECT_NE(status().find(R"("is_running":false)"), std::string::npos);
  int threads = 0;
  // Threads and broker connections may close a little after the stop has answered, so up to 200
  // polls of 50 ms, about 10 s, are allowed for them.
  for (int i = 0; i < 200; ++i) {
    threads = service->threadCount();
    if (threads <= idleThreads && broker.establishedConnections() == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threads, idleThreads);
  EXPECT_EQ(broker.establishedConnections(), 0);
}

TEST_F(ServiceFaultsTest, StalledLogPipeFreezesNothingAndSigtermStillEnds) {
  // Standard error is a pipe that nobody reads: the log's buffer fills and
  // lines are dropped, while trucks, requests and the signals go on.
  testing::TestBroker broker;
  // Connected before the start, and the only witness of the run here, since standard error is not
  // read.
  testing::TestSubscriber subscriber(broker.host());
  useBroker(broker.host());
  auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Streams::kStalledStderr);
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":1000000})", "application/json")->status, 200);
  const int idleThreads = service->threadCount();
  // A window that lasts hours even at this multiplier.
  ASSERT_EQ(client_.Post("/start", startBody(118, "2020-01-01 00:00:00", "2999-01-01 00:00:00"), "application/json")
                ->status,
            200);
  // About 12 MB of record lines: far more than the pipe and the log's 4 MiB hold.
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 30000, 60s));
  // By now the pipe and the buffer are full, so the messages counted from here on are sent while
  // log lines are being dropped.
  const size_t before = subscriber.count("vehicle/sim/data");
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(subscriber.count("vehicle/sim/data"), before + 1000);  // the trucks still drive
  // 118 trucks on the road and no thread of their own: the fleet lives on the loop.
  EXPECT_LE(service->threadCount(), idleThreads + 1);
  // An absolute bound beside the relative one, in case the idle count were itself high.
  EXPECT_LE(service->threadCount(), 16);
  const auto t0 = std::chrono::steady_clock::now();
  auto stop = client_.Post("/stop", "", "text/plain");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const auto t1 = std::chrono::steady_clock::now();
  ::kill(service->pid(), SIGTERM);
  const auto status = service->waitForExit(5s);
  ASSERT_TRUE(status.has_value());
  // 128 plus the signal number, 143 for SIGTERM on Linux, tells an end by this signal from an
  // ordinary exit.
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
}

TEST_F(ServiceFaultsTest, SoakOfFiftyRunsStaysFlat) {
  testing::TestBroker broker;
  useBroker(broker.host());
  auto service = startService();
  // One start and stop, with a wait in between until a truck reports its 10 s pause before
  // driving. A failed ASSERT leaves only the lambda, not the test.
  auto oneRun = [&] {
    ASSERT_EQ(client_.Post("/start", startBody(3), "application/json")->status, 200);
    ASSERT_TRUE(service->waitForStderr("等待10秒后开始执行行驶模拟", 10s));
    ASSERT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
  };
  // The first runs fill caches and the allocator's pools; measured from a cold start, that
  // one-time growth would look like a loss per run.
  for (int i = 0; i < 5; ++i) oneRun();  // warm up
  std::this_thread::sleep_for(300ms);
  const long rssBefore = residentKiB(service->pid());
  const int fdsBefore = openFds(service->pid());
  const int threadsBefore = service->threadCount();
  for (int i = 0; i < 50; ++i) oneRun();
  std::this_thread::sleep_for(300ms);
  const long rssAfter = residentKiB(service->pid());
  const int fdsAfter = openFds(service->pid());
  const int threadsAfter = service->threadCount();
  std::cout << fmt::format("soak: RSS {} -> {} KiB, fds {} -> {}, threads {} -> {}, broker connections {}\n", rssBefore,
                           rssAfter, fdsBefore, fdsAfter, threadsBefore, threadsAfter, broker.establishedConnections());
  // 8 MiB over 50 runs is about 164 KiB a run, which leaves room for allocator noise but not for
  // keeping a run's data.
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024);
  // A single descriptor lost per run would add 50, so a margin of two hides nothing that grows.
  // The same holds for the threads.
  EXPECT_LE(fdsAfter, fdsBefore + 2);
  EXPECT_LE(threadsAfter, threadsBefore + 2);
  EXPECT_EQ(broker.establishedConnections(), 0);
}

}  // namespace
}  // namespace uvivi

namespace uvivi {
namespace {

// Compares resident memory before, during and after a run of 20000 trucks. It is the difference to
// the idle process that counts, so the size of the program itself plays no part.
TEST_F(ServiceFaultsTest, MemoryOfALargeRunIsGivenBackWhenItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its quarantine";
#endif
  testing::TestBroker broker;
  useBroker(broker.host());
  constexpr int kTrucks = 20000;
  // {0} uses the one argument twice, so both limits equal the fleet's size.
  dir_.write("config/service.json",
             fmt::format(R"({{"max_concurrent_trucks":{0},"max_total_trucks":{0},"log_records":false}})", kTrucks));
  auto service = startService();
  const long idle = residentKiB(service->pid());
  // Launched within a second; every truck then holds its frame through the
  // fixed 10 s before it drives.
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":1000})", "application/json")->status, 200);
  const std::string body = fmt::format(
      R"({{"main_order_number":"MO1","start_date_time":"2020-01-01 00:00:00","end_date_time":"2999-01-01 00:00:00",)"
      R"("frequency":0.00001,"load_weight":10,"truck_count":{},"coal_pickup_order":"C1"}})",
      kTrucks);
  ASSERT_EQ(client_.Post("/start", body, "application/json")->status, 200);
  long peak = 0;
  // 100 samples 50 ms apart cover about 5 s, which lies inside the 10 s in which the trucks hold
  // their frames. The highest sample is kept, because the moment of the peak is not known.
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, residentKiB(service->pid()));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
  // Measuring before all trucks have ended would count frames that are still in use.
  ASSERT_TRUE(service->waitForStderr("所有车辆模拟已停止", 30s));
  long after = 0;
  // Freed memory may go back to the system with a delay, so it is polled for up to 2 s and the
  // loop ends as soon as the goal is met.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    after = residentKiB(service->pid());
    if (after - idle < (peak - idle) / 4) break;
  }
  std::cout << fmt::format("RSS idle {} KiB, peak {} KiB, after the run {} KiB\n", idle, peak, after);
  // Without a clear rise of 50 MiB, the comparison below would say nothing about giving memory
  // back.
  ASSERT_GT(peak - idle, 50 * 1024) << "the run should have taken memory";
  // With 20000 KiB idle and a peak of 100000 KiB, for example, less than 40000 KiB may remain, so
  // over three quarters of the rise must be gone.
  EXPECT_LT(after - idle, (peak - idle) / 4);
}

}  // namespace
}  // namespace uvivi
