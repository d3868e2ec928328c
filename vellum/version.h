// The library's version text.
#pragma once

#include <string>

namespace vellum {

// The version the build was given ("0.3.0~dev"), in the form Debian orders
// rightly; the package carries the same.
const std::string& Version();

}  // namespace vellum
