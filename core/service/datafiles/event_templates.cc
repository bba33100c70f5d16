/*
 * Reads event template files into a map from event type to template list, and makes time-stamped
 * copies of single templates. loadAllEvents resolves the path, reads the file and passes its text
 * to parseEventTemplates, which checks the shape but not the fields of the events. cloneEvent
 * later works on one element of such a list and leaves the template untouched.
 */
#include "core/service/datafiles/event_templates.h"

#include <fmt/format.h>

#include "core/service/json/json_reader.h"
#include "core/service/json/json_text.h"
#include "core/service/text/timestamp.h"
#include "core/service/datafiles/files.h"

namespace uvivi {

Result<EventTemplateSet> parseEventTemplates(const std::string& text) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  EventTemplateSet set;
  const nlohmann::json& top = doc.value();
  if (top.is_null()) return set;
  if (!top.is_object()) return Error(fmt::format("json: cannot unmarshal {} into an event template set", top.type_name()));
  for (const auto& [type, list] : top.items()) {
    // The entry is made before the null check, so a type whose list is null stays in the set with
    // no events.
    std::vector<Event>& events = set[type];
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return Error(fmt::format("json: cannot unmarshal {} into the event list of type {}", list.type_name(), type));
    }
    events.reserve(list.size());
    for (const auto& event : list) {
      // Null elements are kept, so positions match the file; cloneEvent refuses them later.
      if (!event.is_null() && !event.is_object()) {
        return Error(fmt::format("json: cannot unmarshal {} into an event of type {}", event.type_name(), type));
      }
      events.push_back(event);
    }
  }
  return set;
}

// Failures are returned with the step that failed put before the reason; the success line counts
// types, not events.
Result<EventTemplateSet> loadAllEvents(const std::string& filename, Logger& log) {
  auto path = absolutePath(filename);
  if (!path.ok()) return Error(fmt::format("无法获取文件绝对路径: {}", path.error().message()));
  log.logf("加载事件文件: {}", path.value());
  auto content = readWholeFile(path.value());
  if (!content.ok()) return Error(fmt::format("无法读取文件 {}: {}", path.value(), content.error().message()));
  auto set = parseEventTemplates(content.value());
  if (!set.ok()) return Error(fmt::format("无法解析事件 JSON 数据: {}", set.error().message()));
  log.logf("成功加载事件数据，包含 {} 类事件", set.value().size());
  return set;
}

// Copies by writing the event as text and parsing it again; a failure at either step is logged and
// gives nullopt.
std::optional<Event> cloneEvent(const Event& event, Logger& log) {
  auto text = writeJson(event);
  if (!text.ok()) {
    log.logf(LogLevel::kError, {}, "Error cloning event: {}", text.error().message());
    return std::nullopt;
  }
  auto parsed = parseJson(text.value());
  if (!parsed.ok()) {
    log.logf(LogLevel::kError, {}, "Error unmarshaling cloned event: {}", parsed.error().message());
    return std::nullopt;
  }
  Event copy = std::move(parsed).value();
  if (!copy.is_object()) {
    // A null template holds no object to put the time stamps into.
    log.logf(LogLevel::kError, {}, "Error unmarshaling cloned event: json: cannot unmarshal {} into an event",
             copy.type_name());
    return std::nullopt;
  }
  // The clock is read once, so endtime is exactly 86400 s after starttime and time equals
  // starttime.
  const Instant now = wallClockNow();
  const std::string stamp = timestampText(now);
  copy["starttime"] = stamp;
  copy["endtime"] = timestampText(Instant{now.seconds + 24 * 3600, now.nanoseconds});
  copy["time"] = stamp;
  return copy;
}

}  // namespace uvivi
