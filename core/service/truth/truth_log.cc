#include "core/service/truth/truth_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/service/json/json_text.h"

namespace uvivi {
namespace {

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
  auto file = LineFileWriter::create(dir + "/truth.ndjson.zst", options, droppedTotal);
  if (!file.ok()) return file.error();
  return std::unique_ptr<TruthLog>(new TruthLog(dir, std::move(run), std::move(file).value()));
}

TruthLog::~TruthLog() {
  if (!finished_) finish(nlohmann::json::object());
}

Status TruthLog::finish(const nlohmann::json& summary) {
  if (finished_) return {};
  finished_ = true;
  const Status closed = file_->close();
  for (const auto& [key, value] : summary.items()) run_[key] = value;
  run_["truth_lines"] = written();
  run_["truth_lines_dropped"] = dropped();
  run_["complete"] = dropped() == 0 && closed.ok();
  if (!closed.ok()) run_["truth_failure"] = closed->message();
  return writeRunJson(dir_, run_);
}

Result<TruthLines> readTruthLines(const std::string& path) {
  auto reader = LineFileReader::open(path);
  if (!reader.ok()) return reader.error();
  TruthLines out;
  std::string line;
  while (reader.value()->next(line)) out.lines.push_back(line);
  if (!reader.value()->error().empty()) return Error(reader.value()->error());
  out.cutShort = reader.value()->cutShort();
  return out;
}

}  // namespace uvivi
