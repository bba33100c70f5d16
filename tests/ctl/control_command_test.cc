// devuvivictl against two live services (two shards) and an address where
// nothing listens: every command's lines, texts and exit status.
#include "core/service/ctl/commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/control_command.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_ports.h"
#include "tests/support/three_fleets.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using Json = nlohmann::json;

using testing::waitUntil;

using Outcome = testing::CommandOutcome;

// Runs the control command inside the test process and compares the exit status, standard output
// and standard error it hands back. The services are real ones started in this process on a test
// broker. The fixture's run() puts both shards' --target options before a command, while tests
// that choose their own targets call this function directly. Service state carries over between
// the commands of one test, so the order of the steps matters. Sockets that accept and then stall
// show that a slow target costs only its own result.
Outcome runCommand(std::vector<std::string> args) { return testing::runControlCommand(std::move(args)); }

// More than two fleets: a column of all their trucks and a line of every
// fleet's, within 80 columns.
TEST(ControlCommandFleetsTest, WatchCountsEveryFleetOfAFleetFile) {
  testing::TestBroker broker;
  testing::TempDir files;
  // The service is built on the broker and the directory, so both are declared before it and
  // destroyed after it. `service` refers into what `made` holds, so `made` has to stay in scope.
  const auto made = testing::threeFleetService(broker, files, [](Settings& s) { s.logRecords = false; });
  testing::InProcessService& service = *made;
  const std::string target = "http://127.0.0.1:" + std::to_string(service.port());
  testing::HttpClient client("127.0.0.1", service.port());
  ASSERT_EQ(client.Post("/start", testing::InProcessService::startBody(2, 0.1), "application/json")->status, 200);
  // The watch below prints one refresh only, so a truck must have started first; the start's 200
  // does not show that by itself.
  ASSERT_TRUE(waitUntil([&] { return service.state.metrics.trucksStarted[1].load() >= 1; }, std::chrono::seconds(30)));
  const Outcome watched = runCommand({"--target", target, "watch", "--count", "1"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  std::istringstream lines(watched.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 5u) << watched.out;  // the heading, then three lines for the one target
  EXPECT_NE(all[1].find(" trucks "), std::string::npos) << all[1];
  // The whole line must match. The mine may count 0, but plant and rail need a first digit from 1
  // to 9: "mine 0, plant 2, rail 1" passes and "plant 0" does not.
  EXPECT_TRUE(std::regex_search(all[4], std::regex(R"(^    mine \d+, plant [1-9]\d*, rail [1-9]\d*$)"))) << all[4];
  // This counts bytes, not columns. A CJK character has three bytes and takes two columns, so a
  // line that passes here also fits 80 columns.
  for (const auto& line : all) EXPECT_LE(line.size(), 80u) << line;
  ASSERT_EQ(client.PostBodiless("/stop")->status, 200);
}

class ControlCommandTest : public ::testing::Test {
 protected:
  // Runs after both services are constructed and before a test starts a run, so every truck is
  // numbered with its shard's index out of two.
  ControlCommandTest() {
    first_.state.numbering.setShard({0, 2});
    second_.state.numbering.setShard({1, 2});
  }
  // The targets come before the command and its own options. The dead target is added as the
  // third, which is why those steps expect a summary of 3 targets.
  Outcome run(std::vector<std::string> args, bool withDeadTarget = false) {
    std::vector<std::string> all = {"--target", url(first_.port()), "--target", url(second_.port())};
    // Port 1, where nothing listens: a test port of this process could be
    // another test process's (their numbers repeat across processes).
    if (withDeadTarget) all.insert(all.end(), {"--target", url(1)});
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(std::move(all));
  }
  static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  // Asks the service anew on each call, so two calls may see different moments. The response is
  // used unchecked: the service must be answering.
  Json fleetOf(const testing::InProcessService& service) {
    testing::HttpClient client("127.0.0.1", service.port());
    return Json::parse(client.Get("/fleet")->body);
  }

  // Declared before the services that use it, so it is built first and destroyed last.
  testing::TestBroker broker_;
  // Two shards whose random sources start alike (as with one seed for all):
  // their run clients' identifiers still differ, or the broker would let
  // only one of them stay connected.
  static std::function<void(Settings&)> shard(int64_t index) {
    // The index is captured by value because the returned function is used after shard() has
    // returned.
    return [index](Settings& s) {
      s.shardIndex = index;
      s.shardCount = 2;
    };
  }
  testing::InProcessService first_{broker_, testing::InProcessService::Data::kSample, 0, shard(0)};
  testing::InProcessService second_{broker_, testing::InProcessService::Data::kSample, 1, shard(1)};
};

// The steps build on each other: the speed set first is the "x2" of the table later, and the run
// started second stays active until the final stop.
TEST_F(ControlCommandTest, EveryCommandOnEveryTargetWithTheServicesOwnTexts) {
  // A window of ten years keeps the run from ending while later steps still need it. The same
  // arguments serve twice: the first start gets 200, the second 403.
  const std::vector<std::string> start = {"start", "--trucks", "2", "--from", "2020-01-01 00:00:00", "--to",
                                          "2030-01-01 00:00:00", "--order", "MO1", "--pickup", "C1", "--load", "30",
                                          "--frequency", "0.000001"};
  const std::string a = url(first_.port()), b = url(second_.port());
  const struct {
    std::vector<std::string> args;
    bool dead;
    int status;
    // Each entry is a piece of the output, not a full line; the status entries stop in the middle
    // of the JSON.
    std::vector<std::string> lines;  // in this order
  } steps[] = {
      {{"speed", "2"}, false, 0, {a + ": 200 速度倍数已设置为 2.00", b + ": 200 速度倍数已设置为 2.00", "2 个目标: 2 成功, 0 失败"}},
      {start, false, 0, {a + ": 200 模拟已启动", b + ": 200 模拟已启动", "2 个目标: 2 成功, 0 失败"}},
      {start, true, 1, {a + ": 403 模拟已经在运行中", b + ": 403 模拟已经在运行中", "无法连接", "3 个目标: 0 成功, 3 失败"}},
      {{"start", "--trucks", "2"}, false, 1, {a + ": 400 main_order_number 是必填字段", "2 个目标: 0 成功, 2 失败"}},
      {{"status"}, true, 1, {a + ": 200 {\"is_running\":true", b + ": 200 {\"is_running\":true", "无法连接",
                             "3 个目标: 2 成功, 1 失败"}},
  };
  // The incomplete start comes while a run is active and still gets 400, where a complete one gets
  // 403: the fields are checked before the running state.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + (step.dead ? " with a dead target" : ""));
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = run(step.args, step.dead);
    // The step is recognised by its address, which works only because the loop variable is a
    // reference; a copy would never match.
    if (&step == &steps[1]) {
      // Several targets begin together, a moment after the command: their
      // runs were launched within 100 ms of each other.
      EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
      const double elapsedA = fleetOf(first_)["run"]["elapsed_seconds"].get<double>();
      // Read after the first service's value, so the time of this request counts against the 0.1
      // tolerance.
      const double elapsedB = fleetOf(second_)["run"]["elapsed_seconds"].get<double>();
      EXPECT_NEAR(elapsedA, elapsedB, 0.1);
    }
    EXPECT_EQ(o.status, step.status) << o.out << o.err;
    size_t at = 0;
    for (const auto& line : step.lines) {
      const size_t found = o.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << o.out;
      // Searching on from the end of the last match enforces the order: the first target's result,
      // the second's, the dead one's, then the summary. One piece of text cannot satisfy two
      // entries.
      at = found + line.size();
    }
  }

  // The two shards' trucks never share an id or a VIN.
  std::set<int64_t> ids;
  std::set<std::string> vins;
  // Trucks may appear some time after the start's reply, so both services must show two before any
  // id is compared.
  for (const auto* service : {&first_, &second_}) {
    ASSERT_TRUE(waitUntil([&] { return fleetOf(*service)["trucks"].size() == 2; }, std::chrono::seconds(10)));
  }
  for (const auto* service : {&first_, &second_}) {
    const Json fleet = fleetOf(*service);
    SCOPED_TRACE(fleet.dump());
    for (const Json& t : fleet["trucks"]) {
      EXPECT_TRUE(ids.insert(t["id"].get<int64_t>()).second) << t.dump();
      // A VIN that is not a string is left out of the comparison; the ids are checked for every
      // truck.
      if (t["vin"].is_string()) {
        EXPECT_TRUE(vins.insert(t["vin"].get<std::string>()).second) << t.dump();
      }
    }
  }
  // Two shards of two trucks must fill 1 to 4 without a gap; which shard holds which id is left
  // open.
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4}));

  // The live table, within 80 columns: two lines per target and for the
  // total, with the speed, the time left, the trucks by route and the rates
  // of the second before the first refresh already.
  const Outcome watched = run({"watch", "--count", "1"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  std::istringstream lines(watched.out);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    size_t columns = 0;  // a CJK character takes two
    for (size_t k = 0; k < line.size();) {
      const auto lead = static_cast<unsigned char>(line[k]);
      // The first byte of a UTF-8 character gives its length. Three-byte characters count two
      // columns and others one, so "已连接" is 9 bytes and 6 columns.
      const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      columns += bytes == 3 ? 2 : 1;
      k += bytes;
    }
    EXPECT_LE(columns, 80u) << line;
    std::istringstream words(line);
    std::vector<std::string> row;
    // Cells are found by word position from here on, so a cell with a space in it would shift
    // those after it.
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 8u) << watched.out;  // the heading, two targets and the total, two lines each
  const auto& heading = rows[1];
  // Looks in the second heading line, so the result fits the second line of a target or the total:
  // rows 3, 5 and 7. The name must exist there; otherwise the result is the heading's length, past
  // its last cell.
  const auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(heading.begin(), heading.end(), name) - heading.begin());
  };
  EXPECT_EQ(rows[0], (std::vector<std::string>{"target", "speed", "left", "link", "failed"}));
  EXPECT_EQ("http://" + rows[2][0], a);
  EXPECT_EQ("http://" + rows[4][0], b);
  EXPECT_EQ(rows[6][0], "total");
  EXPECT_EQ(rows[2][1], "x2");
  EXPECT_TRUE(std::regex_match(rows[2][2], std::regex(R"(\d+h\d+m\d+s)"))) << rows[2][2];  // ten years at x2
  EXPECT_EQ(rows[2][3], "已连接") << watched.out;
  EXPECT_EQ(rows[4][3], "已连接") << watched.out;
  EXPECT_EQ(rows[6][3], "2/2") << watched.out;
  EXPECT_EQ(rows[6][4], "0") << watched.out;
  EXPECT_EQ(rows[3][column("route2")], "2");
  // Two trucks on each of the two shards add up to 4 in the total.
  EXPECT_EQ(rows[7][column("route2")], "4");
  EXPECT_GT(std::stod(rows[7][column("data/s")]), 0) << watched.out;

  const Outcome stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find(a + ": 200 "), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("2 个目标: 2 成功, 0 失败"), std::string::npos) << stopped.out;
}

