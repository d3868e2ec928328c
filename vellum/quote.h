// The quoted-text form used by diagnostics and failure texts: double quotes,
// backslash escapes for quote, backslash and control characters, \x for bytes
// that are not valid UTF-8, \u/\U for other non-printable characters.
#pragma once

#include <string>
#include <string_view>

namespace vellum {

// s in double quotes with escapes, as Go's %q writes it.
std::string Quote(std::string_view s);

// s with each byte of a character that is not printable (control and format
// characters, unassigned code points, bytes that are not valid UTF-8) written
// as a backslash and three octal digits, as names are encoded in manifests;
// printable text, the space and the backslash stay as they are. For values
// in report lines: nothing of them can end a line or steer a terminal.
std::string EscapeUnprintable(std::string_view s);

}  // namespace vellum
