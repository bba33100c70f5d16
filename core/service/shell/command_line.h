// The service's command-line options, each also given by an environment
// variable (the option wins):
//   --listen HOST:PORT  UVIVI_LISTEN      default ":8201" (every address)
//   --data-dir DIR      UVIVI_DATA_DIR    default "./data"
//   --config-dir DIR    UVIVI_CONFIG_DIR  default "./config"; when given, not
//                                         empty (else exit 1)
//   --help, --version
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/common/result.h"

namespace uvivi {

struct ListenAddress {
  std::string text = ":8201";  // as given: the start-up line shows it
  std::string host;            // empty: every address, IPv6 and IPv4
  int port = 8201;
};

// "HOST:PORT", "[IPv6]:PORT" or ":PORT".
Result<ListenAddress> parseListenAddress(const std::string& text);

// The most event loops that carry trucks.
inline constexpr int64_t kMaxLoops = 64;

// The CPUs this process may run on.
int64_t usableCpus();

// A number of loops as the settings give it: a whole number from 1 to
// kMaxLoops, or "auto" (the usable CPUs, at most kMaxLoops). None for any
// other text.
std::optional<int64_t> loopsOf(std::string_view text);

struct CommandLine {
  ListenAddress listen;
  // --loops, else UVIVI_LOOPS, as given (a valid text for loopsOf); empty:
  // the settings file's.
  std::string loops;
  // --runs-dir, else UVIVI_RUNS_DIR; empty: the settings file's.
  std::string runsDir;
  // --log-format, else UVIVI_LOG_FORMAT ("text" or "json"); empty: the
  // settings file's.
  std::string logFormat;
  std::string dataDir = "./data";
  std::string configDir = "./config";
  // What named the settings directory ("--config-dir", "UVIVI_CONFIG_DIR"),
  // empty for the default: a directory named must exist.
  std::string configDirGiven;
  bool dataDirGiven = false;  // by the option or its variable
  // The environment variables that gave a value, in order.
  std::vector<std::string> fromEnvironment;
};

// What the process does after reading its options: go on with them, or end
// at once with `exitCode` after writing `output` (to standard output when
// the code is 0, else to standard error).
struct CommandLineOutcome {
  std::optional<CommandLine> options;
  int exitCode = 0;
  std::string output;
};

CommandLineOutcome parseCommandLine(int argc, const char* const* argv,
                                    const std::function<const char*(const char*)>& environment);

}  // namespace uvivi
