// Validation of a directory or an archive against a manifest.
//
// 1. Check follows the manifest's lines in order and recomputes, from disk,
//    every selected keyword of every object it lists; TarCheck walks the same
//    lines through an archive tree and compares the pairs the streamer
//    computed. Both record each differing keyword as a Failure.
// 2. Both list what the manifest names and the tree lacks (Missing, a
//    missing directory with everything listed below it) and what the tree
//    holds in a listed directory that the manifest does not name (Extra).
// 3. Values compare by meaning (compare.h): a pair written under an alias
//    (md5=, rmd160=, xattrs.) is compared with its canonical keyword, a
//    keyword list naming any alias selects the whole row, each
//    xattr.<name>= pair is compared with that one attribute, an object's
//    attributes beyond those its line lists differ too (rules.h), and a
//    directory's size and link count, which belong to the file system, are
//    never compared.
// 4. The value-less keywords of a line or of the "/set" in force: optional
//    (an absent object is no difference), ignore (nothing below the
//    directory is compared or extra) and nochange (only existence and type).
// 5. A line whose pairs in force name a keyword that vellum does not know
//    (IsUnknownKeyword) ends either check, before anything of it is looked
//    up; FindUnknownKeyword finds that line beforehand.
// 6. The directory check goes on past an object it cannot read: each such
//    error is a Warning, in the order a one-by-one check meets it, and what
//    could be read of the object is compared. An object gone meanwhile is
//    missing; nothing below a directory that cannot be searched is checked,
//    missing or extra, nor below one excluded (CheckOptions::excludes) or on
//    another file system (CheckOptions::oneFileSystem). A file that changes
//    while it is read is read again; one that keeps changing is a warning,
//    and only its status is compared, that of its last lstat.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"
#include "vellum/keyword_set.h"
#include "vellum/result.h"

namespace vellum {

class TarManifest;

// Validates the directory root against dh for the keywords of keywords
// (KeywordSet::All(): every keyword of every line). Every lookup stays below root: no
// name that leaves it is looked up ("bad name %q: it leaves the root"), and
// no symbolic link inside it is followed. Paths in Failures and errors are
// relative to root, and so are those of Warnings. Sorts dh.Entries by Pos;
// changes nothing else, and not the working directory.
Validation Check(const std::string& root, DirectoryHierarchy& dh, const KeywordSet& keywords,
                 const CheckOptions& options = {});

// A check of a manifest read as it was checked. Its result holds the
// missing and extra objects as they are reported, so no line of the
// manifest needs to outlive it.
struct StreamedValidation {
  Validation validation;
};

// Check of the manifest read from manifest line by line (SpecReader), with
// the same result and errors, but that the contents of each directory of
// relative lines are compared with its listed names when its ".." is read,
// so that only the names of the open directories are held (a manifest of
// full paths holds those of its lines). A read error of the manifest is
// returned after the differences found before it.
StreamedValidation CheckStream(const std::string& root, Reader& manifest,
                               const KeywordSet& keywords, const CheckOptions& options = {});

// "Unknown keyword %q for file %q" for the line that either check of dh
// would end at: the first line naming an object, in Pos order, whose pairs
// in force (its own and the "/set" in force) name a keyword that
// IsUnknownKeyword, with its path (or the error of decoding that path); ok
// when no line does. For a manifest to be refused before any line is
// checked.
Error FindUnknownKeyword(const DirectoryHierarchy& dh);
// The same for the manifest read from manifest one line at a time
// (SpecReader), holding only the lines of the open directories; fails too
// as ParseSpec would.
Error FindUnknownKeyword(Reader& manifest);

// Validates the archive read into archive (tar.h) against dh. A manifest
// pair whose keyword the archive entry does not carry is compared with an
// empty value; time pairs compare in whole seconds with tar_time. Names are
// looked up by hash, so a directory of any size costs linear time. Extra
// entries are named by their full path (FullType). Sorts dh.Entries by Pos;
// changes nothing in the archive, so it may run any number of times.
Validation TarCheck(const TarManifest& archive, DirectoryHierarchy& dh, const KeywordSet& keywords,
                    const CheckOptions& options = {});

// TarCheck of the manifest read from manifest line by line (SpecReader),
// with the same result, holding only the lines of the open directories. A
// read or parse
// error of the manifest, or an error of the check, ends it after the
// differences found before it; extra objects are reported only after the
// whole manifest was read.
StreamedValidation TarCheckStream(const TarManifest& archive, Reader& manifest,
                                  const KeywordSet& keywords, const CheckOptions& options = {});

}  // namespace vellum
