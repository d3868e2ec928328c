// The archive check: the manifest walked through the archive tree.
#include <algorithm>
#include <optional>

#include "vellum/check.h"
#include "vellum/check_internal.h"
#include "vellum/compare.h"
#include "vellum/excludes.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/path.h"
#include "vellum/rules.h"
#include "vellum/tar.h"
#include "vellum/tar_check_internal.h"
#include "vellum/tar_internal.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// name encoded the way the archive tree encodes names, so that the spellings
// of one name (\s and \040, \M- forms, unencoded bytes, \056\056) meet; a
// name that does not decode is looked up as written.
std::string archiveSpelling(const std::string& name) {
  ErrorOr<std::string> plain = Unvis(name);
  if (!plain.ok()) return name;
  ErrorOr<std::string> encoded = archiveName(plain.value());
  return encoded.ok() ? encoded.value() : name;
}

// The archive's text for a canonical keyword: the first pair of it, or for
// xattr all of its pairs, space-separated; "" when the node carries none.
std::string archiveValue(const KeyVals& pairs, std::string_view canonical) {
  if (canonical != "xattr") return std::string(Has(pairs, canonical));
  std::string joined;
  for (const std::string& pair : pairs) {
    if (KeyVal(pair).Keyword() != canonical) continue;
    if (!joined.empty()) joined += ' ';
    joined += pair;
  }
  return joined;
}

// The walk's state: the current directory, the "/set" in force, the
// directories the manifest opened that the archive does not hold (their ".."
// lines close nothing in the tree) and whether ".." has climbed above the
// archive root.
class ArchiveWalk {
 public:
  ArchiveWalk(const ArchiveTree& tree, const KeywordSet& keywords, const CheckOptions& options)
      : result(options.keepEntryJSON),
        tree_(tree),
        cur_(tree.root()),
        known_(keywords),
        excludes_(options.excludes != nullptr && !options.excludes->empty() ? options.excludes
                                                                            : nullptr),
        seen_(tree.size(), false) {
    // The root stands for the validated root throughout: never extra.
    seen_[0] = true;
    if (excludes_ != nullptr) {
      excludedNodes_ = excludedNodes(tree, *excludes_);
      rootExcluded_ = excludedNodes_[0];
    }
    // Those the reading excluded, too.
    if (tree.anyExcluded()) {
      excludedNodes_.resize(tree.size(), false);
      for (size_t id = 0; id < tree.size(); ++id)
        if (tree.node(id).excluded) excludedNodes_[id] = true;
    }
  }

  // Follows one line; an error ends the walk, with the Result so far.
  Error visit(const Entry& e) {
    switch (e.Type) {
      case EntryType::SpecialType:
        sets_.follow(e);
        return Error();
      case EntryType::RelativeType:
      case EntryType::FullType:
        return check(e);
      case EntryType::DotDotType:
        if (absentDepth_ > 0) {
          --absentDepth_;
          return Error();
        }
        if (outOfTree_) return Error::Msg("No parent node.");
        if (cur_->parent == nullptr) {
          outOfTree_ = true;
        } else {
          cur_ = cur_->parent;
        }
        return Error();
      default:
        return Error();
    }
  }

  Result result;

  // Drops what the walk keeps of e, a directory line about to be freed.
  void forget(const Entry* e) { paths_.Forget(e); }

  // Adds the nodes that no line matched to the result's extras, as entries
  // named by their full path: per directory its non-directories in archive
  // order, then for each subdirectory what it holds unmatched and the
  // subdirectory itself.
  Error addExtras() {
    Error err;
    auto out = [&](const ArchiveNode& node) {
      if (err.ok()) err = result.AddExtra(extra(node));
    };
    struct Frame {
      const ArchiveNode* dir;
      size_t next;
    };
    std::vector<Frame> stack = {{tree_.root(), 0}};
    if (excluded(*tree_.root())) return err;
    auto files = [&](const ArchiveNode* dir) {
      for (const ArchiveNode* c : dir->children)
        if (!c->isDir && !seen_[c->id] && !excluded(*c)) out(*c);
    };
    files(tree_.root());
    while (!stack.empty() && err.ok()) {
      Frame& top = stack.back();
      if (top.next < top.dir->children.size()) {
        const ArchiveNode* c = top.dir->children[top.next++];
        if (!c->isDir || excluded(*c)) continue;
        files(c);
        stack.push_back({c, 0});
      } else {
        const ArchiveNode* dir = top.dir;
        stack.pop_back();
        // A directory no member names is only there for the members below
        // it: those are extra, or not, for themselves.
        if (!seen_[dir->id] && !dir->implied()) out(*dir);
      }
    }
    return err;
  }

