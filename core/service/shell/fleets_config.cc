/*
 * Turns the "fleets" list of a JSON config file into the settings' fleet list, or into an error
 * that names the offending entry. Each entry is first read by itself, in list order, while the
 * sources of after-arrival rules are put aside by name. Once the whole list is read, those names
 * become indexes, then cycles are refused, and only then are the fleets' texts built, since they
 * need the source's name. The first error ends the parse, and the settings are assigned only after
 * all of it succeeded.
 */
#include "core/service/shell/fleets_config.h"

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace uvivi {
namespace {

// Lengths count bytes, not characters. The numeric limits are doubles because the messages print
// them with {:.0f}, a format fmt does not accept for integers.
constexpr size_t kLongestName = 32;
constexpr size_t kLongestText = 256;  // a label, a vehicle type
constexpr double kLargestTruckCount = 1000000;
constexpr double kLargestArrival = 1000000;
constexpr double kLongestEveryMinutes = 1e6;

// Compares against ASCII ranges, so the result does not depend on the locale and any byte of a
// multi-byte UTF-8 character is refused.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses a key of `entry` not among `known`.
Status onlyKeys(const nlohmann::json& entry, std::initializer_list<std::string_view> known, const std::string& where) {
  if (auto key = firstUnknownKey(entry, known)) return Error(fmt::format("{} 中的未知键 {}", where, shownKey(*key)));
  return {};
}

// A text member of `entry`: absent leaves `into` as it is.
Status readText(const nlohmann::json& entry, const char* key, const std::string& where, bool required,
                size_t longest, std::string& into) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    if (required) return Error(fmt::format("{}.{} 是必填字段", where, key));
    return {};
  }
  // The type test must come first: get_ref throws on a value that is not a string. An empty text
  // is an error even for an optional key, so "label": "" does not fall back to the default.
  if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > longest) {
    return Error(fmt::format("{}.{} 必须是 1 到 {} 字节的文本", where, key, longest));
  }
  into = it->get<std::string>();
  return {};
}

// The source of an after-arrival rule by name, resolved once every fleet is read.
struct PendingSource {
  // Position of the waiting fleet in the JSON list, which is also its index in the FleetList, as
  // entries are appended in order and a bad one ends the parse.
  size_t fleet;
  std::string source;
};

// Takes exactly one of the two rules. An after-arrival rule is only half filled in here: its
// source goes to `pending`, because the named fleet may stand later in the list.
Status readLaunch(const nlohmann::json& launch, const std::string& where, FleetSpec& fleet,
                  std::vector<PendingSource>& pending, size_t index) {
  const std::string at = where + ".launch";
  if (!launch.is_object() || launch.size() != 1) {
    return Error(fmt::format("{} 必须是 {{\"every_minutes\": X}} 或 {{\"after_arrival\": {{\"fleet\": 名称, \"arrival\": K}}}}", at));
  }
  if (auto err = onlyKeys(launch, {"every_minutes", "after_arrival"}, at); !err.ok()) return err;
  if (auto it = launch.find("every_minutes"); it != launch.end()) {
    // Zero is refused, while a fraction such as 0.5 and the limit itself are accepted. Written as
    // negated comparisons, so a NaN would fail too.
    if (!it->is_number() || !(it->get<double>() > 0) || !(it->get<double>() <= kLongestEveryMinutes)) {
      return Error(fmt::format("{}.every_minutes 必须是大于 0、不超过 {:.0f} 的数", at, kLongestEveryMinutes));
    }
    fleet.everyMinutes = it->get<double>();
    return {};
  }
  // Cannot throw: the object has one member, its key is a known one, and it was not every_minutes.
  const nlohmann::json& rule = launch.at("after_arrival");
  const std::string ruleAt = at + ".after_arrival";
  if (!rule.is_object()) return Error(fmt::format("{} 必须是对象 {{\"fleet\": 名称, \"arrival\": K}}", ruleAt));
  if (auto err = onlyKeys(rule, {"fleet", "arrival"}, ruleAt); !err.ok()) return err;
  std::string source;
  if (auto err = readText(rule, "fleet", ruleAt, /*required=*/true, kLongestName, source); !err.ok()) return err;
  auto arrival = rule.find("arrival");
  if (arrival == rule.end()) return Error(fmt::format("{}.arrival 是必填字段", ruleAt));
  if (!wholeNumberIn(*arrival, 1, kLargestArrival)) {
    return Error(fmt::format("{}.arrival 必须是 1 到 {:.0f} 之间的整数", ruleAt, kLargestArrival));
  }
  // The 0 is a placeholder that looks like a valid index, so nothing may use the source until
  // parseFleets has resolved it.
  fleet.afterArrival = ArrivalLaunch{0, arrival->get<int64_t>()};
  pending.push_back(PendingSource{index, std::move(source)});
  return {};
}

