/*
 * Sends HTTP requests as text over a TCP socket and lets Boost.Beast parse the replies. send() and
 * PostChunked() build the request, and exchange() reads the reply, decides whether to try once
 * more and whether the connection stays open. conn_ holds the descriptor together with the bytes
 * read past the last reply, so resetting it drops both. The raw functions open sockets of their
 * own and leave that state alone.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/http.hpp>

namespace uvivi::testing {
namespace {

namespace http = boost::beast::http;

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads what is there within `timeout`: > 0 bytes, 0 at end of stream, -1 on
// error or time-out.
ssize_t readSome(int fd, char* buf, size_t len, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return -1;
  const ssize_t n = ::recv(fd, buf, len, 0);
  return n < 0 ? -1 : n;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string HttpReply::get_header_value(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return {};
}

int openConnection(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    ::freeaddrinfo(found);
    return -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Owns the descriptor, so conn_.reset() is how the client closes its connection.
struct HttpClient::Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::string pending;  // bytes read beyond the last reply
};

HttpClient::HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
// Defined here because unique_ptr needs the complete Connection type to delete it.
HttpClient::~HttpClient() = default;

void HttpClient::set_read_timeout(int seconds, int microseconds) {
  // Rounds down to whole milliseconds: 1 s and 500000 us give 1500, but 500 us alone gives 0,
  // which does not wait at all.
  readTimeout_ = std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

bool HttpClient::connect() {
  const int fd = openConnection(host_, port_);
  if (fd < 0) return false;
  // Small writes leave at once instead of waiting for earlier ones to be acknowledged; PostChunked
  // sends its head and chunks separately.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn_ = std::make_unique<Connection>(fd);
  return true;
}

HttpResult HttpClient::send(const std::string& method, const std::string& path,
                            const std::optional<std::string>& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) + "\r\n";
  for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  if (!keepAlive_) request += "Connection: close\r\n";
  request += "\r\n";
  if (body) request += *body;
  return exchange(request, method == "HEAD");
}

// Chunks are used up as they are sent, so this request cannot be repeated. The empty request
// handed to exchange() means there is nothing to write and rules out a second attempt.
HttpResult HttpClient::PostChunked(const std::string& path, const std::function<std::string()>& next) {
  if (!conn_ && !connect()) return std::nullopt;
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host_ +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  bool sent = sendAll(conn_->fd, head);
  while (sent) {
    const std::string chunk = next();
    char size[32];
    // The size is in hexadecimal: 26 bytes give "1a". An empty chunk becomes "0" and two line
    // ends, which closes the body, so it has to be sent before the loop stops.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    sent = sendAll(conn_->fd, size + chunk + "\r\n");
    if (chunk.empty()) break;
  }
  // The server may refuse and close before everything was sent: its reply
  // is still there to read.
  return exchange("", false);
}

HttpResult HttpClient::exchange(const std::string& request, bool head) {
  // A kept connection that the server closed while it was idle fails on the
  // first read or write; the request then goes once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before connecting: a failure on a new connection cannot come from the server's idle
    // close, so it is not retried.
    const bool fresh = !conn_;
    if (!conn_ && !connect()) return std::nullopt;
    if (!request.empty() && !sendAll(conn_->fd, request) && !fresh) {
      conn_.reset();
      continue;
    }
    // On a fresh connection a failed send may still have a reply to read:
    // the server refused the request before it was all sent.
    http::response_parser<http::string_body> parser;
    // Beast's default limit would turn a large reply into an error.
    parser.body_limit(boost::none);
    // A reply to HEAD may announce a length but has no body; without this the parser would wait
    // for one.
    parser.skip(head);
    boost::system::error_code ec;
    // Bytes left from the last read are the start of this reply and count as received.
    std::string buffered = std::move(conn_->pending);
    bool gotAny = !buffered.empty();
    bool retry = false;
    while (!parser.is_done()) {
      if (!buffered.empty()) {
        const size_t used = parser.put(boost::asio::buffer(buffered), ec);
        buffered.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          conn_.reset();
          return std::nullopt;
        }
        // The parser may leave an incomplete piece unused. While it makes progress it is called
        // again; once it takes nothing, more bytes are needed.
        if (parser.is_done() || used > 0) continue;
      }
      char buf[65536];
      const ssize_t n = readSome(conn_->fd, buf, sizeof buf, readTimeout_);
      if (n == 0) {
        // The end of a reply without a length; the parser would take an
        // end before any byte for an empty reply.
        if (gotAny) {
          // Completes a reply whose body runs to the close. One cut short of its Content-Length
          // stays unfinished and yields no result below.
          parser.put_eof(ec);
          if (!ec && parser.is_done()) break;
        }
        conn_.reset();
        // Sent again just when a reused connection ended without a single byte; after a partial
        // reply the server may already have acted on the request.
        retry = !gotAny && !fresh && !request.empty();
        break;
      }
      if (n < 0) {
        // Read before the reset, because closing the descriptor may change errno.
        const bool reset = errno == ECONNRESET;
        conn_.reset();
        retry = reset && !gotAny && !fresh && !request.empty();
        if (retry) break;
        return std::nullopt;
      }
      gotAny = true;
      buffered.append(buf, static_cast<size_t>(n));
    }
    if (retry) continue;
    if (!parser.is_done()) return std::nullopt;
    auto message = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(message.result_int());
    reply.body = std::move(message.body());
    for (const auto& field : message) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // conn_ is already gone when the reply ended with the stream.
    if (conn_) conn_->pending = std::move(buffered);
    if (!message.keep_alive() || !keepAlive_) conn_.reset();
    return reply;
  }
  return std::nullopt;
}

int RawExchange::status() const {
  // "HTTP/1.1 200" is 12 characters long, with the code at offset 9.
  if (text.size() < 12 || text.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(text.c_str() + 9);
}

RawExchange rawExchange(const std::string& host, int port, const std::string& bytes,
                        std::chrono::milliseconds timeout, bool halfClose) {
  RawExchange out;
  const int fd = openConnection(host, port);
  if (fd < 0) return out;
  sendAll(fd, bytes);  // the server may close before everything was sent
  // The server sees the end of the input but can still send its reply.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole exchange, while the client's read timeout starts anew with each
  // read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const ssize_t n = readSome(fd, buf, sizeof buf, left);
    if (n == 0) {
      out.closed = true;
      break;
    }
    if (n < 0) {
      // A reset also means the server closed, for instance with some of the bytes still unread.
      if (errno == ECONNRESET) out.closed = true;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace uvivi::testing
