// Reading time-stamp text never crashes; what it accepts writes back to a
// 19-character time stamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/text/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = uvivi::parseTimestamp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.ok() && t.value().seconds > 0 && uvivi::timestampText(t.value()).size() != 19) std::abort();
  return 0;
}
