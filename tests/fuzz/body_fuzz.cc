// Reading request bodies into both records never crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/service/shell/body_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view of the fuzzer's bytes, not a copy; it is used only during this call.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string a, b, c, d;
  double f = 0, l = 0, m = 0;
  int64_t n = 0;
  // Text, double and integer targets are all present, so each kind of conversion gets input.
  const uvivi::BodyField start[] = {{"main_order_number", &a}, {"start_date_time", &b}, {"end_date_time", &c},
                                    {"frequency", &f},         {"load_weight", &l},     {"truck_count", &n},
                                    {"coal_pickup_order", &d}};
  (void)uvivi::readBody(body, start);
  // The same body is read again with a single field, and errors are ignored because most inputs
  // are malformed.
  const uvivi::BodyField speed[] = {{"multiplier", &m}};
  (void)uvivi::readBody(body, speed);
  return 0;
}
