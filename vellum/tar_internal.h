// Internal to the archive streamer (tar.cc, tar_tree.cc, tar_flatten.cc):
// the archive tree, the hard-link table and the steps that build and
// flatten them. Not for use outside the library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keywords.h"
#include "vellum/creator.h"

namespace vellum {

// The nodes of one archive tree, with the comment and set entries they link
// to. Owns them all; the links between them are plain pointers that stay
// valid as long as the tree lives.
//
// While the tree is built, new children wait in an index beside their
// directory, so that placing a node at the front of a long list and finding
// a child by name cost O(1); settle() writes them into Children. Children
// may be read only after settle().
class ArchiveTree {
 public:
  ArchiveTree() = default;
  ArchiveTree(const ArchiveTree&) = delete;
  ArchiveTree& operator=(const ArchiveTree&) = delete;

  // Takes e over and returns it.
  Entry* adopt(std::unique_ptr<Entry> e);
  // The child of dir named name (encoded) that Entry::Descend would give once
  // the tree is settled, or null.
  Entry* child(Entry* dir, std::string_view name);
  // Makes e the first child of dir.
  void pushFront(Entry* dir, Entry* e);
  // Makes e the last child of dir.
  void pushBack(Entry* dir, Entry* e);
  // Writes the waiting children of every directory into its Children.
  void settle();

  // The node that the cleaned path led to from root the last time, for the
  // next header of the same directory; null when it is another path.
  Entry* lastFound(const Entry* root, std::string_view path) const;
  void setLastFound(const Entry* root, std::string_view path, Entry* node);

 private:
  // A directory's children by name, the first node of each: open addressing
  // keyed by the node's own Name, which stays put, so that no child costs an
  // allocation of its own. Small while the directory is.
  class NameIndex {
   public:
    Entry* find(std::string_view name) const;
    void add(Entry* node);  // keeps the node already there under its name

   private:
    struct Slot {
      size_t hash = 0;
      Entry* node = nullptr;
    };
    size_t slotOf(size_t hash, std::string_view name) const;

    std::vector<Slot> slots_;  // a power of two long, at most half full
    size_t count_ = 0;
  };
  struct Waiting {
    std::vector<Entry*> front;  // in the order placed; Children gets them reversed
    std::vector<Entry*> back;
    NameIndex byName;
  };
  Waiting& waiting(Entry* dir);

  std::vector<std::unique_ptr<Entry>> nodes_;
  std::unordered_map<Entry*, Waiting> waiting_;
  const Entry* lastRoot_ = nullptr;
  std::string lastPath_;
  Entry* lastNode_ = nullptr;
};

// Places e, made from the archive header headerName, in the tree below root
// at the header's cleaned path. A non-directory becomes the first child of its directory; a
// directory header fills the node of its path with e's Keywords and Set, and
// e is dropped. Missing directories are created as "type=dir" nodes with a
// "# path" comment. Fails with "cannot populate or insert nil Entry's",
// "root needs to be an Entry associated with a directory", or an encoding
// error; nodes linked before the failure stay.
Error populateTree(ArchiveTree& tree, Entry* root, std::unique_ptr<Entry> e,
                   std::string_view headerName, bool headerIsDir);

// Hard links by target: each target key with the raw names of the hard-link
// headers naming it, targets and names in archive order.
class HardlinkTable {
 public:
  void add(std::string target, std::string link);
  const std::vector<std::pair<std::string, std::vector<std::string>>>& targets() const {
    return targets_;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> targets_;
  std::unordered_map<std::string, size_t> index_;
};

// Gives every found link node a copy of its target's Keywords; with
// countlinks the target and its links also get "nlink=N" (N: the names
// listed plus one). Logs "%s does not exist in this tree" for each target or
// link that Find does not reach.
void resolveHardlinks(Entry* root, const HardlinkTable& hardlinks, bool countlinks);

// Appends the manifest lines of the tree at node to creator's DH: blank
// line, comment, "/set" or "/unset" as needed, the node, its children, the
// comment again and "..". Rewrites each node's Set, Keywords and Pos (and
// its comment's Pos) to what was written.
void flatten(Entry* node, dhCreator* creator, const std::vector<std::string>& keywords);

// The pairs of self that are not in that, in self's order; that itself when
// self is empty (an entry without pairs of its own repeats the set's).
KeyVals setDifference(const KeyVals& self, const KeyVals& that);
// setDifference in place: self becomes setDifference(self, that).
void subtractSet(KeyVals& self, const KeyVals& that);

// The keyword list an archive is read with: each name once, "time" turned
// into "tar_time" (or dropped when "tar_time" is listed too).
std::vector<std::string> tarKeywords(const std::vector<std::string>& keywords);

// True when the evaluator of keyword reads the contents (cksum, digests).
bool readsContents(std::string_view keyword);

}  // namespace vellum
