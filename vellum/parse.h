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
// carries anything, comments kept, Parent set from the directory structure.
// Fails only on a read error of r or a line longer than kMaxLineLength.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> ParseSpec(Reader& r);

}  // namespace vellum
