/*
 * Assembles the service's Settings from a configuration file and from environment variables.
 * loadServiceConfig has to come first: it stores the token file's path and the shard, and
 * resolveApiToken and applyShardEnvironment then lay the environment over that result. The loader
 * and the shard step work on a copy and assign it only at the end, so an error leaves the caller's
 * settings unchanged. peekLogSettings reads the same file for the two log keys alone and reports
 * nothing.
 */
#include "core/service/shell/service_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/service/datafiles/files.h"
#include "core/service/logging/logger.h"
#include "core/service/shell/command_line.h"
#include "core/service/shell/config_file.h"
#include "core/service/shell/scenario_config.h"

namespace uvivi {
namespace {

constexpr int64_t kLargestFleetLimit = 1000000;
// Up to this value a double holds every whole number exactly, which matters because the seed is
// read through double.
constexpr double kLargestSeed = 9007199254740992.0;  // 2^53
constexpr int64_t kLargestShardCount = 10000;

// A whole number of `text` from 0 to `high`, or none.
std::optional<int64_t> wholeNumber(std::string_view text, int64_t high) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no spaces, takes no plus sign and reports overflow in ec. Requiring it to
  // reach the end of the text refuses "12x"; "-1" parses and is refused as negative.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > high) return std::nullopt;
  return n;
}

// The trailing number of a host name, as a StatefulSet names its pods
// ("uvivi-3" is 3).
std::optional<int64_t> trailingNumber(std::string_view name) {
  // Counts digits from the back: in "uvivi-12" it stops at '-' with 2, and the last two characters
  // give 12. The cast is needed because isdigit is undefined for negative char values.
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  return wholeNumber(name.substr(name.size() - digits), kLargestShardCount);
}

}  // namespace

