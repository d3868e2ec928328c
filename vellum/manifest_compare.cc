#include "vellum/manifest_compare.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vellum/check_internal.h"
#include "vellum/excludes.h"
#include "vellum/keyword_table.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/rules.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The entries of dh in Pos order, without sorting dh itself.
std::vector<const Entry*> inOrder(const DirectoryHierarchy& dh) {
  std::vector<const Entry*> out;
  out.reserve(dh.Entries.size());
  for (const auto& e : dh.Entries) out.push_back(e.get());
  auto less = [](const Entry* a, const Entry* b) { return byPos(*a, *b); };
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
  return out;
}

// Whether patterns exclude the object at path (as Path gives it).
bool excluded(const ExcludePatterns* patterns, const std::string& path) {
  if (patterns == nullptr) return false;
  return patterns->Excludes(path == "." ? "." : "./" + path, BaseName(path));
}

// One object of the manifest that plays the tree.
struct Object {
  KeyVals pairs;  // its last line's and the "/set"'s; {"type=dir"} for one without a line
  bool isDir = false;
  bool onlyType = false;           // a directory without a line of its own
  std::set<std::string> children;  // decoded names, in byte order
};

// The objects of a manifest by path.
class ManifestTree {
 public:
  static ErrorOr<ManifestTree> Build(const DirectoryHierarchy& dh,
                                     const ExcludePatterns* patterns) {
    ManifestTree tree;
    tree.objects_["."] = implied();
    SetLines sets;
    PathCache paths;
    SkippedDirectories left;  // excluded, and everything below
    for (const Entry* e : inOrder(dh)) {
      if (sets.follow(*e)) continue;
      if (e->Type != EntryType::RelativeType && e->Type != EntryType::FullType) continue;
      ErrorOr<std::string> path = paths.Path(*e);
      if (!path.ok()) return path.error();
      if (left.below(path.value()) != SkippedDirectories::Why::kNone) continue;
      if (std::optional<std::string> out = tree.excludedAt(patterns, path.value())) {
        left.add(std::move(*out), SkippedDirectories::Why::kPassedOver);
        continue;
      }
      // Every pair the lines state: a "/set" uid and a line's uname both
      // record the object's owner.
      const SetInForce* set = sets.inForce().get();
      Object& o = tree.objects_[path.value()];
      o.pairs = set == nullptr ? e->Keywords : MergeSet(set->texts, e->Keywords);
      o.isDir = opensDirectory(e->Keywords, set);
      o.onlyType = false;
      tree.addAncestors(path.value());
    }
    return tree;
  }

  // The path of the object, or of the directory above it that no line
  // named yet, that patterns exclude; none when they exclude neither.
  std::optional<std::string> excludedAt(const ExcludePatterns* patterns, std::string path) const {
    if (patterns == nullptr) return std::nullopt;
    while (path != "." && !objects_.contains(path)) {
      if (excluded(patterns, path)) return path;
      std::string dir = DirName(path);
      if (dir == path) break;
      path = std::move(dir);
    }
    return std::nullopt;
  }

  const Object* find(const std::string& path) const {
    auto it = objects_.find(path);
    return it == objects_.end() ? nullptr : &it->second;
  }

 private:
  static Object implied() {
    Object o;
    o.pairs = {"type=dir"};
    o.isDir = true;
    o.onlyType = true;
    return o;
  }

  // Names path in its directory, and the directories above it that have no
  // line of their own yet.
  void addAncestors(std::string path) {
    while (path != ".") {
      std::string dir = DirName(path);
      if (dir == path) return;  // "/" is its own directory
      auto [it, added] = objects_.try_emplace(dir);
      if (added) it->second = implied();
      it->second.children.insert(BaseName(path));
      if (!added) return;
      path = std::move(dir);
    }
  }

  std::unordered_map<std::string, Object> objects_;
};

// The pair the tree records for p's keyword on an object with pairs, by any
// of the keyword's names (for xattr, all of its pairs, space-separated);
// none when it records none.
std::optional<std::string> recorded(const KeyVals& pairs, std::string_view canonical) {
  std::optional<std::string> found;
  for (const std::string& pair : pairs) {
    if (CanonicalKeyword(KeyVal(pair).Keyword()) != canonical) continue;
    if (canonical != "xattr") return pair;
    found = found ? *found + " " + pair : pair;
  }
  return found;
}

// The first manifest's lines followed through the tree.
class Comparison {
 public:
  Comparison(const ManifestTree& tree, const KeywordSet& keywords, const CheckOptions& options)
      : result(options.keepEntryJSON),
        tree_(tree),
        known_(keywords),
        wholeSeconds_(keywords.has("tar_time")),
        options_(options) {}

