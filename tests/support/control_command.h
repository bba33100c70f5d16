// devuvivictl run in the test's process, as its main() runs it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "core/service/ctl/commands.h"

namespace uvivi::testing {

struct CommandOutcome {
  int status;
  std::string out, err;
};

// devuvivictl with `args`, with no environment.
inline CommandOutcome runControlCommand(std::vector<std::string> args) {
  args.insert(args.begin(), "devuvivictl");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = ctl::runControl(static_cast<int>(argv.size()), argv.data(), out, err,
                                     [](const char*) -> const char* { return nullptr; });
  return {status, out.str(), err.str()};
}

}  // namespace uvivi::testing
