/*
 * Turns a JSON file, environment variables and a separate credentials list into broker settings,
 * refusing bad input with an error that names the key, variable or list item. The small readers
 * take one JSON value each, report through a shared error builder and write into what the caller
 * gives them. The loaders gather their values apart from the live settings and move them in as the
 * last step, so a failed load leaves the settings as they were, though notes may already have been
 * added. Order matters: environment values overwrite what the file set, and the credentials need
 * the file name and the TLS settings that the broker file supplies.
 */
#include "core/service/shell/broker_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/service/shell/command_line.h"
#include "core/service/shell/config_file.h"
#include "core/service/text/placeholders.h"

namespace uvivi {
namespace {

// Reads one key of the file; the error names the key as the file spells it
// ("tls.ca_file").
class KeyReader {
 public:
  // Keeps a reference to the name, not a copy, so the string must outlive the reader.
  KeyReader(const std::string& filename) : filename_(filename) {}

  // Builds the error but does not return it from the reader's caller; each check has to return it.
  // The message holds the key and what was expected, not the value found, so a password of the
  // wrong type does not show up in it.
  Error wrong(std::string_view key, std::string_view what) const {
    return Error(fmt::format("MQTT配置文件格式错误 {}: \"{}\" {}", filename_, key, what));
  }

  Status text(const nlohmann::json& value, std::string_view key, std::string& into) const {
    if (!value.is_string()) return wrong(key, "必须是文本");
    into = value.get<std::string>();
    return {};
  }

  // The reader gives every number as a double.
  Status integer(const nlohmann::json& value, std::string_view key, int low, int high, int& into) const {
    // A value that is no number becomes low - 1, which the range check below refuses, so one test
    // covers both cases: with low 0, the text "1" turns into -1 and fails.
    const double n = value.is_number() ? value.get<double>() : low - 1.0;
    // Comparing with the truncated value refuses fractions: 1.0 passes as 1, 1.5 does not. NaN
    // fails too, as it equals nothing, and infinity is above high. The cast below therefore gets a
    // whole number that fits an int.
    if (n != std::trunc(n) || n < low || n > high) return wrong(key, fmt::format("必须是 {} 到 {} 之间的整数", low, high));
    into = static_cast<int>(n);
    return {};
  }

  // Strict: 0, 1 and the text "true" are refused rather than converted.
  Status boolean(const nlohmann::json& value, std::string_view key, bool& into) const {
    if (!value.is_boolean()) return wrong(key, "必须是 true 或 false");
    into = value.get<bool>();
    return {};
  }

