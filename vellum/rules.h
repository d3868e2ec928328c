// The rules a validation compares by, for the directory and the archive
// check alike: one place decides, given the pairs in force and what was
// found, what is compared, how, and what counts as missing.
//
// 1. The "/set" pairs in force add up line by line, as mtree(5) has it
//    (SetLines): a "/set" replaces the pairs of the keywords it names and
//    keeps the others, "/unset NAME..." removes those, and "/unset all" or
//    an "/unset" naming nothing removes them all. The parser's nesting and
//    both checks follow the same lines.
// 2. The pairs in force for a line are the "/set" pairs in force, each
//    replaced by the line's own pair of the keyword, then the line's other
//    pairs (mergePairs). uid and uname set one attribute, the owner, and
//    gid and gname another, the group: of the pairs that set one, in the
//    order "/set" lines then the line's own, the last decides, and only it
//    is in force, whichever spelling it has. The value-less words
//    (optional, ignore, nochange) come from the same pairs (wordsOf).
// 3. Of those, resolvePairs keeps the pairs that are compared, in order:
//    not the value-less words; only type under nochange; not nlink=0,
//    which records nothing (no object has zero names); a time pair read as
//    the tar_time of its whole seconds when time is compared at whole
//    seconds (always in an archive, on disk when tar_time is listed), which
//    is compared when either time or tar_time is selected. An object's
//    extended attributes are one set: when xattr is compared, a last pair
//    stands for the names the line lists, and an attribute the object has
//    beyond them differs too (a line without xattr pairs lists none).
// 4. A line whose pairs in force name an unknown keyword (IsUnknownKeyword)
//    ends the check there, before anything of it is looked up, whether or
//    not its object is there or its pairs are compared (unknownKeywordOf).
// 5. judge then decides each one against the object found: a directory's
//    size and link count belong to its file system and are passed over, a
//    keyword without an evaluator ends the check, a keyword left out of the
//    list is passed over, and so is all but the type of an object that
//    records only its type (a directory an archive implies by its members
//    below it). comparePair records a Failure when the values differ in
//    meaning (compare.h).
// 6. An absent object is missing unless optional; the lines below an absent
//    directory are missing too, or passed over when it was optional, and
//    those below an ignored one are passed over (SkippedDirectories).
//
// Everything here is data for one check; a KeywordCache and the resolved
// pairs may be read by any number of threads.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keyword_set.h"
#include "vellum/keywords.h"
#include "vellum/result.h"

namespace vellum {

// A manifest time value as the tar_time pair of the same whole seconds:
// "tar_time=" the seconds before the point, ".000000000".
std::string tarTimePair(std::string_view timeValue);

// What a check needs to know of a keyword name.
struct KnownKeyword {
  KeywordEvaluator func = nullptr;  // null: the name has no evaluator
  bool selected = false;            // named, itself or by another name of its row, in the set
  bool readsContents = false;
  bool valueless = false;  // ignore, optional, nochange: a word, not a value
  size_t slot = 0;         // where an entry's evaluation of the canonical keyword goes
};

// The keyword set resolved row by row of the keyword table, once per check:
// a name is known by its row, so a lookup allocates nothing and changes
// nothing. Any number of threads may look names up at once.
class KeywordCache {
 public:
  explicit KeywordCache(const KeywordSet& keywords);

  // True when the keyword list names xattr: every line's attribute set is
  // compared, also where it lists no attribute. With every keyword of every
  // line (KeywordSet::All()) only the lines that list attributes are.
  bool listsAttributes() const { return listsAttributes_; }
  // What lookup("xattr") gives.
  const KnownKeyword& xattr() const { return xattr_; }

  // What the check knows of name; func is null for a name without an
  // evaluator.
  KnownKeyword lookup(std::string_view name) const {
    // Lines name a few keywords over and over: they are found by a short
    // scan, which rejects most names by their size and first byte.
    for (const Named& n : names_) {
      if (n.name.size() == name.size() && n.name.front() == name.front() && n.name == name)
        return byRow_[n.row];
    }
    return KnownKeyword{};
  }

 private:
  struct Named {
    std::string_view name;  // a name of the table's, which lives as long as the process
    size_t row;
  };
  std::vector<KnownKeyword> byRow_;  // by KeywordIndex
  bool listsAttributes_ = false;
  KnownKeyword xattr_;
  // Every name with an evaluator or without a value: those of the set
  // first, then those most lines use, then the rest.
  std::vector<Named> names_;
};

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
  // True when a pair has the keyword name.
  bool has(std::string_view name) const;
  // The value of the first pair of the keyword name, or "".
  std::string_view value(std::string_view name) const;
};

