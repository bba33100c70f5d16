/*
 * Gives a test a directory of its own that disappears with its object, a working directory
 * switched for a scope, and small sample data files to start from.
 */
#include "tests/support/test_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace uvivi::testing {

TempDir::TempDir() {
  // mkdtemp() replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "uvivi-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code a failed removal is ignored instead of throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  const auto full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  // Replaces an existing file; the stream closes on return, so a reader started afterwards finds
  // the content.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedChdir::ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

// Nested objects must end in reverse order, or the wrong directory is restored.
ScopedChdir::~ScopedChdir() { std::filesystem::current_path(previous_); }

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeSampleData(const TempDir& dir) {
  dir.write("data/route_G7MainLine.json", "[[110.0,40.0],[110.1,40.0],[110.2,40.1]]");
  dir.write("data/route_CoalMineToPort3.json", "[[111.0,41.0],[111.0,41.1]]");
  dir.write("data/keloTemplateroute1.json",
            R"({"0":[{"name":"dispatch","车牌":"x","msg":"车辆蒙K123ER出发","pos":[0,0]}],"11":[{"name":"done","提煤单":""}]})");
  dir.write("data/keloTemplateroute2.json",
            R"({"0":[{"name":"dispatch2","货箱编号":null,"净重吨数":0,"pos":[0,0,5]}]})");
  dir.write("data/keloTemplateAlarm.json",
            R"({"12":[{"状态":"离线"},{"状态":"犯困"},{"状态":"车道偏离"},{"状态":"停车"},{"状态":"抽烟"}]})");
}

}  // namespace uvivi::testing
