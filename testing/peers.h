// The programs that interoperation tests run beside vellum as black boxes
// (the BSD mtree utility, bsdtar, GNU tar), and the names that stress a
// manifest's encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellum::testing {

// The path of the executable name in a directory of $PATH (or of
// /usr/local/bin:/usr/bin:/bin when PATH is unset), or "" when none holds it.
std::string FindProgram(std::string_view name);

// File names that only survive a manifest when encoded: blanks and control
// characters, DEL, a backslash (also before digits, as if already encoded),
// "#" (also first, where a line would be a comment), "=", a byte that is not
// UTF-8, UTF-8 and a name of 255 bytes. No glob characters: the BSD mtree
// utility takes those in a manifest as patterns.
std::vector<std::string> HardNames();

// Names holding the glob characters "*", "?" and "[".
std::vector<std::string> GlobNames();

}  // namespace vellum::testing