Result<FleetSpec> readFleet(const nlohmann::json& entry, size_t index, std::vector<PendingSource>& pending) {
  const std::string where = fmt::format("fleets[{}]", index);
  if (!entry.is_object()) return Error(fmt::format("{} 必须是对象", where));
  if (auto err = onlyKeys(entry, {"name", "label", "route_file", "direction", "templates", "vehicle_type", "launch",
                                  "truck_count"},
                          where);
      !err.ok()) {
    return err.error();
  }
  FleetSpec fleet;
  auto name = entry.find("name");
  if (name == entry.end()) return Error(fmt::format("{}.name 是必填字段", where));
  if (!name->is_string() || !validName(name->get_ref<const std::string&>())) {
    return Error(fmt::format("{}.name 必须是 1 到 {} 个字母、数字、_ 或 -", where, kLongestName));
  }
  fleet.name = name->get<std::string>();
  // Defaults go in before the optional keys are read, since readText leaves its target alone when
  // the key is absent.
  fleet.label = fleet.name;
  fleet.vehicleType = "electric";
  if (auto err = readText(entry, "label", where, false, kLongestText, fleet.label); !err.ok()) return err.error();
  if (auto err = readText(entry, "route_file", where, true, kLongestText * 16, fleet.routeFile); !err.ok()) {
    return err.error();
  }
  if (auto err = readText(entry, "templates", where, false, kLongestText * 16, fleet.templatesFile); !err.ok()) {
    return err.error();
  }
  if (auto err = readText(entry, "vehicle_type", where, false, kLongestText, fleet.vehicleType); !err.ok()) {
    return err.error();
  }
  if (auto it = entry.find("direction"); it != entry.end()) {
    // A value of another JSON type compares unequal to both texts, so it gets the same error.
    if (*it != "as_read" && *it != "reversed") {
      return Error(fmt::format("{}.direction 必须是 \"as_read\" 或 \"reversed\"", where));
    }
    fleet.reversed = *it == "reversed";
  }
  if (auto it = entry.find("truck_count"); it != entry.end()) {
    if (!wholeNumberIn(*it, 0, kLargestTruckCount)) {
      return Error(fmt::format("{}.truck_count 必须是 0 到 {:.0f} 之间的整数", where, kLargestTruckCount));
    }
    fleet.truckCount = it->get<int64_t>();
  }
  if (auto it = entry.find("launch"); it != entry.end()) {
    if (auto err = readLaunch(*it, where, fleet, pending, index); !err.ok()) return err.error();
  }
  return fleet;
}

// Every after-arrival chain must end at a fleet launched at the start: a
// fleet on a cycle, or after one, is never launched.
Status requireLaunchable(const FleetList& fleets) {
  // Follows the sources from each fleet until one has no after-arrival rule or an index repeats.
  // The walk must end, as a fleet has at most one source. Sources must already be resolved.
  for (size_t f = 0; f < fleets.size(); ++f) {
    std::vector<size_t> chain{f};
    size_t at = f;
    while (fleets[at].afterArrival) {
      at = fleets[at].afterArrival->source;
      bool seen = false;
      for (size_t c : chain) seen = seen || c == at;
      // Added before the check so that the message shows the repeated fleet: with A after B, B
      // after C and C after B, the walk from A reports "A -> B -> C -> B". A fleet after itself
      // gives "A -> A".
      chain.push_back(at);
      if (seen) {
        std::string path;
        for (size_t c : chain) path += (path.empty() ? "" : " -> ") + fleets[c].name;
        return Error(fmt::format("车队 \"{}\" 永远不会发车: 到达后发车的规则形成环 ({})", fleets[f].name, path));
      }
    }
  }
  return {};
}

}  // namespace

Result<FleetList> parseFleets(const nlohmann::json& doc) {
  auto list = doc.find("fleets");
  if (list == doc.end() || !list->is_array() || list->empty() || list->size() > kMaxFleets) {
    return Error(fmt::format("\"fleets\" 必须是 1 到 {} 个车队的列表", kMaxFleets));
  }
  FleetList fleets;
  std::vector<PendingSource> pending;
  for (size_t i = 0; i < list->size(); ++i) {
    auto fleet = readFleet((*list)[i], i, pending);
    if (!fleet.ok()) return fleet.error();
    // Checked before the fleet is appended, or it would match itself. Unique names keep the lookup
    // of sources unambiguous.
    if (fleetIndex(fleets, fleet.value().name)) {
      return Error(fmt::format("车队名称 \"{}\" 重复 (fleets[{}])", fleet.value().name, i));
    }
    fleets.push_back(std::move(fleet).value());
  }
  // Runs after the whole list is read, so a rule may name a fleet further down. A fleet's own name
  // resolves here too and is caught by the cycle check.
  for (const PendingSource& p : pending) {
    auto source = fleetIndex(fleets, p.source);
    if (!source) {
      return Error(fmt::format("fleets[{}].launch.after_arrival.fleet: 未知的车队 \"{}\"", p.fleet, p.source));
    }
    fleets[p.fleet].afterArrival->source = *source;
  }
  if (auto err = requireLaunchable(fleets); !err.ok()) return err.error();
  for (FleetSpec& fleet : fleets) {
    const bool atStart = !fleet.afterArrival;
    // With no after-arrival rule there is no source to look up, so an empty name and arrival 0 are
    // passed instead.
    const std::string source = atStart ? "" : fleets[fleet.afterArrival->source].name;
    fleet.texts = fleetTexts(fleet.name, fleet.label, atStart, source, atStart ? 0 : fleet.afterArrival->arrival);
  }
  return fleets;
}

// With no config object to read, this succeeds and leaves the settings as they were. Unknown
// top-level keys go to the notes, unlike those inside a fleet entry, which are errors. `notes` may
// be null.
Status loadFleetsConfig(Settings& settings, ConfigNotes* notes, const std::string& filename) {
  auto file = readConfigObject(filename, "车队配置文件");
  if (!file.ok()) return file.error();
  if (!file.value()) return {};
  // Set before parsing, so it stays true when the content turns out to be malformed.
  if (notes) notes->found = true;
  noteUnknownKeys(*file.value(), {"fleets"}, filename, notes);
  auto fleets = parseFleets(*file.value());
  if (!fleets.ok()) return Error(fmt::format("车队配置文件格式错误 {}: {}", filename, fleets.error().message()));
  settings.fleets = std::move(fleets).value();
  settings.fleetsFile = filename;
  return {};
}

}  // namespace uvivi
