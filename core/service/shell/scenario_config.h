// Reading a scenario: a JSON object of the fault settings, given in a start
// request or in the service's settings, either as the object itself or as
// the name of a file `<config dir>/scenarios/<name>.json` that holds one.
// Every error names the key it is about, with its path ("scenario.
// signal_loss.buffer_max"), and never quotes a value.
//
// Callable from any thread; a name reads its file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/state/scenario.h"

namespace uvivi {

// The object's keys, each checked against its range. Errors:
// "scenario 中有未知的键 \"<key>\"", "scenario.<key> 必须是 <low> 到 <high> 之间的数",
// "scenario.<key> 必须是 true 或 false", "scenario.signal_loss.<key> 是必填字段", ...
Result<Scenario> readScenario(const nlohmann::json& value);

// The largest scenario file.
inline constexpr size_t kMaxScenarioFileBytes = 1 << 20;

// An object, or the name of a scenario file in `configDir`/scenarios:
// letters, digits, '-' and '_', at most 64 of them (a name never leaves the
// directory), of at most 1 MiB, and read only when the file itself (any
// symbolic link followed) lies in that directory. Reads a file: not on a
// loop that others wait for.
Result<std::shared_ptr<const Scenario>> scenarioOf(const nlohmann::json& value, const std::string& configDir);

// The scenarios a start may name: every `<config dir>/scenarios/<name>.json`
// of a valid name, by name, each with its keys, or with "error" (the text a
// start naming it would get) when it cannot be used. {"scenarios": [...]}.
nlohmann::json scenarioList(const std::string& configDir);

}  // namespace uvivi
