// What the directory and the archive check share beyond their rules: the
// paths of lines, and the names that leave the root.
#include <algorithm>

#include "vellum/check.h"
#include "vellum/check_internal.h"
#include "vellum/contents.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {

CheckTestSwitches checkTestSwitches;

Error leavesRootError(std::string_view name) {
  return Error::Msg("bad name " + Quote(name) + ": it leaves the root");
}

ErrorOr<std::string> PathCache::Path(const Entry& e) {
  // Decoded names from e up to the first ancestor whose joined path is known
  // or that stands on its own, in the order Entry::Path decodes them, so that
  // the first name that fails to decode is the same.
  names_.clear();
  ancestors_.clear();
  const std::string* known = nullptr;
  for (const Entry* x = &e;; x = x->Parent) {
    if (x != &e) {
      if (auto it = joined_.find(x); it != joined_.end()) {
        known = &it->second;
        break;
      }
    }
    ErrorOr<std::string> decoded = Unvis(x->Name);
    if (!decoded.ok()) return decoded.error();
    names_.push_back(std::move(decoded).value());
    ancestors_.push_back(x);
    if (x->Parent == nullptr || x->Type == EntryType::FullType) break;
  }
  // Joining below a clean path and cleaning once at the end gives the same
  // as cleaning after every join; the joined forms of the ancestors are kept.
  size_t i = names_.size();
  std::string path;
  if (known != nullptr) {
    path = *known;
  } else {
    path = CleanPath(names_[--i]);
    if (i == 0) return path;  // e stands on its own
    joined_.emplace(ancestors_[i], path);
  }
  while (i-- > 0) {
    if (!names_[i].empty()) {  // a join leaves an empty name out
      path.push_back('/');
      path.append(names_[i]);
    }
    if (i > 0) joined_.emplace(ancestors_[i], path);
  }
  return CleanPath(path);
}

}  // namespace vellum
