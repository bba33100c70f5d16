#include "core/service/ctl/capture.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <algorithm>
#include <fstream>
#include <future>

#include <CLI/CLI.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/broker/tls_context.h"
#include "core/service/json/json_text.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/task_counter.h"
#include "core/service/text/timestamp.h"
#include "core/service/truth/line_file.h"
#include "core/service/truth/truth_log.h"

namespace uvivi::ctl {
namespace {

// The client's own lines ("成功连接到MQTT Broker", "MQTT连接丢失: ...") on
// standard error, each with the time.
class StreamSink : public LogSink {
 public:
  explicit StreamSink(std::ostream& err) : err_(err) {}
  void write(std::string_view line) override {
    MutexLock lock(mu_);
    err_ << timestampText(wallClockNow()) << " " << line << "\n" << std::flush;
  }

 private:
  Mutex mu_;
  std::ostream& err_;
};

Result<std::pair<std::string, int>> hostAndPort(const std::string& text) {
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 1883;
  if (colon != std::string::npos) {
    const std::string p = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      return Error(fmt::format("--broker {}: 端口必须是 1 到 65535 之间的整数", text));
    }
  }
  if (host.empty()) return Error(fmt::format("--broker {}: 缺少主机", text));
  return std::pair{host, port};
}

Result<std::string> passwordOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(fmt::format("--password-file {}: 无法读取", file));
  std::string password((std::istreambuf_iterator<char>(in)), {});
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

std::string captureLine(std::string_view topic, std::string_view payload) {
  std::string line = R"({"t":)";
  appendJsonInteger(line, unixMilliseconds(wallClockNow()));
  line += R"(,"topic":)";
  appendJsonString(line, topic);
  line += R"(,"payload_hash":")";
  line += payloadHash(payload);
  line += R"(","payload":)";
  appendJsonString(line, payload);
  line += '}';
  return line;
}

}  // namespace

CLI::App* addCaptureCommand(CLI::App& app, CaptureOptions& o) {
  auto* c = app.add_subcommand("capture", "write what a broker delivers to a file, for reconcile (Ctrl-C ends it)");
  c->add_option("--broker", o.broker, "the broker, HOST:PORT (port 1883 when left out)")->type_name("HOST:PORT")->required();
  c->add_option("--user", o.user, "the broker's user name")->type_name("U");
  c->add_option("--password-file", o.passwordFile, "a file that holds the password")->type_name("F");
  c->add_option("--tls-ca", o.tlsCa, "TLS: the CA file the broker's certificate is checked against")->type_name("F");
  c->add_option("--tls-cert", o.tlsCert, "TLS: a client certificate (with --tls-key)")->type_name("F");
  c->add_option("--tls-key", o.tlsKey, "TLS: the client certificate's key")->type_name("F");
  c->add_flag("--tls-insecure", o.tlsInsecure, "TLS without checking the broker's certificate");
  c->add_option("--topic", o.topics, "a topic filter (repeatable; default #)")->type_name("T");
  c->add_option("--qos", o.qos, "the subscription's QoS: the most a message is delivered with")
      ->check(CLI::Range(0, 2))
      ->capture_default_str();
  c->add_option("--protocol", o.protocol, "MQTT 3.1.1 or 5")->check(CLI::IsMember({"3.1.1", "5"}))->capture_default_str();
  c->add_option("--out", o.out, "the file to write (ndjson.zst); it must not exist yet")->type_name("FILE")->required();
  c->add_option("--duration", o.durationS, "end after this many seconds (default: when interrupted)")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  return c;
}

