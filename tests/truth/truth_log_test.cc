// The truth file and its run.json: lines back in order from their frames,
// a file cut by a crash read up to its last whole frame, a full queue that
// loses lines and says so, a capture's writer that waits instead, and the
// payload hash.
#include "core/service/truth/truth_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

nlohmann::json runJson(const std::string& dir) {
  std::ifstream in(dir + "/run.json");
  return nlohmann::json::parse(in);
}

TEST(TruthLogTest, LinesComeBackInOrderAndRunJsonSaysTheTruthIsComplete) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("runs/r1");
  std::atomic<uint64_t> droppedTotal{0};
  // Small frames: the lines span many of them.
  auto log = TruthLog::open(dir, {{"run_id", "r1"}}, &droppedTotal, TruthLog::Options{1u << 20, 4096, 5ms});
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(runJson(dir)["complete"], false);  // until the run ends
  for (int i = 0; i < 5000; ++i) log.value()->add(fmt::format(R"({{"seq":{}}})", i + 1));
  ASSERT_TRUE(log.value()->finish({{"ended", "2026-12-31 10:00:00"}}).ok());
  const auto read = readTruthLines(dir + "/truth.ndjson.zst");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_FALSE(read.value().cutShort);
  ASSERT_EQ(read.value().lines.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(read.value().lines[i], fmt::format(R"({{"seq":{}}})", i + 1));
  const auto run = runJson(dir);
  EXPECT_EQ(run["run_id"], "r1");
  EXPECT_EQ(run["ended"], "2026-12-31 10:00:00");
  EXPECT_EQ(run["complete"], true);
  EXPECT_EQ(run["truth_lines"], 5000);
  EXPECT_EQ(run["truth_lines_dropped"], 0);
  EXPECT_EQ(droppedTotal.load(), 0u);
  // A run's directory is never reused.
  EXPECT_FALSE(TruthLog::open(dir, {}).ok());
}

TEST(TruthLogTest, AFileCutWithinAFrameReadsUpToItsLastWholeFrame) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("r2");
  auto log = TruthLog::open(dir, {}, nullptr, TruthLog::Options{1u << 20, 1u << 20, 1h});
  ASSERT_TRUE(log.ok());
  // Each finish-less flush is one frame: fill two frames' worth by size.
  for (int i = 0; i < 300; ++i) log.value()->add(fmt::format(R"({{"seq":{}}})", i + 1));
  ASSERT_TRUE(log.value()->finish({}).ok());
  const std::string path = dir + "/truth.ndjson.zst";
  const std::string whole = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A second frame after the first, then the file cut in its middle.
  auto second = TruthLog::open(tmp.file("r3"), {}, nullptr, TruthLog::Options{1u << 20, 1u << 20, 1h});
  ASSERT_TRUE(second.ok());
  for (int i = 0; i < 300; ++i) second.value()->add(fmt::format(R"({{"later":{}}})", i + 1));
  ASSERT_TRUE(second.value()->finish({}).ok());
  std::ifstream in(tmp.file("r3") + "/truth.ndjson.zst", std::ios::binary);
  const std::string next(std::istreambuf_iterator<char>(in), {});
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << whole << next.substr(0, next.size() / 2);
  }
  const auto read = readTruthLines(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(read.value().cutShort);
  ASSERT_EQ(read.value().lines.size(), 300u);
  EXPECT_EQ(read.value().lines.back(), R"({"seq":300})");
  // Not zstd at all, and no file.
  tmp.write("plain.txt", "{\"seq\":1}\n");
  EXPECT_FALSE(readTruthLines(tmp.file("plain.txt")).ok());
  EXPECT_FALSE(readTruthLines(tmp.file("missing.zst")).ok());
}

