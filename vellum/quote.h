// The quoted-text form used by diagnostics and failure texts: double quotes,
// backslash escapes for quote, backslash and control characters, \x for bytes
// that are not valid UTF-8, \u/\U for other non-printable characters.
#pragma once

#include <string>
#include <string_view>

namespace vellum {

// s in double quotes with escapes, as Go's %q writes it.
std::string Quote(std::string_view s);

}  // namespace vellum
