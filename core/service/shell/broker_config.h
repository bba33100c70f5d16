// Broker settings of an installation: the optional file config/broker.json
// below the working directory, an object with the texts "host", "username"
// and "password" (each optional; defaults 127.0.0.1, brok_demo, brok_demo).
#pragma once

#include <string>

#include "core/service/common/result.h"
#include "core/service/shell/config_file.h"
#include "core/service/state/settings.h"

namespace uvivi {

inline constexpr const char* brokerConfigFile = "./config/broker.json";

// Applies the file to the settings when it exists. Errors: "无法读取MQTT配置文件
// <path>: <reason>" and "MQTT配置文件格式错误 <path>: <reason>". Never logs the password.
// `notes`, when given, says whether the file was there and which keys it
// did not know.
Status loadBrokerConfig(Settings& settings, ConfigNotes* notes = nullptr,
                        const std::string& filename = brokerConfigFile);

}  // namespace uvivi
