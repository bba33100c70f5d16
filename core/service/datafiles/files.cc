/*
 * Makes paths absolute by text alone and reads regular files whole under a size limit. Failures
 * come back as Result errors naming the operation and the path, with the system's reason from
 * errnoText where there is one.
 */
#include "core/service/datafiles/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace uvivi {
namespace {

// Keeps a stack of path parts: "/a/./b/../c" pushes a and b, pops b, pushes c and gives "/a/c". A
// ".." at the root is dropped. Symbolic links are not looked up.
std::string cleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> absolutePath(const std::string& filename) {
  // An empty name is not absolute; it falls through and yields the working directory.
  if (!filename.empty() && filename[0] == '/') return cleanPath(filename);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles and tries again; other errors end the
    // loop.
    if (errno != ERANGE) return Error(fmt::format("getwd: {}", errnoText(errno)));
    buf.resize(buf.size() * 2);
  }
  return cleanPath(std::string(buf.data()) + "/" + filename);
}

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  // Not blocking on open: a FIFO at the path must not hold the caller until
  // a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, errnoText(errno)));
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read.
  if (::fstat(fd, &st) != 0) return Error(fmt::format("stat {}: {}", path, errnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("read {}: {}", path, errnoText(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("read {}: not a regular file", path));
  const auto tooLarge = [&] {
    constexpr size_t kMiB = 1024 * 1024;
    // 67108864 divides evenly and reads "64 MiB"; 1500000 does not and reads "1500000 bytes".
    const std::string limit =
        maxBytes % kMiB == 0 ? fmt::format("{} MiB", maxBytes / kMiB) : fmt::format("{} bytes", maxBytes);
    return Error(fmt::format("read {}: file is larger than {}", path, limit));
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string content;
  // The size is only a hint for the buffer; the loop reads until end of file.
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, errnoText(errno)));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();  // it grew while being read
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace uvivi
