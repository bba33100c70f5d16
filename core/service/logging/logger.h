// The process logger. Every diagnostic line goes to standard error prefixed
// with the local date and time ("2006/01/02 15:04:05 "); a newline ends the
// line unless the message already ends with one; any other control character
// of a message is written as an escape, so that a line is always one entry
// whatever text it quotes. There are no levels. A fatal
// line ends the process with exit status 1 right after it is written.
//
// Thread safe: lines are appended whole to a buffer that a writer thread of
// the logger writes out in batches, so a log line costs the caller no system
// call and never waits for the sink. A line waits at most 20 ms for others
// to join it (less once 64 KiB are pending), so at low rates the writer wakes
// once for many lines; flush() writes at once. While 4 MiB are pending (the
// sink has stalled) further lines are dropped and counted; once the sink
// moves again one line says how many ("日志输出受阻，已丢弃 <n> 行日志"). A fatal
// line is written after everything before it, waiting at most 1.5 s for the
// sink, and never dropped with the buffer's lines: it is written by itself.
// A logger can hand its lines to a sink of the caller's instead (without
// the prefix and the newline, on the logging thread), or discard them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

// Where a logger's lines go instead of standard error. write() is called
// once per line, from the thread that logs it.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

class Logger {
 public:
  enum class Mode { kStderr, kDiscard };
  explicit Logger(Mode mode = Mode::kStderr) : mode_(mode) {}
  // Every line goes to `sink`, which must outlive the logger.
  explicit Logger(LogSink& sink) : mode_(Mode::kStderr), sink_(&sink) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes the line and ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message);

  // Waits until every line logged so far has been written, at most
  // `timeout`; false when the sink did not take them in time.
  bool flush(std::chrono::milliseconds timeout = std::chrono::hours(1));

  // Lines dropped since the sink last moved.
  uint64_t droppedLines() const;
  // Lines dropped since the logger was made.
  uint64_t droppedLinesTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }

 private:
  void appendLine(std::string_view message);
  void writeOut();

  const Mode mode_;
  LogSink* const sink_ = nullptr;

  // Standard error: lines waiting for the writer thread.
  mutable Mutex bufferMu_;
  CondVar bufferChanged_;
  std::string pending_ GUARDED_BY(bufferMu_);
  uint64_t appended_ GUARDED_BY(bufferMu_) = 0;  // bytes of lines appended so far
  uint64_t written_ GUARDED_BY(bufferMu_) = 0;   // of them, bytes written out
  uint64_t dropped_ GUARDED_BY(bufferMu_) = 0;   // lines dropped since the sink last moved
  std::atomic<uint64_t> droppedTotal_{0};
  bool writerIdle_ GUARDED_BY(bufferMu_) = false;  // waiting for a first line, so the next one wakes it
  int flushWaiters_ GUARDED_BY(bufferMu_) = 0;
  bool stopping_ GUARDED_BY(bufferMu_) = false;
  std::once_flag writerStarted_;
  std::thread writer_;
};

// `message` with its control characters written as escapes ("\n", "\r",
// "\t", "\x1b") and the Unicode line breaks U+0085, U+2028 and U+2029 as
// "\u0085", "\u2028", "\u2029", but for one newline at its end.
std::string escapeControlCharacters(std::string_view message);

// The one line the service writes to standard output.
void writeStdoutLine(std::string_view line);

}  // namespace uvivi
