// The process logger. Every diagnostic line goes to standard error prefixed
// with the local date and time ("2006/01/02 15:04:05 "); a newline ends the
// line unless the message already ends with one; any other control character
// of a message is written as an escape, so that a line is always one entry
// whatever text it quotes. A fatal line ends the process with exit status 1
// right after it is written.
//
// In the JSON form every line is one JSON object instead: "ts" (UTC, with
// milliseconds), "level", "msg" (the text the text form writes) and the
// fields the line is about, each under its own key. Every line has a level;
// lines below the logger's level are not written (nor formatted: check
// enabled() before building an expensive message). The text form writes no
// level and no fields, so that with the default level it is the same text
// as it always was.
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
// A logger can hand its lines to a sink of the caller's instead (the
// message alone, without the prefix or the object and without the newline,
// on the logging thread), or discard them.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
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

enum class LogLevel : uint8_t { kDebug, kInfo, kWarn, kError };
enum class LogFormat : uint8_t { kText, kJson };

// "debug", "info", "warn", "error"; "text", "json".
std::string_view levelName(LogLevel level);
std::optional<LogLevel> parseLogLevel(std::string_view name);
std::optional<LogFormat> parseLogFormat(std::string_view name);

// A field of a line: a key and a text, a number or a JSON text of its own.
// It refers to its key and text, which must outlive the call that logs it.
class LogField {
 public:
  LogField(std::string_view key, std::string_view text) : key_(key), kind_(Kind::kText), text_(text) {}
  LogField(std::string_view key, const std::string& text) : LogField(key, std::string_view(text)) {}
  LogField(std::string_view key, const char* text) : LogField(key, std::string_view(text)) {}
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  LogField(std::string_view key, Integer value)
      : key_(key), kind_(Kind::kInteger), integer_(static_cast<int64_t>(value)) {}
  LogField(std::string_view key, double value) : key_(key), kind_(Kind::kNumber), number_(value) {}
  LogField(std::string_view key, bool value) : key_(key), kind_(Kind::kBool), integer_(value ? 1 : 0) {}
  // `json` is written as it is: it must be one JSON value.
  static LogField json(std::string_view key, std::string_view json) {
    LogField field(key, json);
    field.kind_ = Kind::kJson;
    return field;
  }

  // Appends ,"key":value.
  void appendTo(std::string& out) const;

 private:
  enum class Kind : uint8_t { kText, kInteger, kNumber, kBool, kJson };
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  int64_t integer_ = 0;
  double number_ = 0;
};
using LogFields = std::initializer_list<LogField>;

class Logger {
 public:
  enum class Mode { kStderr, kDiscard };
  explicit Logger(Mode mode = Mode::kStderr) : mode_(mode) {}
  // Every line goes to `sink`, which must outlive the logger.
  explicit Logger(LogSink& sink) : mode_(Mode::kStderr), sink_(&sink) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The form and the level, before the first line (the default: the text
  // form at info).
  void configure(LogFormat format, LogLevel level) {
    format_.store(format, std::memory_order_relaxed);
    level_.store(level, std::memory_order_relaxed);
  }
  LogFormat format() const { return format_.load(std::memory_order_relaxed); }
  bool json() const { return format() == LogFormat::kJson; }
  bool enabled(LogLevel level) const { return level >= level_.load(std::memory_order_relaxed); }
  // The level of the lines logged for every single message (a record and
  // its text): debug in the JSON form; info in the text form, where a
  // setting of their own turns them off.
  LogLevel detailLevel() const { return json() ? LogLevel::kDebug : LogLevel::kInfo; }

  // A line at info without fields.
  void log(std::string_view message) { log(LogLevel::kInfo, message, {}); }
  void log(LogLevel level, std::string_view message, LogFields fields = {}) {
    log(level, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void log(LogLevel level, std::string_view message, std::span<const LogField> fields);

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(LogLevel::kInfo)) return;
    log(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...), {});
  }
  template <typename... Args>
  void logf(LogLevel level, LogFields fields, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    log(level, fmt::format(format, std::forward<Args>(args)...), fields);
  }
  template <typename... Args>
  void logf(LogLevel level, std::span<const LogField> fields, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    log(level, fmt::format(format, std::forward<Args>(args)...), fields);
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
  void appendLine(std::string_view prefix, std::string_view message);
  void writeOut();
  // A line of the JSON form, with its newline.
  std::string lineOf(LogLevel level, std::string_view message, std::span<const LogField> fields) const;

  const Mode mode_;
  LogSink* const sink_ = nullptr;
  std::atomic<LogFormat> format_{LogFormat::kText};
  std::atomic<LogLevel> level_{LogLevel::kInfo};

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
