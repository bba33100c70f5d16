#include "core/service/shell/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <list>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/service/loop/task_group.h"
#include "core/service/datafiles/files.h"

namespace uvivi {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// After a failed accept (no descriptor left, say) the listener waits this
// long before it tries again, instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// A closing connection reads and drops what the client still sends for at
// most this long, or this many bytes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;

}  // namespace

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (beast::iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void writePlainText(HttpResponse& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", kPlainText);
  res.body = std::move(body);
}

void writePlainTextError(HttpResponse& res, int status, const std::string& message) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  writePlainText(res, status, message + "\n");
}

// --- The server.

// One open connection, as the server's thread sees it. Between requests
// (idle) and while its head is read (reading) it may be closed to make room
// for a new connection; while it is answered (busy) it is left alone.
struct OpenConnection {
  enum class Phase { kReading, kIdle, kBusy };
  beast::tcp_stream* stream = nullptr;
  Phase phase = Phase::kReading;
  bool evicted = false;  // closed to make room, no longer counted as open
  std::list<OpenConnection*>::iterator queued;
};

struct HttpService::Shared {
  Shared(HttpServerOptions o, std::vector<HttpRoute> r, Logger& l, EventLoop& loop)
      : options(std::move(o)),
        routes(std::move(r)),
        log(l),
        executor(loop.executor()),
        views(loop.helperExecutor()),
        tasks(executor, log, "HTTP 连接异常结束") {}

  const HttpServerOptions options;
  const std::vector<HttpRoute> routes;
  Logger& log;
  const Executor executor;
  const asio::thread_pool::executor_type views;  // where the views are written
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  // Server thread only: the connections open now (closed by stop()), and
  // of them those that may be closed to make room, the longest waiting first.
  std::unordered_set<OpenConnection*> connections;
  std::list<OpenConnection*> idle;
  std::list<OpenConnection*> reading;
  size_t open = 0;  // connections not yet ended, less those closed to make room
  const size_t limit = std::max<size_t>(1, options.maxConnections);
  bool limitReported = false;   // the limit was reached; said once until the count falls well below it
  bool acceptFailing = false;   // an accept failed; said once until one succeeds
  bool stopping = false;

  // The accept loops and the connections not yet ended.
  TaskGroup tasks;
  std::atomic<bool> serving{false};

  // The end of stop(): serve() and later stop() calls wait for it.
  std::atomic<bool> stopStarted{false};
  std::promise<void> stopDone;
  std::shared_future<void> stopped = stopDone.get_future().share();

  void countOpen() {
    if (options.openConnections) options.openConnections->store(static_cast<int64_t>(open), std::memory_order_relaxed);
  }
};

