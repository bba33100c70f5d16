// The HTTP transport: Boost.Beast on an event loop of its own, one thread
// whatever the number of connections (every connection is a coroutine,
// never a thread, and an idle one costs a descriptor and a little memory).
// It knows no endpoint: it reads requests, enforces the limits below and
// hands each request to the handler of its path in the route table it is
// given (404 for other paths), once the route's method column lets it
// through (405 with the route's own text for another method). The handlers of the views, whose replies may be large, run on the
// loop's helper thread, so that they never hold up another request.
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
// with an access token set every path but the open ones asks for it (401).
// Nothing that one connection does ends the server: an exception that
// escapes a handler of its loop is logged and drops that connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service/loop/event_loop.h"
#include "core/service/logging/logger.h"
#include "core/service/common/result.h"
#include "core/service/state/metrics.h"

namespace uvivi {

inline constexpr size_t maxRequestBody = 1 << 20;
// A header field longer than 64 KiB could not be stored by the parser; the
// head as a whole stays below that.
inline constexpr size_t maxRequestHead = 64 << 10;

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

// A plain-text reply (text/plain; charset=utf-8) with `body` as it is.
void writePlainText(HttpResponse& res, int status, std::string body);
// The reply of every refusal: status, plain text, nosniff, message + newline.
void writePlainTextError(HttpResponse& res, int status, const std::string& message);

using HttpHandler = std::function<Task<void>(const HttpRequest&, HttpResponse&)>;

struct HttpRoute {
  std::string path;
  HttpHandler handler;
  bool view = false;  // its reply may be large: written on the loop's helper thread
  bool open = false;  // served without the access token
  bool headAsGet = false;  // HEAD is answered as GET, without the body
  // The one method the handler answers; empty: every method. Another gets
  // 405 with `wrongMethodText` and is logged as "无效的方法: <method>" when
  // `logWrongMethod`.
  std::string method = {};
  std::string wrongMethodText = {};
  bool logWrongMethod = false;
  // Logged as a request reaches the route, before its method is checked;
  // none when empty.
  std::string arrivalLine = {};
};

// Time-outs of the connections (shortened in tests).
struct HttpTimeouts {
  std::chrono::nanoseconds head = std::chrono::seconds(60);   // a request head, from its first byte
  std::chrono::nanoseconds idle = std::chrono::seconds(120);  // between requests; also a stalled body
};

struct HttpServerOptions {
  HttpTimeouts timeouts;
  size_t maxConnections = 1000;
  std::string apiToken;  // none when empty
  // Where the number of open connections is kept; none when null. Must
  // outlive the server.
  std::atomic<int64_t>* openConnections = nullptr;
  // Where the answered requests are counted, by route path ("other" for a
  // path of no route or a request that could not be read) and status code;
  // none when null. Must outlive the server.
  KeyedCounts<std::pair<std::string, int>>* requests = nullptr;
  // A line for every reply: "HTTP <client> <method> <path> <status> <n> 字节
  // <ms> ms", the path without its query, never a header (the token).
  bool accessLog = false;
};

// The number of connections open at once when the settings give none: the
// limit of open files less a reserve for the broker, the data files and
// the log.
size_t defaultConnectionLimit();

class HttpService {
 public:
  // `log` must outlive the server.
  HttpService(HttpServerOptions options, std::vector<HttpRoute> routes, Logger& log);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Opens port `port` on every local address, IPv6 and IPv4; the error is
  // the listener's text ("listen tcp :8201: bind: address already in use").
  Status bind(int port);
  // Opens `port` on `host` only (an address, or the first one a name
  // resolves to), or on every address when `host` is empty; `listen` is the
  // address as the errors name it ("127.0.0.1:9000").
  Status bind(const std::string& host, int port, const std::string& listen);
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
  EventLoop loop_;
  std::shared_ptr<Shared> shared_;
};

// Raises the soft limit of open files to the hard limit, so that many
// connections do not starve the control plane of descriptors.
void raiseOpenFileLimit();

}  // namespace uvivi
