// A small blocking HTTP/1.1 client for tests: one connection, kept open
// between requests unless the server closes it (then the next request opens
// a new one), plus raw exchanges for requests no client library would send.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace uvivi::testing {

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, by name in any letter case; "" when absent.
  std::string get_header_value(const std::string& name) const;
};

// Empty when the request could not be sent or no reply came.
using HttpResult = std::optional<HttpReply>;

class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void set_read_timeout(int seconds, int microseconds = 0);
  void set_keep_alive(bool on) { keepAlive_ = on; }

  HttpResult Get(const std::string& path) { return send("GET", path, std::nullopt); }
  HttpResult Head(const std::string& path) { return send("HEAD", path, std::nullopt); }
  HttpResult Options(const std::string& path) { return send("OPTIONS", path, std::nullopt); }
  HttpResult Delete(const std::string& path) { return send("DELETE", path, std::nullopt); }
  HttpResult Post(const std::string& path, const std::string& body, const std::string& contentType) {
    return send("POST", path, body, {{"Content-Type", contentType}});
  }
  HttpResult Put(const std::string& path, const std::string& body, const std::string& contentType) {
    return send("PUT", path, body, {{"Content-Type", contentType}});
  }
  // A POST without a body: neither Content-Length nor Transfer-Encoding.
  HttpResult PostBodiless(const std::string& path) { return send("POST", path, std::nullopt); }
  // A chunked POST whose chunks come from `next` until it returns "".
  HttpResult PostChunked(const std::string& path, const std::function<std::string()>& next);

  // Any method token; a body (with its Content-Length) when given.
  HttpResult send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Connection;
  bool connect();
  HttpResult exchange(const std::string& request, bool head);

  std::string host_;
  int port_;
  std::chrono::milliseconds readTimeout_{30000};
  bool keepAlive_ = true;
  std::unique_ptr<Connection> conn_;
};

// Connects to host:port (an IPv4 or IPv6 literal), sends `bytes` (then
// ends its sending side when `halfClose`) and returns everything the server
// sent until it closed the connection or `timeout` passed; `closed` tells
// which. Empty `text` with closed false also means the connection failed.
struct RawExchange {
  std::string text;
  bool closed = false;
  int status() const;  // the status code of the first reply, 0 if none
};
RawExchange rawExchange(const std::string& host, int port, const std::string& bytes,
                        std::chrono::milliseconds timeout, bool halfClose = false);

// Opens a TCP connection and leaves it to the caller (a descriptor; -1 on
// failure). For tests that hold idle or half-sent connections.
int openConnection(const std::string& host, int port);

}  // namespace uvivi::testing
