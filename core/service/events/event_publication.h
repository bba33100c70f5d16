// The publish step shared by business events and alarms: encode the event,
// publish it on `topic` and log the outcome from the completion, with `kind`
// ("事件" or "报警事件") at the head of every line; `published`, when given,
// counts the publication once it has completed. Returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/service/broker/publisher.h"
#include "core/service/logging/logger.h"
#include "core/service/datafiles/event_templates.h"

namespace uvivi {

void publishEventLogged(Logger& log, const PublisherPtr& client, TopicKind topicKind, const std::string& topic,
                        const Event& event, const char* kind, std::atomic<uint64_t>* published = nullptr);

}  // namespace uvivi
