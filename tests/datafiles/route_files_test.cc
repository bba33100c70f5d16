/*
 * Checks how route text in three formats, plain JSON arrays, GeoJSON and GPX, becomes a list of
 * points, and pins the exact log lines and error messages. Some tests go through a real file with
 * loadRouteFromFile, others hand text straight to parseRoute, which shows what the file step adds:
 * the path line in the log and the path in GeoJSON errors. Plain JSON is lenient and skips points
 * with too few values, while GeoJSON and GPX fail on a bad point.
 */
#include "core/service/datafiles/route_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "core/service/datafiles/files.h"

#include "tests/support/captured_log.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using testing::TempDir;

class RouteFilesTest : public ::testing::Test {
 protected:
  // Each call overwrites the same route.json, so a test can load many texts in a loop, but
  // captured_ keeps the lines of the earlier calls.
  Result<RouteList> load(const std::string& content) {
    dir_.write("route.json", content);
    return loadRouteFromFile(dir_.file("route.json"), log_);
  }
  TempDir dir_;
  // Must stay above log_: members are initialised in declaration order, and log_ is built from
  // this object.
  testing::CapturedLog captured_;
  Logger log_{captured_};
};

// The entry at index 1 has a single value and is dropped, so the log says 4 parsed but 3
// converted. A missing third value becomes 0, 7.9 is cut to 7, and a fourth value is ignored.
TEST_F(RouteFilesTest, ReadsPointsSkipsShortOnesAndLogsCounts) {
  auto route = load("[[1.5, 2.5], [3], [4.5, 5.5, 7.9], [6, 7, 8, 9]]");
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route.value(), (RouteList{{1.5, 2.5, 0}, {4.5, 5.5, 7}, {6, 7, 8}}));
  EXPECT_EQ(captured_.lines(), (std::vector<std::string>{
                              "加载路线文件: " + dir_.file("route.json"),
                              "成功解析 JSON 路线数据，包含 4 个点",
                              "跳过第 1 个点，因为数据不足: [3]",
                              "转换后的 RoutePoint 数量: 3",
                          }));
}