 private:
  const std::string& filename_;
};

// Expects a fresh `tls`, since the checks at the end take an empty text to mean that the key was
// not given. Unknown keys are noted, not refused.
Status readTls(const nlohmann::json& value, const KeyReader& read, const std::string& filename, ConfigNotes* notes,
               TlsSettings& tls) {
  if (!value.is_object()) return read.wrong("tls", "必须是对象");
  noteUnknownKeys(value, {"ca_file", "cert_file", "key_file", "insecure"}, filename, notes);
  for (const auto& [key, target] : {std::pair{"ca_file", &tls.caFile}, std::pair{"cert_file", &tls.certFile},
                                    std::pair{"key_file", &tls.keyFile}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (auto err = read.text(*it, fmt::format("tls.{}", key), *target); !err.ok()) return err;
    // An empty path is refused here, so that below it can mean an absent key.
    if (target->empty()) return read.wrong(fmt::format("tls.{}", key), "不能为空");
  }
  if (auto it = value.find("insecure"); it != value.end()) {
    if (auto err = read.boolean(*it, "tls.insecure", tls.insecure); !err.ok()) return err;
  }
  // A certificate and its key come as a pair or not at all. The error names the one that was
  // given: with "cert_file" alone it is about tls.cert_file.
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    return read.wrong(tls.certFile.empty() ? "tls.key_file" : "tls.cert_file",
                      "需要与 \"cert_file\" 和 \"key_file\" 一同给出");
  }
  // Without a CA file there is nothing configured to check the broker's certificate against, so
  // leaving it out has to be stated openly with "insecure".
  if (tls.caFile.empty() && !tls.insecure) return read.wrong("tls.ca_file", "必须给出, 除非 \"insecure\" 为 true");
  return {};
}

// An object sets the kinds it names and leaves the others at their present level: {"event": 1} on
// levels 0, 0, 0 changes the event level alone. A single number sets every kind.
Status readQos(const nlohmann::json& value, const KeyReader& read, std::array<int, topicKinds>& qos) {
  if (value.is_object()) {
    for (const auto& [key, level] : value.items()) {
      // The index found here is also the index into `qos`, so topicKindNames and the array must
      // keep the same order. Reaching topicKinds means that no name matched.
      size_t kind = 0;
      while (kind < topicKinds && key != topicKindNames[kind]) ++kind;
      if (kind == topicKinds) return read.wrong(fmt::format("qos.{}", key), "不是 \"data\"、\"event\" 或 \"alarm\"");
      if (auto err = read.integer(level, fmt::format("qos.{}", key), 0, 2, qos[kind]); !err.ok()) return err;
    }
    return {};
  }
  int level = 0;
  // The reader's own error is dropped for one that also mentions the object form, which its range
  // message would not.
  if (!read.integer(value, "qos", 0, 2, level).ok()) {
    return read.wrong("qos", "必须是 0、1 或 2, 或每种消息一个值的对象 {\"data\", \"event\", \"alarm\"}");
  }
  qos.fill(level);
  return {};
}

// Checks the text without filling anything in. In the message the doubled braces are fmt's escape
// and print as single ones.
Status checkPlaceholders(const KeyReader& read, std::string_view key, const std::string& text) {
  if (auto unknown = unknownPlaceholder(text); !unknown.empty()) {
    return read.wrong(key, fmt::format("含有未知的占位符 {} (可用 {{vin}}、{{id}}、{{route}})", unknown));
  }
  return {};
}

// A topic that a client may publish on: not empty, no wildcard, no NUL, and
// no placeholder but {vin}, {id} and {route}.
Status checkTopic(const KeyReader& read, std::string_view key, const std::string& text) {
  if (text.empty()) return read.wrong(key, "不能为空");
  // The length 3 is needed: built from the literal alone, the view would end at the NUL and the
  // search would miss that character.
  if (text.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    return read.wrong(key, "不能含有 '+'、'#' 或空字符");
  }
  return checkPlaceholders(read, key, text);
}

Status readTopics(const nlohmann::json& value, const KeyReader& read, TopicTexts& topics) {
  if (!value.is_object()) return read.wrong("topics", "必须是对象");
  for (const auto& [key, topic] : value.items()) {
    size_t kind = 0;
    while (kind < topicKinds && key != topicKindNames[kind]) ++kind;
    const std::string name = fmt::format("topics.{}", key);
    if (kind == topicKinds) return read.wrong(name, "不是 \"data\"、\"event\" 或 \"alarm\"");
    std::string text;
    if (auto err = read.text(topic, name, text); !err.ok()) return err;
    if (auto err = checkTopic(read, name, text); !err.ok()) return err;
    // Stored after both checks have passed; a kind that the object does not name keeps its topic.
    topics[kind] = std::move(text);
  }
  return {};
}

Status readUserProperties(const nlohmann::json& value, const KeyReader& read,
                          std::vector<std::pair<std::string, std::string>>& into) {
  if (!value.is_object()) return read.wrong("user_properties", "必须是文本值的对象");
  // An MQTT string is at most 65,535 bytes (its length is two bytes), and
  // the client library ends one at a NUL: either would arrive cut.
  constexpr size_t kLongestMqttString = 65535;
  for (const auto& [key, property] : value.items()) {
    // wrong() puts its own quotes around the name, so the first and last characters of the shown
    // key are cut off before it is joined to the prefix.
    const std::string name = fmt::format("user_properties.{}", shownKey(key).substr(1, shownKey(key).size() - 2));
    if (!property.is_string()) return read.wrong(name, "必须是文本");
    const std::string text = property.get<std::string>();
    // Name and value are both MQTT strings and go through the same two checks; `what` tells the
    // reader of the message which of them failed.
    for (const auto& [what, part] : {std::pair{"名称", &key}, std::pair{"值", &text}}) {
      // size() counts bytes, not characters: 21,845 characters of three bytes each make exactly
      // 65,535 and pass, one more fails.
      if (part->size() > kLongestMqttString) {
        return read.wrong(name, fmt::format("的{}长 {} 字节, 超过 MQTT 允许的 {} 字节", what, part->size(),
                                            kLongestMqttString));
      }
      if (part->find('\0') != std::string::npos) return read.wrong(name, fmt::format("的{}不能含有 NUL 字符", what));
    }
    into.emplace_back(key, text);
  }
  return {};
}

// The topic is required once "will" is present; payload and retain keep the defaults of the `will`
// passed in when absent. The payload may hold wildcards or be empty, as it is checked for unknown
// placeholders and nothing else.
Status readWill(const nlohmann::json& value, const KeyReader& read, const std::string& filename, ConfigNotes* notes,
                WillSettings& will) {
  if (!value.is_object()) return read.wrong("will", "必须是对象");
  noteUnknownKeys(value, {"topic", "payload", "retain"}, filename, notes);
  auto topic = value.find("topic");
  if (topic == value.end()) return read.wrong("will.topic", "必须给出");
  if (auto err = read.text(*topic, "will.topic", will.topic); !err.ok()) return err;
  if (auto err = checkTopic(read, "will.topic", will.topic); !err.ok()) return err;
  if (auto payload = value.find("payload"); payload != value.end()) {
    if (auto err = read.text(*payload, "will.payload", will.payload); !err.ok()) return err;
    if (auto err = checkPlaceholders(read, "will.payload", will.payload); !err.ok()) return err;
  }
  if (auto retain = value.find("retain"); retain != value.end()) {
    if (auto err = read.boolean(*retain, "will.retain", will.retain); !err.ok()) return err;
  }
  return {};
}

// A broker address: "host:port" or "[IPv6]:port"; with `bare`, also a
// host alone ("broker", "::1", "[::1]"), whose port is the port setting (0).
std::optional<Settings::BrokerAddress> brokerAddressOf(std::string_view text, bool bare) {
  const bool bracketed = text.starts_with('[') && text.ends_with(']');
  // The number of colons tells the forms apart: "broker" has none and "::1" has two, so both are
  // hosts alone, while "broker:1883" has one and goes on to be split. "[::1]:1883" starts with a
  // bracket but does not end with one, so it is split as well.
  const bool alone = bracketed || (!text.starts_with('[') && std::count(text.begin(), text.end(), ':') != 1);
  if (alone) {
    const std::string_view host = bracketed ? text.substr(1, text.size() - 2) : text;
    // Spaces and commas are refused, not trimmed, so a list written "a, b" fails at its second
    // item, " b". Leftover brackets are refused too. Without `bare` a host alone is no address,
    // because the caller needs a port.
    if (!bare || host.empty() || host.find_first_of(" ,[]") != std::string_view::npos) return std::nullopt;
    return Settings::BrokerAddress{std::string(host), 0};
  }
  // HOST:PORT and [IPv6]:PORT as the listen address takes them, with a host.
  auto address = parseListenAddress(std::string(text));
  if (!address.ok() || address.value().host.empty() || address.value().host.find_first_of(" ,") != std::string::npos) {
    return std::nullopt;
  }
  return Settings::BrokerAddress{address.value().host, address.value().port};
}

// Every item must carry its port. An item that is not a text gets the same error as a malformed
// one, with its position counted from 1. The list is replaced as a whole, once all items have
// passed.
Status readHosts(const nlohmann::json& value, const KeyReader& read, std::vector<Settings::BrokerAddress>& into) {
  if (!value.is_array() || value.empty()) {
    return read.wrong("hosts", "必须是非空的列表, 每项为 \"host:port\" (IPv6 写作 \"[地址]:port\")");
  }
  std::vector<Settings::BrokerAddress> hosts;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto address = value[i].is_string() ? brokerAddressOf(value[i].get<std::string>(), false) : std::nullopt;
    if (!address) return read.wrong("hosts", fmt::format("第 {} 项必须是 \"host:port\" (IPv6 写作 \"[地址]:port\")", i + 1));
    hosts.push_back(*address);
  }
  into = std::move(hosts);
  return {};
}

// Why no connection could leave from `address`, if none could: it must be
// an address of this machine.
std::optional<std::string> unusableSource(const std::string& address) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return "不是 IP 地址";
  // The context is not run, since open and bind complete at once. It must be declared before the
  // socket, which uses it until it is destroyed.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(ip.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), ec);
  // Port 0 lets the system choose a free port, so the attempt tests the address and not a
  // particular port. Binding is skipped after a failed open, which keeps the first error for the
  // message. The socket closes on return, so nothing stays reserved.
  if (!ec) socket.bind(boost::asio::ip::tcp::endpoint(ip, 0), ec);
  if (ec) return fmt::format("不能作为本机的出发地址: {}", ec.message());
  return std::nullopt;
}

