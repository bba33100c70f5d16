// Listening ports for tests that serve HTTP in their own process (in the
// host's network): one per process and offset, below the kernel's range of
// ephemeral ports (32768 on), where an outgoing connection of any other
// test could hold the same port for a moment.
#pragma once

#include <unistd.h>

namespace uvivi::testing {

inline int testListenPort(int offset = 0) { return 20000 + static_cast<int>((::getpid() * 7 + offset) % 12000); }

}  // namespace uvivi::testing