// A null reads as an empty route, a point with no values (skipped) or a coordinate of 0, depending
// on where it stands. The third value is cut towards zero, so -2.7 gives -2, and one that doesn't
// fit int64_t gives its minimum. 9223372036854775807 ends there too: as a double it rounds up to
// 2^63, one past the largest int64_t.
TEST_F(RouteFilesTest, EdgeCasesAsOneTable) {
  const struct {
    const char* content;
    RouteList expected;
    std::vector<std::string> skips;
  } cases[] = {
      {"[]", {}, {}},
      {"null", {}, {}},
      {"[[1, 2], null]", {{1, 2, 0}}, {"跳过第 1 个点，因为数据不足: []"}},
      {"[[1, null]]", {{1, 0, 0}}, {}},
      {"[[1, 2, -2.7], [1, 2, 1e300], [1, 2, -9223372036854775808]]",
       {{1, 2, -2}, {1, 2, std::numeric_limits<int64_t>::min()}, {1, 2, std::numeric_limits<int64_t>::min()}},
       {}},
      {"[[0.1, 0.2, 9223372036854775807]]", {{0.1, 0.2, std::numeric_limits<int64_t>::min()}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto route = load(c.content);
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route.value(), c.expected);
    for (const auto& skip : c.skips) EXPECT_EQ(captured_.countLines(skip), 1u);
  }
}

TEST_F(RouteFilesTest, UnreadableFilesFailWithTheirMessage) {
  // The fourth value in [1, 2, 3, 1e400] would be ignored, yet it still fails the load because it
  // overflows a double. A byte order mark is refused before JSON, though accepted before GPX.
  const char* invalid[] = {"{}",           "[[\"a\", 1]]", "[1, 2]",       "[[1, 2]] x", "",
                           "[[1, 1e400]]", "[[1, true]]",  "[[1, 2, 3, 1e400]]", "\xef\xbb\xbf[[1, 2]]"};
  for (const char* content : invalid) {
    SCOPED_TRACE(content);
    auto route = load(content);
    ASSERT_FALSE(route.ok());
    EXPECT_TRUE(route.error().message().starts_with("无法解析 JSON 数据: ")) << route.error().message();
  }
  auto missing = loadRouteFromFile(dir_.file("none.json"), log_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "无法读取文件 " + dir_.file("none.json") + ": open " + dir_.file("none.json") + ": no such file or directory");
}

// Offsets count bytes from zero: in the second case the stray bracket follows 14 characters, and
// it is reported instead of the string at offset 9.
TEST_F(RouteFilesTest, ParseErrorsComeBeforeShapeErrors) {
  // As with one reader for the whole document: a syntax error anywhere wins
  // over a point of the wrong kind before it.
  const struct {
    const char* content;
    std::string message;
  } cases[] = {
      {R"([[1, 2], "x"])", "json: cannot unmarshal string into a route point"},
      {R"([[1, 2], "x"] [)", "invalid character '[' after top-level value (offset 14)"},
      {R"([[1, {}], [1, 2])", "unexpected EOF"},
      {R"({"a": 1})", "json: cannot unmarshal object into a route"},
      {R"({"a" 1})", "invalid character '1' after object key (offset 5)"},
      {R"([[1, 2], [3, 4e999]])", "number 4e999 is out of the range of a double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto route = load(c.content);
    ASSERT_FALSE(route.ok());
    EXPECT_EQ(route.error().message(), "无法解析 JSON 数据: " + c.message);
  }
}

// Points come out as longitude, latitude, 0: an elevation such as 1200 is dropped, and GPX's lat
// 40.25 and lon 110.5 give {110.5, 40.25, 0}. Track points win over route points, wpt elements are
// left out, and blanks round an attribute's number are allowed.
TEST_F(RouteFilesTest, GeoJsonAndGpxAreReadByTheirContentInOrder) {
  const struct {
    const char* content;
    RouteList expected;
    const char* format;
  } cases[] = {
      {R"({"type": "LineString", "coordinates": [[110.5, 40.25, 1200], [110.6, 40.3]]})",
       {{110.5, 40.25, 0}, {110.6, 40.3, 0}}, "GeoJSON"},
      {R"({"type": "MultiLineString", "coordinates": [[[1, 2], [3, 4]], [[5, 6]]]})",
       {{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}, "GeoJSON"},
      {R"({"type": "Feature", "properties": {"name": "矿区"}, "geometry": {"type": "LineString", "coordinates": [[1, 2], [3, 4]]}})",
       {{1, 2, 0}, {3, 4, 0}}, "GeoJSON"},
      // Lines joined in order; a point feature and a null geometry are skipped.
      {R"({"type": "FeatureCollection", "features": [
           {"type": "Feature", "geometry": {"type": "Point", "coordinates": [9, 9]}},
           {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1, 2], [3, 4]]}},
           {"type": "Feature", "geometry": null},
           {"type": "Feature", "geometry": {"type": "MultiLineString", "coordinates": [[[5, 6]], [[7, 8]]]}}]})",
       {{1, 2, 0}, {3, 4, 0}, {5, 6, 0}, {7, 8, 0}}, "GeoJSON"},
      {R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="9" lon="9"/>
  <trk><name>一号线</name>
    <trkseg><trkpt lat="40.25" lon="110.5"><ele>1200</ele></trkpt><trkpt lat="40.3" lon="110.6"/></trkseg>
    <trkseg><trkpt lat=" 41 " lon="111"/></trkseg>
  </trk>
  <rte><rtept lat="1" lon="1"/></rte>
</gpx>)",
       {{110.5, 40.25, 0}, {110.6, 40.3, 0}, {111, 41, 0}}, "GPX"},
      // No track: the route's points. GPX 1.0 and a prefixed namespace too.
      {"\xef\xbb\xbf<gpx version=\"1.0\"><rte><rtept lat=\"1\" lon=\"2\"/><rtept lat=\"3\" lon=\"4\"/></rte></gpx>",
       {{2, 1, 0}, {4, 3, 0}}, "GPX"},
      {R"(<g:gpx xmlns:g="http://www.topografix.com/GPX/1/1"><g:trk><g:trkseg><g:trkpt lat="5" lon="6"/></g:trkseg></g:trk></g:gpx>)",
       {{6, 5, 0}}, "GPX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A fresh log for each case lets the whole list of lines be compared.
    testing::CapturedLog captured;
    Logger log(captured);
    auto route = parseRoute(c.content, log);
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route.value(), c.expected);
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{fmt::format("成功解析 {} 路线数据，包含 {} 个点", c.format, c.expected.size()),
                                        fmt::format("转换后的 RoutePoint 数量: {}", c.expected.size())}));
  }
}

