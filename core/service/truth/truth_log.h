// The truth of a run: one JSON line per message its fleet made, in the
// order made, compressed with zstd in frames (a frame per flush, so that a
// file cut short by a crash reads up to its last whole frame), beside the
// run's run.json. Lines are queued without blocking and written by a
// thread of the log's own; when the queue is full or the disk fails, the
// run goes on and the lines lost are counted, and run.json says that the
// truth is incomplete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/common/mutex.h"
#include "core/service/common/result.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

// The 64-bit FNV-1a hash of `bytes`, as the truth names a payload:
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
  struct Options {
    size_t queueBytes = 64u << 20;  // lines waiting for the writer, at most
    size_t frameBytes = 1u << 20;   // a frame is written once this much waits, or at every flush
    std::chrono::milliseconds flushEvery{200};
  };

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
  void add(std::string_view line) EXCLUDES(mu_);
  // Writes what is queued, closes the file and writes run.json again with
  // `summary` merged in, the lines written and lost, and "complete". Once;
  // an error when run.json could not be written.
  Status finish(const nlohmann::json& summary) EXCLUDES(mu_);

  const std::string& dir() const { return dir_; }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  TruthLog(std::string dir, nlohmann::json run, std::FILE* file, std::atomic<uint64_t>* droppedTotal,
           Options options);
  void writeLoop() EXCLUDES(mu_);
  // Compresses `lines` (`count` of them) as one frame and appends it.
  void writeFrame(const std::string& lines, uint64_t count);
  void lose(uint64_t lines);

  const std::string dir_;
  nlohmann::json run_;  // the writer's until finish()
  std::FILE* file_;
  std::atomic<uint64_t>* const droppedTotal_;
  const Options options_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  bool failed_ = false;  // the writer's: a frame could not be written
  std::string failure_;  // and why

  Mutex mu_;
  CondVar wake_;
  std::string queued_ GUARDED_BY(mu_);
  uint64_t queuedLines_ GUARDED_BY(mu_) = 0;
  bool finishing_ GUARDED_BY(mu_) = false;
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace uvivi
