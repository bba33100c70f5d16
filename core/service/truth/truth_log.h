// The truth of a run: one JSON line per message its fleet made, in the
// order made, in a line file (zstd frames) beside the run's run.json. Lines
// are queued without blocking and written by the file's own thread; when
// the queue is full or the disk fails, the run goes on and the lines lost
// are counted, and run.json says that the truth is incomplete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/truth/line_file.h"

namespace uvivi {

// The form of a run's directory (run.json and its lines) that this
// service writes and its readers read; run.json says it as "truth_version".
inline constexpr int kTruthVersion = 1;

// The XXH64 hash (seed 0) of `bytes`, as the truth names a payload:
// sixteen lowercase hex digits.
std::string payloadHash(std::string_view bytes);

// The lines of a truth file, up to its last whole frame. `cutShort`: the
// file ends within a frame (its writer was killed), whose lines are left
// out. An error for a file that cannot be read or is not zstd.
struct TruthLines {
  std::vector<std::string> lines;
  bool cutShort = false;
};
Result<TruthLines> readTruthLines(const std::string& path);

class TruthLog {
 public:
  using Options = LineFileWriter::Options;

  // Makes `dir` (the run's own, which must not exist yet) with run.json
  // holding `run`, and opens its truth.ndjson.zst. `droppedTotal`, when
  // given, counts the lines lost (and must outlive the log).
  static Result<std::unique_ptr<TruthLog>> open(const std::string& dir, nlohmann::json run,
                                                std::atomic<uint64_t>* droppedTotal, Options options);
  static Result<std::unique_ptr<TruthLog>> open(const std::string& dir, nlohmann::json run,
                                                std::atomic<uint64_t>* droppedTotal = nullptr) {
    return open(dir, std::move(run), droppedTotal, Options{});
  }
  ~TruthLog();
  TruthLog(const TruthLog&) = delete;
  TruthLog& operator=(const TruthLog&) = delete;

  // Queues one line (without its newline). Any thread; never blocks.
  void add(std::string_view line) { file_->add(line); }
  // Writes what is queued, closes the file and writes run.json again with
  // `summary` merged in, the lines written and lost, and "complete". Once;
  // an error when run.json could not be written.
  Status finish(const nlohmann::json& summary);

  const std::string& dir() const { return dir_; }
  uint64_t written() const { return file_->written(); }
  uint64_t dropped() const { return file_->dropped(); }

 private:
  TruthLog(std::string dir, nlohmann::json run, std::unique_ptr<LineFileWriter> file)
      : dir_(std::move(dir)), run_(std::move(run)), file_(std::move(file)) {}

  const std::string dir_;
  nlohmann::json run_;
  std::unique_ptr<LineFileWriter> file_;
  bool finished_ = false;
};

}  // namespace uvivi
