// What a validation found: the differing keywords, the missing and the extra
// objects, and how a check is asked to run. Shared by the directory and the
// archive check and by the reports, so that neither side needs the other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"

namespace vellum {

class AccountFiles;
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

// The outcome of one validation. Missing and Extra are copies of entries;
// their links point into the manifest or the archive tree, so they must not
// be followed after those are gone.
struct Result {
  std::vector<Failure> Failures;
  std::vector<Entry> Missing;
  std::vector<Entry> Extra;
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
};

// What a check found, and the error that ended it early, if any: the
// differences found before such an error are kept, to be reported first.
struct Validation {
  Result result;
  Error err;
};

}  // namespace vellum
