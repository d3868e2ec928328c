// What a validation found: the differing keywords, the missing and the extra
// objects, and how a check is asked to run. Shared by the directory and the
// archive check and by the reports, so that neither side needs the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"

namespace vellum {

class AccountFiles;
class ExcludePatterns;
class Progress;

// One keyword whose value differs from the manifest.
struct Failure {
  std::string Path;      // the object's path relative to the validated root
  std::string Keyword;   // the manifest's keyword name
  std::string Expected;  // the manifest's value
  std::string Got;       // the value found
  // "%q: keyword %q: expected %s; got %s".
  std::string String() const;
};

// An object that could not be read, or changed while it was read: the run
// went on without it (or with what could be read of it).
struct Warning {
  std::string Path;     // the object's path relative to the root, as Failure's
  std::string Message;  // the diagnostic, e.g. "open tree/locked: Permission denied"
  // In a validation, the Failures met before it: where it sits among them.
  size_t failuresBefore = 0;
};

// Told of each warning as it is met, in the order a one-by-one run meets
// them, on the calling thread.
using WarningFunc = std::function<void(const Warning&)>;

// The outcome of one validation. Missing and Extra are copies of entries;
// their links point into the manifest or the archive tree, so they must not
// be followed after those are gone.
struct Result {
  std::vector<Failure> Failures;
  std::vector<Entry> Missing;
  std::vector<Entry> Extra;
  std::vector<Warning> Warnings;  // in the order met
};

// How a check reports, and runs.
struct CheckOptions {
  bool reportExtra = true;  // false: Extra stays empty (partial manifests)
  // The directory check's threads: 0 for one per CPU the process may use,
  // 1 for the calling thread alone. The result does not depend on it.
  size_t workers = 0;
  // Counts the lines checked and the bytes of contents read, when set; it
  // must outlive the check.
  Progress* progress = nullptr;
  // Where a directory check finds the names of owners (uname, gname): null
  // for the system's databases. It must outlive the check.
  const AccountFiles* accounts = nullptr;
  // Told of each warning as it is met, when set; Result::Warnings holds
  // them all in any case.
  WarningFunc warn = nullptr;
  // Directories on another device than the root's are not entered: what a
  // manifest lists below them is neither compared nor missing nor extra.
  bool oneFileSystem = false;
  // Objects these patterns exclude are neither compared nor missing nor
  // extra, nor anything below an excluded directory; null: none. It must
  // outlive the check.
  const ExcludePatterns* excludes = nullptr;
};

// What a check found, and the error that ended it early, if any: the
// differences found before such an error are kept, to be reported first.
struct Validation {
  Result result;
  Error err;
};

}  // namespace vellum
