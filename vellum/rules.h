// The rules a validation compares by, for the directory and the archive
// check alike: one place decides, given the pairs in force and what was
// found, what is compared, how, and what counts as missing.
//
// 1. The pairs in force for a line are the "/set" pairs in force, each
//    replaced by the line's own pair of the keyword, then the line's other
//    pairs (mergePairs). Its value-less words (optional, ignore, nochange)
//    come from the same pairs (wordsOf).
// 2. Of those, resolvePairs keeps the pairs that are compared, in order:
//    not the value-less words; only type under nochange; a time pair read
//    as the tar_time of its whole seconds when time is compared at whole
//    seconds (always in an archive, on disk when tar_time is listed). An
//    object's extended attributes are one set: when xattr is compared, a
//    last pair stands for the names the line lists, and an attribute the
//    object has beyond them differs too (a line without xattr pairs lists
//    none).
// 3. judge then decides each one against the object found: a directory's
//    size and link count belong to its file system and are passed over, a
//    keyword without an evaluator ends the check, and a keyword left out of
//    the list is passed over. comparePair records a Failure when the values
//    differ in meaning (compare.h).
// 4. An absent object is missing unless optional; the lines below an absent
//    directory are missing too, or passed over when it was optional, and
//    those below an ignored one are passed over (SkippedDirectories).
//
// Everything here is data for one check; a KeywordCache and the resolved
// pairs may be read by any number of threads.
#pragma once

#include <cerrno>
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

// "Unknown keyword %q for file %q".
Error unknownKeywordError(std::string_view keyword, std::string_view path);

// A manifest time value as the tar_time pair of the same whole seconds:
// "tar_time=" the seconds before the point, ".000000000".
std::string tarTimePair(std::string_view timeValue);

// What a check needs to know of a keyword name.
struct KnownKeyword {
  KeywordEvaluator func = nullptr;  // null: the name has no evaluator
  bool selected = false;            // named, itself or by another name of its row, in the set
  bool readsContents = false;
  size_t slot = 0;  // where an entry's evaluation of the canonical keyword goes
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

  // What the check knows of name; func is null for a name without an
  // evaluator.
  KnownKeyword lookup(std::string_view name) const {
    const KeywordRow* row = FindKeyword(name);
    return row == nullptr ? KnownKeyword{} : byRow_[KeywordIndex(*row)];
  }

 private:
  std::vector<KnownKeyword> byRow_;  // by KeywordIndex
  bool listsAttributes_ = false;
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

// MergeSet of the pairs of set and own, into out (cleared first) as views
// into the two lists: what MergeSet gives, without copying a pair.
void mergePairs(const NamedPairs& set, const NamedPairs& own, NamedPairs& out);

// A "/set" line in force, as the lines under it share it: its pairs, and
// views of them with their keyword names.
struct SetInForce {
  explicit SetInForce(KeyVals keyVals) : texts(std::move(keyVals)) { pairs.assign(texts); }
  SetInForce(const SetInForce&) = delete;
  SetInForce& operator=(const SetInForce&) = delete;
  const KeyVals texts;
  NamedPairs pairs;  // views into texts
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

// True when the manifest opens a directory with the entry whose pairs in
// force are pairs: the parser nests the lines that follow below it.
bool opensDirectory(const NamedPairs& pairs);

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
// known, into out (cleared first). wholeSeconds: time pairs are
// compared as tar_time.
void resolvePairs(const NamedPairs& inForce, const EntryWords& words, const KeywordCache& known,
                  bool wholeSeconds, std::vector<PairToCompare>& out);

// What becomes of one resolved pair against the object found.
enum class PairVerdict {
  kPassedOver,  // not compared
  kUnknown,     // its keyword has no evaluator: unknownKeywordError ends the check
  kCompared,
};
inline PairVerdict judge(const PairToCompare& p, bool objectIsDir) {
  // A directory's size is what the file system allocated, and its link
  // count depends on the file system too (btrfs gives 1): neither survives
  // a faithful copy.
  if (objectIsDir && (p.name == "size" || p.name == "nlink")) return PairVerdict::kPassedOver;
  const KnownKeyword& k = p.comparedKnown();
  if (k.func == nullptr) return PairVerdict::kUnknown;
  return k.selected ? PairVerdict::kCompared : PairVerdict::kPassedOver;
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

  void add(std::string path, Why why) { dirs_.emplace(std::move(path), why); }
  // Why the lines at path are not checked: the reason of its nearest
  // recorded ancestor (not path itself), or kNone.
  Why below(std::string_view path) const;
  // Why the lines in the directory path are not checked: the reason of path
  // itself, or else of its nearest recorded ancestor, or kNone.
  Why within(std::string_view path) const;

 private:
  std::unordered_map<std::string, Why> dirs_;
};

// Why the lines below an absent directory with these words are not checked.
inline SkippedDirectories::Why belowAbsent(const EntryWords& words) {
  return words.optional ? SkippedDirectories::Why::kPassedOver : SkippedDirectories::Why::kMissing;
}

}  // namespace vellum