Status loadServiceConfig(Settings& settings, ConfigNotes* notes, const std::string& filename) {
  auto file = readConfigObject(filename, "服务配置文件");
  if (!file.ok()) return file.error();
  // A missing file is no error: the settings stay as they are and notes->found is not set.
  if (!file.value()) return {};
  const nlohmann::json& doc = *file.value();
  if (notes) notes->found = true;
  // Unknown keys at this level do not stop the loading, whereas inside shard, truth and scenario
  // they are errors.
  noteUnknownKeys(doc, {"max_concurrent_trucks", "max_total_trucks", "log_records", "seed", "max_http_connections",
                        "api_token", "api_token_file", "metrics_public", "scale_preparation", "shard", "scenario",
                        "buffer_budget_mib", "loops", "truth", "access_log", "log_format", "log_level"},
                  filename, notes);
  // Everything below writes to this copy, so an error at a late key does not leave earlier keys
  // applied.
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"max_concurrent_trucks", &updated.maxConcurrentTrucks},
                                    std::pair{"max_total_trucks", &updated.maxTotalTrucks},
                                    std::pair{"max_http_connections", &updated.maxHttpConnections},
                                    std::pair{"buffer_budget_mib", &updated.bufferBudgetMib}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!wholeNumberIn(*it, 1, kLargestFleetLimit)) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"{}\" 必须是 1 到 {} 之间的整数", filename, key,
                               kLargestFleetLimit));
    }
    *target = it->get<int64_t>();
  }
  if (auto it = doc.find("seed"); it != doc.end()) {
    if (!wholeNumberIn(*it, 0, kLargestSeed)) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"seed\" 必须是 0 到 {:.0f} 之间的整数", filename, kLargestSeed));
    }
    updated.seed = static_cast<uint64_t>(it->get<double>());
  }
  for (const auto& [key, target] : {std::pair{"log_records", &updated.logRecords},
                                    std::pair{"scale_preparation", &updated.scalePreparation},
                                    std::pair{"metrics_public", &updated.metricsPublic},
                                    std::pair{"access_log", &updated.accessLog}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_boolean()) return Error(fmt::format("服务配置文件格式错误 {}: \"{}\" 必须是 true 或 false", filename, key));
    *target = it->get<bool>();
  }
  if (auto it = doc.find("log_format"); it != doc.end()) {
    if (!it->is_string() || !parseLogFormat(it->get<std::string>())) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"log_format\" 必须是 \"text\" 或 \"json\"", filename));
    }
    updated.logFormat = it->get<std::string>();
  }
  if (auto it = doc.find("log_level"); it != doc.end()) {
    if (!it->is_string() || !parseLogLevel(it->get<std::string>())) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"log_level\" 必须是 \"debug\"、\"info\"、\"warn\" 或 \"error\"",
                               filename));
    }
    updated.logLevel = it->get<std::string>();
  }
  if (auto it = doc.find("shard"); it != doc.end()) {
    const auto wrong = [&] {
      return Error(fmt::format("服务配置文件格式错误 {}: \"shard\" 必须是 {{\"index\": i, \"count\": n}}，"
                               "n 为 1 到 {} 之间的整数，i 为 0 到 n-1 之间的整数",
                               filename, kLargestShardCount));
    };
    // Exactly these two keys are required. The presence test also makes the lookups below valid,
    // since [] on a const JSON object must not be given a missing key.
    if (!it->is_object() || !it->contains("index") || !it->contains("count") || it->size() != 2) return wrong();
    if (!wholeNumberIn((*it)["count"], 1, kLargestShardCount)) return wrong();
    updated.shardCount = (*it)["count"].get<int64_t>();
    // The range depends on the count read just before: with count 4 the index may be 0 to 3, with
    // count 1 only 0.
    if (!wholeNumberIn((*it)["index"], 0, static_cast<double>(updated.shardCount - 1))) return wrong();
    updated.shardIndex = (*it)["index"].get<int64_t>();
  }
  if (auto it = doc.find("loops"); it != doc.end()) {
    const std::optional<int64_t> loops =
        it->is_string() && it->get<std::string>() == "auto" ? loopsOf("auto")
        : wholeNumberIn(*it, 1, static_cast<double>(kMaxLoops)) ? std::optional<int64_t>(it->get<int64_t>())
                                                                : std::nullopt;
    if (!loops) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"loops\" 必须是 1 到 {} 之间的整数或 \"auto\"", filename,
                               kMaxLoops));
    }
    updated.loops = *loops;
    // Cleared for a number, so that an "auto" from earlier settings does not stay beside it.
    updated.loopsGiven = it->is_string() ? "auto" : "";
  }
  if (doc.contains("api_token") && doc.contains("api_token_file")) {
    return Error(fmt::format("服务配置文件格式错误 {}: \"api_token\" 和 \"api_token_file\" 只能给出一个", filename));
  }
  if (auto it = doc.find("api_token"); it != doc.end()) {
    // A value that is no string becomes an empty token, which checkApiToken refuses, so one error
    // path covers both.
    const std::string token = it->is_string() ? it->get<std::string>() : std::string();
    if (auto err = checkApiToken(token); !err.ok()) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"api_token\" {}", filename, err.error().message()));
    }
    updated.apiToken = token;
  }
  if (auto it = doc.find("api_token_file"); it != doc.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"api_token_file\" 必须是非空的文件路径", filename));
    }
    // Only the path is kept here. resolveApiToken opens the file later, and not at all when the
    // environment supplies a token.
    updated.apiTokenFile = it->get<std::string>();
  }
  if (auto it = doc.find("truth"); it != doc.end()) {
    const auto wrong = [&] {
      return Error(fmt::format("服务配置文件格式错误 {}: \"truth\" 必须是 true、false 或 {{\"dir\": 目录, \"payloads\": "
                               "true/false}}",
                               filename));
    };
    if (it->is_boolean()) {
      updated.truthEveryRun = it->get<bool>();
    } else if (it->is_object()) {
      // Either key may be left out, and {} is valid: it turns truthEveryRun on and leaves the
      // directory and payloads as they were. An unknown key or a wrong type refuses the whole
      // configuration.
      for (const auto& [key, value] : it->items()) {
        if (key == "dir" && value.is_string() && !value.get<std::string>().empty()) {
          updated.truthDir = value.get<std::string>();
        } else if (key == "payloads" && value.is_boolean()) {
          updated.truthPayloads = value.get<bool>();
        } else {
          return wrong();
        }
      }
      updated.truthEveryRun = true;
    } else {
      return wrong();
    }
  }
  // null counts as absent. A name is looked up under updated.configDir, which this function does
  // not set, so the caller must have it in settings beforehand.
  if (auto it = doc.find("scenario"); it != doc.end() && !it->is_null()) {
    auto scenario = scenarioOf(*it, updated.configDir);
    if (!scenario.ok()) return Error(fmt::format("服务配置文件格式错误 {}: {}", filename, scenario.error().message()));
    updated.scenario = std::move(scenario).value();
    updated.scenarioText = it->is_string() ? it->get<std::string>() : "对象";
  }
  settings = std::move(updated);
  return {};
}

// Writes straight into settings, but only values the parsers accept. A missing or broken file
// changes nothing, and a bad log_format does not keep a good log_level from being applied.
void peekLogSettings(Settings& settings, const std::string& filename) {
  auto file = readConfigObject(filename, "服务配置文件");
  if (!file.ok() || !file.value()) return;
  const nlohmann::json& doc = *file.value();
  // The unary plus turns each lambda into a plain function pointer; without it the two tuples
  // would differ in type and could not share one braced list.
  for (const auto& [key, target, valid] :
       {std::tuple{"log_format", &settings.logFormat, +[](std::string_view v) { return parseLogFormat(v).has_value(); }},
        std::tuple{"log_level", &settings.logLevel, +[](std::string_view v) { return parseLogLevel(v).has_value(); }}}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string() && valid(it->get<std::string>())) *target = it->get<std::string>();
  }
}

