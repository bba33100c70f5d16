// Files of lines (JSON, one per line) compressed with zstd in frames: the
// run's truth and a capture of what a broker delivered. A frame is written
// at every flush, so that a file cut short by a crash reads up to its last
// whole frame. Lines are queued by any thread and written by a thread of
// the writer's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/service/common/mutex.h"
#include "core/service/common/result.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

class LineFileWriter {
 public:
  struct Options {
    size_t queueBytes = 64u << 20;  // lines waiting for the writer, at most
    size_t frameBytes = 1u << 20;   // a frame is written once this much waits, or at every flush
    std::chrono::milliseconds flushEvery{200};
    // A full queue makes add() wait for the writer instead of losing the
    // line (a capture, which must not lose what it received).
    bool waitWhenFull = false;
  };

  // Creates `path`, which must not exist yet. `droppedTotal`, when given,
  // counts the lines lost as well (and must outlive the writer).
  static Result<std::unique_ptr<LineFileWriter>> create(const std::string& path, Options options,
                                                        std::atomic<uint64_t>* droppedTotal = nullptr);
  static Result<std::unique_ptr<LineFileWriter>> create(const std::string& path) { return create(path, Options{}); }
  ~LineFileWriter();
  LineFileWriter(const LineFileWriter&) = delete;
  LineFileWriter& operator=(const LineFileWriter&) = delete;

  // Queues one line (without its newline). Any thread; waits only with
  // waitWhenFull. After close() the line is lost.
  void add(std::string_view line) EXCLUDES(mu_);
  // Writes what is queued and closes the file; once. An error when a frame
  // or the file's end could not be written (lines were then lost).
  Status close() EXCLUDES(mu_);

  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  LineFileWriter(std::FILE* file, Options options, std::atomic<uint64_t>* droppedTotal);
  void writeLoop() EXCLUDES(mu_);
  // Compresses `lines` (`count` of them) as one frame and appends it.
  void writeFrame(const std::string& lines, uint64_t count);
  void lose(uint64_t lines);

  std::FILE* file_;
  const Options options_;
  std::atomic<uint64_t>* const droppedTotal_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  bool failed_ = false;  // the writer's: a frame could not be written
  std::string failure_;  // and why

  Mutex mu_;
  CondVar wake_;   // the writer: a frame's worth waits, or the end
  CondVar taken_;  // adders waiting for room
  std::string queued_ GUARDED_BY(mu_);
  uint64_t queuedLines_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  size_t waitingAdders_ GUARDED_BY(mu_) = 0;
  std::thread writer_;
  bool closed_ = false;
  Status closedWith_;
};

// Reads a line file in one pass, a frame at a time: memory for one frame,
// whatever the file's size.
class LineFileReader {
 public:
  // An error for a file that cannot be opened.
  static Result<std::unique_ptr<LineFileReader>> open(const std::string& path);
  ~LineFileReader();
  LineFileReader(const LineFileReader&) = delete;
  LineFileReader& operator=(const LineFileReader&) = delete;

  // The next line (without its newline); false at the end of the file or
  // at an error (then error() says why).
  bool next(std::string& line);
  // The file ended within a frame (its writer was killed), whose lines
  // are left out. Known once next() has returned false.
  bool cutShort() const { return cutShort_; }
  // "<path>: not a line file: <reason>", or a read error; empty without.
  const std::string& error() const { return error_; }

 private:
  LineFileReader(std::string path, std::FILE* file);
  // Decompresses until a whole frame is in `frame_`; false at the end.
  bool nextFrame();

  const std::string path_;
  std::FILE* file_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<char> in_;
  size_t inPos_ = 0, inSize_ = 0;
  std::string frame_;
  size_t framePos_ = 0;
  bool cutShort_ = false;
  bool ended_ = false;
  std::string error_;
};

}  // namespace uvivi
