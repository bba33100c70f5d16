/*
 * Keeps a run's truth as a directory of two files: run.json, which describes the run, and a
 * compressed file of truth lines. Opening writes run.json marked incomplete before the line file
 * exists, and finishing closes the line file, adds the summary and the line counts, and writes
 * run.json again. A run that is killed therefore leaves a description that still says incomplete.
 * The file also computes the payload hash of the truth lines and reads a line file back whole.
 */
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
  // Written beside its final name and then renamed over it, so that a reader finds either the old
  // text or the new one, not half of one.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text.value() << '\n';
    // A failed open or write above leaves the stream in error, so this one check covers them as
    // well.
    if (!out.flush()) return Error(fmt::format("{}: {}", partial, std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return Error(fmt::format("{}: {}", path, ec.message()));
  return {};
}

}  // namespace

namespace {

// XXH64 with seed 0: the 32-byte stripes of four accumulators, then the
// 8-, 4- and 1-byte tail, then the final mix.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL, kPrime2 = 0xC2B2AE3D27D4EB4FULL, kPrime3 = 0x165667B19E3779F9ULL,
                   kPrime4 = 0x85EBCA77C2B2AE63ULL, kPrime5 = 0x27D4EB2F165667C5ULL;

// r must be from 1 to 63, since a shift by 64 is undefined; the callers pass constants in that
// range.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t read64(const unsigned char* p) {
  uint64_t v;
  // Copied rather than read through a cast pointer, as p may be unaligned.
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as the service builds for
}
uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t round64(uint64_t acc, uint64_t input) { return rotl(acc + input * kPrime2, 31) * kPrime1; }
uint64_t merge64(uint64_t acc, uint64_t v) { return (acc ^ round64(0, v)) * kPrime1 + kPrime4; }

uint64_t xxh64(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  uint64_t h;
  if (bytes.size() >= 32) {
    // The sums and the subtraction from 0 wrap modulo 2^64, as the algorithm expects.
    uint64_t v1 = kPrime1 + kPrime2, v2 = kPrime2, v3 = 0, v4 = 0 - kPrime1;
    for (; p + 32 <= end; p += 32) {
      v1 = round64(v1, read64(p));
      v2 = round64(v2, read64(p + 8));
      v3 = round64(v3, read64(p + 16));
      v4 = round64(v4, read64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge64(merge64(merge64(merge64(h, v1), v2), v3), v4);
  } else {
    h = kPrime5;
  }
  h += bytes.size();
  // The tail takes what the stripes left: of 45 bytes, 32 go through the stripe loop, then 8, 4
  // and 1 here.
  for (; p + 8 <= end; p += 8) h = rotl(h ^ round64(0, read64(p)), 27) * kPrime1 + kPrime4;
  if (p + 4 <= end) {
    h = rotl(h ^ (static_cast<uint64_t>(read32(p)) * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (*p * kPrime5), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::string payloadHash(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t h = xxh64(bytes);
  std::string out(16, '0');
  // The highest four bits come first and leading zeros stay, so the text is 16 digits long: 0x1A
  // gives 000000000000001a.
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 0xF];
  return out;
}

Result<std::unique_ptr<TruthLog>> TruthLog::open(const std::string& dir, nlohmann::json run,
                                                 std::atomic<uint64_t>* droppedTotal, Options options) {
  std::error_code ec;
  // An existing directory is refused, so that two runs do not mix their files.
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
  // Without an explicit finish the counts are still recorded, only with no summary; the status is
  // dropped here.
  if (!finished_) finish(nlohmann::json::object());
}

Status TruthLog::finish(const nlohmann::json& summary) {
  if (finished_) return {};
  finished_ = true;
  // Closed before the counts are read, as closing still writes or loses the lines that wait in the
  // queue.
  const Status closed = file_->close();
  for (const auto& [key, value] : summary.items()) run_[key] = value;
  // Set after the summary is merged, so these keys win over summary keys of the same name.
  run_["truth_lines"] = written();
  run_["truth_lines_dropped"] = dropped();
  // One lost line is enough to make the run incomplete. A failed close is told in truth_failure,
  // while the returned status is that of writing run.json.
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
  // A read error discards the lines already read, while a file cut short is no error: its whole
  // frames are returned with cutShort set.
  if (!reader.value()->error().empty()) return Error(reader.value()->error());
  out.cutShort = reader.value()->cutShort();
  return out;
}

}  // namespace uvivi
