// Temporary working directories with data files of a test's own.
#pragma once

#include <string>

namespace uvivi::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `relative` below the directory, making parents.
  void write(const std::string& relative, const std::string& content) const;
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);

// A working directory with small route and template files (alarm set with one
// template per driver status); individual files can be overwritten.
void writeSampleData(const TempDir& dir);

}  // namespace uvivi::testing
