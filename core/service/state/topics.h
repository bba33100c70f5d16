// The service's three kinds of publication and their topics. A topic of the
// settings may hold the placeholders {vin}, {id} and {route}, which every
// truck fills in with its own values (text/placeholders.h).
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace uvivi {

enum class TopicKind { kData = 0, kEvent = 1, kAlarm = 2 };
inline constexpr size_t topicKinds = 3;

// One text per kind, indexed by TopicKind.
using TopicTexts = std::array<std::string, topicKinds>;

inline const std::string& topicOf(const TopicTexts& topics, TopicKind kind) {
  return topics[static_cast<size_t>(kind)];
}

// The service's own topics, which the settings may replace.
inline TopicTexts defaultTopics() { return {"vehicle/sim/data", "vehicle/sim/event", "vehicle/sim/alarm"}; }

// The names of the kinds in the settings ("topics", "qos").
inline constexpr std::array<const char*, topicKinds> topicKindNames = {"data", "event", "alarm"};

}  // namespace uvivi
