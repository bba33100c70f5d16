// Reading template files never crashes; a loaded template copies cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/datafiles/event_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = uvivi::parseEventTemplates(std::string(reinterpret_cast<const char*>(data), size));
  // Text that is refused is a normal outcome; only accepted templates are checked.
  if (!set.ok()) return 0;
  uvivi::Logger log(uvivi::Logger::Mode::kDiscard);
  for (const auto& [type, events] : set.value()) {
    for (const auto& event : events) {
      auto copy = uvivi::cloneEvent(event, log);
      // An event that is not an object, such as null, may give no copy. For an object a missing
      // copy is a failure.
      if (event.is_object() && !copy) std::abort();
    }
  }
  return 0;
}
