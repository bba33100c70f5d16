// Writing a JSON value and reading the text back gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/common/json_text.h"
#include "core/service/datafiles/json_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = uvivi::parseDataJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto text = uvivi::writeJson(doc.value());
  if (!text.ok()) std::abort();  // parsed values are finite
  auto back = uvivi::parseDataJson(text.value());
  if (!back.ok() || back.value() != doc.value()) std::abort();
  return 0;
}