TEST_F(RouteFilesTest, UnreadableGeoJsonAndGpxNameWhatIsWrongAndWhere) {
  const struct {
    const char* content;
    std::string message;
  } cases[] = {
      {R"({"type": "Point", "coordinates": [1, 2]})", "无法解析 GeoJSON 数据: Point 中没有 LineString 或 MultiLineString"},
      {R"({"type": "LineString", "coordinates": [[1, 2], [3]]})",
       "无法解析 GeoJSON 数据: LineString.coordinates[1] 必须是 [经度, 纬度] 或 [经度, 纬度, 高程]"},
      {R"({"type": "LineString"})", "无法解析 GeoJSON 数据: LineString.coordinates 是必填字段"},
      {R"({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "LineString", "coordinates": [["a", 1]]}}]})",
       "无法解析 GeoJSON 数据: features[0].geometry.coordinates[0] 必须是 [经度, 纬度] 或 [经度, 纬度, 高程]"},
      {R"({"type": "FeatureCollection", "features": [{"geometry": {}}]})", "无法解析 GeoJSON 数据: features[0] 必须是 Feature"},
      {R"({"type": "FeatureCollection"})", "无法解析 GeoJSON 数据: features 必须是 Feature 的列表"},
      {"<gpx>\n  <trk><trkseg><trkpt lat=\"1\" lon=\"2\"></trkseg></trk></gpx>",
       "无法解析 GPX 数据: 第 2 行第 41 列: mismatched tag"},
      {"<gpx><trk><trkseg>\n<trkpt lat=\"95\" lon=\"2\"/></trkseg></trk></gpx>",
       "无法解析 GPX 数据: 第 2 行第 1 列: trkpt 缺少有效的 lat (-90 到 90) 或 lon (-180 到 180)"},
      {R"(<gpx><rte><rtept lat="1"/></rte></gpx>)",
       "无法解析 GPX 数据: 第 1 行第 11 列: rtept 缺少有效的 lat (-90 到 90) 或 lon (-180 到 180)"},
      {R"(<kml><trkpt lat="1" lon="2"/></kml>)", "无法解析 GPX 数据: 第 1 行第 1 列: 根元素必须是 gpx"},
      {R"(<gpx version="1.1"><wpt lat="1" lon="2"/></gpx>)", "无法解析 GPX 数据: GPX 中没有轨迹点或路线点"},
      {"<gpx", "无法解析 GPX 数据: 第 1 行第 1 列: unclosed token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto route = parseRoute(c.content, log_);
    ASSERT_FALSE(route.ok());
    EXPECT_EQ(route.error().message(), c.message);
  }
  // A file's errors name it.
  auto route = load(R"({"type": "LineString"})");
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().message(), "无法解析 GeoJSON 数据 " + dir_.file("route.json") + ": LineString.coordinates 是必填字段");
}

// The second skip is logged as 100001 although the result still has 100000 points: the index is
// the place in the input, not in the result.
TEST_F(RouteFilesTest, ManyPointsLoadInOrderWithTheirSkips) {
  std::string content = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) content += ',';
    // The ".5" is joined on as text, so the last good entry reads 99999.5, -99999, 4. Plain JSON
    // coordinates aren't held to degree ranges, so it loads.
    content += fmt::format("[{}.5,{},{}]", i, -i, i % 7);
  }
  content += ",[1],[],null]";
  auto route = load(content);
  ASSERT_TRUE(route.ok()) << route.error().message();
  ASSERT_EQ(route.value().size(), 100000u);
  EXPECT_EQ(route.value()[99999], (RoutePoint{99999.5, -99999, 99999 % 7}));
  EXPECT_EQ(captured_.lines(), (std::vector<std::string>{
                              "加载路线文件: " + dir_.file("route.json"),
                              "成功解析 JSON 路线数据，包含 100003 个点",
                              "跳过第 100000 个点，因为数据不足: [1]",
                              "跳过第 100001 个点，因为数据不足: []",
                              "跳过第 100002 个点，因为数据不足: []",
                              "转换后的 RoutePoint 数量: 100000",
                          }));
}

TEST_F(RouteFilesTest, AFifoOrAnOversizedFileIsRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // loader that treated it like a plain file would hang the test.
  ASSERT_EQ(::mkfifo(dir_.file("fifo.json").c_str(), 0644), 0);
  auto fifo = loadRouteFromFile(dir_.file("fifo.json"), log_);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(),
            "无法读取文件 " + dir_.file("fifo.json") + ": read " + dir_.file("fifo.json") + ": not a regular file");
  // The brackets make the file two bytes larger than the limit. Its text would be a valid empty
  // route, so only the size can cause the failure.
  dir_.write("big.json", "[" + std::string(kMaxDataFileBytes, ' ') + "]");
  auto big = loadRouteFromFile(dir_.file("big.json"), log_);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().message().ends_with(": file is larger than 64 MiB")) << big.error().message();
}

TEST_F(RouteFilesTest, RelativePathIsLoggedAbsolute) {
  dir_.write("data/route_G7MainLine.json", "[[1,2],[3,4]]");
  testing::ScopedChdir cd(dir_.path());
  ASSERT_TRUE(loadRouteFromFile("./data/route_G7MainLine.json", log_).ok());
  EXPECT_EQ(captured_.lines().front(), "加载路线文件: " + dir_.path() + "/data/route_G7MainLine.json");
}

// Whole points change places, the third field moving with its point, so reversing twice gives the
// input back.
TEST_F(RouteFilesTest, ReverseRoute) {
  const RouteList route{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  EXPECT_EQ(reverseRoute(route), (RouteList{{3, 3, 3}, {2, 2, 2}, {1, 1, 1}}));
  EXPECT_EQ(reverseRoute(reverseRoute(route)), route);
  EXPECT_TRUE(reverseRoute({}).empty());
  EXPECT_EQ(reverseRoute({{5, 6, 7}}), (RouteList{{5, 6, 7}}));
}

}  // namespace
}  // namespace uvivi
