// The archive check: the manifest walked through the archive tree.
#include <algorithm>
#include <optional>

#include "vellum/check.h"
#include "vellum/check_internal.h"
#include "vellum/compare.h"
#include "vellum/keywords.h"
#include "vellum/tar.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The mark a matched archive node carries in Next, which archive trees use
// for nothing else. Never changed, so one serves every tree and thread.
Entry* seenMark() {
  static Entry mark = [] {
    Entry e;
    e.Type = EntryType::CommentType;
    e.Name = "seen";
    return e;
  }();
  return &mark;
}

bool seen(const Entry& e) {
  return e.Next != nullptr && e.Next->Type == EntryType::CommentType && e.Next->Name == "seen";
}

// Marks node and everything below it as matched.
void markSubtree(Entry& node) {
  node.Next = seenMark();
  for (Entry* child : node.Children) markSubtree(*child);
}

bool isDirectoryNode(const Entry& node) { return node.Prev != nullptr; }

// name encoded the way the archive tree encodes names, so that the spellings
// of one name (\s and \040, \M- forms, unencoded bytes) meet; a name that
// does not decode is looked up as written.
std::string archiveSpelling(const std::string& name) {
  ErrorOr<std::string> plain = Unvis(name);
  if (!plain.ok()) return name;
  ErrorOr<std::string> encoded = Vis(plain.value());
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

// A manifest time value as tar_time writes it: whole seconds, nine zeros.
std::string tarTimePair(std::string_view timeValue) {
  return "tar_time=" + std::string(timeValue.substr(0, timeValue.find('.'))) + ".000000000";
}

// The walk's state: the current directory, the "/set" in force, the
// directories the manifest opened that the archive does not hold (their ".."
// lines close nothing in the tree) and whether ".." has climbed above the
// archive root.
class ArchiveWalk {
 public:
  ArchiveWalk(Entry& root, const std::vector<std::string>* keywords)
      : root_(root), cur_(&root), keywords_(keywords) {}

  // Follows one line; an error ends the walk, with the Result so far.
  Error visit(const Entry& e) {
    switch (e.Type) {
      case EntryType::SpecialType:
        if (e.Name == "/set") {
          set_ = &e;
          setPairs_.assign(e.Keywords);
        }
        if (e.Name == "/unset") set_ = nullptr;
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
        if (cur_->Parent == nullptr) {
          outOfTree_ = true;
        } else {
          cur_ = cur_->Parent;
        }
        return Error();
      default:
        return Error();
    }
  }

  Result result;

 private:
  Error check(const Entry& e) {
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    if (outOfTree_ && absentDepth_ == 0) return Error::Msg("No parent node from " + pathname);

    if (set_ != nullptr) {
      ownPairs_.assign(e.Keywords);
      mergePairs(setPairs_, ownPairs_, want_);
    } else {
      want_.assign(e.Keywords);
    }
    const bool relative = e.Type == EntryType::RelativeType;
    const bool opens = relative && opensDirectory(want_);
    const bool listsDirectory = opensDirectory(want_);
    const EntryWords words = wordsOf(want_);

    Entry* node = nullptr;
    switch (skipped_.below(pathname)) {
      case SkippedDirectories::Why::kMissing:
        result.Missing.push_back(e);
        break;
      case SkippedDirectories::Why::kPassedOver:
        break;
      case SkippedDirectories::Why::kNone:
        node = relative ? cur_->Descend(archiveSpelling(e.Name)) : root_.Find(pathname);
        if (node == nullptr) {
          if (!words.optional) result.Missing.push_back(e);
          if (listsDirectory) {
            skipped_.add(pathname, words.optional ? SkippedDirectories::Why::kPassedOver
                                                  : SkippedDirectories::Why::kMissing);
          }
        }
        break;
    }
    if (node == nullptr) {
      if (opens) ++absentDepth_;
      return Error();
    }
    node->Next = seenMark();
    if (listsDirectory && words.ignore) {
      markSubtree(*node);
      skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
    }
    if (Error err = comparePairs(pathname, *node, words); !err.ok()) return err;
    if (opens) cur_ = node;
    return Error();
  }

  Error comparePairs(const std::string& pathname, const Entry& node, const EntryWords& words) {
    const KeyVals have =
        node.Set ? MergeSet(node.Set->Keywords, node.Keywords) : NewKeyVals(node.Keywords);
    std::optional<std::string> tarpath;
    for (size_t i = 0; i < want_.pairs.size(); ++i) {
      std::string_view pair = want_.pairs[i];
      std::string_view name = want_.names[i];
      if (IsValuelessKeyword(name)) continue;
      if (words.nochange && name != "type") continue;
      // A directory's size and link count belong to a file system.
      if ((name == "size" || name == "nlink") && isDirectoryNode(node)) continue;
      // Archive entries carry tar_time, never time.
      if (name == "time") {
        tarPair_ = tarTimePair(KeyVal(pair).Value());
        pair = tarPair_;
        name = "tar_time";
      }
      if (!KeywordFuncs().contains(std::string(name))) return unknownKeywordError(name, pathname);
      if (!keywordSelected(name, keywords_)) continue;
      if (!tarpath) {
        ErrorOr<std::string> p = node.Path();
        if (!p.ok()) return p.error();
        tarpath = std::move(p).value();
      }
      // What the archive entry does not carry compares as an empty value,
      // but for the link count: a member that no hard link names has one
      // name in the archive.
      std::string found = archiveValue(have, CanonicalKeyword(name));
      if (found.empty() && name == "nlink") found = "nlink=1";
      PairComparison c = ComparePair(pair, found);
      if (!c.equal) {
        result.Failures.push_back(
            {*tarpath, std::string(name), std::string(KeyVal(pair).Value()), std::move(c.got)});
      }
    }
    return Error();
  }

  Entry& root_;
  Entry* cur_;
  const Entry* set_ = nullptr;
  bool outOfTree_ = false;
  int absentDepth_ = 0;  // open manifest directories without a node
  const std::vector<std::string>* keywords_;
  PathCache paths_;
  SkippedDirectories skipped_;
  NamedPairs setPairs_;  // of set_
  NamedPairs ownPairs_;  // scratch: the entry's pairs
  NamedPairs want_;      // scratch: the manifest's pairs in force
  std::string tarPair_;  // scratch: a time pair read as tar_time
};

}  // namespace

Validation TarCheck(DirectoryHierarchy& tarDH, DirectoryHierarchy& dh,
                    const std::vector<std::string>* keywords, const CheckOptions& options) {
  auto found = std::find_if(tarDH.Entries.begin(), tarDH.Entries.end(),
                            [](const auto& e) { return e->Name == "."; });
  if (found == tarDH.Entries.end()) {
    return {Result(), Error::Msg("root of archive could not be found")};
  }
  // A copy whose Children lead into the tree; it stands for the root
  // throughout, so the root is never listed as extra.
  Entry root = **found;
  root.Next = seenMark();
  std::stable_sort(dh.Entries.begin(), dh.Entries.end(),
                   [](const auto& a, const auto& b) { return byPos(*a, *b); });

  ArchiveWalk walk(root, keywords);
  for (const auto& e : dh.Entries) {
    if (Error err = walk.visit(*e); !err.ok()) return {std::move(walk.result), std::move(err)};
  }
  if (options.reportExtra) {
    walk.result.Extra = filter(&root, [](const Entry& e) { return !seen(e); });
  }
  return {std::move(walk.result), Error()};
}

}  // namespace vellum
