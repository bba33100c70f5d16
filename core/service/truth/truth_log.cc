#include "core/service/truth/truth_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "core/service/json/json_text.h"

namespace uvivi {
namespace {

constexpr int kCompressionLevel = 3;

Status writeRunJson(const std::string& dir, const nlohmann::json& run) {
  auto text = writeJson(run);
  if (!text.ok()) return text.error();
  const std::string path = dir + "/run.json";
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text.value() << '\n';
    if (!out.flush()) return Error(fmt::format("{}: {}", partial, std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return Error(fmt::format("{}: {}", path, ec.message()));
  return {};
}

}  // namespace

std::string payloadHash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

Result<std::unique_ptr<TruthLog>> TruthLog::open(const std::string& dir, nlohmann::json run,
                                                 std::atomic<uint64_t>* droppedTotal, Options options) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return Error(fmt::format("{}: already there", dir));
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("{}: {}", dir, ec.message()));
  run["complete"] = false;  // until the run's end says otherwise
  if (auto err = writeRunJson(dir, run); !err.ok()) return err.error();
  const std::string path = dir + "/truth.ndjson.zst";
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  return std::unique_ptr<TruthLog>(new TruthLog(dir, std::move(run), file, droppedTotal, options));
}

TruthLog::TruthLog(std::string dir, nlohmann::json run, std::FILE* file, std::atomic<uint64_t>* droppedTotal,
                   Options options)
    : dir_(std::move(dir)), run_(std::move(run)), file_(file), droppedTotal_(droppedTotal), options_(options) {
  writer_ = std::thread([this] { writeLoop(); });
}

TruthLog::~TruthLog() {
  if (!finished_) finish(nlohmann::json::object());
}

void TruthLog::lose(uint64_t lines) {
  dropped_.fetch_add(lines, std::memory_order_relaxed);
  if (droppedTotal_) droppedTotal_->fetch_add(lines, std::memory_order_relaxed);
}

void TruthLog::add(std::string_view line) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (finishing_ || queued_.size() + line.size() + 1 > options_.queueBytes) {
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

void TruthLog::writeLoop() {
  std::string lines;
  while (true) {
    uint64_t count = 0;
    bool last = false;
    {
      MutexLock lock(mu_);
      const auto until = std::chrono::steady_clock::now() + options_.flushEvery;
      while (!finishing_ && queued_.size() < options_.frameBytes) {
        if (!wake_.waitUntil(mu_, until)) break;
      }
      lines.swap(queued_);
      queued_.clear();
      count = std::exchange(queuedLines_, 0);
      last = finishing_;
    }
    if (count > 0) writeFrame(lines, count);
    lines.clear();
    if (last) return;
  }
}

void TruthLog::writeFrame(const std::string& lines, uint64_t count) {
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

Status TruthLog::finish(const nlohmann::json& summary) {
  if (finished_) return {};
  finished_ = true;
  {
    MutexLock lock(mu_);
    finishing_ = true;
  }
  wake_.notifyOne();
  writer_.join();
  if (std::fclose(file_) != 0 && !failed_) {
    failed_ = true;
    failure_ = std::strerror(errno);
  }
  for (const auto& [key, value] : summary.items()) run_[key] = value;
  run_["truth_lines"] = written();
  run_["truth_lines_dropped"] = dropped();
  run_["complete"] = dropped() == 0 && !failed_;
  if (failed_) run_["truth_failure"] = failure_;
  return writeRunJson(dir_, run_);
}

Result<TruthLines> readTruthLines(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  TruthLines out;
  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::string frame;  // the current frame's text, kept until the frame is whole
  bool inFrame = false;
  size_t read;
  while ((read = std::fread(in.data(), 1, in.size(), file)) > 0) {
    ZSTD_inBuffer input{in.data(), read, 0};
    while (true) {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      const size_t rc = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(rc)) return Error(fmt::format("{}: not a truth file: {}", path, ZSTD_getErrorName(rc)));
      frame.append(buffer.data(), output.pos);
      inFrame = true;
      if (rc == 0) {  // a whole frame
        size_t start = 0;
        for (size_t nl; (nl = frame.find('\n', start)) != std::string::npos; start = nl + 1) {
          out.lines.emplace_back(frame, start, nl - start);
        }
        frame.clear();
        inFrame = false;
      }
      // All of this read is in, and the decoder holds nothing more back.
      if (input.pos == input.size && output.pos < output.size) break;
    }
  }
  if (std::ferror(file)) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  out.cutShort = inFrame;
  return out;
}

}  // namespace uvivi
