/*
 * Checks two passes over a template text: filling in {vin}, {id} and {route} for one truck, and
 * finding the first braced name that is none of these. In both, braces that enclose no such name
 * are plain text, which lets JSON templates through.
 */
#include "core/service/text/placeholders.h"

#include <gtest/gtest.h>

namespace uvivi {
namespace {

TEST(PlaceholdersTest, FillsEachPlaceholderAndKeepsEveryOtherCharacter) {
  const PlaceholderValues truck{"LHGCM82633A000007", 7, "route2"};
  const struct {
    const char* text;
    const char* filled;
  } cases[] = {
      {"vehicle/sim/data", "vehicle/sim/data"},
      {"fleet/{vin}/telemetry", "fleet/LHGCM82633A000007/telemetry"},
      {"{route}/{id}/{id}", "route2/7/7"},
      {"{vin}", "LHGCM82633A000007"},
      {"{\"id\":{id},\"state\":\"gone\"}", "{\"id\":7,\"state\":\"gone\"}"},
      {"open { and {vi} and {vin", "open { and {vi} and {vin"},
      {"}{id}{", "}7{"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fillPlaceholders(c.text, truck), c.filled) << c.text;
}

TEST(PlaceholdersTest, NamesTheFirstUnknownPlaceholderOnly) {
  // Names match whole and by case, so {Route} and {vin_} are both unknown and the earlier is
  // returned; empty means none.
  const struct {
    const char* text;
    const char* unknown;
  } cases[] = {
      {"fleet/{vin}/{id}/{route}", ""},
      {"fleet/{vim}/x", "{vim}"},
      {"{id}/{Route}/{vin_}", "{Route}"},
      {"{\"id\":{id}}", ""},  // JSON braces are text
      {"a{b c}", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unknownPlaceholder(c.text), c.unknown) << c.text;
}

}  // namespace
}  // namespace uvivi
