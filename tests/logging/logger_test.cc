#include "core/service/logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

// Sends standard error to a file for as long as it lives.
class StderrToFile {
 public:
  StderrToFile() : path_(dir_.file("stderr.txt")) {
    fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const { return testing::readFile(path_); }

 private:
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// Runs `body` with standard error sent to a file; returns what was written.
template <typename Body>
std::string captureStderr(Body body) {
  StderrToFile redirected;
  body();
  return redirected.text();
}

TEST(LoggerTest, EachMessageIsOneLineWithDateTimePrefix) {
  const std::string out = captureStderr([] {
    Logger log;
    log.log("收到 /start 请求");
    log.log("参数解析错误: EOF\n");
    log.logf("卡车 {} 订单号: {}", 7, "MO1");
  });
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) messages.push_back((*it)[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"收到 /start 请求", "参数解析错误: EOF", "卡车 7 订单号: MO1"}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(LoggerTest, StalledSinkDropsAndCountsLinesThenSaysHowMany) {
  // Standard error is a pipe that nobody reads for a while: logging goes on
  // without waiting, lines beyond the buffer are dropped, and once the pipe
  // is read again one line says how many.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  std::string drained;
  {
    Logger log;
    const std::string line(1000, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) log.log(line);  // 20 MB against a 64 KiB pipe and a 4 MiB buffer
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_GT(log.droppedLines(), 10000u);
    EXPECT_FALSE(log.flush(100ms));  // the sink does not move: flush gives up
    std::thread reader([&] {
      char buf[65536];
      while (true) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        drained.append(buf, static_cast<size_t>(n));
      }
    });
    EXPECT_TRUE(log.flush(10s));
    log.log("after the stall");
    EXPECT_TRUE(log.flush(10s));
    ::dup2(saved, STDERR_FILENO);
    ::close(fds[1]);
    reader.join();
  }
  ::close(saved);
  ::close(fds[0]);
  const std::regex notice(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 日志输出受阻，已丢弃 (\d+) 行日志\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(drained, m, notice));
  const size_t written = static_cast<size_t>(std::count(drained.begin(), drained.end(), '\n'));
  // Every line was either written or counted as dropped (+2: the notice, the last line).
  EXPECT_EQ(written, 20000u - std::stoul(m[1]) + 2);
  EXPECT_TRUE(drained.ends_with(" after the stall\n"));
}

TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
  const std::string out = captureStderr([] {
    Logger log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.logf("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{300})");
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), whole));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 1600u);
}

TEST(LoggerTest, LinesAreWrittenSoonAndFlushWritesAtOnce) {
  StderrToFile redirected;
  Logger log;
  log.log("first line");
  // No flush: the writer still writes the line within a short while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (redirected.text().find("first line\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(redirected.text().find("first line\n"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    log.logf("line {}", i);
    log.flush();
    EXPECT_NE(redirected.text().find(fmt::format("line {}\n", i)), std::string::npos) << i;
  }
}

TEST(LoggerTest, FlushReturnsWhileOtherThreadsKeepLogging) {
  // A flush waits for the lines logged before it, not for a quiet moment
  // that a busy fleet never leaves. Standard error goes to a pipe that a
  // slow reader drains, so the busy loggers fill no disk.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::atomic<bool> markerSeen{false};
  std::thread reader([&, fd = fds[0]] {
    const std::string marker = "before the flush\n";
    std::string tail;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow reader keeps the writer busy
      tail.append(buf, static_cast<size_t>(n));
      if (tail.find(marker) != std::string::npos) markerSeen = true;
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    }
    ::close(fd);
  });
  std::atomic<bool> flushed{false};
  {
    Logger log;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Fast, but slower than the pipe's reader: no line is dropped.
        while (!stop) {
          log.log(std::string(500, 'y'));
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log.log("before the flush");
    std::thread flusher([&] {
      log.flush();
      flushed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flushed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(flushed.load()) << "flush still waiting while others log";
    stop = true;
    for (auto& th : threads) th.join();
    flusher.join();
  }
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader ends
  ::close(saved);
  reader.join();
  EXPECT_TRUE(markerSeen.load());
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger log;
        log.fatal("路线文件不存在: ./data/x.json");
      },
      ::testing::ExitedWithCode(1), "路线文件不存在: ./data/x.json");
}

