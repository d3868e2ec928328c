// The contents of a regular file read so that they belong to one moment.
//
// A file may be written while it is read: its size and its digest would
// then come from different states, and no state of the file would ever
// match them. ReadStable compares the file's status before the read (the
// caller's lstat) with its fstat after; when the size, the modification or
// change time, the device, the inode or the type differ, it looks at the
// file again and reads it once more, at most three reads in all.
#pragma once

#include <sys/stat.h>

#include <string>

#include "vellum/error.h"

namespace vellum {

class ContentDigests;
class Progress;

// What became of a ReadStable.
struct StableRead {
  enum class Outcome {
    kStable,   // read whole while unchanged: st is its status, digests hold its contents
    kChanged,  // changed at every read: st is its last lstat, digests are not to be used
    kGone,     // no longer there (ENOENT at any step): nothing is to be said of it
    kFailed,   // an error of this object: err tells it, nothing else is valid
  };
  Outcome outcome = Outcome::kFailed;
  struct stat st {};
  // kChanged: "PATH: file changed as we read it", the warning to give;
  // kFailed: the error (e.g. "open PATH: Permission denied").
  Error err;
};

// Reads the regular file leaf below the directory open as dirFd (or path as
// it stands, when dirFd is AT_FDCWD) into digests, which it starts afresh
// for each read. before is the file's lstat; path is what messages show.
// A swap for another object (another inode, type, or a link met by the
// open) counts as a change. Counts the bytes read in progress, when set.
// Thread-safe for distinct digests.
StableRead ReadStable(int dirFd, const std::string& leaf, const std::string& path,
                      const struct stat& before, ContentDigests& digests,
                      Progress* progress = nullptr);

}  // namespace vellum