  Error visit(const Entry& e) {
    if (sets_.follow(e)) return Error();
    if (e.Type != EntryType::RelativeType && e.Type != EntryType::FullType) return Error();
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    const NamedPairs& want = pairsInForce(e, sets_.inForce().get(), ownPairs_, merged_);
    if (std::optional<std::string_view> name = unknownKeywordOf(want, known_))
      return unknownKeywordError(*name, pathname);
    switch (skipped_.below(pathname)) {
      case SkippedDirectories::Why::kMissing:
        return result.AddMissing(e);
      case SkippedDirectories::Why::kPassedOver:
        return Error();
      case SkippedDirectories::Why::kNone:
        break;
    }
    if (excluded(options_.excludes, pathname)) {
      skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      return Error();
    }
    const EntryWords words = wordsOf(want);
    const bool listsDirectory = opensDirectory(want);
    if (pathname != ".") named_[DirName(pathname)].insert(BaseName(pathname));
    const Object* found = tree_.find(pathname);
    if (found == nullptr) {
      if (listsDirectory) skipped_.add(pathname, belowAbsent(words));
      return words.optional ? Error() : result.AddMissing(e);
    }
    if (listsDirectory) {
      if (words.ignore) {
        skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      } else if (found->isDir && options_.reportExtra && listedSet_.insert(pathname).second) {
        listed_.push_back(pathname);
      }
    }
    return comparePairs(pathname, want, words, *found);
  }

  // The extras, once every line is followed.
  Error addExtras() {
    for (const std::string& dir : listed_) {
      if (skipped_.below(dir) != SkippedDirectories::Why::kNone) continue;
      const Object* o = tree_.find(dir);
      const auto named = named_.find(dir);
      for (const std::string& name : o->children) {
        if (named != named_.end() && named->second.contains(name)) continue;
        const std::string path = JoinPath(dir, name);
        Entry e;
        e.Type = EntryType::FullType;
        e.Pos = -1;
        ErrorOr<std::string> encoded = Vis(path);
        e.Name = encoded.ok() ? std::move(encoded).value() : path;
        e.Keywords = tree_.find(path)->pairs;
        if (Error err = result.AddExtra(e); !err.ok()) return err;
      }
    }
    return Error();
  }

  Result result;  // first: made before the rest

 private:
  Error comparePairs(const std::string& pathname, const NamedPairs& want, const EntryWords& words,
                     const Object& found) {
    resolvePairs(want, words, known_, wholeSeconds_, compared_);
    for (const PairToCompare& p : compared_) {
      if (Error unknown; !judgeCompared(p, pathname, found.isDir, found.onlyType, unknown)) {
        if (!unknown.ok()) return unknown;
        continue;
      }
      const std::string_view canonical = CanonicalKeyword(p.comparedName());
      std::optional<std::string> value = recorded(found.pairs, canonical);
      if (!value && canonical == "tar_time") {
        // A time recorded to the nanosecond holds the whole seconds too.
        if (std::optional<std::string> time = recorded(found.pairs, "time"))
          value = tarTimePair(KeyVal(*time).Value());
      }
      if (!value && canonical == "time") {
        // Recorded at whole seconds only: compared at whole seconds.
        if (std::optional<std::string> seconds = recorded(found.pairs, "tar_time")) {
          PairToCompare atSeconds = p;
          atSeconds.tarPair = tarTimePair(KeyVal(p.pair).Value());
          atSeconds.tarKnown = known_.lookup("tar_time");
          comparePair(pathname, atSeconds, *seconds, failures_);
        }
        continue;
      }
      if (!value && canonical != "type") continue;  // the tree does not vouch for it
      comparePair(pathname, p, value.value_or(""), failures_);
    }
    for (const Failure& f : failures_)
      if (Error err = result.AddFailure(f); !err.ok()) return err;
    failures_.clear();
    return Error();
  }

  const ManifestTree& tree_;
  KeywordCache known_;
  const bool wholeSeconds_;
  const CheckOptions& options_;
  SetLines sets_;
  PathCache paths_;
  SkippedDirectories skipped_;
  // The decoded names the manifest gives in each directory.
  std::unordered_map<std::string, std::unordered_set<std::string>> named_;
  std::vector<std::string> listed_;  // the directories to find extras in, in line order
  std::unordered_set<std::string> listedSet_;
  NamedPairs ownPairs_;
  NamedPairs merged_;
  std::vector<PairToCompare> compared_;
  std::vector<Failure> failures_;  // scratch: the line's
};

}  // namespace

Validation CompareManifests(DirectoryHierarchy& manifest, const DirectoryHierarchy& tree,
                            const KeywordSet& keywords, const CheckOptions& options) {
  ErrorOr<ManifestTree> objects = ManifestTree::Build(tree, options.excludes);
  if (!objects.ok()) return {Result(), objects.error()};
  auto less = [](const auto& a, const auto& b) { return byPos(*a, *b); };
  if (!std::is_sorted(manifest.Entries.begin(), manifest.Entries.end(), less))
    std::stable_sort(manifest.Entries.begin(), manifest.Entries.end(), less);
  Comparison comparison(objects.value(), keywords, options);
  for (const auto& e : manifest.Entries) {
    if (Error err = comparison.visit(*e); !err.ok()) return {std::move(comparison.result), err};
  }
  Error err = options.reportExtra ? comparison.addExtras() : Error();
  return {std::move(comparison.result), std::move(err)};
}

}  // namespace vellum