// Each address is tried on this machine while loading, so a file that loads on one host can be
// refused on another. The first unusable address ends the load.
Status readSourceAddresses(const nlohmann::json& value, const KeyReader& read, std::vector<std::string>& into) {
  if (!value.is_array() || value.empty()) return read.wrong("source_addresses", "必须是非空的地址列表");
  std::vector<std::string> addresses;
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) return read.wrong("source_addresses", fmt::format("第 {} 项必须是文本", i + 1));
    const std::string address = value[i].get<std::string>();
    if (auto why = unusableSource(address)) {
      return read.wrong("source_addresses", fmt::format("第 {} 项 {}: {}", i + 1, address, *why));
    }
    addresses.push_back(address);
  }
  into = std::move(addresses);
  return {};
}

// The hosts of UVIVI_MQTT_HOST: none for one host alone (the variable's
// value as it is), else every item of the comma-separated list.
Result<std::vector<Settings::BrokerAddress>> hostsOfEnvironment(const std::string& value) {
  std::vector<Settings::BrokerAddress> hosts;
  size_t begin = 0;
  while (true) {
    const size_t comma = value.find(',', begin);
    // After the last comma `comma` is npos, and substr cuts the huge count down to the end of the
    // text. For "a:1,b" the items are [0, 3) "a:1" and then "b" from 4.
    const std::string_view item = std::string_view(value).substr(begin, comma - begin);
    auto address = brokerAddressOf(item, true);
    // An empty item is an error as well, so a trailing comma, as in "a,", is refused.
    if (!address) {
      return Error(fmt::format("环境变量 UVIVI_MQTT_HOST 格式错误: {} (应为 HOST、HOST:PORT 或 [IPv6]:PORT, 多个以逗号分隔)",
                               item));
    }
    hosts.push_back(*address);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // An empty list tells the caller to go by the single host and port settings. "broker" gives an
  // empty list, while "broker:1884" gives one entry, as its port would otherwise be lost.
  if (hosts.size() == 1 && hosts.front().port == 0) return std::vector<Settings::BrokerAddress>{};
  return hosts;
}

}  // namespace