namespace {

using Shared = HttpService::Shared;

// Keeps a connection known to the server for as long as it is open, in the
// queue of its phase.
class Registration {
 public:
  // The connection was counted as open when it was accepted.
  Registration(Shared& shared, beast::tcp_stream& stream) : shared_(shared) {
    entry_.stream = &stream;
    shared_.connections.insert(&entry_);
    enqueue();
  }
  ~Registration() {
    dequeue();
    shared_.connections.erase(&entry_);
    if (!entry_.evicted) {
      --shared_.open;
      shared_.countOpen();
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  void setPhase(OpenConnection::Phase phase) {
    if (entry_.evicted || phase == entry_.phase) return;
    dequeue();
    entry_.phase = phase;
    enqueue();
  }

 private:
  std::list<OpenConnection*>* queueOf(OpenConnection::Phase phase) {
    switch (phase) {
      case OpenConnection::Phase::kIdle: return &shared_.idle;
      case OpenConnection::Phase::kReading: return &shared_.reading;
      case OpenConnection::Phase::kBusy: return nullptr;
    }
    return nullptr;
  }
  void enqueue() {
    if (auto* queue = queueOf(entry_.phase)) entry_.queued = queue->insert(queue->end(), &entry_);
  }
  void dequeue() {
    if (entry_.evicted) return;
    if (auto* queue = queueOf(entry_.phase)) queue->erase(entry_.queued);
  }

  Shared& shared_;
  OpenConnection entry_;
};

// Closes the connection that has waited the longest, idle ones first; false
// when every open connection is being answered.
bool evictOne(Shared& shared) {
  std::list<OpenConnection*>* queue = !shared.idle.empty() ? &shared.idle : &shared.reading;
  if (queue->empty()) return false;
  OpenConnection* victim = queue->front();
  queue->pop_front();
  victim->evicted = true;
  --shared.open;
  shared.countOpen();
  boost::system::error_code ignored;
  victim->stream->socket().close(ignored);
  return true;
}

// Makes room for one more connection; false when there is none to be had.
bool makeRoom(Shared& shared) {
  if (shared.open < shared.limit) {
    if (shared.open < shared.limit - shared.limit / 10) shared.limitReported = false;
    return true;
  }
  if (!shared.limitReported) {
    shared.limitReported = true;
    shared.log.logf(LogLevel::kWarn, {{"limit", shared.limit}}, "HTTP 连接数已达上限 {}，关闭等待最久的空闲连接",
                    shared.limit);
  }
  while (shared.open >= shared.limit) {
    if (!evictOne(shared)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target, without its query and with its percent
// escapes decoded ("/all%53tatus" is "/allStatus"); a '%' that starts no
// escape stays as it is.
std::string pathOf(std::string_view target) {
  const std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
  return path;
}

std::string queryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

HttpResponse closingRefusal(int status, const std::string& message) {
  HttpResponse res;
  res.close = true;
  writePlainTextError(res, status, message);
  return res;
}

// The reply to a request head the parser refused; the connection then ends.
HttpResponse refusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return closingRefusal(431, "请求头过大");
  }
  if (ec == http::error::body_limit) return closingRefusal(413, "请求体过大");
  return closingRefusal(400, "请求格式错误");
}

// A head whose body could be framed in two ways is refused, as HTTP/1.1
// asks: a proxy in front of the service might frame it the other way and
// take the rest for a request of its own.
bool ambiguousFraming(const http::request_parser<http::string_body>::value_type& head) {
  const size_t lengths = head.count(http::field::content_length);
  const size_t encodings = head.count(http::field::transfer_encoding);
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) return true;
  if (encodings == 0) return false;
  std::string_view coding = head[http::field::transfer_encoding];
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return !beast::iequals(coding, "chunked");
}

// A token compared without an early exit, so that the time of a refusal
// tells nothing of how much of it was right.
bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A browser sends the Origin of the page that made a request: a page of
// another site must not drive the service. Requests without one (curl,
// scripts, the platform's test harness) pass.
bool fromAnotherSite(const http::request_parser<http::string_body>::value_type& head) {
  const auto origin = head.find(http::field::origin);
  if (origin == head.end()) return false;
  std::string_view site = origin->value();
  for (std::string_view scheme : {"http://", "https://"}) {
    if (site.size() > scheme.size() && beast::iequals(site.substr(0, scheme.size()), scheme)) {
      site.remove_prefix(scheme.size());
      return !beast::iequals(site, head[http::field::host]);
    }
  }
  return true;
}

bool authorised(const std::string& token, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || !beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return equalInConstantTime(authorization.substr(kScheme.size()), token);
}

// What the access log says of one request: where it came from, what it
// asked for (its path, not its query) and since when.
struct Exchange {
  const std::string& client;
  std::string method = "-";
  std::string path = "-";
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A path as the log shows it: control bytes as \xNN (no line of its own
// from a request), at most 256 bytes.
std::string loggedPath(std::string_view path) {
  constexpr size_t kLongest = 256;
  std::string out;
  for (const char c : path.substr(0, kLongest)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  if (path.size() > kLongest) out += "...";
  return out;
}

std::string clientOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return "-";
  const auto address = remote.address();
  return address.is_v6() && !address.to_v6().is_v4_mapped()
             ? fmt::format("[{}]:{}", address.to_string(), remote.port())
             : fmt::format("{}:{}", address.is_v6() ? address.to_v6().to_v4().to_string() : address.to_string(),
                           remote.port());
}

// `route` is the request's, null when it has none or could not be read.
Task<bool> sendReply(beast::tcp_stream& stream, const Shared& shared, const HttpRoute* route, HttpResponse& res,
                     unsigned version, bool head, bool keepAlive, const Exchange& exchange) {
  if (shared.options.requests) shared.options.requests->add({route ? route->path : "other", res.status});
  const int status = res.status;
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive && !res.close);
  out.prepare_payload();
  // A reply to HEAD announces the body's length without sending it.
  if (head) out.body().clear();
  stream.expires_after(shared.options.timeouts.idle);
  const size_t bodyBytes = out.body().size();
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (shared.options.accessLog) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - exchange.started).count();
    const double tenths = std::round(ms * 10) / 10;
    shared.log.logf(LogLevel::kInfo,
                    {{"client", exchange.client}, {"method", exchange.method}, {"path", exchange.path},
                     {"status", status}, {"bytes", bodyBytes}, {"ms", tenths}, {"complete", !ec}},
                    "HTTP {} {} {} {} {} 字节 {:.1f} ms{}", exchange.client, exchange.method, exchange.path, status,
                    bodyBytes, ms, ec ? " (回复未写完)" : "");
  }
  co_return !ec && out.keep_alive();
}

bool endOfConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

const HttpRoute* routeOf(const Shared& shared, const std::string& path) {
  for (const HttpRoute& route : shared.routes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

// Runs the handler of the request's route, if its method is the route's; a
// view on the loop's helper.
Task<void> answer(Shared& shared, const HttpRoute* route, const HttpRequest& req, HttpResponse& res) {
  if (!route) {
    res.status = 404;
    co_return;
  }
  if (!route->arrivalLine.empty()) shared.log.log(LogLevel::kInfo, route->arrivalLine, {{"path", route->path}});
  if (!route->method.empty() && req.method != route->method) {
    if (route->logWrongMethod) {
      shared.log.logf(LogLevel::kWarn, {{"path", route->path}, {"method", req.method}}, "无效的方法: {}", req.method);
    }
    writePlainTextError(res, 405, route->wrongMethodText);
  } else if (route->view) {
    co_await asio::co_spawn(shared.views, route->handler(req, res), asio::use_awaitable);
  } else {
    co_await route->handler(req, res);
  }
}

// The checks before a request reaches its handler: framing, origin and
// access token. Empty when the request may go on.
std::optional<HttpResponse> refuseBeforeHandler(const Shared& shared,
                                                const http::request_parser<http::string_body>::value_type& head,
                                                const HttpRoute* route) {
  if (ambiguousFraming(head)) return closingRefusal(400, "请求格式错误");
  if (fromAnotherSite(head)) {
    HttpResponse res;
    writePlainTextError(res, 403, "拒绝跨站请求");
    return res;
  }
  const std::string& token = shared.options.apiToken;
  const bool open = route && route->open;
  if (!token.empty() && !open && !authorised(token, head[http::field::authorization])) {
    HttpResponse res;
    writePlainTextError(res, 401, "需要有效的访问令牌");
    res.setHeader("WWW-Authenticate", "Bearer");
    return res;
  }
  return std::nullopt;
}

// Reads what the client still sends for a short while before the
// connection closes: closing with its bytes unread would reset the
// connection and could destroy the reply before the client read it.
Task<void> lingerBeforeClose(const Shared& shared, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (shared.stopping || !stream.socket().is_open()) co_return;
  stream.expires_after(kLingerTime);
  size_t drained = 0;
  while (drained < kLingerBytes) {
    buffer.clear();
    const auto space = buffer.prepare(buffer.max_size());
    auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

Task<void> serveConnection(std::shared_ptr<Shared> shared, tcp::socket socket) {
  const std::string client = shared->options.accessLog ? clientOf(socket) : std::string("-");
  beast::tcp_stream stream(std::move(socket));
  Registration registered(*shared, stream);
  // A chunked body's trailer must fit the buffer as a head must: its fields
  // can be no longer than a header's.
  beast::flat_buffer buffer(maxRequestHead);
  bool first = true;
  while (!shared->stopping) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: wait for the next request's first byte.
      registered.setPhase(OpenConnection::Phase::kIdle);
      stream.expires_after(shared->options.timeouts.idle);
      const auto space = buffer.prepare(4096);
      auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.commit(n);
    }
    registered.setPhase(OpenConnection::Phase::kReading);
    first = false;
    Exchange exchange{client};
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxRequestHead));
    parser.body_limit(maxRequestBody);
    stream.expires_after(shared->options.timeouts.head);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!endOfConnection(ec)) {
          registered.setPhase(OpenConnection::Phase::kBusy);
          HttpResponse res = refusal(ec);
          co_await sendReply(stream, *shared, nullptr, res, 11, false, false, exchange);
        }
        break;
      }
    }
    registered.setPhase(OpenConnection::Phase::kBusy);
    auto& head = parser.get();
    const unsigned version = head.version();
    const std::string path = pathOf(head.target());
    exchange.method = std::string(head.method_string());
    if (shared->options.accessLog) exchange.path = loggedPath(path);
    const HttpRoute* route = routeOf(*shared, path);
    if (auto refused = refuseBeforeHandler(*shared, head, route)) {
      // The body is not read: a refusal that keeps the connection would
      // take it for the next request, so every refusal closes it.
      refused->close = true;
      co_await sendReply(stream, *shared, route, *refused, version, false, false, exchange);
      break;
    }
    if (beast::iequals(head[http::field::expect], "100-continue") && !parser.is_done()) {
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(shared->options.timeouts.idle);
      const auto bytes = asio::buffer(kContinue);
      auto [ec, n] = co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (!parser.is_done()) {
      // The body, in full: a body that stalls is cut off like an idle
      // connection; one that ends early fails the read.
      stream.expires_after(shared->options.timeouts.idle);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        HttpResponse res;
        if (ec == http::error::body_limit) {
          res = closingRefusal(413, "请求体过大");
        } else if (ec == http::error::buffer_overflow) {
          res = closingRefusal(431, "请求头过大");  // a trailer beyond the head's limit
        } else {
          res = closingRefusal(400, "请求体读取失败");
        }
        if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
          co_await sendReply(stream, *shared, route, res, version, false, false, exchange);
        }
        break;
      }
    }
    stream.expires_never();
    auto message = parser.release();
    HttpRequest req{std::string(message.method_string()), path, std::move(message.body()), queryOf(message.target())};
    const bool isHead = req.method == "HEAD";
    if (isHead && route && route->headAsGet) req.method = "GET";
    HttpResponse res;
    co_await answer(*shared, route, req, res);
    const bool again = co_await sendReply(stream, *shared, route, res, version, isHead, message.keep_alive(), exchange);
    if (!again) break;
  }
  co_await lingerBeforeClose(*shared, stream, buffer);
}

