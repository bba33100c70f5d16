// Writing a JSON value and reading the text back gives the same value and
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/json/json_text.h"
#include "core/service/json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = uvivi::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto text = uvivi::writeJson(doc.value());
  if (!text.ok()) std::abort();  // parsed values are finite
  auto back = uvivi::parseJson(text.value());
  if (!back.ok() || back.value() != doc.value()) std::abort();
  // Writing is stable: the text read back writes the same text (-0 included).
  auto again = uvivi::writeJson(back.value());
  if (!again.ok() || again.value() != text.value()) std::abort();
  return 0;
}