Status loadBrokerConfig(Settings& settings, ConfigNotes* notes, const std::string& filename) {
  auto file = readConfigObject(filename, "MQTT配置文件");
  if (!file.ok()) return file.error();
  // A missing file is not an error: the settings stay as they are and `notes` does not say it was
  // found.
  if (!file.value()) return {};
  const nlohmann::json& doc = *file.value();
  if (notes) notes->found = true;
  noteUnknownKeys(doc,
                  {"host", "username", "password", "port", "tls", "protocol", "user_properties", "qos",
                   "max_inflight", "max_packet_bytes", "topics", "connection", "client_id", "credentials_file", "will",
                   "connect_rate", "connect_window", "source_addresses", "hosts"},
                  filename, notes);
  const KeyReader read(filename);
  // All readers below write into this copy, so they may leave it half changed when they fail.
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"host", &updated.mqttHost}, std::pair{"username", &updated.username},
                                    std::pair{"password", &updated.password}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (auto err = read.text(*it, key, *target); !err.ok()) return err;
  }
  // Checked outside the loop, so it also covers a host that was already empty before the file was
  // read.
  if (updated.mqttHost.empty()) return read.wrong("host", "不能为空");
  if (auto it = doc.find("port"); it != doc.end()) {
    if (auto err = read.integer(*it, "port", 1, 65535, updated.mqttPort); !err.ok()) return err;
  }
  if (auto it = doc.find("tls"); it != doc.end()) {
    // Starts from a fresh value, so a "tls" object replaces earlier TLS settings whole instead of
    // merging with them. Its mere presence turns TLS on, even when it holds nothing but
    // "insecure".
    TlsSettings tls;
    if (auto err = readTls(*it, read, filename, notes, tls); !err.ok()) return err;
    updated.tls = std::move(tls);
  }
  if (auto it = doc.find("protocol"); it != doc.end()) {
    // Compared as JSON texts, so the number 5 is refused where "5" is accepted.
    if (*it != "3.1.1" && *it != "5") return read.wrong("protocol", "必须是 \"3.1.1\" 或 \"5\"");
    updated.mqtt5 = *it == "5";
  }
  if (auto it = doc.find("user_properties"); it != doc.end()) {
    if (auto err = readUserProperties(*it, read, updated.userProperties); !err.ok()) return err;
  }
  if (auto it = doc.find("qos"); it != doc.end()) {
    if (auto err = readQos(*it, read, updated.qos); !err.ok()) return err;
  }
  if (auto it = doc.find("max_inflight"); it != doc.end()) {
    if (auto err = read.integer(*it, "max_inflight", 1, 65535, updated.maxInflight); !err.ok()) return err;
  }
  if (auto it = doc.find("max_packet_bytes"); it != doc.end()) {
    // MQTT's own largest packet is 256 MiB.
    int bytes = 0;
    // The upper limit is the largest remaining length, 268,435,455, plus one type byte and four
    // length bytes. It fits an int, which is what the reader writes.
    if (auto err = read.integer(*it, "max_packet_bytes", 64, 268435460, bytes); !err.ok()) return err;
    updated.maxPacketBytes = bytes;
  }
  if (auto it = doc.find("topics"); it != doc.end()) {
    if (auto err = readTopics(*it, read, updated.topics); !err.ok()) return err;
  }
  if (auto it = doc.find("connection"); it != doc.end()) {
    if (*it != "shared" && *it != "per_truck") return read.wrong("connection", "必须是 \"shared\" 或 \"per_truck\"");
    updated.connectionPerTruck = *it == "per_truck";
  }
  if (auto it = doc.find("client_id"); it != doc.end()) {
    if (auto err = read.text(*it, "client_id", updated.clientIdTemplate); !err.ok()) return err;
    if (updated.clientIdTemplate.empty()) return read.wrong("client_id", "不能为空");
    if (auto err = checkPlaceholders(read, "client_id", updated.clientIdTemplate); !err.ok()) return err;
  }
  if (auto it = doc.find("credentials_file"); it != doc.end()) {
    if (auto err = read.text(*it, "credentials_file", updated.credentialsFile); !err.ok()) return err;
    if (updated.credentialsFile.empty()) return read.wrong("credentials_file", "不能为空");
  }
  if (auto it = doc.find("will"); it != doc.end()) {
    WillSettings will;
    if (auto err = readWill(*it, read, filename, notes, will); !err.ok()) return err;
    updated.will = std::move(will);
  }
  if (auto it = doc.find("connect_rate"); it != doc.end()) {
    // Written as a negated >= so that NaN is refused too. Unlike the integer settings, a fraction
    // such as 2.5 is allowed.
    if (!it->is_number() || !(it->get<double>() >= 1) || it->get<double>() > 1e6) {
      return read.wrong("connect_rate", "必须是 1 到 1000000 之间的数");
    }
    updated.connectRate = it->get<double>();
  }
  if (auto it = doc.find("connect_window"); it != doc.end()) {
    if (auto err = read.integer(*it, "connect_window", 0, 1000000, updated.connectWindow); !err.ok()) return err;
  }
  if (auto it = doc.find("hosts"); it != doc.end()) {
    // Refused together because the list sets both values itself just below, and would silently
    // override them.
    if (doc.contains("host") || doc.contains("port")) return read.wrong("hosts", "不能与 \"host\" 或 \"port\" 一同给出");
    if (auto err = readHosts(*it, read, updated.hosts); !err.ok()) return err;
    // The first node also becomes the single host and port, so code that reads just those still
    // gets a node of the list.
    updated.mqttHost = updated.hosts.front().host;
    updated.mqttPort = updated.hosts.front().port;
  }
  if (auto it = doc.find("source_addresses"); it != doc.end()) {
    if (auto err = readSourceAddresses(*it, read, updated.sourceAddresses); !err.ok()) return err;
  }
  // The one point where the caller's settings change; every check has to come before it.
  settings = std::move(updated);
  return {};
}

