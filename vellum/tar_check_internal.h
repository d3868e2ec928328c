// Internal to the archive check and its tests: the check of an archive tree
// that was built without a streamer.
#pragma once

#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/keyword_set.h"
#include "vellum/result.h"
#include "vellum/tar_internal.h"

namespace vellum {

// TarCheck of the archive whose tree is tree.
Validation tarCheckTree(const ArchiveTree& tree, DirectoryHierarchy& dh, const KeywordSet& keywords,
                        const CheckOptions& options);

}  // namespace vellum