int runCapture(const CaptureOptions& o, std::ostream& out, std::ostream& err) {
  auto address = hostAndPort(o.broker);
  if (!address.ok()) {
    err << "devuvivictl capture: " << address.error().message() << "\n";
    return 2;
  }
  BrokerOptions options;
  options.host = address.value().first;
  options.port = address.value().second;
  options.username = o.user;
  if (!o.passwordFile.empty()) {
    auto password = passwordOf(o.passwordFile);
    if (!password.ok()) {
      err << "devuvivictl capture: " << password.error().message() << "\n";
      return 2;
    }
    options.password = std::move(password).value();
  }
  if (!o.tlsCa.empty() || !o.tlsCert.empty() || !o.tlsKey.empty() || o.tlsInsecure) {
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
      err << "devuvivictl capture: --tls-cert 与 --tls-key 须一同给出\n";
      return 2;
    }
    auto tls = TlsContext::create(TlsSettings{o.tlsCa, o.tlsCert, o.tlsKey, o.tlsInsecure}, options.host);
    if (!tls.ok()) {
      err << "devuvivictl capture: " << tls.error().message() << "\n";
      return 2;
    }
    options.tls = std::move(tls).value();
  }
  options.mqtt5 = o.protocol == "5";
  options.clientId = fmt::format("devuvivictl-capture-{}", ::getpid());
  options.keepTrying = true;  // a broker not up yet, or gone for a while: it keeps trying and says so
  for (const std::string& topic : o.topics.empty() ? std::vector<std::string>{"#"} : o.topics) {
    options.subscriptions.emplace_back(topic, o.qos);
  }
  auto file = LineFileWriter::create(o.out, LineFileWriter::Options{64u << 20, 1u << 20, std::chrono::milliseconds(500),
                                                                    /*waitWhenFull=*/true});
  if (!file.ok()) {
    err << "devuvivictl capture: " << file.error().message() << "\n";
    return 2;
  }
  LineFileWriter& writer = *file.value();
  std::atomic<uint64_t> received{0};
  options.onMessage = [&](std::string_view topic, std::string_view payload) {
    writer.add(captureLine(topic, payload));
    received.fetch_add(1, std::memory_order_relaxed);
    if (o.receivedCount) o.receivedCount->fetch_add(1, std::memory_order_relaxed);
  };

  StreamSink sink(err);
  Logger log(sink);
  EventLoop loop;
  TaskCounter live(loop.executor());
  std::promise<std::string> ended;  // why it ended
  int status = 0;
  loop.call([&] {
    asio::co_spawn(
        loop.executor(),
        [&]() -> Task<void> {
          auto connected = co_await MqttClient::connect(loop.executor(), options, log, live);
          if (!connected.ok()) {
            status = 1;
            ended.set_value("无法连接到 MQTT Broker: " + connected.error().message());
            co_return;
          }
          std::shared_ptr<MqttClient> client = std::move(connected).value();
          asio::signal_set signals(loop.executor());
          if (o.onSignals) {
            signals.add(SIGINT);
            signals.add(SIGTERM);
          }
          asio::steady_timer deadline(loop.executor());
          deadline.expires_at(o.durationS > 0 ? std::chrono::steady_clock::now() +
                                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(o.durationS))
                                              : std::chrono::steady_clock::time_point::max());
          std::string why;
          asio::steady_timer tick(loop.executor());
          signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            why = fmt::format("收到信号 {}", signal == SIGINT ? "SIGINT" : "SIGTERM");
            tick.cancel();
          });
          uint64_t lastCount = 0;
          auto lastAt = std::chrono::steady_clock::now();
          while (why.empty()) {
            tick.expires_at(std::min({lastAt + o.progressEvery, deadline.expiry(),
                                      std::chrono::steady_clock::now() + std::chrono::milliseconds(100)}));
            boost::system::error_code ec;
            co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!why.empty()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline.expiry()) {
              why = fmt::format("已到 {:g} s", o.durationS);
              break;
            }
            if (o.endWhen && o.endWhen->load()) {
              why = "结束";
              break;
            }
            if (now < lastAt + o.progressEvery) continue;
            const uint64_t count = received.load(std::memory_order_relaxed);
            const double seconds = std::chrono::duration<double>(now - lastAt).count();
            err << fmt::format("已接收 {} 条消息, {:.0f} 条/秒\n", count,
                               seconds > 0 ? static_cast<double>(count - lastCount) / seconds : 0.0)
                << std::flush;
            lastCount = count;
            lastAt = now;
          }
          signals.cancel();
          client.reset();  // disconnects; no message comes after this
          ended.set_value(why);
        },
        asio::detached);
  });
  const std::string why = ended.get_future().get();
  live.waitFor(std::chrono::seconds(10));
  loop.shutdown();
  const Status closed = writer.close();
  if (status != 0) {
    err << "devuvivictl capture: " << why << "\n";
  }
  if (!closed.ok()) {
    err << fmt::format("devuvivictl capture: {} 写入失败: {} ({} 条消息丢失)\n", o.out, closed->message(),
                       writer.dropped());
    return 1;
  }
  out << fmt::format("{}: 已写入 {}: {} 条消息\n", why.empty() ? "结束" : why, o.out, writer.written());
  return status;
}

}  // namespace uvivi::ctl
