#include "core/service/state/fleets.h"

#include <fmt/format.h>

namespace uvivi {
namespace {

// `text` as a literal part of a format string.
std::string formatLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '{' || c == '}') out.push_back(c);
  }
  return out;
}

// The start's replies when its first fleet's trucks find no room.
constexpr const char* kStartTotalReached = "无法发车，达到最大总车辆数限制";
constexpr const char* kStartLimitedTo = "限制发车数量为 {} 辆车，因达到最大并发限制";
constexpr const char* kStartSlotsReached = "无法发车，达到最大并发限制";

}  // namespace

FleetList defaultFleets(const std::string& dataDir) {
  FleetSpec mainLine;
  mainLine.name = "route1";
  mainLine.label = "G7干线(氢车)";
  mainLine.routeFile = dataDir + "/route_G7MainLine.json";
  mainLine.templatesFile = dataDir + "/keloTemplateroute1.json";
  mainLine.vehicleType = "hydrogen";
  mainLine.afterArrival = ArrivalLaunch{1, 2};
  mainLine.texts = FleetTexts{"开始G7干线路线(氢车)，共发车 {} 辆车，每 {:.2f} 分钟发一辆车",
                              "检测到 route2 路线有车第二次到达目标点，开始发车G7干线路线(氢车)",
                              "无法发车G7干线(氢车)，已达最大车辆总数限制",
                              "限制G7干线发车数量为 {} 辆车，因达到最大并发限制",
                              "无法发车G7干线(氢车)，已达最大并发限制",
                              "route1",
                              "加载 route1 事件失败: {}",
                              "Route1 事件类型数量: {}"};
  FleetSpec coalMine;
  coalMine.name = "route2";
  coalMine.label = "煤矿到陆港2(电车)";
  coalMine.routeFile = dataDir + "/route_CoalMineToPort3.json";
  coalMine.reversed = true;
  coalMine.templatesFile = dataDir + "/keloTemplateroute2.json";
  coalMine.vehicleType = "electric";
  coalMine.texts = FleetTexts{"开始煤矿到陆港2路线(电车)，共发车 {} 辆车，每 {:.2f} 分钟发一辆车",
                              "",
                              kStartTotalReached,
                              kStartLimitedTo,
                              kStartSlotsReached,
                              "route2",
                              "加载 route2 事件失败: {}",
                              "Route2 事件类型数量: {}"};
  return {mainLine, coalMine};
}

FleetTexts fleetTexts(std::string_view name, std::string_view label, bool launchedAtStart, std::string_view sourceName,
                      int64_t arrival) {
  const std::string shown = formatLiteral(label);
  FleetTexts texts;
  texts.launching = fmt::format("开始{}路线，共发车 {{}} 辆车，每 {{:.2f}} 分钟发一辆车", shown);
  if (launchedAtStart) {
    texts.totalReached = kStartTotalReached;
    texts.limitedTo = kStartLimitedTo;
    texts.slotsReached = kStartSlotsReached;
  } else {
    texts.arrivalLaunch = fmt::format("检测到 {} 路线有车第 {} 次到达目标点，开始发车{}", sourceName, arrival, label);
    texts.totalReached = fmt::format("无法发车{}，已达最大车辆总数限制", label);
    texts.limitedTo = fmt::format("限制{}发车数量为 {{}} 辆车，因达到最大并发限制", shown);
    texts.slotsReached = fmt::format("无法发车{}，已达最大并发限制", label);
  }
  texts.summary = std::string(label);
  texts.templatesFailed = fmt::format("加载 {} 事件失败: {{}}", formatLiteral(name));
  texts.templatesCount = fmt::format("{} 事件类型数量: {{}}", formatLiteral(name));
  return texts;
}

std::optional<size_t> fleetIndex(const FleetList& fleets, std::string_view name) {
  for (size_t i = 0; i < fleets.size(); ++i) {
    if (fleets[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<size_t> summaryOrder(const FleetList& fleets) {
  std::vector<size_t> order;
  for (bool atStart : {true, false}) {
    for (size_t i = 0; i < fleets.size(); ++i) {
      if (fleets[i].afterArrival.has_value() != atStart) order.push_back(i);
    }
  }
  return order;
}

}  // namespace uvivi
