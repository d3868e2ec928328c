// What the directory and the archive check share beyond their rules: the
// paths of lines, the names that leave the root, and the line an unknown
// keyword ends them at.
#include <algorithm>
#include <optional>

#include "vellum/check.h"
#include "vellum/check_internal.h"
#include "vellum/contents.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/rules.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The manifest's lines followed as the checks follow them, "/set" and
// "/unset" included, up to the first that names an unknown keyword.
class UnknownKeywordScan {
 public:
  // The error for e, the next line in order; ok to go on.
  Error line(const Entry& e) {
    switch (e.Type) {
      case EntryType::SpecialType:
        sets_.follow(e);
        return Error();
      case EntryType::RelativeType:
      case EntryType::FullType: {
        const std::optional<std::string_view> name =
            unknownKeywordOf(pairsInForce(e, sets_.inForce().get(), own_, merged_));
        if (!name) return Error();
        ErrorOr<std::string> path = e.Path();
        if (!path.ok()) return path.error();
        return unknownKeywordError(*name, path.value());
      }
      default:
        return Error();
    }
  }

 private:
  SetLines sets_;      // the "/set" pairs in force
  NamedPairs own_;     // scratch: the line's pairs
  NamedPairs merged_;  // scratch: its pairs in force
};

}  // namespace

Error FindUnknownKeyword(const DirectoryHierarchy& dh) {
  std::vector<const Entry*> lines;
  lines.reserve(dh.Entries.size());
  for (const auto& e : dh.Entries) lines.push_back(e.get());
  const auto less = [](const Entry* a, const Entry* b) { return byPos(*a, *b); };
  // Parsed manifests are in order already.
  if (!std::is_sorted(lines.begin(), lines.end(), less))
    std::stable_sort(lines.begin(), lines.end(), less);
  UnknownKeywordScan scan;
  for (const Entry* e : lines)
    if (Error err = scan.line(*e); !err.ok()) return err;
  return Error();
}

Error FindUnknownKeyword(Reader& manifest) {
  SpecReader lines(manifest);
  UnknownKeywordScan scan;
  // The lines of the open directories, which the paths of their lines need.
  std::vector<std::unique_ptr<Entry>> open;
  for (;;) {
    ErrorOr<std::unique_ptr<Entry>> next = lines.Next();
    if (!next.ok()) return next.error();
    std::unique_ptr<Entry> e = std::move(next).value();
    if (!e) return Error();
    if (Error err = scan.line(*e); !err.ok()) return err;
    if (lines.Opened()) {
      open.push_back(std::move(e));
    } else if (e->Type == EntryType::DotDotType && !open.empty()) {
      open.pop_back();
    }
  }
}

CheckTestSwitches checkTestSwitches;

Error leavesRootError(std::string_view name) {
  return Error::Msg("bad name " + Quote(name) + ": it leaves the root");
}

ErrorOr<std::string> PathCache::Path(const Entry& e) {
  ErrorOr<std::string_view> view = View(e);
  if (!view.ok()) return view.error();
  return std::string(view.value());
}

ErrorOr<std::string_view> PathCache::View(const Entry& e) {
  // Decoded names from e up to the first ancestor on the chain, or that
  // stands on its own, in the order Entry::Path decodes them, so that the
  // first name that fails to decode is the same.
  if (auto on = levelOf_.find(&e); on != levelOf_.end()) {
    const Level& level = levels_[on->second];
    const std::string_view joined = std::string_view(trail_).substr(0, level.length);
    if (level.clean) return cleanView(joined);
    cleaned_ = CleanPath(joined);
    return std::string_view(cleaned_);
  }
  names_.clear();
  ancestors_.clear();
  std::optional<size_t> known;
  for (const Entry* x = &e;; x = x->Parent) {
    if (x != &e) {
      if (auto it = levelOf_.find(x); it != levelOf_.end()) {
        known = it->second;
        break;
      }
    }
    ErrorOr<std::string> decoded = x->DecodedName();
    if (!decoded.ok()) return decoded.error();
    names_.push_back(std::move(decoded).value());
    ancestors_.push_back(x);
    if (x->Parent == nullptr || x->Type == EntryType::FullType) break;
  }
  // Joining below a clean path and cleaning once at the end gives the same
  // as cleaning after every join; the ancestors' joined forms go on the
  // chain, below the one found there.
  // A path joined from a clean one by plain names is clean: most paths
  // need no cleaning, which would cost their length at every line.
  size_t i = names_.size();
  if (known) {
    truncate(*known + 1);
    trail_.resize(levels_.back().length);
  } else {
    std::string standalone = CleanPath(names_[--i]);
    if (i == 0) {  // e stands on its own
      cleaned_ = std::move(standalone);
      return std::string_view(cleaned_);
    }
    truncate(0);
    trail_ = std::move(standalone);
    dotTop_ = trail_ == ".";
    levelOf_.emplace(ancestors_[i], 0);
    levels_.push_back({ancestors_[i], trail_.size(), true});
  }
  while (i-- > 0) {
    const size_t before = trail_.size();
    const bool clean = levels_.back().clean && IsPlainElement(names_[i]) && trail_ != "/";
    if (!names_[i].empty()) {  // a join leaves an empty name out
      trail_.push_back('/');
      trail_.append(names_[i]);
    }
    if (i == 0) {
      // The name stays past the deepest level, where the view is.
      if (clean) return cleanView(trail_);
      cleaned_ = CleanPath(trail_);
      trail_.resize(before);
      return std::string_view(cleaned_);
    }
    levelOf_.emplace(ancestors_[i], levels_.size());
    levels_.push_back({ancestors_[i], trail_.size(), clean});
  }
  cleaned_ = CleanPath(trail_);  // not reached: e itself ends the loop
  return std::string_view(cleaned_);
}

void PathCache::Forget(const Entry* e) {
  if (auto it = levelOf_.find(e); it != levelOf_.end()) truncate(it->second);
}

void PathCache::truncate(size_t level) {
  while (levels_.size() > level) {
    levelOf_.erase(levels_.back().dir);
    levels_.pop_back();
  }
  trail_.resize(levels_.empty() ? 0 : levels_.back().length);
}

}  // namespace vellum
