// Manifests of directory trees on disk.
//
// Walk visits a tree in a fixed order (inside each directory the
// non-directories, then the subdirectories, each group in byte order of the
// names), never following a symbolic link, and builds the manifest: header
// comments, then for each directory a blank line, a "# path" comment, a
// "/set" line when the owner changes, its own line, its contents and "..".
// Each line carries only the values that differ from the "/set" in force.
//
// How a walk runs:
// 1. The calling thread follows the tree in manifest order through directory
//    descriptors (each object is looked up by its name in its open parent),
//    so no path is limited by PATH_MAX and a deep tree costs neither stack
//    nor more than a bounded number of descriptors.
// 2. Listing a directory (with the lstat of each of its objects) and
//    evaluating the keywords of objects run on a pool of worker threads;
//    the results come back in manifest order through a bounded window, so
//    the lines are those of a one-by-one walk, byte for byte, and so are the
//    warnings and the error returned.
//    A directory with no subdirectories (as its link count tells) goes to
//    a worker whole, listed, examined and written there, so that a tree of
//    small directories costs the calling thread little for each of them.
// 3. A regular file is read only when a keyword reads contents, and every
//    content keyword (cksum, the digests) is fed from that read; other
//    objects than regular files are never opened. A file that changes while
//    it is read is read again, three times at most (ReadStable): a line
//    never pairs a size with the digest of other bytes.
// 4. An object that is gone at any step (ENOENT) was not there to describe:
//    it is left out, and nothing is said.
// 5. An error of one object does not end the walk: it is a warning, with the
//    text of the error ("open tree/locked: Permission denied"), and the
//    object's line holds the values that could be had. A file that kept
//    changing ("tree/f: file changed as we read it") gets the line of its
//    last lstat without content keywords. A directory that cannot be
//    listed gets its own line, then "..": its warning is that of the open
//    or the listing. An object whose type changed since its lstat (a link
//    that is now a file, a directory that is now a link) is looked at once
//    more and written as it is then, with the warning of the first look.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/creator.h"
#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keyword_set.h"
#include "vellum/manifest_writer.h"
#include "vellum/result.h"

namespace vellum {

class AccountFiles;
class ExcludePatterns;
class Progress;

// True when the object at path (as the traversal visits it) is to be left
// out of the manifest; a directory left out takes its whole subtree with it.
// Called on the walking thread, in manifest order.
using ExcludeFunc = std::function<bool(std::string_view path, const struct stat& info)>;

// How a walk runs; no choice here but accounts changes the manifest or the
// error.
struct WalkOptions {
  // The threads that list directories and evaluate objects: 0 for one per
  // CPU the process may use (sched_getaffinity), at most 8 when no keyword
  // reads contents (more cost more than they give); 1 does everything on
  // the calling thread.
  size_t workers = 0;
  // Counts the objects and the bytes of contents as they are done, when set;
  // it must outlive the walk.
  Progress* progress = nullptr;
  // Where uname and gname find the names of owners: null for the system's
  // databases. It must outlive the walk.
  const AccountFiles* accounts = nullptr;
  // Told of each object that could not be read, or changed while it was
  // read (the walk goes on), in the order a one-by-one walk meets them, on
  // the calling thread; when null they are not told.
  WarningFunc warn = nullptr;
  // Directories on another device than the root's are written, as an
  // empty directory is (its line, then ".."), but not entered.
  bool oneFileSystem = false;
  // Objects these patterns exclude (as "./" and the path from the root, and
  // their name) are not written, nor anything below an excluded directory;
  // the root is known to them as "." (path and name), and when they exclude
  // it only the header is written, as for an archive. Null: none. It must
  // outlive the walk.
  const ExcludePatterns* excludes = nullptr;
};

// Gives sink the lines of the manifest of the tree at root, each as soon as
// it is known, in order, and options.warn its warnings; returns the error
// that ends the walk: of the root's lstat, of sink, a name that cannot be
// encoded, or a directory moved while it was walked. The lines given before an error are
// not a manifest. A keyword without an evaluator fails with "Unknown keyword
// %q for file %q" and root after root's lstat, before sink gets any line. root is used unchanged
// for the calls that reach the root itself; error texts show paths below it
// as root joined with the names.
Error WalkTo(const std::string& root, const std::vector<ExcludeFunc>& excludes,
             const KeywordSet& keywords, ManifestSink& sink, const WalkOptions& options = {});

// The manifest of the tree at root for the given keywords (their names()),
// in their order, or the first
// error, as WalkTo gives them.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> Walk(const std::string& root,
                                                  const std::vector<ExcludeFunc>& excludes,
                                                  const KeywordSet& keywords,
                                                  const WalkOptions& options = {});

}  // namespace vellum
