// Broker settings of an installation: the optional file config/broker.json
// below the working directory, an object whose keys are all optional:
//   "host", "username", "password"  texts (defaults 127.0.0.1, brok_demo, brok_demo)
//   "port"            1 to 65535 (default 1883)
//   "tls"             {"ca_file", "cert_file", "key_file", "insecure"}: TLS when present
//   "protocol"        "3.1.1" (default) or "5"
//   "user_properties" MQTT 5: an object of texts, sent with every publication
//   "qos"             0, 1 or 2, or {"data": n, "event": n, "alarm": n} (default 0)
//   "max_inflight"    1 to 65535 (default 20)
//   "topics"          {"data", "event", "alarm"}, each may hold {vin}, {id}, {route}
//   "connection"      "shared" (default: one client per run) or "per_truck"
//   "client_id"       per truck, may hold {vin}, {id}, {route} (default "{vin}")
//   "credentials_file" per truck: a JSON list of {"username", "password",
//                     "cert_file", "key_file"}, in truck-id order, reused from the start
//   "will"            per truck: {"topic", "payload", "retain"} with the placeholders
//   "connect_rate"    per-truck connection attempts a second at most (default 1000)
// The environment variables UVIVI_MQTT_HOST, UVIVI_MQTT_PORT,
// UVIVI_MQTT_USERNAME and UVIVI_MQTT_PASSWORD override the file.
#pragma once

#include <functional>
#include <string>

#include "core/service/common/result.h"
#include "core/service/shell/config_file.h"
#include "core/service/state/settings.h"

namespace uvivi {

inline constexpr const char* brokerConfigFile = "./config/broker.json";

// Applies the file to the settings when it exists. Errors: "无法读取MQTT配置文件
// <path>: <reason>" and "MQTT配置文件格式错误 <path>: <reason>", the reason naming
// the key. Never logs the password. `notes`, when given, says whether the
// file was there and which keys it did not know.
Status loadBrokerConfig(Settings& settings, ConfigNotes* notes = nullptr,
                        const std::string& filename = brokerConfigFile);

// Reads settings.credentialsFile, when set, into settings.credentials. Errors:
// "无法读取MQTT凭据文件 <path>: <reason>", "MQTT凭据文件格式错误 <path>: <reason>" (an
// entry's unknown key among them). The passwords are never in a message. A
// file that every user may read adds a warning to `notes`.
Status loadBrokerCredentials(Settings& settings, ConfigNotes* notes = nullptr);

// The value of an environment variable, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Applies the broker's environment variables that are set, and notes their
// names in settings.brokerFromEnvironment. Errors: "环境变量 UVIVI_MQTT_PORT 必须是
// 1 到 65535 之间的整数", "环境变量 UVIVI_MQTT_HOST 不能为空"; the settings are then
// unchanged.
Status applyBrokerEnvironment(Settings& settings, const EnvironmentLookup& lookup);

}  // namespace uvivi
