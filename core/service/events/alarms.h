// The 50 driver-status alarms of a truck: each pass draws one of the five
// abnormal driver statuses, copies the first alarm template under type "12"
// whose "状态" equals it, fills in the truck's values and hands it to a publish
// task (a coroutine of its own), which publishes it at once on the alarm
// topic. Passes that hand an alarm over pause 500 ms. Runs in the truck task
// on the event loop and does not watch the stop signal.
#pragma once

#include <array>
#include <string_view>

#include "core/service/events/event_publication.h"
#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/events/event_context.h"
#include "core/service/record/truck.h"

namespace uvivi {

struct DriverStatus {
  std::string_view Status;
  double Longitude;
  double Latitude;
};

inline constexpr std::array<DriverStatus, 5> driverStatuses = {{
    {"离线", 89.153942, 44.757513},
    {"犯困", 89.174784, 44.78754},
    {"车道偏离", 89.316852, 44.762968},
    {"停车", 90.40854, 43.868251},
    {"抽烟", 89.365738, 44.768674},
}};

static_assert(driverStatuses.size() == driverStatusKinds);

inline constexpr int alarmsPerTruck = 50;

// Writes the ten keys of an alarm copy from the truck.
void fillAlarmEvent(Event& copy, const Truck& t);

Task<void> sendAbnormalEvents(const EventContext& ctx, const Truck& t);

// Starts the publish task of one alarm of the `status`-th driver status and
// returns at once.
// `noted`: told the payload and outcome once published (the run's truth).
void sendAlarmEvent(const EventContext& ctx, PublisherPtr mqttClient, std::string topic, Event event, size_t status,
                    PublicationNote noted = nullptr);

}  // namespace uvivi