TEST(TruthLogTest, AFullQueueLosesLinesAndTheTruthSaysItIsIncomplete) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("r4");
  std::atomic<uint64_t> droppedTotal{0};
  // Room for ten lines of 12 bytes and their newlines; the writer waits for
  // the end.
  auto log = TruthLog::open(dir, {}, &droppedTotal, TruthLog::Options{130, 1u << 20, 1h});
  ASSERT_TRUE(log.ok());
  for (int i = 0; i < 50; ++i) log.value()->add(fmt::format(R"({{"seq":{:03}}})", i));
  ASSERT_TRUE(log.value()->finish({}).ok());
  EXPECT_EQ(log.value()->written(), 10u);
  EXPECT_EQ(log.value()->dropped(), 40u);
  EXPECT_EQ(droppedTotal.load(), 40u);
  const auto run = runJson(dir);
  EXPECT_EQ(run["complete"], false);
  EXPECT_EQ(run["truth_lines_dropped"], 40);
  const auto read = readTruthLines(dir + "/truth.ndjson.zst");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().lines.size(), 10u);
}

// A capture's file: with waitWhenFull a queue far smaller than what comes
// from two threads loses nothing, and the reader hands the lines back one
// at a time across many frames, each thread's in its order.
TEST(LineFileTest, AWriterThatWaitsWhenFullLosesNothingAndTheReaderStreamsItBack) {
  testing::TempDir tmp;
  const std::string path = tmp.file("capture.ndjson.zst");
  auto writer = LineFileWriter::create(path, LineFileWriter::Options{256, 128, 1h, /*waitWhenFull=*/true});
  ASSERT_TRUE(writer.ok());
  std::thread a([&] { for (int i = 0; i < 5000; ++i) writer.value()->add(fmt::format(R"({{"a":{}}})", i)); });
  for (int i = 0; i < 5000; ++i) writer.value()->add(fmt::format(R"({{"b":{}}})", i));
  a.join();
  // A line longer than the whole queue still goes in.
  writer.value()->add(std::string(1000, 'x'));
  ASSERT_TRUE(writer.value()->close().ok());
  EXPECT_EQ(writer.value()->written(), 10001u);
  EXPECT_EQ(writer.value()->dropped(), 0u);
  EXPECT_FALSE(LineFileWriter::create(path).ok()) << "an existing file is never overwritten";

  auto reader = LineFileReader::open(path);
  ASSERT_TRUE(reader.ok());
  int nextA = 0, nextB = 0;
  std::string line, last;
  while (reader.value()->next(line)) {
    if (line.starts_with(R"({"a":)")) {
      EXPECT_EQ(line, fmt::format(R"({{"a":{}}})", nextA++));
    } else if (line.starts_with(R"({"b":)")) {
      EXPECT_EQ(line, fmt::format(R"({{"b":{}}})", nextB++));
    }
    last = line;
  }
  EXPECT_EQ(reader.value()->error(), "");
  EXPECT_FALSE(reader.value()->cutShort());
  EXPECT_EQ(nextA, 5000);
  EXPECT_EQ(nextB, 5000);
  EXPECT_EQ(last, std::string(1000, 'x'));

  // Bytes that are not zstd after the frames: the lines before them, then
  // the reason.
  { std::ofstream(path, std::ios::binary | std::ios::app) << "not zstd at all\n"; }
  auto spoiled = LineFileReader::open(path);
  ASSERT_TRUE(spoiled.ok());
  size_t lines = 0;
  while (spoiled.value()->next(line)) ++lines;
  EXPECT_EQ(lines, 10001u);
  EXPECT_NE(spoiled.value()->error().find("not a line file (zstd)"), std::string::npos) << spoiled.value()->error();
}

TEST(TruthLogTest, PayloadHashIsXxh64) {
  // The published values of XXH64 with seed 0, and for lengths on every
  // path (the 32-byte stripes, 8-byte words, a 4-byte word, single bytes)
  // the low 32 bits of the checksum zstd writes for the same bytes.
  EXPECT_EQ(payloadHash(""), "ef46db3751d8e999");
  EXPECT_EQ(payloadHash("abc"), "44bc2cf5ad770999");
  EXPECT_EQ(payloadHash("The quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps over")
                .substr(8),
            "aa3c4d6c");
  EXPECT_EQ(payloadHash("0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz-0123456789abcd")
                .substr(8),
            "d46959f0");
}

}  // namespace
}  // namespace uvivi
