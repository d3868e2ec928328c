// Lexical path cleaning and joining, on bytes, without the file system.
#pragma once

#include <string>
#include <string_view>

namespace vellum {

// Cleans p by the rules of Plan 9 lexical names: runs of "/" become one, "."
// elements go, an element and a following ".." cancel, ".." right after a
// leading "/" goes, a trailing "/" goes (unless p is "/"), "" becomes ".".
std::string CleanPath(std::string_view p);

// a and b with one "/" between them, cleaned; an empty a or b is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// The length of the longest common front of a and b, in bytes.
size_t CommonPrefixLength(std::string_view a, std::string_view b);

// True when p is a single name that joins below a clean path without
// changing it: not empty, not "." or "..", without "/".
bool IsPlainElement(std::string_view p);

// The last element of p: trailing "/" dropped, the part after the last "/".
// "" gives ".", and a path of slashes only gives "/".
std::string BaseName(std::string_view p);

// Everything before the last "/" of p, cleaned: "." when p holds no "/",
// "/" for a name directly under "/" ("/x").
std::string DirName(std::string_view p);

}  // namespace vellum
