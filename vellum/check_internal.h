// Internal to the directory and archive checks: what both need to follow a
// manifest's lines. Not part of the library's interface.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keywords.h"

namespace vellum {

// True when keywords is null or names name or another name of its row.
bool keywordSelected(std::string_view name, const std::vector<std::string>* keywords);

// "Unknown keyword %q for file %q".
Error unknownKeywordError(std::string_view keyword, std::string_view path);

// "bad name %q: it leaves the root".
Error leavesRootError(std::string_view name);

// A manifest time value as the tar_time pair of the same whole seconds:
// "tar_time=" the seconds before the point, ".000000000".
std::string tarTimePair(std::string_view timeValue);

// What a check needs to know of a keyword name, looked up once per name.
struct KnownKeyword {
  const KeywordFunc* func = nullptr;  // null: the name has no evaluator
  bool selected = false;              // named, itself or by another name of its row, in the list
  bool readsContents = false;
  size_t slot = 0;  // where an entry's evaluation of the canonical keyword goes
};

// The names a manifest uses, resolved against KeywordFuncs and the keyword
// list (null: every keyword). Names without an evaluator end the check, so
// at most the table's names are ever kept: a linear search is the fastest
// lookup. The list must outlive the cache.
class KeywordCache {
 public:
  explicit KeywordCache(const std::vector<std::string>* keywords) : keywords_(keywords) {}

  KnownKeyword find(std::string_view name) {
    for (const Known& k : known_)
      if (k.name == name) return k.info;
    return add(name);
  }

  // Resolves every name of the keyword table at once, those of the list
  // first, so that find changes nothing any more: a loaded cache may then
  // be shared by threads through lookup.
  void loadAll();
  // What find gives, on a cache loaded with loadAll.
  KnownKeyword lookup(std::string_view name) const {
    for (const Known& k : known_)
      if (k.name.size() == name.size() && k.name.front() == name.front() && k.name == name)
        return k.info;
    return KnownKeyword{};
  }

 private:
  struct Known {
    std::string name;
    KnownKeyword info;
  };

  KnownKeyword add(std::string_view name);

  const std::vector<std::string>* keywords_;
  std::vector<Known> known_;
  std::vector<std::string_view> canonicals_;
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

// The paths of the entries of one manifest, each directory's name decoded
// once: Path(e) gives what e.Path() gives, errors included. Remembers the
// path of every entry met as a parent, so the entries and their links must
// stay unchanged while the cache is in use.
class PathCache {
 public:
  ErrorOr<std::string> Path(const Entry& e);
  // Drops what is kept of e, whose memory is about to be given back.
  void Forget(const Entry* e) { joined_.erase(e); }

 private:
  // Per parent: its path joined below the first standalone ancestor, before
  // the final cleaning (so that it extends by plain appending).
  std::unordered_map<const Entry*, std::string> joined_;
  std::vector<std::string> names_;       // scratch: decoded names, child first
  std::vector<const Entry*> ancestors_;  // scratch: the entries of names_
};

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

}  // namespace vellum
