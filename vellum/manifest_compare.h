// Two manifests compared: the second checked against the first as if it
// described the tree, by the rules of the directory check (rules.h).
//
// 1. The objects of the second manifest are known by their paths, so that
//    either manifest may name them by relative lines or by full paths: an
//    object stands with the pairs in force of the last line that names it
//    ("/set" pairs merged). A directory that only the paths below it name,
//    and the root, stand with their type alone.
// 2. The first manifest's lines are followed in order, as the directory
//    check follows them: "/set" and "/unset", optional, ignore, nochange,
//    absent directories and an unknown keyword (which ends the comparison)
//    are taken as it takes them.
// 3. A pair is compared only when the second manifest records its keyword
//    (by any of its names) for the object: neither manifest vouches for a
//    value that only one of them records. type is always compared. time and
//    tar_time meet at whole seconds.
// 4. Missing: the objects the first manifest lists that the second lacks.
//    Extra: what the second lists in a directory the first lists, and the
//    first does not name there; per directory in the order of the first's
//    lines, each in byte order of the names.
#pragma once

#include "vellum/entry.h"
#include "vellum/keyword_set.h"
#include "vellum/result.h"

namespace vellum {

// Checks tree against manifest for keywords, with options' reportExtra and
// excludes (an excluded object of either is neither compared, nor missing
// nor extra, nor is anything below it). Paths in Failures are manifest's.
// Missing holds copies of manifest's entries, whose links point into it:
// keep it as long as the result is used. Extra holds entries named by their
// full path (FullType) with the pairs in force tree records for them, which
// link to nothing. Sorts manifest.Entries by Pos; changes nothing in tree.
Validation CompareManifests(DirectoryHierarchy& manifest, const DirectoryHierarchy& tree,
                            const KeywordSet& keywords, const CheckOptions& options = {});

}  // namespace vellum
