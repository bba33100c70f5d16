// The control command's side of HTTP: one request to one service, or the
// same request to several at once (a thread each: a command line's worth of
// targets). Each reply keeps the service's own status and text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/service/common/result.h"

namespace uvivi::ctl {

// "http://host:port" (the scheme and the port are optional: http, 8201).
struct Target {
  std::string url;  // as given, for the lines of the output
  std::string host;
  std::string port;
};
Result<Target> parseTarget(const std::string& url);

// Every address `name` resolves to (a headless Service's pods), each a
// target on `port`, in the resolver's order without repeats.
Result<std::vector<Target>> targetsFromDns(const std::string& nameAndPort);

struct Request {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::optional<std::string> jsonBody;
  std::string token;  // "Authorization: Bearer <token>" when not empty
  std::chrono::seconds timeout{10};         // the whole request, from the connect to the reply's last byte
  std::chrono::seconds connectTimeout{10};  // the TCP connect alone (within `timeout`)
};

struct Reply {
  int status = 0;  // 0: no reply (the error says why)
  std::string body;
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
};

// Never takes longer than the request's time-outs (past the name look-up):
// a target that does not connect in time, or does not send its whole reply
// in time, gives a reply without status and "<n> s 内无法连接" or
// "<n> s 内没有回复".
Reply send(const Target& target, const Request& request);
// The same request to every target at once; the replies in their order.
std::vector<Reply> sendToAll(const std::vector<Target>& targets, const Request& request);

}  // namespace uvivi::ctl
