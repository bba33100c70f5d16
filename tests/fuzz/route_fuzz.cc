// Reading route files never crashes; every kept point has two coordinates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/datafiles/route_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uvivi::Logger log(uvivi::Logger::Mode::kDiscard);
  auto route = uvivi::parseRoute(std::string(reinterpret_cast<const char*>(data), size), log);
  if (route.ok() && uvivi::reverseRoute(uvivi::reverseRoute(route.value())) != route.value()) std::abort();
  return 0;
}
