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

#include "vellum/creator.h"
#include "vellum/entry.h"
#include "vellum/error.h"

namespace vellum {

// True when the object at path (as the traversal visits it) is to be left
// out of the manifest; a directory left out takes its whole subtree with it.
using ExcludeFunc = std::function<bool(std::string_view path, const struct stat& info)>;

// The manifest of the tree at root for the given keyword names, or the first
// error (of lstat, opening or listing, an evaluator, "Unknown keyword %q for
// file %q"); root is used unchanged for every file-system call.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> Walk(const std::string& root,
                                                  const std::vector<ExcludeFunc>& excludes,
                                                  const std::vector<std::string>& keywords);

}  // namespace vellum
