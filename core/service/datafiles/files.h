// File helpers of the data loaders: absolute paths and whole-file reads with
// error texts in the form the log shows ("open /abs/path: no such file or
// directory").
#pragma once

#include <cstddef>
#include <string>

#include "core/service/common/result.h"

namespace uvivi {

// `filename` joined to the working directory when relative, then cleaned
// lexically ("." and ".." resolved, repeated slashes collapsed).
Result<std::string> absolutePath(const std::string& filename);

// The largest data or configuration file that is read.
inline constexpr size_t kMaxDataFileBytes = 64 * 1024 * 1024;

// The whole content of a regular file of at most `maxBytes`. Anything else at
// the path (a FIFO, a device, a directory) is refused at once, never waited
// on. Errors: "open <path>: <reason>", "read <path>: <reason>", "read <path>: not a regular file",
// "read <path>: file is larger than 64 MiB".
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = kMaxDataFileBytes);

// The system's text of an errno value, starting lower-case.
std::string errnoText(int err);

}  // namespace uvivi
