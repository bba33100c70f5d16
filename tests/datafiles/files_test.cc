/*
 * Reads whole files up to a size limit and turns paths into clean absolute ones, tried on real
 * files in a temporary directory. A regular file gives its content, even when empty. Anything else
 * gives an error that names the failed step, the path and the reason, without waiting for data.
 */
#include "core/service/datafiles/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using testing::TempDir;

TEST(FilesTest, ReadsRegularFilesWithinTheLimit) {
  TempDir dir;
  dir.write("a.json", "[1,2]");
  auto content = readWholeFile(dir.file("a.json"));
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(content.value(), "[1,2]");
  dir.write("empty.json", "");
  EXPECT_EQ(readWholeFile(dir.file("empty.json")).value(), "");
  dir.write("ten.json", std::string(10, 'x'));
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_TRUE(readWholeFile(dir.file("ten.json"), 10).ok());
  auto large = readWholeFile(dir.file("ten.json"), 9);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().message(), "read " + dir.file("ten.json") + ": file is larger than 9 bytes");
  EXPECT_EQ(kMaxDataFileBytes, 64u << 20);
}

TEST(FilesTest, AnythingButARegularFileIsRefusedAtOnce) {
  // A FIFO nobody writes to used to hold the reader for ever.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = dir.file("sock");
  // Strictly smaller, so that a zero byte from the cleared address still follows the copied path.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Writing a file below sub makes sub the directory that is read in the third case.
  dir.write("sub/x", "");
  // The first word of a message tells how far the read got: the FIFO, the device and the directory
  // are refused after opening, while the socket and the absent file already fail to open.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("fifo"), "read " + dir.file("fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir.file("sub"), "read " + dir.file("sub") + ": is a directory"},
      {socketPath, "open " + socketPath + ": no such device or address"},
      {dir.file("none"), "open " + dir.file("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto content = readWholeFile(c.path);
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().message(), c.message);
  }
  ::close(sock);
}

TEST(FilesTest, AbsolutePathsAreCleaned) {
  // Dots and doubled slashes vanish and c/.. cancels out. At the root, as in the next line, .. has
  // nothing to remove.
  EXPECT_EQ(absolutePath("/a/./b//c/../d").value(), "/a/b/d");
  EXPECT_EQ(absolutePath("/..").value(), "/");
  TempDir dir;
  testing::ScopedChdir cd(dir.path());
  // A relative path is resolved against the current directory, which is the temporary one here.
  EXPECT_EQ(absolutePath("./data/../x.json").value(), dir.path() + "/x.json");
}

}  // namespace
}  // namespace uvivi
