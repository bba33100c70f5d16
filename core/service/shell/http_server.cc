#include "core/service/shell/http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/service/common/body_reader.h"
#include "core/service/common/json_text.h"
#include "core/service/common/thread_timing.h"
#include "core/service/datafiles/files.h"
#include "core/service/run/run_controller.h"
#include "core/service/state/service_state.h"

namespace uvivi {
namespace {

using Handler = void (*)(ServiceState&, const httplib::Request&, httplib::Response&);

struct RouteEntry {
  const char* path;
  Handler handler;
};

constexpr RouteEntry kRoutes[] = {
    {"/start", &startHandler},
    {"/stop", &stopHandler},
    {"/allStatus", &allStatusHandler},
    {"/setSpeed", &setSpeedHandler},
};

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The largest load (in tonnes, either sign) that a start accepts: far above
// any truck, and small enough that the coal totals stay finite for as long
// as the process runs.
constexpr double kMaxLoadWeightTonnes = 1e9;

// Every connection is served on a thread of its own, and is never queued
// behind another. A worker whose connection ended waits a few seconds for the
// next one: under load a woken thread runs at once, while a new one first
// waits its turn behind the busy threads.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size()) {
      changed_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  static constexpr auto kLinger = std::chrono::seconds(3);

  void work() {
    preferShortSlices();
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      changed_.wait_for(lock, kLinger, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) break;  // lingered long enough, or shutting down
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    // The last worker signals under the lock: shutdown() may destroy the
    // queue as soon as it can take the lock after this.
    if (--threads_ == 0) changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

void writePlainText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kPlainText);
}

// Reads the body of a request whose handler reads it itself, at most
// maxRequestBody bytes. False after answering 413 or 400.
bool readBoundedBody(const httplib::ContentReader& reader, httplib::Response& res, std::string& body) {
  bool tooLarge = false;
  const bool ok = reader([&](const char* data, size_t length) {
    if (body.size() + length > maxRequestBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (ok) return true;
  res.set_header("Connection", "close");
  if (tooLarge || res.status == 413) {
    writePlainTextError(res, 413, "请求体过大");
  } else {
    writePlainTextError(res, 400, "请求体读取失败");
  }
  return false;
}

Status readSimulationParams(std::string_view body, SimulationParams& p) {
  const BodyField fields[] = {
      {"main_order_number", &p.MainOrderNumber}, {"start_date_time", &p.StartDateTime},
      {"end_date_time", &p.EndDateTime},         {"frequency", &p.Frequency},
      {"load_weight", &p.LoadWeight},            {"truck_count", &p.TruckCount},
      {"coal_pickup_order", &p.CoalPickupOrder},
  };
  return readBody(body, fields);
}

}  // namespace

void writePlainTextError(httplib::Response& res, int status, const std::string& message) {
  res.set_header("X-Content-Type-Options", "nosniff");
  writePlainText(res, status, message + "\n");
}

void allStatusHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return writePlainTextError(res, 405, "仅支持GET方法");
  const bool running = state.isRunning.load() == 1;
  const double multiplier = state.readSpeedMultiplier();
  double coal1, coal2;
  {
    MutexLock lock(state.coalMutex);
    coal1 = state.totalCoalAtPoint1;
    coal2 = state.totalCoalAtPoint2;
  }
  nlohmann::json status = {{"is_running", running},
                           {"point1_total_coal", coal1},
                           {"point2_total_coal", coal2},
                           {"speed_multiplier", multiplier}};
  auto text = writeJson(status);
  if (!text.ok()) return writePlainTextError(res, 500, "状态获取失败");
  res.status = 200;
  res.set_content(text.value(), "application/json");
}

void setSpeedHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  state.log.log("收到 /setSpeed 请求");
  if (req.method != "POST") return writePlainTextError(res, 405, "仅支持 POST 方法");
  double multiplier = 0;
  const BodyField fields[] = {{"multiplier", &multiplier}};
  if (auto err = readBody(req.body, fields)) {
    state.log.logf("参数解析错误: {}\n", err->message());
    return writePlainTextError(res, 400, "参数解析错误");
  }
  if (!(multiplier > 0)) return writePlainTextError(res, 400, "multiplier 必须大于0");
  {
    WriterLock lock(state.speedMultiplierMutex);
    state.speedMultiplier = multiplier;
  }
  state.log.logf("速度倍数已设置为 {:.2f}\n", multiplier);
  writePlainText(res, 200, fmt::format("速度倍数已设置为 {:.2f}", multiplier));
}

// The start and its outcome line, in one step of the loop: the launchers
// that the start put on the loop log only after it.
Task<Status> startAndLog(ServiceState& state, SimulationParams params) {
  Status started = co_await startSimulation(state, std::move(params));
  if (!started.ok()) {
    state.log.logf("启动模拟失败: {}\n", started->message());
  } else {
    state.log.log("模拟已启动");
  }
  co_return started;
}

void startHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  state.log.log("收到 /start 请求");
  if (req.method != "POST") {
    state.log.logf("无效的方法: {}\n", req.method);
    return writePlainTextError(res, 405, "仅支持 POST 方法");
  }
  SimulationParams params;
  if (auto err = readSimulationParams(req.body, params)) {
    state.log.logf("参数解析错误: {}\n", err->message());
    return writePlainTextError(res, 400, "参数解析错误");
  }
  if (params.MainOrderNumber.empty()) return writePlainTextError(res, 400, "main_order_number 是必填字段");
  if (params.StartDateTime.empty() || params.EndDateTime.empty()) {
    return writePlainTextError(res, 400, "start_date_time 和 end_date_time 为必填字段");
  }
  if (params.TruckCount < 1 || params.TruckCount > state.settings.maxTotalTrucks) {
    return writePlainTextError(res, 400,
                               fmt::format("truck_count 必须在 1 到 {} 之间", state.settings.maxTotalTrucks));
  }
  if (!(params.Frequency > 0)) return writePlainTextError(res, 400, "frequency 必须大于0");
  if (params.CoalPickupOrder.empty()) return writePlainTextError(res, 400, "coal_pickup_order 是必填字段");
  if (!(std::fabs(params.LoadWeight) <= kMaxLoadWeightTonnes)) {
    return writePlainTextError(res, 400,
                               fmt::format("load_weight 必须在 -{0:.0f} 到 {0:.0f} 之间", kMaxLoadWeightTonnes));
  }
  const Status started = state.loop.run(startAndLog(state, std::move(params)));
  if (!started.ok()) return writePlainTextError(res, 403, started->message());
  writePlainText(res, 200, "模拟已启动");
}