// A target that accepts connections and then never answers, or answers one
// byte at a time and never finishes; on 127.0.0.1, ended with the test.
class StallingTarget {
 public:
  enum class Kind { kSilent, kDrip };
  // The socket is already listening when the thread starts, so a client can connect as soon as the
  // constructor returns.
  StallingTarget(Kind kind, int port) : kind_(kind), port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The thread accepts one connection per pass; the backlog of 128 holds the rest when fifty
    // arrive together.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0) {
      throw std::runtime_error("cannot listen on " + std::to_string(port));
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the descriptors are closed, because it uses them and `held_`
  // without a lock. Its poll waits at most 100 ms, so it soon sees `done_`.
  ~StallingTarget() {
    done_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Silent connections are accepted and kept open without a byte sent. Dripping ones get one byte
  // per pass, about ten a second when nobody new connects, so 100000 bytes take nearly three
  // hours. Data keeps arriving well within a second, so only a limit on the whole answer ends such
  // a request.
  void serve() {
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
    // Runs parallel to `held_`: the entry at k is how many bytes of the reply connection k has
    // been sent.
    std::vector<size_t> sent;
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        held_.push_back(::accept(listener_, nullptr, nullptr));
        sent.push_back(0);
      }
      if (kind_ != Kind::kDrip) continue;
      for (size_t k = 0; k < held_.size(); ++k) {
        // A client that timed out has closed its end; MSG_NOSIGNAL turns the resulting SIGPIPE,
        // which would end the test process, into a failed send.
        if (sent[k] < kReply.size() && ::send(held_[k], kReply.data() + sent[k], 1, MSG_NOSIGNAL) == 1) ++sent[k];
      }
    }
  }

  const Kind kind_;
  const int port_;
  int listener_ = -1;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> done_{false};
  std::vector<int> held_;  // the serving thread's
  std::thread thread_;
};

