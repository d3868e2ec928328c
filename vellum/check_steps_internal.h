// Internal to the directory check: the steps its calling thread queues in
// manifest order and its workers run, and what each finds. A step holds
// what its worker needs and nothing the calling thread still changes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellum/engine.h"
#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/fd.h"
#include "vellum/result.h"
#include "vellum/rules.h"

namespace vellum {

class AccountFiles;
class ExcludePatterns;
class Progress;

// One line's lookup, evaluation and comparison, for a worker.
struct LineJob {
  std::string path;  // relative to the root, for failures and errors
  std::shared_ptr<const SharedDirectory> dir;
  int dirErrnum = 0;  // why dir could not be opened
  std::string leaf;
  std::optional<struct stat> st;  // when the calling thread examined it already
  bool optional = false;
  // The line, to be listed as missing (it links into the manifest); the job
  // owns it when the caller let it go.
  const Entry* line = nullptr;
  std::unique_ptr<Entry> copy;
  std::shared_ptr<const SetInForce> set;   // the "/set" in force
  std::vector<PairToCompare> pairs;        // views into line and set
  Progress* progress = nullptr;            // counts what is done, when set
  const AccountFiles* accounts = nullptr;  // null: the system's databases
};

// What the lines directly in one open directory share: its path, its
// descriptor, and the names listed in it.
struct LineDirectory {
  std::string path;  // as Path gives it
  std::shared_ptr<const SharedDirectory> dir;
  int dirErrnum = 0;  // why dir could not be opened
  SkippedDirectories::Why skipped = SkippedDirectories::Why::kNone;
  // The decoded names the manifest lists in it, when extras are reported;
  // for the calling thread only.
  std::vector<std::string>* listed = nullptr;
};

// What a worker needs to resolve a line's pairs itself; owned by the check.
struct LineRules {
  const KeywordCache* known;  // loaded: shared by the workers
  bool wholeSeconds;          // time pairs are compared as tar_time
  Progress* progress;
  const AccountFiles* accounts;
  const ExcludePatterns* excludes;  // null: none
};

// A plain line, for a worker to prepare and check: an object that is not a
// directory, whose name needs no decoding, relative in an open directory or
// a full path, in a directory whose lines are checked.
struct PlainLine {
  const Entry* line;
  std::unique_ptr<Entry> copy;  // when the caller let the line go
  std::shared_ptr<const LineDirectory> dir;
  std::shared_ptr<const SetInForce> set;
  const LineRules* rules;
};

// A directory whose objects are compared with what the manifest lists in it.
struct ListedDirectory {
  std::string path;    // as Path gives it
  const Entry* entry;  // its line, the Parent of its extras
  size_t order;        // of listing, which orders the extras
  struct stat st;      // as its line found it
  // A copy of the line, when the line itself does not stay (a full path
  // in a streamed check).
  std::unique_ptr<Entry> copy;
  uint64_t id = 0;  // of path, among the check's directories
};

// A directory to list, opened for it, with the names the manifest lists
// in it.
struct ListingJob {
  UniqueFd fd;
  CountedDirectory counted;  // fd, until the step is taken back
  ListedDirectory dir;
  std::vector<std::string> names;             // decoded, in any order, perhaps twice
  const ExcludePatterns* excludes = nullptr;  // what is never extra; null: none
};

// What a listing found: the directory's objects that the manifest does
// not name, as entries below dir's line.
struct ListingOutcome {
  ListedDirectory dir;
  std::vector<Entry> extras;
};

// What a line's check found, or a part of the check that needs no worker.
struct LineOutcome {
  std::vector<Failure> failures;
  std::unique_ptr<Entry> missing;
  std::string missingPath;  // missing's path when known already; "" for Entry::Path's
  // Set by the calling thread's own: missingPath is what the path adds to
  // the first missingShared bytes of the last such outcome's path.
  bool missingChained = false;
  size_t missingShared = 0;
  std::unique_ptr<ListingOutcome> listing;
  // What could not be read, in the order met; failuresBefore counts the
  // failures of this outcome.
  std::vector<Warning> warnings;
  // Set when the objects in this directory cannot be looked up: warnings
  // holds its one warning, told only for the first such outcome, and
  // nothing in it is checked, missing or extra.
  std::string deniedDirectory;
  Error err;  // ends the check

  void warn(std::string path, std::string message) {
    warnings.push_back({std::move(path), std::move(message), failures.size()});
  }
};
using Outcomes = std::vector<LineOutcome>;

// A line for a worker, or an outcome known already, in its place.
// Kept small, since a window of batches of them is in flight: all but the
// plain lines, the most of them by far, are held by pointer.
struct Step {
  std::optional<PlainLine> plain;
  std::unique_ptr<LineJob> job;
  std::unique_ptr<ListingJob> listing;
  std::unique_ptr<LineOutcome> known;
  size_t pathBytes = 0;  // of the paths it holds, counted while it is in flight
};

// Whether excludes (null: none) leave out the object at path, relative to
// the root, itself; what lies above it is not looked at.
bool excludedObject(const ExcludePatterns* excludes, std::string_view path);

// The warning of a directory whose listing failed with err: what it holds
// beyond the manifest is not known.
std::string unlistedMessage(const Error& err, const std::string& dir);

// The outcome of a lookup at path that failed with errnum: the object is
// missing (unless optional) when absent; when its directory cannot be
// searched, nothing in that directory is checked; any other failure is the
// object's warning.
LineOutcome lookupFailed(const std::string& path, int errnum, bool optional, const Entry& line);

// Runs a step on a worker: its line's check, its directory's listing, or the
// outcome it holds.
LineOutcome runStep(Step& step);

}  // namespace vellum