 private:
  // Excluded, or below an excluded directory: neither compared, nor
  // missing, nor extra.
  bool excluded(const ArchiveNode& node) const {
    return !excludedNodes_.empty() && excludedNodes_[node.id];
  }
  // What the patterns say of a manifest line's cleaned path ("." or "a/b"),
  // and of anything below an excluded directory the manifest listed. The
  // directories of a full path need no lines of their own: each is matched.
  bool excludedLine(const std::string& pathname, bool full) const {
    if (excludedDirs_.below(pathname) != SkippedDirectories::Why::kNone) return true;
    if (excludes_ == nullptr) return false;
    if (rootExcluded_) return true;
    if (pathname == ".") return false;
    for (size_t slash = full ? pathname.find('/') : std::string::npos; slash != std::string::npos;
         slash = pathname.find('/', slash + 1)) {
      const std::string dir = pathname.substr(0, slash);
      if (excludes_->Excludes("./" + dir, BaseName(dir))) return true;
    }
    return excludes_->Excludes("./" + pathname, BaseName(pathname));
  }

  Entry extra(const ArchiveNode& node) const {
    Entry e;
    e.Type = EntryType::FullType;
    e.Pos = -1;
    std::string name;
    for (const ArchiveNode* n = &node; n->parent != nullptr; n = n->parent)
      name = n->name + (name.empty() ? "" : "/" + name);
    e.Name = std::move(name);
    e.Keywords = node.keywords;
    return e;
  }

  // A manifest written from the tree lists a directory's files last made
  // first, so the node made just before the last one found is tried before
  // the hash: in the order of the nodes in memory, with no cache miss.
  const ArchiveNode* descend(const std::string& name) {
    if (name.empty() || name == "." || name == "\\056") return cur_;
    if (lastFound_ != nullptr && lastFound_->id > 0) {
      const ArchiveNode& before = tree_.node(lastFound_->id - 1);
      if (before.parent == cur_ && before.name == name) return lastFound_ = &before;
    }
    return lastFound_ = tree_.child(cur_, name);
  }

  // Marks node and everything below it as matched.
  void markSubtree(const ArchiveNode* node) {
    std::vector<const ArchiveNode*> todo = {node};
    while (!todo.empty()) {
      const ArchiveNode* n = todo.back();
      todo.pop_back();
      seen_[n->id] = true;
      todo.insert(todo.end(), n->children.begin(), n->children.end());
    }
  }

  Error check(const Entry& e) {
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    if (outOfTree_ && absentDepth_ == 0) return Error::Msg("No parent node from " + pathname);

    const NamedPairs& want = pairsInForce(e, sets_.inForce().get(), ownPairs_, merged_);
    if (std::optional<std::string_view> name = unknownKeywordOf(want, known_))
      return unknownKeywordError(*name, pathname);
    const bool relative = e.Type == EntryType::RelativeType;
    const bool opens = relative && opensDirectory(want);
    const bool listsDirectory = opensDirectory(want);
    const EntryWords words = wordsOf(want);

    bool excludes = excludedLine(pathname, !relative);
    const ArchiveNode* node = nullptr;
    switch (skipped_.below(pathname)) {
      case SkippedDirectories::Why::kMissing:
        if (!excludes) {
          if (Error err = result.AddMissing(e); !err.ok()) return err;
        }
        break;
      case SkippedDirectories::Why::kPassedOver:
        break;
      case SkippedDirectories::Why::kNone:
        node = relative ? descend(archiveSpelling(e.Name)) : tree_.find(pathname);
        if (node != nullptr && excluded(*node)) excludes = true;
        if (node == nullptr) {
          if (!words.optional && !excludes) {
            if (Error err = result.AddMissing(e); !err.ok()) return err;
          }
          if (listsDirectory) {
            skipped_.add(pathname,
                         excludes ? SkippedDirectories::Why::kPassedOver : belowAbsent(words));
          }
        }
        break;
    }
    // Recorded apart from skipped_, where a missing directory further up
    // would decide for the lines below.
    if (excludes && listsDirectory)
      excludedDirs_.add(pathname, SkippedDirectories::Why::kPassedOver);
    if (node == nullptr) {
      if (opens) ++absentDepth_;
      return Error();
    }
    if (excludes) {
      markSubtree(node);
      if (listsDirectory) skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      if (opens) cur_ = node;
      return Error();
    }
    seen_[node->id] = true;
    if (listsDirectory && words.ignore) {
      markSubtree(node);
      skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
    }
    if (Error err = comparePairs(pathname, want, *node, words); !err.ok()) return err;
    if (opens) cur_ = node;
    return Error();
  }

