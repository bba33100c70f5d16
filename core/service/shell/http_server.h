// The HTTP interface on port 8201: POST /start, POST /stop, GET /allStatus,
// POST /setSpeed, and the fleet view beside them (GET /fleet, /routes,
// /metrics, /map; see fleet_endpoints.h). Every method of a known path
// reaches its handler, which checks the method; other paths get 404.
//
// The server runs on an event loop of its own, one thread whatever the
// number of connections: every connection is a coroutine, never a thread,
// and idle connections cost a descriptor and a little memory each. The
// status and speed handlers run there, under the state's locks, so they
// answer at once even while every truck is busy on the service's loop; a
// start or a stop hands the run controller's part to the service's loop and
// waits for it without holding a thread. The views (/fleet, /routes,
// /metrics) are written on a thread of their own, so that a large fleet
// never holds up the control endpoints.
//
// Limits: the request line and headers together 64 KiB, and a chunked
// body's trailer as much (431 beyond), the body 1 MiB (413, chunked bodies
// included, and at once when the Content-Length announces more); a bad or
// repeated Content-Length, a Transfer-Encoding other than "chunked", or both
// together get 400. A connection whose request head is not complete within
// 60 s, or that stays idle between requests for 120 s, is closed; a request
// being answered is never timed out. At most a set number of connections are
// open at once; at the limit the one idle the longest makes room for a new
// one. A request whose Origin is not its own Host is refused (403), and
// with an access token set every endpoint but /map asks for it (401).
// Nothing that one connection does ends the server: an exception that
// escapes a handler of its loop is logged and drops that connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/service/common/event_loop.h"
#include "core/service/common/result.h"

namespace uvivi {

class ServiceState;

inline constexpr size_t maxRequestBody = 1 << 20;
// A header field longer than 64 KiB could not be stored by the parser; the
// head as a whole stays below that.
inline constexpr size_t maxRequestHead = 64 << 10;
// The longest text field of a start (order numbers, time stamps), in bytes.
inline constexpr size_t maxStartTextBytes = 256;

// What a handler sees of a request: the method token exactly as sent, the
// path without its query, the query (after '?', as sent), and the whole body.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string query;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after the reply

  // Sets a header, replacing one of the same name.
  void setHeader(std::string name, std::string value);
};

Task<void> allStatusHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> setSpeedHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> startHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> stopHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);

// The reply of every refusal: status, plain text, nosniff, message + newline.
void writePlainTextError(HttpResponse& res, int status, const std::string& message);

// Time-outs of the connections (shortened in tests).
struct HttpTimeouts {
  std::chrono::nanoseconds head = std::chrono::seconds(60);   // a request head, from its first byte
  std::chrono::nanoseconds idle = std::chrono::seconds(120);  // between requests; also a stalled body
};

// The number of connections open at once when the settings give none: the
// limit of open files less a reserve for the broker, the data files and
// the log.
size_t defaultConnectionLimit();

class HttpService {
 public:
  explicit HttpService(ServiceState& state, HttpTimeouts timeouts = HttpTimeouts{});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Opens port `port` on every local address, IPv6 and IPv4; the error is
  // the listener's text ("listen tcp :8201: bind: address already in use").
  Status bind(int port);
  // Serves on the event loop until stop(); blocks the calling thread (not
  // the loop's).
  void serve();
  // True once serve() accepts connections; false after `timeout`.
  bool waitUntilServing(std::chrono::milliseconds timeout);
  // Closes the listener and every connection, and returns once each
  // connection's coroutine has ended (a request being answered first
  // finishes its handler).
  void stop();

  struct Shared;

 private:
  // Runs `fn` on the server's thread and waits until it ran.
  template <typename Fn>
  void onServerThread(Fn fn);

  ServiceState& state_;
  // The views' thread; before the loop, so that it outlives the loop's work.
  asio::thread_pool views_{1};
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

// Raises the soft limit of open files to the hard limit, so that many
// connections do not starve the control plane of descriptors.
void raiseOpenFileLimit();

}  // namespace uvivi