// The pairs of set and own in force together, into out (cleared first) as
// views into the two lists: the pairs of set in their order, each replaced
// by own's first pair of the keyword, then own's pairs of keywords set
// lacks, as MergeSet gives them; but of the pairs that set the owner (or
// the group), only the deciding one: own's last, or else set's last. It
// stands where set's first pair of the attribute stood, or else where it
// stands in own.
void mergePairs(const NamedPairs& set, const NamedPairs& own, NamedPairs& out);

// The "/set" pairs in force, as the lines under them share them: their
// texts, and views of them with their keyword names.
struct SetInForce {
  explicit SetInForce(KeyVals keyVals) : texts(std::move(keyVals)) { pairs.assign(texts); }
  SetInForce(const SetInForce&) = delete;
  SetInForce& operator=(const SetInForce&) = delete;
  const KeyVals texts;
  NamedPairs pairs;  // views into texts
};

// How a special line changes the "/set" pairs in force.
enum class SetLine {
  kNone,   // not at all: not a "/set" or "/unset" line
  kSet,    // "/set": its pairs replace those of the keywords it names
  kUnset,  // "/unset": the keywords it names, or all, are removed
};
SetLine setLineOf(const Entry& e);

// The "/set" pairs in force as a manifest's lines add up, followed in
// manifest order; one per reader of a manifest (the parser, each check).
//  - "/set" replaces the pairs of the attributes it names (all pairs of a
//    keyword, and for an owner or a group both spellings) and keeps the
//    others in their places; new ones follow.
//  - "/unset NAME..." removes the pairs of those attributes.
//  - "/unset all" and an "/unset" that names nothing remove every pair;
//    the bare form is how older archive manifests ended a set.
class SetLines {
 public:
  // Follows e; true when it is a "/set" or "/unset" line.
  bool follow(const Entry& e);
  // The pairs in force, or null when there are none. The pairs stay alive
  // while a holder of the pointer keeps them, past the next line.
  const std::shared_ptr<const SetInForce>& inForce() const { return set_; }

 private:
  std::shared_ptr<const SetInForce> set_;
};

// The pairs in force for e under set (null when none is): views into the
// texts of both, built in own and merged, which keep their room.
const NamedPairs& pairsInForce(const Entry& e, const SetInForce* set, NamedPairs& own,
                               NamedPairs& merged);

// The value-less keywords in force for an entry.
struct EntryWords {
  bool optional = false;  // an absent object is no difference
  bool ignore = false;    // nothing below the directory is compared or extra
  bool nochange = false;  // only existence and type are checked
};
EntryWords wordsOf(const NamedPairs& pairs);

// The keyword name of the first pair of inForce, a line's pairs in force,
// that IsUnknownKeyword (the empty name among them), or none: the line
// ends the check with unknownKeywordError at its path.
std::optional<std::string_view> unknownKeywordOf(const NamedPairs& inForce);
// The same, with the names looked up in known, which finds the names lines
// use most at once.
std::optional<std::string_view> unknownKeywordOf(const NamedPairs& inForce,
                                                 const KeywordCache& known);

// True when the manifest opens a directory with the entry whose pairs in
// force are pairs: the parser nests the lines that follow below it. The
// first pair of the keyword type decides.
bool opensDirectory(const NamedPairs& pairs);
// The same for the line whose own pairs are own under set (null when none
// is), without merging them.
bool opensDirectory(const KeyVals& own, const SetInForce* set);

// One pair of a line to compare, with what the check knows of its keyword.
struct PairToCompare {
  std::string_view pair;  // into the line's or the "/set"'s pairs
  std::string_view name;
  KnownKeyword known;
  // The pair as tar_time, when time is compared at whole seconds.
  std::string tarPair;
  KnownKeyword tarKnown;
  // The pair that stands for the line's attribute set (pair is empty): the
  // names of its xattr pairs, as written.
  bool attributeSet = false;
  std::vector<std::string_view> attributes;

  // What is compared: the tar_time form when there is one.
  std::string_view comparedPair() const { return tarPair.empty() ? pair : tarPair; }
  std::string_view comparedName() const { return tarPair.empty() ? name : "tar_time"; }
  const KnownKeyword& comparedKnown() const { return tarPair.empty() ? known : tarKnown; }
  // True when the pair, as compared, reads the object's contents.
  bool readsContents() const { return comparedKnown().readsContents && comparedKnown().selected; }
};