TEST(LoggerTest, ControlCharactersAnywhereInALineAreEscaped) {
  testing::CapturedLog captured;
  Logger log(captured);
  const std::string text = "卡车 7 数据: 2026-01-02";  // more than two words of eight bytes
  const struct {
    char c;
    const char* escape;
  } controls[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\0', "\\x00"}, {'\x1b', "\\x1b"},
                  {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"}};
  for (const auto& c : controls) {
    for (size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << int(c.c) << " at " << at);
      std::string message = text;
      message.insert(at, 1, c.c);
      log.log(message);
      const bool endsTheLine = c.c == '\n' && at == text.size();
      EXPECT_EQ(captured.lines().back(), endsTheLine ? text : text.substr(0, at) + c.escape + text.substr(at));
    }
  }
  // Printable ASCII, UTF-8 (bytes from 0x80 up) and the one final newline stay.
  const std::string plain = "abc ~ 蒙K123ER \xc2\x80\xff ok";
  log.log(plain + "\n");
  EXPECT_EQ(captured.lines().back(), plain);
  EXPECT_EQ(escapeControlCharacters("a\nb\n"), "a\\nb\n");
}

// Some viewers break a line at the Unicode line breaks too.
TEST(LoggerTest, UnicodeLineBreaksAreEscapedAndTheirNeighboursKept) {
  testing::CapturedLog captured;
  Logger log(captured);
  const std::string text = "卡车 7 数据: 2026-01-02";
  const struct {
    const char* bytes;
    const char* escape;
  } breaks[] = {{"\xc2\x85", "\\u0085"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& b : breaks) {
    for (const size_t at : {size_t{0}, size_t{3}, size_t{7}, text.size() - 8, text.size()}) {
      SCOPED_TRACE(::testing::Message() << b.escape << " at " << at);
      std::string message = text;
      message.insert(at, b.bytes);
      log.log(message);
      EXPECT_EQ(captured.lines().back(), text.substr(0, at) + b.escape + text.substr(at));
    }
  }
  // Their neighbours (a quotation mark, a no-break space) and cut-off
  // sequences are text.
  for (const std::string& kept : {std::string("“引号” \xc2\xa0 \xe2\x80\xa7 ok"), std::string("end \xe2\x80"),
                                 std::string("end \xc2")}) {
    log.log(kept);
    EXPECT_EQ(captured.lines().back(), kept);
  }
  EXPECT_EQ(escapeControlCharacters("a\xe2\x80\xa8\tb\n"), "a\\u2028\\tb\n");
}

TEST(LoggerTest, ASinkGetsEveryLineWithoutItsNewline) {
  testing::CapturedLog captured;
  Logger log(captured);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log.log("所有车辆已停止运行\n");
  });
  EXPECT_TRUE(captured.waitForLine("所有车辆已停止运行", std::chrono::seconds(5)));
  later.join();
  EXPECT_EQ(captured.lines(), std::vector<std::string>{"所有车辆已停止运行"});
  EXPECT_FALSE(captured.waitForLine("never", std::chrono::milliseconds(10)));
}

