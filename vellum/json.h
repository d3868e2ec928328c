// JSON text as the reports write it: nlohmann's encoder, with "<", ">", "&"
// written as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and bytes that are
// not valid UTF-8 replaced by U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellum {

using OrderedJSON = nlohmann::ordered_json;

// j as compact text (indent < 0) or indented by indent spaces per level.
std::string DumpJSON(const OrderedJSON& j, int indent = -1);

}  // namespace vellum
