// Operator settings of an installation: the optional file config/service.json
// below the working directory, an object with the fleet limits
// "max_concurrent_trucks" and "max_total_trucks" (each optional, a whole
// number from 1 to 1000000; both 118 by default) and "log_records" (true or
// false, true by default: whether every published telemetry record is
// logged with its text) and "seed" (a whole number from 0 to 2^53: the seed
// of every random draw, instead of the start-up time), "max_http_connections"
// (a whole number from 1 to 1000000: HTTP connections open at once; by
// default the limit of open files less an eighth, at least 64, kept for the
// broker and the files) and "api_token" (printable ASCII without spaces, at
// most 4 KiB: every endpoint but /map and /healthz then asks for
// "Authorization: Bearer <token>") or "api_token_file" (a file holding it,
// such as a mounted secret), "metrics_public" (true: /metrics without the
// token), "buffer_budget_mib" (what a run's trucks may keep together
// through offline spells; 1024 by default) and "loops" (the event loops that
// carry the trucks: 1 to 64, or "auto" for one per usable CPU; 1 by
// default), "log_format" ("text" or "json") and "log_level" ("debug",
// "info", "warn" or "error").
#pragma once

#include <functional>
#include <string>

#include "core/service/common/result.h"
#include "core/service/shell/config_file.h"
#include "core/service/state/settings.h"

namespace uvivi {

inline constexpr const char* serviceConfigFile = "./config/service.json";

// The log's form and level in `filename`, read before anything else so
// that every line has the form asked for; a file that is missing or does
// not parse, or a value that is not valid, leaves them as they are (the
// whole file's reading says what is wrong).
void peekLogSettings(Settings& settings, const std::string& filename);

// Applies the file to the settings when it exists. Errors: "无法读取服务配置文件
// <path>: <reason>" and "服务配置文件格式错误 <path>: <reason>".
// `notes`, when given, says whether the file was there and which keys it
// did not know.
Status loadServiceConfig(Settings& settings, ConfigNotes* notes = nullptr,
                         const std::string& filename = serviceConfigFile);

// The longest access token: it must fit a request's head.
inline constexpr size_t kLongestApiToken = 4096;

// Why `token` cannot be the access token, if it cannot.
Status checkApiToken(const std::string& token);

// The access token from UVIVI_API_TOKEN when it is set, over the settings
// file's; else from "api_token_file" when the file named it (a trailing
// line break dropped). Refused when it is not a valid token or the file
// cannot be read (a FIFO or a device is refused at once, never waited on).
Status resolveApiToken(Settings& settings, const std::function<const char*(const char*)>& lookup);

// The shard from the environment, over the file's: UVIVI_SHARD_COUNT, and
// UVIVI_SHARD_INDEX as a number or "hostname" (the trailing number of
// `hostName()`, as a StatefulSet names its pods); without it, with more than
// one shard, JOB_COMPLETION_INDEX (an Indexed Job's). The index must be
// below the count.
Status applyShardEnvironment(Settings& settings, const std::function<const char*(const char*)>& lookup,
                             const std::function<std::string()>& hostName);

}  // namespace uvivi
