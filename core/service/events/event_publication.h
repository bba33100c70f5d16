// The publish step shared by business events and alarms: encode the event,
// publish it on `topic` and log the outcome from the completion, with `kind`
// ("事件" or "报警事件") at the head of every line; `published`, when given,
// counts the publication once it has completed. Returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/service/broker/publisher.h"
#include "core/service/logging/logger.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/loop/event_loop.h"
#include "core/service/record/truck.h"
#include "core/service/state/metrics.h"
#include "core/service/truth/truth_line.h"

namespace uvivi {

// `noted`, when given, is told the payload and the outcome after the line.
using PublicationNote = std::function<void(const std::string& payload, const Status& outcome)>;
void publishEventLogged(Logger& log, const PublisherPtr& client, TopicKind topicKind, const std::string& topic,
                        const Event& event, const char* kind, std::atomic<uint64_t>* published = nullptr,
                        PublicationNote noted = nullptr);

// The truth line of an event or alarm of the truck made now (its number
// taken), or none without a truth: what to pass as `noted` when it is
// published at once; or, when an offline spell withholds it, the line of
// what became of it (kept, or lost through the spell's own line).
PublicationNote truthOfPublication(const RunTruth* truth, const Truck& t, TopicKind kind, uint64_t seq);
void noteWithheld(const RunTruth* truth, const Truck& t, TopicKind kind, uint64_t seq, const std::string& payload);
// What the truck still keeps or holds back as its task ends is lost with
// it: a "lost_at_stop" line each, whatever it was doing then.
void noteLostWithTruck(const RunTruth* truth, const Truck& t);

// The line of a telemetry record's publication: its failure, or with
// `logRecords` its text (at the log's detail level).
void logRecordOutcome(Logger& log, bool logRecords, const Truck& t, const Status& published, std::string_view payload);

// Under a scenario, a truck back from an offline spell sends what it kept,
// in order, one publication after the other, with a line for them and the
// line each would have had when sent at once (a record's only with
// `logRecords`); alarms count by status in `metrics` when given. Loop only.
Task<void> deliverKept(Logger& log, Metrics* metrics, bool logRecords, const Truck& t,
                       const RunTruth* truth = nullptr);

// The part of a truth line every message of the truck has: who made it,
// what it is, and what became of it (`published`, when given, turns it
// into "failed" with its reason); its time is now.
TruthEntry truthEntryOf(const RunTruth& truth, const Truck& t, TopicKind kind, uint64_t seq, std::string_view payload,
                        std::string_view outcome, const Status* published = nullptr);

// The truth line of the truck's message `m`, sent later than it was made
// (`published` its outcome) or lost: its own faults and `outcome`. Nothing
// without a truth.
void noteMessageLine(const RunTruth* truth, const Truck& t, const OutMessage& m, std::string_view outcome,
                     const Status* published = nullptr);

// Under a scenario: `simulated` time passes for the truck between two of its
// messages, and what it kept is sent if it came back online.
Task<void> passSimulatedTime(Logger& log, Metrics* metrics, bool logRecords, const Truck& t,
                             std::chrono::nanoseconds simulated, const RunTruth* truth = nullptr);

}  // namespace uvivi
