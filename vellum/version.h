// The library's version text.
#pragma once

#include <string>

namespace vellum {

// "0.3.0-dev", composed once from its parts.
const std::string& Version();

}  // namespace vellum
