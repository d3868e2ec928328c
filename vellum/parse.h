// The manifest parser.
#pragma once

#include <memory>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

// The longest physical line, counted with its line end.
inline constexpr size_t kMaxLineLength = 65536;

// Reads a manifest from r into a new hierarchy: one entry per line that
// carries anything, comment lines kept, Parent set from the directory
// structure. A field that begins with "#" and the fields after it are
// dropped. A name written with a "/" makes a FullType entry, a path from the
// manifest's root even when written from "/" (a cleaned name left without a
// "/" is kept as "./" + name, "./." for the root), which opens no
// directory; a relative entry opens one when its first type pair says dir,
// or, without any, when that of the "/set" line in force does (a "/set"
// replaces the one before, any "/unset" ends it); ".." closes it. A line whose
// first field is "/set" or "/unset" is a special line, indented or not; any
// other name, "/etc" too, names a file.
// Fails only on a read error of r or a line longer than kMaxLineLength.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> ParseSpec(Reader& r);

}  // namespace vellum
