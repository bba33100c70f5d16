// devuvivictl capture: what a broker delivers, written as it arrives to a
// line file (zstd frames): one JSON line per message with its arrival time
// ("t", Unix milliseconds), "topic", "payload_hash" (XXH64, as the
// truth of a run names it) and "payload". It reconnects by itself and says
// so; Ctrl-C, SIGTERM or the end of --duration close the file cleanly. A
// progress line every few seconds goes to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace uvivi::ctl {

struct CaptureOptions {
  std::string broker;  // HOST:PORT
  std::string user;
  std::string passwordFile;  // the password, in a file of its own (never on the command line)
  std::string tlsCa, tlsCert, tlsKey;
  bool tlsInsecure = false;
  std::vector<std::string> topics;  // topic filters; none: "#"
  int qos = 2;  // the most a subscription takes: each message comes at the QoS it was published with
  std::string protocol = "3.1.1";
  std::string out;
  double durationS = 0;  // 0: until interrupted
  std::chrono::milliseconds progressEvery{5000};
  bool onSignals = true;  // SIGINT and SIGTERM end it
  // When given, it ends within a tenth of a second of this turning true
  // (a caller of its own: a test).
  const std::atomic<bool>* endWhen = nullptr;
  // When given, counts the messages received (for that caller).
  std::atomic<uint64_t>* receivedCount = nullptr;
};

// The subcommand and its options, filled into `options`.
CLI::App* addCaptureCommand(CLI::App& app, CaptureOptions& options);

// 0 once the file is closed whole; 1 when the broker could not be used or
// the file not written; 2 for options it cannot use (nothing is written).
int runCapture(const CaptureOptions& options, std::ostream& out, std::ostream& err);

}  // namespace uvivi::ctl
