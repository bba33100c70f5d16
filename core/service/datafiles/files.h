// File helpers of the data loaders: absolute paths and whole-file reads with
// error texts in the form the log shows ("open /abs/path: no such file or
// directory").
#pragma once

#include <string>

#include "core/service/common/result.h"

namespace uvivi {

// `filename` joined to the working directory when relative, then cleaned
// lexically ("." and ".." resolved, repeated slashes collapsed).
Result<std::string> absolutePath(const std::string& filename);

Result<std::string> readWholeFile(const std::string& path);

// The system's text of an errno value, starting lower-case.
std::string errnoText(int err);

}  // namespace uvivi
