// Looking objects up below a root directory through descriptors, so that no
// lookup leaves the root and none follows a symbolic link on the way: a
// directory of a path that was replaced by a symbolic link is simply not
// there. Used by the directory check, whose paths come from a manifest.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vellum/engine.h"
#include "vellum/error.h"
#include "vellum/fd.h"

namespace vellum {

// A root directory held open, and the directory of the last lookup. Not
// copyable; one per check, used from one thread (the directories it gives
// out may go to any).
class RootDirectory {
 public:
  RootDirectory() = default;
  ~RootDirectory();
  RootDirectory(const RootDirectory&) = delete;
  RootDirectory& operator=(const RootDirectory&) = delete;

  // Opens root. A root that is no directory, a symbolic link among them, is
  // that object itself (never followed): "." and its own name (the name the
  // walk gives its one line) are it, and nothing is below it. Fails with
  // "open <root>: <strerror>".
  Error Open(const std::string& root);

  // Where an object was found: its directory's descriptor (valid until the
  // next lookup) and its name in that directory.
  struct Location {
    int dirFd = -1;
    std::string_view leaf;
  };

  // The lstat information of rel, a relative path without ".." components
  // ("." is the root itself), in st and where. Returns 0, or the errno of the
  // failure: ENOENT or ENOTDIR when the object or a directory on its way is
  // absent, ELOOP when a directory on its way is a symbolic link.
  int Lstat(std::string_view rel, struct stat& st, Location& where);

  // Where rel (as for Lstat) is to be looked up: its directory, held open,
  // or null with errnum telling why it could not be opened (as Lstat); and
  // its name there, a view into rel.
  struct Place {
    std::shared_ptr<const SharedDirectory> dir;
    int errnum = 0;
    std::string_view leaf;
  };
  Place Locate(std::string_view rel);
  // The directory dir itself (relative as for Lstat, "." for the root) held
  // open, as Locate gives it for the objects in it; the leaf is empty.
  Place LocateDirectory(std::string_view dir);

  // A descriptor of the directory rel opened for listing, owned by the
  // caller, or -1 with errno set (as Lstat). known, the lstat information
  // rel had, lets the directory of the last lookup reach its parent by ".."
  // (the one found must be that same directory), so that a deep tree is
  // listed on the way back up without a walk from the root each time.
  int OpenForListing(std::string_view rel, const struct stat* known = nullptr);

  // The directories given out by Locate that are still open.
  size_t OpenDirectories() const { return *open_; }
  // The count behind OpenDirectories, for descriptors of the check's own
  // (opened for listing) to be counted in it.
  const std::shared_ptr<SharedDirectory::Count>& openCount() const { return open_; }

 private:
  // A descriptor of the directory dir (relative, "" or "." for the root),
  // kept as the current one; -1 with errno set.
  int directory(std::string_view dir);

  // Opens the directory dir with flags below the root, one name at a time
  // when the path is too long for one call.
  int openFromRoot(std::string_view dir, int flags);

  bool inRootDirectory(std::string_view& rel) const;

  UniqueFd root_;     // the root, or the directory of a root that is no directory
  std::string leaf_;  // the name of a root that is no directory in root_
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  std::string dir_;  // the directory that dirFd_ holds, or whose opening failed
  std::shared_ptr<const SharedDirectory> dirFd_;
  int dirErrno_ = 0;
  bool haveDir_ = false;
};

}  // namespace vellum
