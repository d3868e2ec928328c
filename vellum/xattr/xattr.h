// Extended attributes of files on disk, through one system call each with
// fixed 1024-byte buffers (no retry with a larger one). Both calls follow a
// final symbolic link. Errors carry the errno text, not the path.
#pragma once

#include <string>
#include <vector>

#include "vellum/error.h"

namespace vellum::xattr {

inline constexpr size_t kBufferSize = 1024;

// The attribute names of path, in the order the system lists them.
ErrorOr<std::vector<std::string>> List(const std::string& path);
// The value of attribute name of path.
ErrorOr<std::string> Get(const std::string& path, const std::string& name);

}  // namespace vellum::xattr
