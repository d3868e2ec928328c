// The archive check: the manifest walked through the archive tree.
#include <algorithm>
#include <optional>

#include "vellum/check.h"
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

// The end of a walk: its error, and whether the Result so far goes with it.
struct Stop {
  Error err;
  bool withResult = false;
};

// The walk's state: the current directory, the "/set" in force and whether
// ".." has climbed above the archive root.
class ArchiveWalk {
 public:
  ArchiveWalk(Entry& root, const std::vector<std::string>* keywords)
      : root_(root), cur_(&root), keywords_(keywords) {}

  Stop visit(const Entry& e) {
    switch (e.Type) {
      case EntryType::SpecialType:
        if (e.Name == "/set") set_ = &e;
        if (e.Name == "/unset") set_ = nullptr;
        return {};
      case EntryType::RelativeType:
      case EntryType::FullType:
        return check(e);
      case EntryType::DotDotType:
        if (outOfTree_) return {Error::Msg("No parent node."), true};
        if (cur_->Parent == nullptr) {
          outOfTree_ = true;
        } else {
          cur_ = cur_->Parent;
        }
        return {};
      default:
        return {};
    }
  }

  Result result;

 private:
  Stop check(const Entry& e) {
    ErrorOr<std::string> path = e.Path();
    if (!path.ok()) return {path.error()};
    const std::string& pathname = path.value();
    if (outOfTree_) return {Error::Msg("No parent node from " + pathname), true};

    Entry* node = e.Type == EntryType::FullType ? root_.Find(pathname)
                                                : cur_->Descend(archiveSpelling(e.Name));
    if (node == nullptr) {
      result.Missing.push_back(e);
      return {};
    }
    node->Next = seenMark();
    if (Error err = comparePairs(e, pathname, *node); !err.ok()) return {err};
    if (node->Prev != nullptr) cur_ = node;
    return {};
  }

  Error comparePairs(const Entry& e, const std::string& pathname, const Entry& node) {
    const KeyVals want = set_ ? MergeSet(set_->Keywords, e.Keywords) : NewKeyVals(e.Keywords);
    const KeyVals have =
        node.Set ? MergeSet(node.Set->Keywords, node.Keywords) : NewKeyVals(node.Keywords);
    std::optional<std::string> tarpath;
    for (const std::string& pair : want) {
      KeyVal kv(pair);
      std::string name(kv.Keyword());
      if (!KeywordFuncs().contains(name)) return unknownKeywordError(name, pathname);
      if (!keywordSelected(name, keywords_)) continue;
      if (!tarpath) {
        ErrorOr<std::string> p = node.Path();
        if (!p.ok()) return p.error();
        tarpath = std::move(p).value();
      }
      // A keyword the archive does not carry is not compared.
      std::string found = archiveValue(have, CanonicalKeyword(name));
      if (found.empty()) continue;
      PairComparison c = comparePair(pair, found);
      if (!c.equal) {
        result.Failures.push_back(
            {*tarpath, std::move(name), std::string(kv.Value()), std::move(c.got)});
      }
    }
    return Error();
  }

  Entry& root_;
  Entry* cur_;
  const Entry* set_ = nullptr;
  bool outOfTree_ = false;
  const std::vector<std::string>* keywords_;
};

}  // namespace

std::pair<std::optional<Result>, Error> TarCheck(DirectoryHierarchy& tarDH, DirectoryHierarchy& dh,
                                                 const std::vector<std::string>* keywords) {
  auto found = std::find_if(tarDH.Entries.begin(), tarDH.Entries.end(),
                            [](const auto& e) { return e->Name == "."; });
  if (found == tarDH.Entries.end()) {
    return {std::nullopt, Error::Msg("root of archive could not be found")};
  }
  // A copy whose Children lead into the tree; it stands for the root
  // throughout, so the root is never listed as extra.
  Entry root = **found;
  root.Next = seenMark();
  std::stable_sort(dh.Entries.begin(), dh.Entries.end(),
                   [](const auto& a, const auto& b) { return byPos(*a, *b); });

  ArchiveWalk walk(root, keywords);
  for (const auto& e : dh.Entries) {
    Stop stop = walk.visit(*e);
    if (stop.err.ok()) continue;
    if (stop.withResult) return {std::move(walk.result), stop.err};
    return {std::nullopt, stop.err};
  }
  walk.result.Extra = filter(&root, [](const Entry& e) { return !seen(e); });
  return {std::move(walk.result), Error()};
}

}  // namespace vellum
