#include "core/service/events/event_publication.h"

#include <memory>

#include "core/service/common/json_text.h"
#include "core/service/common/value_text.h"
#include "core/service/state/service_state.h"

namespace uvivi {

void publishEventLogged(ServiceState& state, const PublisherPtr& client, const std::string& topic, const Event& event,
                        const char* kind) {
  auto it = event.find("vin");
  std::string vin = it == event.end() ? "<nil>" : valueText(*it);
  auto text = writeJson(event);
  if (!text.ok()) {
    state.log.logf("{} VIN {} JSON 编码错误: {}", kind, vin, text.error().message());
    return;
  }
  auto payload = std::make_shared<const std::string>(std::move(text).value());
  client->publish(topic, *payload, [&state, kind, vin = std::move(vin), payload](const Status& outcome) {
    if (!outcome.ok()) {
      state.log.logf("{} VIN {} 发布 MQTT 消息失败: {}", kind, vin, outcome->message());
    } else {
      state.log.logf("{} VIN {} 发布成功: {}", kind, vin, *payload);
    }
  });
}

}  // namespace uvivi