Status checkApiToken(const std::string& token) {
  // Printable ASCII without spaces, so that it can be sent as it is in a
  // header and in the map page's address; short enough for a request's head.
  const bool printable =
      !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
  // A non-ASCII byte fails whether char is signed or not: as a negative value it is not above the
  // space, and as 0x80 or more it is not below 0x7f.
  if (!printable) return Error("必须是不含空格的可打印 ASCII 文本");
  if (token.size() > kLongestApiToken) {
    return Error(fmt::format("长 {} 字节, 超过 {} 字节", token.size(), kLongestApiToken));
  }
  return {};
}

// The environment wins over the token file, and the file over an apiToken already in settings. An
// empty variable counts as unset, but one with an invalid token is an error and does not fall back
// to the file.
Status resolveApiToken(Settings& settings, const std::function<const char*(const char*)>& lookup) {
  if (const char* fromEnvironment = lookup("UVIVI_API_TOKEN"); fromEnvironment && *fromEnvironment) {
    if (auto err = checkApiToken(fromEnvironment); !err.ok()) {
      return Error(fmt::format("环境变量 UVIVI_API_TOKEN {}", err.error().message()));
    }
    settings.apiToken = fromEnvironment;
    settings.apiTokenSource = "环境变量 UVIVI_API_TOKEN";
    return {};
  }
  if (settings.apiTokenFile.empty()) return {};
  const std::string& path = settings.apiTokenFile;
  // The two extra bytes leave room for a carriage return and line feed after a token of full
  // length.
  auto content = readWholeFile(path, kLongestApiToken + 2);
  if (!content.ok()) return Error(fmt::format("无法读取访问令牌文件 {}: {}", path, content.error().message()));
  std::string token = std::move(content).value();
  // A mounted secret or a file written by an editor often ends in a line break.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // Checked after the line breaks are gone, since they would fail the test. A file holding nothing
  // else leaves an empty token and is refused.
  if (auto err = checkApiToken(token); !err.ok()) {
    return Error(fmt::format("访问令牌文件 {} 中的令牌{}", path, err.error().message()));
  }
  settings.apiToken = std::move(token);
  settings.apiTokenSource = "文件 " + path;
  return {};
}

Status applyShardEnvironment(Settings& settings, const std::function<const char*(const char*)>& lookup,
                             const std::function<std::string()>& hostName) {
  Settings updated = settings;
  if (const char* count = lookup("UVIVI_SHARD_COUNT"); count && *count) {
    const auto n = wholeNumber(count, kLargestShardCount);
    // wholeNumber lets 0 through, so the lower bound needs its own test.
    if (!n || *n < 1) {
      return Error(fmt::format("环境变量 UVIVI_SHARD_COUNT 必须是 1 到 {} 之间的整数", kLargestShardCount));
    }
    updated.shardCount = *n;
    updated.shardFromEnvironment.emplace_back("UVIVI_SHARD_COUNT");
  }
  const char* index = lookup("UVIVI_SHARD_INDEX");
  // Used only when UVIVI_SHARD_INDEX is unset or empty and the count, from the environment or
  // earlier settings, is above 1. Kubernetes sets this variable in the pods of every Indexed Job,
  // so with a count of 1 the pod numbered 3 would otherwise fail the range test at the end.
  const char* job = lookup("JOB_COMPLETION_INDEX");
  if (index && *index) {
    const std::string_view text(index);
    std::optional<int64_t> n;
    if (text == "hostname") {
      const std::string host = hostName();
      n = trailingNumber(host);
      if (!n) return Error(fmt::format("环境变量 UVIVI_SHARD_INDEX=hostname: 主机名 {} 不以数字结尾", host));
    } else {
      // The limit here only bounds the parse; the real upper bound is the count, tested below.
      n = wholeNumber(text, kLargestShardCount);
      if (!n) return Error("环境变量 UVIVI_SHARD_INDEX 必须是非负整数或 hostname");
    }
    updated.shardIndex = *n;
    updated.shardFromEnvironment.emplace_back("UVIVI_SHARD_INDEX");
  } else if (job && *job && updated.shardCount > 1) {
    // An Indexed Job numbers its pods itself.
    const auto n = wholeNumber(job, kLargestShardCount);
    if (!n) return Error("环境变量 JOB_COMPLETION_INDEX 必须是非负整数");
    updated.shardIndex = *n;
    updated.shardFromEnvironment.emplace_back("JOB_COMPLETION_INDEX");
  }
  // Tested once both values are settled, since they may come from different places: index 3 from
  // the file and count 2 from the environment are each valid alone but refused together.
  if (updated.shardIndex >= updated.shardCount) {
    return Error(fmt::format("分片序号 {} 超出分片数 {} (序号从 0 起)", updated.shardIndex, updated.shardCount));
  }
  settings = std::move(updated);
  return {};
}

}  // namespace uvivi
