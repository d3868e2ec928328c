// Operations on whole hierarchies (DirectoryHierarchy::WriteTo is declared
// with the type in entry.h and defined in hierarchy.cc).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vellum/entry.h"

namespace vellum {

// The keyword names used by the file entries and "/set" lines of dh, each
// once, in first-use order; nullopt for a null dh.
std::optional<std::vector<std::string>> CollectUsedKeywords(const DirectoryHierarchy* dh);

}  // namespace vellum