Task<void> stopAndLog(ServiceState& state) {
  co_await stopSimulation(state);
  state.log.log("模拟已停止");
}

void stopHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  state.log.log("收到 /stop 请求");
  if (req.method != "POST") return writePlainTextError(res, 405, "仅支持 POST 方法");
  state.loop.run(stopAndLog(state));
  writePlainText(res, 200, "模拟已停止");
}

HttpService::HttpService(ServiceState& state) : state_(state), server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;
  svr.new_task_queue = [] { return new ConnectionThreads(); };
  // SO_REUSEADDR only: a port taken by another process must fail the bind.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_payload_max_length(maxRequestBody);
  svr.set_read_timeout(24 * 3600, 0);
  svr.set_write_timeout(24 * 3600, 0);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) {
      res.set_header("Connection", "close");
      writePlainTextError(res, 413, "请求体过大");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  ServiceState* st = &state_;
  for (const RouteEntry& route : kRoutes) {
    const Handler handler = route.handler;
    auto plain = [st, handler](const httplib::Request& req, httplib::Response& res) { handler(*st, req, res); };
    auto withBody = [st, handler](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      std::string body;
      if (!readBoundedBody(reader, res, body)) return;
      httplib::Request copy = req;
      copy.body = std::move(body);
      handler(*st, copy, res);
    };
    svr.Get(route.path, plain);
    svr.Options(route.path, plain);
    svr.Post(route.path, withBody);
    svr.Put(route.path, withBody);
    svr.Patch(route.path, withBody);
    svr.Delete(route.path, withBody);
  }
  // CONNECT and TRACE reach only the pre-routing hook. Requests without a
  // body (no Content-Length, not chunked) are served here too: the library
  // would otherwise read a POST body until the client closes the connection.
  svr.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    const bool bodiless = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
    if (req.method != "CONNECT" && req.method != "TRACE" && !bodiless) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    for (const RouteEntry& route : kRoutes) {
      if (req.path == route.path) {
        route.handler(*st, req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (bodiless && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpService::~HttpService() { stop(); }

Status HttpService::bind(int port) {
  errno = 0;
  if (!server_->bind_to_port("0.0.0.0", port)) {
    const int err = errno;
    return Error(fmt::format("listen tcp :{}: bind: {}", port, err ? errnoText(err) : "cannot listen"));
  }
  return {};
}

void HttpService::serve() {
  preferShortSlices();
  server_->listen_after_bind();
}

bool HttpService::waitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HttpService::stop() { server_->stop(); }

}  // namespace uvivi
