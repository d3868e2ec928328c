#include <algorithm>

#include "vellum/directory_ids_internal.h"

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
  const size_t same = static_cast<size_t>(
      std::mismatch(path.begin(), path.end(), last_.begin(), last_.end()).first - path.begin());
  size_t kept = 0;
  while (kept < lastLevels_.size()) {
    const size_t end = lastLevels_[kept].first;
    const bool top = kept == 0 && last_[0] == '/';
    if (top ? same < 1 : end > same || (end < path.size() && path[end] != '/')) break;
    ++kept;
  }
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
  last_.assign(path);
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
