// Event templates. An event is one JSON object (numbers held as doubles); an
// event template set maps an event-type text to the list of its template
// events in file order. Sets are loaded once at start-up and never changed
// afterwards, so any number of threads may read them; every change goes to a
// copy made by cloneEvent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/logging/logger.h"
#include "core/service/common/result.h"

namespace uvivi {

using Event = nlohmann::json;
using EventTemplateSet = std::map<std::string, std::vector<Event>>;

// The template sets of the service, loaded at start-up: the business
// events of each fleet (by its index; empty for a fleet without a template
// file) and the alarms.
struct EventTemplates {
  std::vector<std::optional<EventTemplateSet>> fleets;
  EventTemplateSet alarm;
};

// Loads a template file: a JSON object whose members are lists of event
// objects (null is accepted for the whole set, a list, or an element). Logs
// "加载事件文件: <path>" and, on success, "成功加载事件数据，包含 <n> 类事件". Errors:
// "无法获取文件绝对路径: <reason>", "无法读取文件 <path>: <reason>", "无法解析事件 JSON 数据: <reason>";
// nothing is logged for them here.
Result<EventTemplateSet> loadAllEvents(const std::string& filename, Logger& log);

// Parses the text of a template file (the step after reading it).
Result<EventTemplateSet> parseEventTemplates(const std::string& text);

// A deep copy of `event` with "starttime" and "time" set to now and "endtime"
// to 24 hours later, as time-stamp text. No event (after a log line) when the
// template cannot be copied, for example a null list element. Thread safe.
std::optional<Event> cloneEvent(const Event& event, Logger& log);

}  // namespace uvivi