// The pairs of inForce that are compared, in order, each resolved against
// known, into out (cleared first); an nlink pair of zero records nothing
// and is left out. wholeSeconds: time pairs are compared as tar_time,
// whichever of the two names selects them.
void resolvePairs(const NamedPairs& inForce, const EntryWords& words, const KeywordCache& known,
                  bool wholeSeconds, std::vector<PairToCompare>& out);

// What becomes of one resolved pair against the object found.
enum class PairVerdict {
  kPassedOver,  // not compared
  kUnknown,     // its keyword has no evaluator: unknownKeywordError ends the check
  kCompared,
};
// onlyType: the object records nothing but its type (a directory that an
// archive implies by its members below it, with no member of its own).
inline PairVerdict judge(const PairToCompare& p, bool objectIsDir, bool onlyType = false) {
  // A directory's size is what the file system allocated, and its link
  // count depends on the file system too (btrfs gives 1): neither survives
  // a faithful copy.
  if (objectIsDir && (p.name == "size" || p.name == "nlink")) return PairVerdict::kPassedOver;
  const KnownKeyword& k = p.comparedKnown();
  if (k.func == nullptr) return PairVerdict::kUnknown;
  if (onlyType && p.name != "type") return PairVerdict::kPassedOver;
  return k.selected ? PairVerdict::kCompared : PairVerdict::kPassedOver;
}

// judge for p on the object at path, with kUnknown made the error that ends
// the check, in err: true when p is compared, false when it is not (err
// tells which).
inline bool judgeCompared(const PairToCompare& p, const std::string& path, bool objectIsDir,
                          bool onlyType, Error& err) {
  switch (judge(p, objectIsDir, onlyType)) {
    case PairVerdict::kPassedOver:
      return false;
    case PairVerdict::kUnknown:
      err = unknownKeywordError(p.comparedName(), path);
      return false;
    case PairVerdict::kCompared:
      break;
  }
  return true;
}

// Compares p with found, the pair text its keyword's evaluator gave (""
// when nothing was found); a difference in meaning is added to failures
// under path. An attribute the object lacks is expected as its whole pair
// ("expected xattr.NAME=VALUE; got "); for the attribute set, each
// attribute found that the line does not list is one failure of keyword
// xattr ("expected ; got xattr.NAME=VALUE"), in byte order of the names.
void comparePair(const std::string& path, const PairToCompare& p, std::string_view found,
                 std::vector<Failure>& failures);

// What an archive member gives for a keyword it does not carry, when that
// is not the empty value: a member no hard link names has one name in the
// archive.
inline std::string_view archiveDefault(std::string_view name) {
  return name == "nlink" ? std::string_view("nlink=1") : std::string_view();
}

// True when a lookup that failed with errnum found nothing there. ELOOP: a
// directory on the way is a symbolic link; EXDEV: the way leaves the root.
// Neither is followed, so what lies behind is not there.
inline bool isAbsent(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP || errnum == EXDEV;
}

// Directories of a manifest whose contents are not checked: absent ones (the
// lines below them are missing too) and those that are ignored or optional
// and absent (the lines below them are passed over). Paths are as Path
// gives them, so that lines of both forms, relative and full, meet.
class SkippedDirectories {
 public:
  enum class Why { kNone, kMissing, kPassedOver };

  void add(std::string path, Why why) {
    lengths_.insert(path.size());
    dirs_.emplace(std::move(path), why);
  }
  // Why the lines at path are not checked: the reason of its nearest
  // recorded ancestor (not path itself), or kNone.
  Why below(std::string_view path) const;
  // Why the lines in the directory path are not checked: the reason of path
  // itself, or else of its nearest recorded ancestor, or kNone.
  Why within(std::string_view path) const;

 private:
  std::unordered_map<std::string, Why> dirs_;
  // The lengths of the paths in dirs_: only ancestors of those lengths are
  // looked up, so that a deep path costs no lookup per level.
  std::set<size_t> lengths_;
};

// Why the lines below an absent directory with these words are not checked.
inline SkippedDirectories::Why belowAbsent(const EntryWords& words) {
  return words.optional ? SkippedDirectories::Why::kPassedOver : SkippedDirectories::Why::kMissing;
}

}  // namespace vellum
