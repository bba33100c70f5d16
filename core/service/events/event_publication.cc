#include "core/service/events/event_publication.h"

#include <memory>

#include "core/service/json/json_text.h"
#include "core/service/text/value_text.h"

namespace uvivi {

void publishEventLogged(Logger& log, const PublisherPtr& client, TopicKind topicKind, const std::string& topic,
                        const Event& event, const char* kind, std::atomic<uint64_t>* published) {
  auto it = event.find("vin");
  std::string vin = it == event.end() ? "<nil>" : valueText(*it);
  auto text = writeJson(event);
  if (!text.ok()) {
    log.logf("{} VIN {} JSON 编码错误: {}", kind, vin, text.error().message());
    return;
  }
  auto payload = std::make_shared<const std::string>(std::move(text).value());
  client->publish(topicKind, topic, *payload,
                  [&log, kind, vin = std::move(vin), payload, published](const Status& outcome) {
    if (!outcome.ok()) {
      log.logf("{} VIN {} 发布 MQTT 消息失败: {}", kind, vin, outcome->message());
    } else {
      if (published) published->fetch_add(1, std::memory_order_relaxed);
      log.logf("{} VIN {} 发布成功: {}", kind, vin, *payload);
    }
  });
}

}  // namespace uvivi
