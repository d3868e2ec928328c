// Extended attributes of a file on disk, of the object itself: a symbolic
// link is never followed (llistxattr, lgetxattr). Buffers are sized to what
// the kernel reports, so names and values of any length are read whole.
//
// The object is reached by path; errors name shownPath instead, the path the
// caller knows the object by (the two differ when path goes through a
// directory descriptor), as "llistxattr PATH: strerror".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellum/error.h"

namespace vellum::xattr {

// The attribute names of path, in the order the system lists them; none on a
// file system without extended attributes.
ErrorOr<std::vector<std::string>> List(const std::string& path, std::string_view shownPath);
// The value of attribute name of path.
ErrorOr<std::string> Get(const std::string& path, const std::string& name,
                         std::string_view shownPath);

}  // namespace vellum::xattr
