#include "core/service/logging/logger.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/service/json/json_text.h"
#include "core/service/text/timestamp.h"

namespace uvivi {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The prefix changes once a second; each thread keeps the last one it made.
const std::string& currentPrefix() {
  thread_local int64_t second = -1;
  thread_local std::string prefix;
  const int64_t now = ::time(nullptr);
  if (now != second) {
    second = now;
    prefix = logPrefixText(now);
    prefix.push_back(' ');
  }
  return prefix;
}

// The JSON form's time stamp: the seconds' part changes once a second.
std::string currentUtcTime() {
  thread_local int64_t second = std::numeric_limits<int64_t>::min();
  thread_local std::string text;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != second) {
    second = now.tv_sec;
    text = utcMillisecondsText(int64_t{now.tv_sec} * 1000);  // ...:05.000Z
  }
  std::string out = text;
  const auto milliseconds = static_cast<int>(now.tv_nsec / 1000000);
  out[out.size() - 4] = static_cast<char>('0' + milliseconds / 100);
  out[out.size() - 3] = static_cast<char>('0' + milliseconds / 10 % 10);
  out[out.size() - 2] = static_cast<char>('0' + milliseconds % 10);
  return out;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Whether `text` holds a control character, eight bytes at a time: every
// record line passes here, at maximum speed some 50 MB/s.
bool containsControl(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const uint64_t below = (word - 0x20 * kOnes) & ~word & kHigh;  // a byte below 0x20
    const uint64_t del = word ^ (0x7f * kOnes);
    const uint64_t isDel = (del - kOnes) & ~del & kHigh;  // a byte equal to 0x7f
    if ((below | isDel) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (isControl(text[i])) return true;
  }
  return false;
}

// The Unicode line breaks that some viewers break a line at: U+0085 (NEL,
// C2 85), U+2028 and U+2029 (E2 80 A8, E2 80 A9). The length of the one at
// `i`, or 0.
size_t unicodeLineBreakAt(std::string_view text, size_t i) {
  if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') return 2;
  if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

bool containsUnicodeLineBreak(std::string_view text) {
  for (const char lead : {'\xC2', '\xE2'}) {
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
      if (unicodeLineBreakAt(text, at) > 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  for (const LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    if (name == levelName(level)) return level;
  }
  return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view name) {
  if (name == "text") return LogFormat::kText;
  if (name == "json") return LogFormat::kJson;
  return std::nullopt;
}

void LogField::appendTo(std::string& out) const {
  out.push_back(',');
  appendJsonString(out, key_);
  out.push_back(':');
  switch (kind_) {
    case Kind::kText: appendJsonString(out, text_); break;
    case Kind::kInteger: appendJsonInteger(out, integer_); break;
    case Kind::kBool: out += integer_ != 0 ? "true" : "false"; break;
    case Kind::kJson: out += text_; break;
    case Kind::kNumber:
      if (!appendJsonNumber(out, number_)) out += "null";
      break;
  }
}

std::string escapeControlCharacters(std::string_view message) {
  const bool newline = !message.empty() && message.back() == '\n';
  if (newline) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size() + 8);
  for (size_t i = 0; i < message.size(); ++i) {
    if (const size_t length = unicodeLineBreakAt(message, i); length > 0) {
      out += length == 2 ? "\\u0085" : message[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += length - 1;
      continue;
    }
    const char c = message[i];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (isControl(c)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  if (newline) out.push_back('\n');
  return out;
}

std::string Logger::lineOf(LogLevel level, std::string_view message, std::span<const LogField> fields) const {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(message.size() + 64);
  line += "{\"ts\":\"";
  line += currentUtcTime();
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  appendJsonString(line, message);
  for (const LogField& field : fields) field.appendTo(line);
  line += "}\n";
  return line;
}

void Logger::log(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  if (mode_ == Mode::kDiscard || !enabled(level)) return;
  if (json() && !sink_) {
    // JSON escapes what would break the line.
    appendLine("", lineOf(level, message, fields));
    return;
  }
  // A text from a request (a time stamp that does not parse, say) must not
  // break its line: one line is one entry.
  std::string escaped;
  const std::string_view body =
      message.empty() || message.back() != '\n' ? message : message.substr(0, message.size() - 1);
  if (containsControl(body) || containsUnicodeLineBreak(body)) {
    escaped = escapeControlCharacters(message);
    message = escaped;
  }
  if (sink_) {
    sink_->write(message.empty() || message.back() != '\n' ? message : message.substr(0, message.size() - 1));
    return;
  }
  appendLine(currentPrefix(), message);
}

namespace {
constexpr size_t kMaxPending = 4 << 20;
// Lines wait up to kGather for others to join them, unless kBatch bytes are
// pending: at low rates the writer then wakes once for many lines.
constexpr size_t kBatch = 64 << 10;
constexpr auto kGather = std::chrono::milliseconds(20);
// A fatal line waits this long for a stalled sink, then the process ends.
constexpr auto kFatalFlushTimeout = std::chrono::milliseconds(1500);
}  // namespace

void Logger::appendLine(std::string_view prefix, std::string_view message) {
  std::call_once(writerStarted_, [this] { writer_ = std::thread([this] { writeOut(); }); });
  const bool newline = message.empty() || message.back() != '\n';
  MutexLock lock(bufferMu_);
  if (pending_.size() >= kMaxPending) {
    // The sink does not keep up (standard error is a pipe that nobody
    // reads, say): the line is dropped rather than holding up the caller.
    ++dropped_;
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t before = pending_.size();
  pending_ += prefix;
  pending_ += message;
  if (newline) pending_.push_back('\n');
  appended_ += pending_.size() - before;
  if ((before == 0 && writerIdle_) || (before < kBatch && pending_.size() >= kBatch)) bufferChanged_.notifyAll();
}

void Logger::writeOut() {
  std::string batch;
  bufferMu_.lock();
  while (true) {
    writerIdle_ = true;
    while (pending_.empty() && !stopping_) bufferChanged_.wait(bufferMu_);
    writerIdle_ = false;
    if (pending_.empty()) break;  // stopping, everything written
    const auto gathered = std::chrono::steady_clock::now() + kGather;
    while (pending_.size() < kBatch && !stopping_ && flushWaiters_ == 0) {
      if (!bufferChanged_.waitUntil(bufferMu_, gathered)) break;
    }
    batch.swap(pending_);
    bufferMu_.unlock();
    writeAll(STDERR_FILENO, batch);
    bufferMu_.lock();
    written_ += batch.size();
    batch.clear();
    if (dropped_ > 0) {
      // The sink moves again: say where lines are missing, and how many.
      const std::string text = fmt::format("日志输出受阻，已丢弃 {} 行日志", dropped_);
      const LogField count[] = {{"dropped", dropped_}};
      std::string notice = json() ? lineOf(LogLevel::kWarn, text, count) : currentPrefix() + text + "\n";
      dropped_ = 0;
      appended_ += notice.size();
      pending_.insert(0, notice);
    }
    bufferChanged_.notifyAll();  // flush()
  }
  bufferMu_.unlock();
}

bool Logger::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(bufferMu_);
  // Only what was logged up to now: other threads may go on logging.
  const uint64_t target = appended_;
  ++flushWaiters_;
  bufferChanged_.notifyAll();
  while (written_ < target && writer_.joinable()) {
    if (!bufferChanged_.waitUntil(bufferMu_, deadline)) break;
  }
  const bool done = written_ >= target || !writer_.joinable();
  --flushWaiters_;
  return done;
}

uint64_t Logger::droppedLines() const {
  MutexLock lock(bufferMu_);
  return dropped_;
}

Logger::~Logger() {
  {
    MutexLock lock(bufferMu_);
    stopping_ = true;
  }
  bufferChanged_.notifyAll();
  if (writer_.joinable()) writer_.join();
}

void Logger::fatal(std::string_view message) {
  if (mode_ != Mode::kStderr || sink_) {
    log(LogLevel::kError, message);
    std::_Exit(1);
  }
  // The lines before it first; then the fatal line itself, written here and
  // not through the buffer, which may be full and drop it. A sink that
  // takes nothing within the time-out gets nothing: the process ends all the
  // same.
  std::string line =
      json() ? lineOf(LogLevel::kError, message, {}) : currentPrefix() + escapeControlCharacters(message);
  if (line.back() != '\n') line.push_back('\n');
  flush(kFatalFlushTimeout);
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, static_cast<int>(kFatalFlushTimeout.count())) > 0 && (out.revents & POLLOUT) != 0) {
    writeAll(STDERR_FILENO, line);
  }
  std::_Exit(1);
}

void writeStdoutLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  writeAll(STDOUT_FILENO, text);
}

}  // namespace uvivi