// The reply to a connection for which no room could be made, written at
// once if the socket takes it, else not at all.
void refuseAtLimit(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
      "连接数已达上限\n";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

Task<void> acceptLoop(std::shared_ptr<Shared> shared, tcp::acceptor& acceptor) {
  asio::steady_timer retry(shared->executor);
  while (!shared->stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (shared->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (!shared->acceptFailing) {
        shared->acceptFailing = true;
        shared->log.logf(LogLevel::kError, {}, "接受 HTTP 连接失败: {}（{} 个连接打开中）", errnoText(ec.value()),
                               shared->open);
      }
      // Room for the next accept (no descriptor left, say).
      evictOne(*shared);
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    shared->acceptFailing = false;
    if (!makeRoom(*shared)) {
      if (shared->options.requests) shared->options.requests->add({"other", 503});
      refuseAtLimit(socket);
      continue;
    }
    ++shared->open;
    shared->countOpen();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    shared->tasks.spawn(serveConnection(shared, std::move(socket)));
  }
}

// `listen` names the address in the error texts ("listen tcp :8201: ...").
Status listenOn(Shared& shared, const tcp::endpoint& endpoint, bool dualStack, const std::string& listen) {
  auto acceptor = std::make_unique<tcp::acceptor>(shared.executor);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec && !dualStack && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (ec) return Error(fmt::format("listen tcp {}: bind: {}", listen, errnoText(ec.value())));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen tcp {}: listen: {}", listen, errnoText(ec.value())));
  shared.acceptors.push_back(std::move(acceptor));
  return {};
}

}  // namespace

size_t defaultConnectionLimit() {
  rlimit limit{};
  constexpr size_t kLargest = 1000000;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
  const size_t files = limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min<size_t>(limit.rlim_cur, kLargest);
  const size_t reserve = std::max<size_t>(64, files / 8);
  return files > reserve ? files - reserve : 1;
}

HttpService::HttpService(HttpServerOptions options, std::vector<HttpRoute> routes, Logger& log)
    : loop_([&log](std::string_view what) { log.logf(LogLevel::kError, {}, "HTTP 连接异常结束: {}", what); }),
      shared_(std::make_shared<Shared>(std::move(options), std::move(routes), log, loop_)) {}

HttpService::~HttpService() {
  stop();
  loop_.shutdown();
}

Status HttpService::bind(int port) { return bind("", port, fmt::format(":{}", port)); }

Status HttpService::bind(const std::string& host, int port, const std::string& listen) {
  const auto p = static_cast<unsigned short>(port);
  boost::system::error_code ec;
  if (!host.empty()) {
    // One address: a literal, or the first a name resolves to.
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return listenOn(*shared_, tcp::endpoint(literal, p), false, listen);
    tcp::resolver resolver(shared_->executor);
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return Error(fmt::format("listen tcp {}: lookup {}: {}", listen, host, ec.message()));
    return listenOn(*shared_, found.begin()->endpoint(), false, listen);
  }
  // One socket for IPv6 and IPv4 where the host has IPv6; IPv4 alone where
  // it has not.
  tcp::acceptor probe(shared_->executor);
  probe.open(tcp::v6(), ec);
  probe.close();
  if (!ec) return listenOn(*shared_, tcp::endpoint(tcp::v6(), p), true, listen);
  return listenOn(*shared_, tcp::endpoint(tcp::v4(), p), false, listen);
}

void HttpService::serve() {
  std::shared_ptr<Shared> shared = shared_;
  loop_.call([shared] {
    for (auto& acceptor : shared->acceptors) shared->tasks.spawn(acceptLoop(shared, *acceptor));
    shared->serving = true;
  });
  shared->stopped.wait();
}

bool HttpService::waitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!shared_->serving) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HttpService::stop() {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->stopStarted.exchange(true)) {
    shared->stopped.wait();
    return;
  }
  loop_.call([shared] {
    shared->stopping = true;
    boost::system::error_code ignored;
    for (auto& acceptor : shared->acceptors) acceptor->close(ignored);
    for (OpenConnection* connection : shared->connections) connection->stream->socket().close(ignored);
  });
  shared->tasks.waitFor(std::chrono::hours(24 * 365));
  loop_.call([shared] { shared->acceptors.clear(); });
  shared->stopDone.set_value();
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace uvivi
