/*
 * Turns target strings or a DNS name into host and port pairs, and sends one HTTP request to one
 * of them or to several in parallel. parseTarget and targetsFromDns give bad input back as an
 * Error, while send puts a failed look-up, connect or exchange into Reply.error and leaves the
 * status 0. sendToAll can therefore return one reply per target, whatever became of it. Each send
 * has its own io_context, resolver and stream; the threads share only the targets and the request,
 * which they read and do not change.
 */
#include "core/service/ctl/control_client.h"

#include <algorithm>
#include <future>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace uvivi::ctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Result<Target> parseTarget(const std::string& url) {
  std::string rest = url;
  if (rest.starts_with("http://")) {
    rest.erase(0, 7);
  } else if (rest.find("://") != std::string::npos) {
    return Error(fmt::format("目标地址只支持 http://: {}", url));
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Trailing slashes are gone by now, so a slash still here starts a path, which a target may not
  // have.
  if (rest.empty() || rest.find('/') != std::string::npos) return Error(fmt::format("目标地址格式错误: {}", url));
  Target t{url, rest, "8201"};
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return Error(fmt::format("目标地址格式错误: {}", url));
    t.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Error(fmt::format("目标地址格式错误: {}", url));
      t.port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    t.host = rest.substr(0, colon);
    t.port = rest.substr(colon + 1);
  }
  if (t.host.empty() || t.port.empty()) return Error(fmt::format("目标地址格式错误: {}", url));
  return t;
}

Result<std::vector<Target>> targetsFromDns(const std::string& nameAndPort) {
  const size_t colon = nameAndPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == nameAndPort.size()) {
    return Error(fmt::format("--targets-from-dns 应为 NAME:PORT: {}", nameAndPort));
  }
  const std::string name = nameAndPort.substr(0, colon), port = nameAndPort.substr(colon + 1);
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto found = resolver.resolve(name, port, ec);
  if (ec) return Error(fmt::format("无法解析 {}: {}", name, ec.message()));
  std::vector<Target> targets;
  std::set<std::string> seen;
  for (const auto& entry : found) {
    const std::string address = entry.endpoint().address().to_string();
    // A resolver can list one address several times; the first one keeps its place.
    if (!seen.insert(address).second) continue;
    const bool v6 = entry.endpoint().address().is_v6();
    // Only the URL needs the brackets round an IPv6 address; host stays bare, as the resolver
    // takes it.
    targets.push_back(Target{fmt::format("http://{}:{}", v6 ? "[" + address + "]" : address, port), address, port});
  }
  if (targets.empty()) return Error(fmt::format("{} 没有地址", name));
  return targets;
}

Reply send(const Target& target, const Request& request) {
  // Asynchronous steps on a context of the call's own, so that the stream's
  // expiry bounds each of them: the connect by its own time-out, the
  // request and the whole reply by one deadline. A target that accepts and
  // never answers, or drips its answer, ends in the deadline.
  Reply reply;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    boost::system::error_code ec;
    const auto endpoints = resolver.resolve(target.host, target.port, ec);
    if (ec) {
      reply.error = fmt::format("无法解析 {}: {}", target.host, ec.message());
      return reply;
    }
    // Counted from after the look-up: with 10 s in all and 3 s to connect, a connect that took 2 s
    // leaves 8 s for the exchange.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    stream.expires_after(std::min(request.connectTimeout, request.timeout));
    stream.async_connect(endpoints, [&ec](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
    io.run();
    if (ec) {
      reply.error = ec == beast::error::timeout
                        ? fmt::format("{} s 内无法连接", std::min(request.connectTimeout, request.timeout).count())
                        : fmt::format("无法连接: {}", ec.message());
      return reply;
    }
    http::request<http::string_body> req{request.method == "POST" ? http::verb::post : http::verb::get, request.path,
                                         11};
    req.set(http::field::host, target.host);
    req.set(http::field::user_agent, "devuvivictl");
    if (!request.token.empty()) req.set(http::field::authorization, "Bearer " + request.token);
    if (request.jsonBody) {
      req.set(http::field::content_type, "application/json");
      req.body() = *request.jsonBody;
    }
    // Sets the length header from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    stream.expires_at(deadline);
    http::async_write(stream, req, [&](const boost::system::error_code& e, size_t) {
      ec = e;
      // The read starts only after a whole write, so ec keeps the first failure of the two.
      if (!ec) http::async_read(stream, buffer, res, [&ec](const boost::system::error_code& r, size_t) { ec = r; });
    });
    // The first run ended for want of work and left the context stopped; without the restart the
    // next run would return at once, with nothing sent.
    io.restart();
    io.run();
    if (ec) {
      reply.error = ec == beast::error::timeout ? fmt::format("{} s 内没有回复", request.timeout.count())
                                                : fmt::format("没有回复: {}", ec.message());
      return reply;
    }
    reply.status = static_cast<int>(res.result_int());
    reply.body = trimmed(res.body());
    // The reply is complete here, so an error of the shutdown is not looked at.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.error = e.what();
  }
  return reply;
}

std::vector<Reply> sendToAll(const std::vector<Target>& targets, const Request& request) {
  std::vector<std::future<Reply>> pending;
  pending.reserve(targets.size());
  // The references stay valid because each future is waited for before this function returns.
  for (const Target& t : targets) pending.push_back(std::async(std::launch::async, [&t, &request] { return send(t, request); }));
  std::vector<Reply> replies;
  replies.reserve(targets.size());
  for (auto& p : pending) replies.push_back(p.get());
  return replies;
}

}  // namespace uvivi::ctl
