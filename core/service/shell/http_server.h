// The HTTP interface on port 8201: POST /start, POST /stop, GET /allStatus,
// POST /setSpeed. Every method of a known path reaches its handler, which
// checks the method; other paths get 404. Each connection is served on a
// thread of its own, so a start that waits for its start time never delays
// the status endpoint. Request bodies above 1 MiB are refused with 413.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/service/common/result.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace uvivi {

class ServiceState;

inline constexpr size_t maxRequestBody = 1 << 20;

void allStatusHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res);
void setSpeedHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res);
void startHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res);
void stopHandler(ServiceState& state, const httplib::Request& req, httplib::Response& res);

// The reply of every refusal: status, plain text, nosniff, message + newline.
void writePlainTextError(httplib::Response& res, int status, const std::string& message);

class HttpService {
 public:
  explicit HttpService(ServiceState& state);
  ~HttpService();

  // Binds to all local addresses; the error is the listener's text.
  Status bind(int port);
  // Serves until stop(); blocks.
  void serve();
  // True once serve() accepts connections; false after `timeout`.
  bool waitUntilServing(std::chrono::milliseconds timeout);
  void stop();

 private:
  ServiceState& state_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace uvivi