// Every command ends within its time-outs against targets that accept and
// never answer or drip their answer; the live target's result prints.
TEST_F(ControlCommandTest, TargetsThatNeverAnswerOrDripAreFailuresAndTheOthersStillPrint) {
  StallingTarget silent(StallingTarget::Kind::kSilent, testing::testListenPort(8));
  StallingTarget drip(StallingTarget::Kind::kDrip, testing::testListenPort(9));
  const std::string live = url(first_.port());
  // The expected texts below repeat these limits: 1 s for status and speed, 10 s for start and
  // stop.
  const std::vector<std::string> targets = {"--target", live, "--target", silent.url(), "--target", drip.url(),
                                            "--timeout", "1", "--start-timeout", "10", "--stop-timeout", "10"};
  // The cases share one live service and run in this order: status expects no run yet, and stop
  // needs the run that start began.
  const struct {
    std::vector<std::string> command;
    std::string liveLine;
    std::string stalledText;
  } cases[] = {
      {{"status"}, live + ": 200 {\"is_running\":false", "1 s 内没有回复"},
      {{"speed", "3"}, live + ": 200 速度倍数已设置为 3.00", "1 s 内没有回复"},
      {{"start", "--trucks", "1", "--from", "2020-01-01 00:00:00", "--to", "2030-01-01 00:00:00", "--order", "MO1",
        "--pickup", "C1", "--load", "30", "--frequency", "1"},
       live + ": 200 模拟已启动", "10 s 内没有回复"},
      {{"stop"}, live + ": 200 模拟已停止", "10 s 内没有回复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    std::vector<std::string> args = targets;
    args.insert(args.end(), c.command.begin(), c.command.end());
    // launch::async makes the command run on its own thread, so the wait can time out; a deferred
    // task would never report ready. `args` is captured by reference and outlives the future,
    // whose destructor waits for the task.
    auto pending = std::async(std::launch::async, [&args] { return runCommand(args); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the command hangs";
    const Outcome o = pending.get();
    // One live target does not make up for two failed ones: any failure gives status 1.
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find(c.liveLine), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(silent.url() + ": " + c.stalledText), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(drip.url() + ": " + c.stalledText), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("3 个目标: 1 成功, 2 失败"), std::string::npos) << o.out;
  }

  // The live table shows the stalled targets' rows with why.
  std::vector<std::string> args = targets;
  args.insert(args.end(), {"watch", "--count", "1"});
  auto watched = std::async(std::launch::async, [&args] { return runCommand(args); });
  ASSERT_EQ(watched.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "watch hangs";
  const Outcome w = watched.get();
  EXPECT_NE(w.out.find(silent.url().substr(7) + " "), std::string::npos) << w.out;  // without "http://"
  EXPECT_NE(w.out.find("1 s 内没有回复"), std::string::npos) << w.out;

  // Fifty silent targets at once fail together.
  std::vector<std::string> many = {"--timeout", "1"};
  // The same address fifty times counts as fifty targets, so repeats are not merged.
  for (int i = 0; i < 50; ++i) many.insert(many.end(), {"--target", silent.url()});
  many.push_back("status");
  auto all = std::async(std::launch::async, [&many] { return runCommand(many); });
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "fifty targets hang";
  const Outcome o = all.get();
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("50 个目标: 0 成功, 50 失败"), std::string::npos) << o.out;
}

TEST_F(ControlCommandTest, VersionAndTimeOutsAreOnTheCommandLine) {
  const Outcome version = runCommand({"--version"});
  EXPECT_EQ(version.status, 0);
  // Only the program's name is fixed here, so the version can change without touching the test.
  EXPECT_TRUE(version.out.starts_with("devuvivictl ")) << version.out;
  const Outcome help = runCommand({"--help"});
  for (const char* option : {"--timeout", "--start-timeout", "--stop-timeout", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // A time-out of zero is a usage error, status 2, as distinct from status 1 for targets that
  // fail.
  EXPECT_EQ(runCommand({"--timeout", "0", "status"}).status, 2);
}

// Calls runControl directly with a lookup that returns null for every name, so nothing in the
// tester's surroundings can supply what a command line lacks. The cases are no command, a speed
// without its value, an unknown command, a target that is not http, and a DNS name without a port.
TEST_F(ControlCommandTest, ACommandLineItCannotReadIsRefusedWithTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"speed"},
                                               {"launch"},
                                               {"--target", "ftp://x", "status"},
                                               {"--targets-from-dns", "no-port", "status"}}) {
    std::vector<const char*> argv = {"devuvivictl"};
    // These pointers borrow from the strings in `args`, which must stay unchanged until the call
    // returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(ctl::runControl(static_cast<int>(argv.size()), argv.data(), out, err,
                              [](const char*) -> const char* { return nullptr; }),
              2)
        << (args.empty() ? "" : args[0]);
    // Status 2 alone is not enough: the user must also be told something on standard error.
    EXPECT_FALSE(err.str().empty());
  }
}

}  // namespace
}  // namespace uvivi
