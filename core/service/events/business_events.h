// The business event sequence of a truck: for each type "0" to "11" in
// order, every template of the truck's fleet's set is copied, filled in with
// the truck's identity, order numbers, time and position, and handed to a
// publish task, 5 s apart. The sequence runs in the truck task (a coroutine
// on the event loop) and does not watch the stop signal. Each publish task is
// a coroutine of its own: it waits 2, 3 or 4 s, rewrites "time" and the plate
// in "msg", and publishes on the event topic; its completion writes the log
// line. A pending publish task keeps its run's client alive.
#pragma once

#include <string>
#include <vector>

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/events/event_context.h"
#include "core/service/record/truck.h"

namespace uvivi {

// The template list of one type of a set; empty for a missing type.
const std::vector<Event>& eventsOfType(const EventTemplateSet& set, const std::string& eventType);

// The business event set of the fleet at `fleet`; none for a fleet without
// templates, whose trucks publish no business events.
const EventTemplateSet* fleetEvents(const EventTemplates& templates, size_t fleet);

// Fills a copy of a route template with the truck's values.
void fillBusinessEvent(Event& copy, const Truck& t);

Task<void> sendAllEvents(const EventContext& ctx, const Truck& t);

// Starts the publish task of one business event of truck `t` and returns at
// once; the delay before the publication is drawn from the truck's stream.
void sendEvent(const EventContext& ctx, const Truck& t, Event event);

}  // namespace uvivi
