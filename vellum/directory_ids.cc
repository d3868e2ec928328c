#include <algorithm>

#include "vellum/directory_ids_internal.h"
#include "vellum/path.h"

namespace vellum {

DirectoryIds::Id DirectoryIds::child(Id parent, std::string_view name) {
  if (auto it = children_.find({parent, name}); it != children_.end()) return it->second;
  const Id id = nodes_.size();
  nodes_.push_back({parent, std::string(name)});
  children_.emplace(std::make_pair(parent, std::string_view(nodes_.back().name)), id);
  return id;
}

DirectoryIds::Id DirectoryIds::intern(std::string_view path) {
  if (path == "." || path.empty()) return kDot;
  // The names shared with the last path: those that end where both have a
  // "/" or end. A leading "/" is a name of its own.
  const size_t same = CommonPrefixLength(path, last_);
  // Every name of the last path that ends within the common front is
  // shared, but the one ending just where the paths part, unless path ends
  // or goes on with a "/" there. The top "/" of a path from "/" is shared
  // whenever both begin with it.
  size_t kept =
      static_cast<size_t>(std::upper_bound(lastLevels_.begin(), lastLevels_.end(), same,
                                           [](size_t at, const std::pair<size_t, Id>& level) {
                                             return at < level.first;
                                           }) -
                          lastLevels_.begin());
  const bool slashTop = kept == 1 && last_[0] == '/';
  if (kept > 0 && !slashTop && lastLevels_[kept - 1].first == same && same < path.size() &&
      path[same] != '/')
    --kept;
  lastLevels_.resize(kept);
  Id id = kept == 0 ? kDot : lastLevels_.back().second;
  size_t start = kept == 0 ? 0 : lastLevels_.back().first + (kept == 1 && path[0] == '/' ? 0 : 1);
  if (kept == 0 && path[0] == '/') {
    id = child(kDot, "/");
    lastLevels_.push_back({1, id});
    start = 1;
  }
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    id = child(id, path.substr(start, end - start));
    lastLevels_.push_back({end, id});
    start = end + 1;
  }
  // Only what is new of path is copied.
  last_.resize(same);
  last_.append(path.substr(same));
  return id;
}

std::string DirectoryIds::path(Id id) const {
  if (id == kDot) return ".";
  std::vector<const std::string*> names;
  for (Id at = id; at != kDot; at = nodes_[at].parent) names.push_back(&nodes_[at].name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(**it);
  }
  return out;
}

}  // namespace vellum