// A variable set to an empty text counts as set: it clears the user name or the password, but is
// an error for the host or the port.
Status applyBrokerEnvironment(Settings& settings, const EnvironmentLookup& lookup) {
  Settings updated = settings;
  for (const auto& [name, target] : {std::pair{"UVIVI_MQTT_HOST", &updated.mqttHost},
                                     std::pair{"UVIVI_MQTT_USERNAME", &updated.username},
                                     std::pair{"UVIVI_MQTT_PASSWORD", &updated.password}}) {
    const char* value = lookup(name);
    if (!value) continue;
    *target = value;
    updated.brokerFromEnvironment.emplace_back(name);
  }
  if (updated.mqttHost.empty()) return Error("环境变量 UVIVI_MQTT_HOST 不能为空");
  // Done only when the variable is set, so that otherwise the file's "hosts" stay. When it is set
  // they are replaced, even by the empty list that a single bare host gives.
  if (lookup("UVIVI_MQTT_HOST")) {
    // One host as ever, or a list of the nodes of a cluster.
    auto hosts = hostsOfEnvironment(updated.mqttHost);
    if (!hosts.ok()) return hosts.error();
    updated.hosts = std::move(hosts).value();
    // Only the host is taken over, as an entry's port may be 0, meaning the port setting.
    // "a:1884,b" gives the host "a" and the entries a with 1884 and b with 0, and b then goes by
    // UVIVI_MQTT_PORT, read below, if that is set.
    if (!updated.hosts.empty()) updated.mqttHost = updated.hosts.front().host;
  }
  if (const char* port = lookup("UVIVI_MQTT_PORT")) {
    const std::string_view text(port);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "1883x" stops before the x, and " 1883" fails at the space.
    // A number too large for an int comes back as an error code, not as a wrapped value.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
      return Error("环境变量 UVIVI_MQTT_PORT 必须是 1 到 65535 之间的整数");
    }
    updated.mqttPort = value;
    updated.brokerFromEnvironment.emplace_back("UVIVI_MQTT_PORT");
  }
  settings = std::move(updated);
  return {};
}