// The JSON form: an object per line whose "msg" is the text the text form
// would write (escapes decoded), with its time stamp in UTC, its level and
// its fields, whatever the text holds.
TEST(LoggerTest, TheJsonFormWritesAnObjectPerLineWithItsFields) {
  const std::string awkward = std::string("卡车 7 \"引号\" \\ <a&b> \t tab \n newline \x1b \xe2\x80\xa8 \xff end");
  const std::string out = captureStderr([&] {
    Logger log;
    log.configure(LogFormat::kJson, LogLevel::kInfo);
    log.log("收到 /start 请求\n");
    log.log(LogLevel::kWarn, awkward);
    const std::string vin = "LSV0000000001";
    log.logf(LogLevel::kInfo, {{"truck", 7}, {"vin", vin}, {"ms", 1.5}, {"complete", false}, {"big", uint64_t{1} << 60},
                               LogField::json("event", R"({"状态":"犯困"})")},
             "卡车 {} 生成 VIN: {}", 7, vin);
    log.logf(LogLevel::kDebug, {}, "not written: {}", 1);
  });
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(nlohmann::json::accept(line));
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line["ts"].get<std::string>(), utc)) << line;
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["msg"], "收到 /start 请求");
  EXPECT_EQ(lines[0].size(), 3u);
  EXPECT_EQ(lines[1]["level"], "warn");
  // Invalid UTF-8 is replaced, everything else kept.
  std::string expected = awkward;
  expected.replace(expected.find('\xff'), 1, "\xef\xbf\xbd");
  EXPECT_EQ(lines[1]["msg"], expected);
  EXPECT_EQ(lines[2]["msg"], "卡车 7 生成 VIN: LSV0000000001");
  EXPECT_EQ(lines[2]["truck"], 7);
  EXPECT_EQ(lines[2]["vin"], "LSV0000000001");
  EXPECT_EQ(lines[2]["ms"], 1.5);
  EXPECT_EQ(lines[2]["complete"], false);
  EXPECT_EQ(lines[2]["big"], int64_t{1} << 60);
  EXPECT_EQ(lines[2]["event"], nlohmann::json::parse(R"({"状态":"犯困"})"));
}

// A line is written when its level is at least the logger's, in either
// form; the text form writes it as it always did, without its level.
TEST(LoggerTest, LinesBelowTheLevelAreLeftOutInBothForms) {
  const LogLevel levels[] = {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError};
  for (const LogFormat format : {LogFormat::kText, LogFormat::kJson}) {
    for (const LogLevel threshold : levels) {
      SCOPED_TRACE(::testing::Message() << (format == LogFormat::kJson ? "json " : "text ") << levelName(threshold));
      const std::string out = captureStderr([&] {
        Logger log;
        log.configure(format, threshold);
        for (const LogLevel level : levels) log.logf(level, {{"n", 1}}, "line {}", levelName(level));
      });
      std::vector<std::string> written;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (format == LogFormat::kJson) {
          const auto json = nlohmann::json::parse(line);
          EXPECT_EQ("line " + json["level"].get<std::string>(), json["msg"]);
          written.push_back(json["level"]);
        } else {
          const std::regex text(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line (\w+))");
          std::smatch m;
          ASSERT_TRUE(std::regex_match(line, m, text)) << line;
          written.push_back(m[1]);
        }
      }
      std::vector<std::string> expected;
      for (const LogLevel level : levels) {
        if (level >= threshold) expected.emplace_back(levelName(level));
      }
      EXPECT_EQ(written, expected);
    }
  }
  for (const char* name : {"debug", "info", "warn", "error"}) EXPECT_EQ(levelName(*parseLogLevel(name)), name);
  EXPECT_FALSE(parseLogLevel("warning"));
  EXPECT_FALSE(parseLogFormat("JSON"));
  Logger log;
  EXPECT_EQ(log.detailLevel(), LogLevel::kInfo);
  log.configure(LogFormat::kJson, LogLevel::kInfo);
  EXPECT_EQ(log.detailLevel(), LogLevel::kDebug);
}

TEST(LoggerDeathTest, AFatalLineOfTheJsonFormIsAnErrorObject) {
  EXPECT_EXIT(
      {
        Logger log;
        log.configure(LogFormat::kJson, LogLevel::kError);
        log.fatal("路线文件不存在: ./data/x.json");
      },
      ::testing::ExitedWithCode(1), R"(Z","level":"error","msg":"路线文件不存在: ./data/x.json"})");
}

}  // namespace
}  // namespace uvivi
