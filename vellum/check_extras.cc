/*
 * Gathers the names the manifest gives in each directory and reports whatever else a listing of
 * that directory finds. Names collect under a directory's id until startListing moves them into a
 * job; addListing then keeps that job's extras under the directory's order number. Names arriving
 * after startListing are set aside and sifted out in collect, which therefore has to run last.
 */
#include <algorithm>
#include <utility>

#include "vellum/check_extras_internal.h"
#include "vellum/vis.h"

namespace vellum {

void ExtraObjects::addName(std::string dir, std::string name) {
  const DirectoryIds::Id id = ids_.intern(dir);
  // A later line may name an object of a directory already listed: it is
  // then not extra.
  if (auto done = listedOrder_.find(id); done != listedOrder_.end()) {
    auto listed = extras_.find(done->second);
    if (listed == extras_.end()) return;  // nothing in it was extra
    // Its listing may be done or still in flight: the extras are sifted at
    // the end.
    ErrorOr<std::string> encoded = Vis(name);
    // Kept in encoded form because collect compares it with the names of the extra entries.
    listed->second.namedLater.insert(encoded.ok() ? std::move(encoded).value() : name);
    return;
  }
  namesAt(id, dir.size()).push_back(std::move(name));
}

// nameLengths_ counts the directories in names_ by path length, so it grows only when a new id is
// added.
std::vector<std::string>& ExtraObjects::namesAt(DirectoryIds::Id id, size_t pathLength) {
  auto [names, made] = names_.try_emplace(id);
  if (made) ++nameLengths_[pathLength];
  return names->second;
}

// If no directory with names has a path of this length, returns without interning the path.
void ExtraObjects::forgetNames(std::string_view path) {
  auto length = nameLengths_.find(path.size());
  if (length == nameLengths_.end()) return;
  if (names_.erase(ids_.intern(path)) > 0 && --length->second == 0) nameLengths_.erase(length);
}

// Null once the directory's listing has started, as names added here would no longer reach the
// job.
std::vector<std::string>* ExtraObjects::namesOf(const std::string& path) {
  const DirectoryIds::Id id = ids_.intern(path);
  if (listedOrder_.contains(id)) return nullptr;
  return &namesAt(id, path.size());
}

void ExtraObjects::addDirectory(const std::string& path, const Entry& e, const struct stat& st) {
  const DirectoryIds::Id id = ids_.intern(path);
  // The first line for a directory wins; a repeat takes no order number.
  if (!directories_.insert(id).second) return;
  ListedDirectory dir{"", &e, nextOrder_++, st, nullptr, id};
  if (e.Type == EntryType::RelativeType) {
    openListed_.emplace(&e, std::move(dir));
    return;
  }
  if (streamed_) {
    // A streamed line may be gone before remaining() runs; the heap copy keeps its address when
    // dir is moved.
    dir.copy = std::make_unique<Entry>(e);
    dir.entry = dir.copy.get();
  }
  fullListed_.push_back(std::move(dir));
}

std::optional<ListedDirectory> ExtraObjects::closing(const Entry* dir) {
  auto it = openListed_.find(dir);
  if (it == openListed_.end()) return std::nullopt;
  ListedDirectory listed = std::move(it->second);
  openListed_.erase(it);
  return handedOut(std::move(listed));
}

ListedDirectory ExtraObjects::handedOut(ListedDirectory dir) const {
  dir.path = ids_.path(dir.id);
  return dir;
}

std::vector<ListedDirectory> ExtraObjects::remaining() {
  std::vector<ListedDirectory> open = std::move(fullListed_);
  for (auto& [entry, dir] : openListed_) open.push_back(std::move(dir));
  openListed_.clear();
  // openListed_ is keyed by entry, so sorting restores the order in which the directories were
  // added.
  std::sort(open.begin(), open.end(),
            [](const ListedDirectory& a, const ListedDirectory& b) { return a.order < b.order; });
  for (ListedDirectory& dir : open) dir = handedOut(std::move(dir));
  return open;
}

void ExtraObjects::startListing(ListedDirectory dir, ListingJob& job) {
  // Made before the outcome arrives, so that addName finds a place for names that come while the
  // listing is in flight.
  extras_[dir.order].dir = dir.id;
  listedOrder_.emplace(dir.id, dir.order);
  if (auto names = names_.find(dir.id); names != names_.end()) job.names = std::move(names->second);
  job.dir = std::move(dir);
}

void ExtraObjects::addListing(ListingOutcome& found, const Result& result) {
  if (found.extras.empty()) {
    // Nothing to keep: a later line naming an object there changes nothing.
    extras_.erase(found.dir.order);
    return;
  }
  Extras& out = extras_[found.dir.order];
  out.entries.reserve(found.extras.size());
  for (Entry& x : found.extras) {
    // Must precede the move of x.Name, which the report is made from.
    ReportedEntry reported = result.Report(x);
    out.entries.emplace_back(std::move(x.Name), std::move(reported));
  }
  found.extras.clear();
}

Error ExtraObjects::collect(const SkippedDirectories& skipped, Result& result) {
  for (auto& [order, extras] : extras_) {
    // Decided here because a directory may be found skipped after its listing was stored.
    if (skipped.below(ids_.path(extras.dir)) != SkippedDirectories::Why::kNone) continue;
    for (auto& [name, x] : extras.entries) {
      if (extras.namedLater.contains(name)) continue;
      if (Error err = result.AddExtra(x); !err.ok()) return err;
    }
  }
  return Error();
}

}  // namespace vellum