// Call it after the broker file has been applied, since both the path and the TLS check depend on
// it. With no path set it does nothing and leaves the credentials alone.
Status loadBrokerCredentials(Settings& settings, ConfigNotes* notes) {
  if (settings.credentialsFile.empty()) return {};
  const std::string& path = settings.credentialsFile;
  auto doc = readConfigDocument(path, "MQTT凭据文件");
  if (!doc.ok()) return doc.error();
  struct stat st {};
  // This gives a warning and does not stop the load; if stat fails, the check is passed over. Mode
  // 0644 has the read bit for others and warns, 0640 does not.
  if (notes && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    notes->warnings.push_back(fmt::format("警告: MQTT凭据文件 {} 的密码所有用户都可读 (权限 {:o}), 应为 0600 或 0640", path,
                                          st.st_mode & 0777));
  }
  // Counts items from 1 for the reader and is given fixed texts or key names, not values, which
  // keeps passwords out of the messages.
  const auto wrong = [&](size_t index, std::string_view what) {
    return Error(fmt::format("MQTT凭据文件格式错误 {}: 第 {} 项{}", path, index + 1, what));
  };
  if (!doc.value().is_array() || doc.value().empty()) {
    return Error(fmt::format("MQTT凭据文件格式错误 {}: 顶层必须是非空的列表", path));
  }
  std::vector<BrokerCredential> credentials;
  for (size_t i = 0; i < doc.value().size(); ++i) {
    const nlohmann::json& entry = doc.value()[i];
    if (!entry.is_object()) return wrong(i, "必须是对象");
    // Stricter than the broker file, where unknown keys are just noted: a misspelt "pasword" stops
    // the load instead of leaving that truck without a password.
    if (auto key = firstUnknownKey(entry, {"username", "password", "cert_file", "key_file"})) {
      return wrong(i, fmt::format("有未知键 {} (可用: username, password, cert_file, key_file)", shownKey(*key)));
    }
    BrokerCredential credential;
    for (const auto& [key, target] :
         {std::pair{"username", &credential.username}, std::pair{"password", &credential.password},
          std::pair{"cert_file", &credential.certFile}, std::pair{"key_file", &credential.keyFile}}) {
      auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (!it->is_string()) return wrong(i, fmt::format(" \"{}\" 必须是文本", key));
      *target = it->get<std::string>();
    }
    // The key must be there, but its text may be empty.
    if (!entry.contains("username")) return wrong(i, "缺少 \"username\"");
    // Judged by the texts, so an empty "cert_file" counts as not given.
    if (credential.certFile.empty() != credential.keyFile.empty()) {
      return wrong(i, "的 \"cert_file\" 和 \"key_file\" 必须一同给出");
    }
    // A client certificate has no use on a plain TCP connection, so it is refused unless TLS is
    // set.
    if (!credential.certFile.empty() && !settings.tls) return wrong(i, "给出了证书, 但 \"tls\" 未设置");
    credentials.push_back(std::move(credential));
  }
  // Replaces the earlier list whole and keeps the order of the file, on which the assignment to
  // trucks depends.
  settings.credentials = std::move(credentials);
  return {};
}

}  // namespace uvivi
