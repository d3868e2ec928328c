// Internal to the directory check: what it needs to find the extra objects,
// those a listed directory holds that the manifest does not name. Used by
// the calling thread alone.
//
// 1. Each line names an object in its directory (addName); a directory's
//    own line makes it one to list (addDirectory).
// 2. When a directory of relative lines closes (closing), or at the end
//    for the rest (remaining), it is listed on a worker with the names the
//    manifest gave it (startListing), and what the listing found comes back
//    in order (addListing).
// 3. A line read after its directory was queued for listing still names an
//    object there; such names are sifted out at the end (collect).
// 4. An extra is kept as it will be reported (its path, and its JSON
//    when the result keeps it), made while its directory's line is alive.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vellum/check_steps_internal.h"
#include "vellum/directory_ids_internal.h"
#include "vellum/entry.h"
#include "vellum/rules.h"

namespace vellum {

class ExtraObjects {
 public:
  // streamed: the lines of full paths do not stay alive, so the directories
  // among them are kept as copies.
  explicit ExtraObjects(bool streamed) : streamed_(streamed) {}

  // The line at dir/name names an object of dir (decoded names).
  void addName(std::string dir, std::string name);
  // The names listed so far in the directory path, not yet listed, to which
  // the plain lines there add theirs; null when it was listed already.
  std::vector<std::string>* namesOf(const std::string& path);
  // True when the directory path was queued for listing.
  bool listed(const std::string& path) { return listedOrder_.contains(ids_.intern(path)); }

  // e, the line of the directory path found as st, is one to list, once.
  void addDirectory(const std::string& path, const Entry& e, const struct stat& st);
  // The directory whose line is dir closes: it is to be listed now, if it
  // was one to list.
  std::optional<ListedDirectory> closing(const Entry* dir);
  // The names listed in the closed directory path are not needed any more.
  void forgetNames(std::string_view path);
  // The directories still to list, in the order their lines came.
  std::vector<ListedDirectory> remaining();

  // Records that dir is queued for listing, and fills job with it and the
  // names listed in it.
  void startListing(ListedDirectory dir, ListingJob& job);
  // Adds what a listing found, each extra made as result reports it.
  void addListing(ListingOutcome& found, const Result& result);

  // Adds the extras to result, directory by directory in the order they
  // were listed, each one's in byte order; none below a directory that is
  // not checked, and none named by a later line. Returns result's error.
  Error collect(const SkippedDirectories& skipped, Result& result);

 private:
  // The extras of one listed directory.
  struct Extras {
    DirectoryIds::Id dir;
    // Each extra's encoded name, and the extra as it is reported.
    std::vector<std::pair<std::string, ReportedEntry>> entries;
    std::unordered_set<std::string> namedLater;  // encoded, by lines read after it was queued
  };

  // The directory as it is handed out to be listed, with its path.
  ListedDirectory handedOut(ListedDirectory dir) const;

  const bool streamed_;
  // Directories by number, not by path: a deep tree's paths would cost the
  // square of its depth.
  DirectoryIds ids_;
  // The decoded names the manifest lists in each directory not yet listed.
  std::unordered_map<DirectoryIds::Id, std::vector<std::string>> names_;
  // How many directories of names_ have a path of each length: one of
  // another length is none of them, and is not looked up, which would cost
  // its length.
  std::unordered_map<size_t, size_t> nameLengths_;
  // The names of the directory id at a path of pathLength, made when new.
  std::vector<std::string>& namesAt(DirectoryIds::Id id, size_t pathLength);
  std::unordered_set<DirectoryIds::Id> directories_;  // the directories to list
  // Directories of relative lines, whose ".." lists them, by their line;
  // and of full paths, listed at the end. Their paths are made when they
  // are handed out.
  std::unordered_map<const Entry*, ListedDirectory> openListed_;
  std::vector<ListedDirectory> fullListed_;
  std::unordered_map<DirectoryIds::Id, size_t> listedOrder_;  // of those queued for listing
  std::map<size_t, Extras> extras_;
  size_t nextOrder_ = 0;
};

}  // namespace vellum
