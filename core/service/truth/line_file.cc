/*
 * Writes lines to a file as a sequence of zstd frames and reads them back. On the writing side
 * add() appends to one string under mu_, and the writer's thread swaps that string out, compresses
 * it outside the lock and flushes it. close() lets that thread drain the queue, joins it and then
 * closes the file. The reading side decompresses one frame into memory and cuts it at its
 * newlines, since a line is never split between frames.
 */
#include "core/service/truth/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

namespace uvivi {
namespace {

// Level 1: a line costs the writer 0.3 µs instead of 0.5 at level 3, for a
// few bytes more on disk (about 25 a line instead of 22).
constexpr int kCompressionLevel = 1;

}  // namespace

Result<std::unique_ptr<LineFileWriter>> LineFileWriter::create(const std::string& path, Options options,
                                                               std::atomic<uint64_t>* droppedTotal) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  return std::unique_ptr<LineFileWriter>(new LineFileWriter(file, options, droppedTotal));
}

LineFileWriter::LineFileWriter(std::FILE* file, Options options, std::atomic<uint64_t>* droppedTotal)
    : file_(file), options_(options), droppedTotal_(droppedTotal) {
  // Started in the body, once every member is initialized, since the thread uses the mutex and the
  // queue at once.
  writer_ = std::thread([this] { writeLoop(); });
}

LineFileWriter::~LineFileWriter() { close(); }

void LineFileWriter::lose(uint64_t lines) {
  dropped_.fetch_add(lines, std::memory_order_relaxed);
  if (droppedTotal_) droppedTotal_->fetch_add(lines, std::memory_order_relaxed);
}

void LineFileWriter::add(std::string_view line) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (options_.waitWhenFull) {
      // A line longer than the whole queue goes in once the queue is empty.
      while (!closing_ && !queued_.empty() && queued_.size() + line.size() + 1 > options_.queueBytes) {
        // The queue may hold less than frameBytes and still lack room, so the count and the
        // wake-up make the writer take it now, not at the next flush.
        ++waitingAdders_;
        wake_.notifyOne();
        taken_.wait(mu_);
        --waitingAdders_;
      }
    }
    // The 1 is the newline: with queueBytes 100 and 90 queued, a line of 9 fits and one of 10 does
    // not.
    const bool fits =
        queued_.size() + line.size() + 1 <= options_.queueBytes || (options_.waitWhenFull && queued_.empty());
    if (closing_ || !fits) {
      lose(1);
      return;
    }
    queued_.append(line);
    queued_.push_back('\n');
    ++queuedLines_;
    wake = queued_.size() >= options_.frameBytes;
  }
  if (wake) wake_.notifyOne();
}

void LineFileWriter::writeLoop() {
  std::string lines;
  while (true) {
    uint64_t count = 0;
    bool last = false;
    {
      MutexLock lock(mu_);
      // Set once a round, so that wake-ups in between do not postpone the flush.
      const auto until = std::chrono::steady_clock::now() + options_.flushEvery;
      while (!closing_ && queued_.size() < options_.frameBytes && (waitingAdders_ == 0 || queued_.empty())) {
        if (!wake_.waitUntil(mu_, until)) break;
      }
      lines.swap(queued_);
      queued_.clear();
      count = std::exchange(queuedLines_, 0);
      // Read under the same lock as the swap: add() refuses lines once closing_ is set, so nothing
      // can follow the round that sees it.
      last = closing_;
    }
    // Comes before the compression, so that waiting adders refill the queue while the frame is
    // written.
    taken_.notifyAll();
    if (count > 0) writeFrame(lines, count);
    lines.clear();
    if (last) return;
  }
}

void LineFileWriter::writeFrame(const std::string& lines, uint64_t count) {
  // After one failure nothing more is appended, as a frame behind a half-written one could not be
  // read; the lines count as lost.
  if (failed_) {
    lose(count);
    return;
  }
  std::vector<char> frame(ZSTD_compressBound(lines.size()));
  const size_t size = ZSTD_compress(frame.data(), frame.size(), lines.data(), lines.size(), kCompressionLevel);
  if (ZSTD_isError(size)) {
    failed_ = true;
    failure_ = ZSTD_getErrorName(size);
    lose(count);
    return;
  }
  if (std::fwrite(frame.data(), 1, size, file_) != size || std::fflush(file_) != 0) {
    failed_ = true;
    failure_ = std::strerror(errno);
    lose(count);
    return;
  }
  written_.fetch_add(count, std::memory_order_relaxed);
}

Status LineFileWriter::close() {
  if (closed_) return closedWith_;
  closed_ = true;
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notifyOne();
  taken_.notifyAll();
  writer_.join();
  // The thread has ended, so failed_ and failure_ can be read here without a lock; the first
  // failure is the one kept.
  if (std::fclose(file_) != 0 && !failed_) {
    failed_ = true;
    failure_ = std::strerror(errno);
  }
  if (failed_) closedWith_ = Error(failure_);
  return closedWith_;
}

// --- Reading.

struct LineFileReader::Stream {
  ZSTD_DStream* z = ZSTD_createDStream();
  std::vector<char> out = std::vector<char>(ZSTD_DStreamOutSize());
  ~Stream() { ZSTD_freeDStream(z); }
};

Result<std::unique_ptr<LineFileReader>> LineFileReader::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  return std::unique_ptr<LineFileReader>(new LineFileReader(path, file));
}

LineFileReader::LineFileReader(std::string path, std::FILE* file)
    : path_(std::move(path)), file_(file), stream_(std::make_unique<Stream>()), in_(ZSTD_DStreamInSize()) {
  ::posix_fadvise(::fileno(file_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

LineFileReader::~LineFileReader() { std::fclose(file_); }

bool LineFileReader::nextFrame() {
  frame_.clear();
  framePos_ = 0;
  bool inFrame = false;  // bytes of a frame were read
  while (true) {
    if (inPos_ == inSize_) {
      inSize_ = std::fread(in_.data(), 1, in_.size(), file_);
      inPos_ = 0;
      if (inSize_ == 0) {
        if (std::ferror(file_)) error_ = fmt::format("{}: {}", path_, std::strerror(errno));
        // An end between two frames is the normal one. Within a frame, what was decoded stays in
        // frame_, but next() sets ended_ and does not return it.
        cutShort_ = inFrame;
        return false;
      }
    }
    // The input buffer may hold the end of one frame and the start of the next, so inPos_ carries
    // over between calls.
    ZSTD_inBuffer input{in_.data(), inSize_, inPos_};
    ZSTD_outBuffer output{stream_->out.data(), stream_->out.size(), 0};
    const size_t rc = ZSTD_decompressStream(stream_->z, &output, &input);
    if (input.pos > inPos_) inFrame = true;
    inPos_ = input.pos;
    if (ZSTD_isError(rc)) {
      error_ = fmt::format("{}: not a line file (zstd): {}", path_, ZSTD_getErrorName(rc));
      return false;
    }
    frame_.append(stream_->out.data(), output.pos);
    if (rc == 0) return true;  // a whole frame
  }
}

bool LineFileReader::next(std::string& line) {
  while (!ended_) {
    const size_t nl = frame_.find('\n', framePos_);
    if (nl != std::string::npos) {
      line.assign(frame_, framePos_, nl - framePos_);
      framePos_ = nl + 1;
      return true;
    }
    if (!nextFrame()) ended_ = true;
  }
  return false;
}

}  // namespace uvivi
