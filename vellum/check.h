// Validation of a directory or an archive against a manifest.
//
// Check recomputes, from disk, every selected keyword of every object the
// manifest lists and records each difference as a Failure. TarCheck walks
// the manifest through an archive tree, comparing the pairs the streamer
// computed, and also lists what the archive lacks (Missing) and what the
// manifest does not name (Extra).
//
// Both compare a keyword by what it means, not by how it is spelled: a pair
// written under an alias (md5=, rmd160=, xattrs.) is compared with the value
// of its canonical keyword, a keyword list naming any alias selects the whole
// row, and each xattr.<name>= pair is compared with that one attribute.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"

namespace vellum {

// One keyword whose value differs from the manifest.
struct Failure {
  std::string Path;      // the object's path relative to the validated root
  std::string Keyword;   // the manifest's keyword name
  std::string Expected;  // the manifest's value
  std::string Got;       // the value found
  // "%q: keyword %q: expected %s; got %s".
  std::string String() const;
};

// The outcome of one validation. Missing and Extra are copies of entries;
// their links still point into the manifest or the archive tree, so they
// must not be followed after those are gone.
struct Result {
  std::vector<Failure> Failures;
  std::vector<Entry> Missing;
  std::vector<Entry> Extra;
};

// Validates the directory root against dh for the keyword names in keywords
// (null: every keyword of every line). Changes into root while it runs and
// restores the working directory on every way out. Sorts dh.Entries by Pos.
ErrorOr<Result> Check(const std::string& root, DirectoryHierarchy& dh,
                      const std::vector<std::string>* keywords);

// Validates the archive hierarchy tarDH (from Streamer::Hierarchy; the
// streamer must be alive) against dh. On the ".." errors ("No parent node
// from %s", "No parent node.") the partial Result comes with the error;
// otherwise exactly one of the two is set. Leaves seen marks in the tree.
std::pair<std::optional<Result>, Error> TarCheck(DirectoryHierarchy& tarDH, DirectoryHierarchy& dh,
                                                 const std::vector<std::string>* keywords);

// Internal to the two checks.

// True when keywords is null or names name or another name of its row.
bool keywordSelected(std::string_view name, const std::vector<std::string>* keywords);

// How a manifest pair compares with what was found for its keyword: found is
// the pair text of the canonical keyword (for xattr the evaluator's
// space-separated pairs), "" when nothing was found.
struct PairComparison {
  bool equal = false;
  std::string got;  // the value found for this pair, "" when none
};
// Compares the whole texts, the pair's keyword read as its canonical name;
// an xattr.<name>= pair is compared with the pair of that attribute alone.
PairComparison comparePair(std::string_view manifestPair, std::string_view found);

// "Unknown keyword %q for file %q".
Error unknownKeywordError(std::string_view keyword, std::string_view path);

// A list of pairs with the keyword name (KeyVal::Keyword) of each; the
// views point into the lists they were taken from.
struct NamedPairs {
  std::vector<std::string_view> pairs;
  std::vector<std::string_view> names;

  void clear() {
    pairs.clear();
    names.clear();
  }
  void push(std::string_view pair, std::string_view name) {
    pairs.push_back(pair);
    names.push_back(name);
  }
  // The pairs of list, in order.
  void assign(const std::vector<std::string>& list);
};

// MergeSet of the pairs of set and own, into out (cleared first) as views
// into the two lists: what MergeSet gives, without copying a pair.
void mergePairs(const NamedPairs& set, const NamedPairs& own, NamedPairs& out);

// The paths of the entries of one manifest, each directory's name decoded
// once: Path(e) gives what e.Path() gives, errors included. Remembers the
// path of every entry met as a parent, so the entries and their links must
// stay unchanged while the cache is in use.
class PathCache {
 public:
  ErrorOr<std::string> Path(const Entry& e);

 private:
  // Per parent: its path joined below the first standalone ancestor, before
  // the final cleaning (so that it extends by plain appending).
  std::unordered_map<const Entry*, std::string> joined_;
  std::vector<std::string> names_;       // scratch: decoded names, child first
  std::vector<const Entry*> ancestors_;  // scratch: the entries of names_
};

}  // namespace vellum
