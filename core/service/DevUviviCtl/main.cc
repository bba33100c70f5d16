// The process entry of devuvivictl, the control command of one service or
// of several shards (see core/service/ctl/commands.h).
#include <cstdlib>
#include <iostream>

#include "core/service/ctl/commands.h"

int main(int argc, char** argv) {
  return uvivi::ctl::runControl(argc, argv, std::cout, std::cerr,
                                [](const char* name) -> const char* { return std::getenv(name); });
}
