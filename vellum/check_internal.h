// Internal to the directory and archive checks: how both name the lines
// they follow. The rules they compare by are in rules.h. Not part of the
// library's interface.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keywords.h"

namespace vellum {

// Switches for tests, so that a fast path can be checked against the general
// one it stands for. Set them only while no check runs.
struct CheckTestSwitches {
  // False: every line takes the general way, prepared on the calling thread.
  bool plainLines = true;
};
extern CheckTestSwitches checkTestSwitches;

// "bad name %q: it leaves the root".
Error leavesRootError(std::string_view name);

// The paths of the entries of one manifest, each directory's name decoded
// once: Path(e) gives what e.Path() gives, errors included. Keeps the joined
// path of one chain of directories, each the parent of the next (those a
// manifest read in order has open), as one string: memory in proportion to
// the depth, not to its square. The entries on that chain and their links
// must stay unchanged while they are on it.
class PathCache {
 public:
  ErrorOr<std::string> Path(const Entry& e);
  // The same as a view, valid until the next call on this cache: a path on
  // the chain costs only the names that are new to it.
  ErrorOr<std::string_view> View(const Entry& e);
  // Drops what is kept of e, whose memory is about to be given back.
  void Forget(const Entry* e);

 private:
  // Drops the levels from level on.
  void truncate(size_t level);

  // The chain: the joined path of its deepest directory below the first
  // standalone ancestor, before the final cleaning (so that it extends by
  // plain appending), and each level's entry and the length of its path.
  // Past the deepest level's length it may hold the last path viewed.
  std::string trail_;
  struct Level {
    const Entry* dir;
    size_t length;
    // Its joined path is clean already, but for the "./" in front of it
    // below a top of ".": cleaning would change nothing else.
    bool clean;
  };
  // The clean path of a level's joined path that is clean.
  std::string_view cleanView(std::string_view joined) const {
    return dotTop_ && joined.size() > 1 ? joined.substr(2) : joined;
  }
  bool dotTop_ = false;  // the chain's top is ".
  std::vector<Level> levels_;
  std::unordered_map<const Entry*, size_t> levelOf_;
  std::string cleaned_;                  // the last path View cleaned, which it views
  std::vector<std::string> names_;       // scratch: decoded names, child first
  std::vector<const Entry*> ancestors_;  // scratch: the entries of names_
};

}  // namespace vellum