  Error comparePairs(const std::string& pathname, const NamedPairs& want, const ArchiveNode& node,
                     const EntryWords& words) {
    // Archive entries carry tar_time, never time: time is compared in whole
    // seconds.
    resolvePairs(want, words, known_, /*wholeSeconds=*/true, compared_);
    std::optional<std::string> tarpath;
    for (const PairToCompare& p : compared_) {
      if (Error unknown; !judgeCompared(p, pathname, node.isDir, node.implied(), unknown)) {
        if (!unknown.ok()) return unknown;
        continue;
      }
      if (!tarpath) tarpath = tree_.path(&node);
      // What the archive entry does not carry compares as an empty value,
      // or as the archive's default for it.
      std::string found = archiveValue(node.keywords, CanonicalKeyword(p.comparedName()));
      if (found.empty()) found = archiveDefault(p.comparedName());
      comparePair(*tarpath, p, found, failures_);
    }
    for (const Failure& f : failures_)
      if (Error err = result.AddFailure(f); !err.ok()) return err;
    failures_.clear();
    return Error();
  }

  const ArchiveTree& tree_;
  const ArchiveNode* cur_;
  SetLines sets_;  // the "/set" pairs in force
  bool outOfTree_ = false;
  int absentDepth_ = 0;  // open manifest directories without a node
  KeywordCache known_;   // the manifest's names against the keyword list
  PathCache paths_;
  SkippedDirectories skipped_;
  const ExcludePatterns* excludes_;         // null when there are none
  bool rootExcluded_ = false;               // by excludes_
  SkippedDirectories excludedDirs_;         // the manifest's excluded directories
  std::vector<bool> excludedNodes_;         // by node id; empty when none is
  NamedPairs ownPairs_;                     // scratch: the entry's pairs
  NamedPairs merged_;                       // scratch: the manifest's pairs in force
  std::vector<PairToCompare> compared_;     // scratch: the pairs in force to compare
  std::vector<Failure> failures_;           // scratch: the line's
  std::vector<bool> seen_;                  // by node id: matched by a line
  const ArchiveNode* lastFound_ = nullptr;  // by descend
};

}  // namespace

Validation TarCheck(const TarManifest& archive, DirectoryHierarchy& dh, const KeywordSet& keywords,
                    const CheckOptions& options) {
  return tarCheckTree(archive.tree(), dh, keywords, options);
}

Validation tarCheckTree(const ArchiveTree& tree, DirectoryHierarchy& dh, const KeywordSet& keywords,
                        const CheckOptions& options) {
  // A parsed manifest is in order already; sorting it anyway costs a copy.
  auto less = [](const auto& a, const auto& b) { return byPos(*a, *b); };
  if (!std::is_sorted(dh.Entries.begin(), dh.Entries.end(), less))
    std::stable_sort(dh.Entries.begin(), dh.Entries.end(), less);
  ArchiveWalk walk(tree, keywords, options);
  for (const auto& e : dh.Entries) {
    if (Error err = walk.visit(*e); !err.ok()) return {std::move(walk.result), std::move(err)};
  }
  Error err = options.reportExtra ? walk.addExtras() : Error();
  return {std::move(walk.result), std::move(err)};
}

StreamedValidation TarCheckStream(const TarManifest& archive, Reader& manifest,
                                  const KeywordSet& keywords, const CheckOptions& options) {
  ArchiveWalk walk(archive.tree(), keywords, options);
  SpecReader lines(manifest);
  // The directory lines open: a line's path and its differences are made
  // as it is checked, so nothing else needs to stay.
  std::vector<std::unique_ptr<Entry>> open;
  Error err;
  for (;;) {
    ErrorOr<std::unique_ptr<Entry>> next = lines.Next();
    if (!next.ok()) {
      err = next.error();
      break;
    }
    std::unique_ptr<Entry> e = std::move(next).value();
    if (!e) break;
    if (err = walk.visit(*e); !err.ok()) break;
    if (e->Type == EntryType::DotDotType && !open.empty()) {
      walk.forget(open.back().get());
      open.pop_back();
    } else if (lines.Opened()) {
      open.push_back(std::move(e));
    }
  }
  if (err.ok() && options.reportExtra) err = walk.addExtras();
  return {{std::move(walk.result), std::move(err)}};
}

}  // namespace vellum
