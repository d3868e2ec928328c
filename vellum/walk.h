// Manifests of directory trees on disk.
//
// Walk visits a tree in a fixed order (inside each directory the
// non-directories, then the subdirectories, each group in byte order of the
// names), never following a symbolic link, and builds the manifest: header
// comments, then for each directory a blank line, a "# path" comment, a
// "/set" line when the owner changes, its own line, its contents and "..".
// Each line carries only the values that differ from the "/set" in force.
//
// Only evaluators that read contents open a file (each evaluation gets a
// reader of its own that opens on its first read); other objects than
// regular files are never opened.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"

namespace vellum {

// The state of one manifest under construction, shared by the directory
// walker and the archive streamer. The entries are owned by DH; the other
// fields point into it.
struct dhCreator {
  std::unique_ptr<DirectoryHierarchy> DH = std::make_unique<DirectoryHierarchy>();
  Entry* curSet = nullptr;  // the "/set" entry in force
  Entry* curDir = nullptr;  // the innermost open directory
  Entry* curEnt = nullptr;  // the last non-directory added

  // Sets e's Pos to the number of entries so far and appends it.
  Entry* append(std::unique_ptr<Entry> e);
};

// True when the object at path (as the traversal visits it) is to be left
// out of the manifest; a directory left out takes its whole subtree with it.
using ExcludeFunc = std::function<bool(std::string_view path, const struct stat& info)>;

// The manifest of the tree at root for the given keyword names, or the first
// error (of lstat, opening or listing, an evaluator, "Unknown keyword %q for
// file %q"); root is used unchanged for every file-system call.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> Walk(const std::string& root,
                                                  const std::vector<ExcludeFunc>& excludes,
                                                  const std::vector<std::string>& keywords);

// The header comments of a created manifest ("#%16s%s": user, machine, tree,
// date), each left out when its value cannot be had (the date always comes).
std::vector<std::unique_ptr<Entry>> signatureEntries(std::string_view root);

// Internal: s with each line feed and carriage return written as the octal
// escapes \012 and \015, so that a comment holding it stays one line.
std::string oneLineComment(std::string_view s);

}  // namespace vellum
