// What a validation found: the differing keywords, the missing and the extra
// objects, and how a check is asked to run. Shared by the directory and the
// archive check and by the reports, so that neither side needs the other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/spill_log.h"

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

// An object missing from what was checked, or extra in it, as it is
// reported: the entry itself is not kept.
struct ReportedEntry {
  std::string Path;  // from the root, as Entry::Path gives it
  // Entry::Path's error, when the path could not be had: a report stops
  // there. Path is then empty.
  Error PathError;
  std::string JSON;  // EntryJSON of the entry as text, when the result keeps it
};

// The outcome of one validation: the failures and warnings in the order met,
// the extra objects and the missing ones. Each difference is kept as a
// compact record, in memory up to 16 MiB for the whole result and past that
// in unlinked temporary files (SpillLog), so that a check of any size fits.
// Movable, not copyable; used by one thread at a time.
class Result {
 public:
  // keepEntryJSON: the missing and extra entries keep their EntryJSON text,
  // which the json report needs, made while their links are alive.
  // budget: the bytes held in memory before the records spill.
  explicit Result(bool keepEntryJSON = true, size_t budget = SpillBudget::kDefaultBytes);

  // Each adds a difference after those of its kind. A record that cannot
  // be kept (the temporary file fails) gives the error, and so does every
  // later call: the run must end with it.
  Error AddFailure(const Failure& f);
  Error AddWarning(const Warning& w);
  Error AddMissing(const Entry& e);
  Error AddExtra(const Entry& e);
  Error AddMissing(const ReportedEntry& e);
  // Adds e, at path, to Missing, where the first sharedWithLast bytes of
  // path are known to be those of the last missing entry's path (0 when
  // nothing is known): a deep path then costs only the rest.
  Error AddMissing(const Entry& e, std::string_view path, size_t sharedWithLast);
  Error AddExtra(const ReportedEntry& e);

  // An entry as it would be kept: its path (or the path's error) and, when
  // this result keeps it, its JSON text. e's links must be alive.
  ReportedEntry Report(const Entry& e) const;
  // The same, for e known to be at path.
  ReportedEntry Report(const Entry& e, std::string path) const;

  size_t FailureCount() const { return failures_; }
  size_t WarningCount() const { return warnings_; }
  size_t MissingCount() const { return missing_.log.Records(); }
  size_t ExtraCount() const { return extra_.log.Records(); }
  // True when nothing differed and nothing was warned about.
  bool Clean() const {
    return failures_ == 0 && warnings_ == 0 && MissingCount() == 0 && ExtraCount() == 0;
  }
  // The first error of keeping or reading back the records, or ok.
  const Error& KeepError() const { return keepErr_; }

  // Each tells visit of its records in order, until visit returns an error,
  // which is returned; or the error of reading them back. ForEachChange
  // tells the failures and the warnings as they were met.
  Error ForEachChange(const std::function<Error(const Failure&)>& failure,
                      const std::function<Error(const Warning&)>& warning) const;
  Error ForEachMissing(const std::function<Error(const ReportedEntry&)>& visit) const;
  Error ForEachExtra(const std::function<Error(const ReportedEntry&)>& visit) const;

  // The records read back whole, for small results and tests; an error of
  // reading them back is kept as KeepError and gives those before it.
  std::vector<Failure> Failures() const;
  std::vector<Warning> Warnings() const;
  std::vector<ReportedEntry> Missing() const;
  std::vector<ReportedEntry> Extra() const;

 private:
  // One stream of records, paths coded against the last one's.
  struct Stream {
    SpillLog log;
    std::string lastPath;  // as written, for the next record
  };
  Error keep(Error err) const;
  Error addEntry(Stream& stream, const ReportedEntry& e);
  // The record of an entry at path (or whose path failed: pathError), the
  // first shared bytes of path those of the stream's last.
  Error addRecord(Stream& stream, bool pathError, std::string_view path, std::string_view json,
                  size_t shared);
  std::vector<ReportedEntry> readBack(const Stream& stream) const;
  static Error replayEntries(const Stream& stream,
                             const std::function<Error(const ReportedEntry&)>& visit);

  bool keepEntryJSON_;
  std::shared_ptr<SpillBudget> budget_;
  Stream changes_;  // failures and warnings
  Stream missing_;
  Stream extra_;
  size_t failures_ = 0;
  size_t warnings_ = 0;
  mutable Error keepErr_;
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
  // The missing and extra entries keep their JSON text for the json report
  // (Result's keepEntryJSON); false saves making it for the other formats.
  bool keepEntryJSON = true;
};

// What a check found, and the error that ended it early, if any: the
// differences found before such an error are kept, to be reported first.
struct Validation {
  Result result;
  Error err;
};

}  // namespace vellum
