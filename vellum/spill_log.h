// An append-only log of byte records, held in memory up to a budget shared
// by the logs of one run and past it in an unlinked temporary file, then
// read back in the order written. What a check finds can be far larger than
// memory (a manifest of millions of lines against an empty directory): the
// records of its differences go here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vellum/error.h"
#include "vellum/fd.h"

namespace vellum {

// The bytes the logs sharing it may hold in memory together.
class SpillBudget {
 public:
  static constexpr size_t kDefaultBytes = size_t{16} << 20;
  explicit SpillBudget(size_t bytes = kDefaultBytes) : limit_(bytes) {}

  // Takes n bytes when they fit; false when they would pass the budget.
  bool take(size_t n) {
    if (used_ + n > limit_) return false;
    used_ += n;
    return true;
  }
  void give(size_t n) { used_ -= n; }

 private:
  const size_t limit_;
  size_t used_ = 0;
};

// One log. Not safe for use by two threads at once.
class SpillLog {
 public:
  // budget: shared with the other logs of the run; null for a budget of
  // its own of the default size.
  explicit SpillLog(std::shared_ptr<SpillBudget> budget = nullptr);
  ~SpillLog();
  SpillLog(SpillLog&&) noexcept;
  SpillLog& operator=(SpillLog&&) noexcept;

  // Adds one record. Past the budget, the records held so far and every
  // later one go to a temporary file in $TMPDIR (else /tmp), opened with
  // O_TMPFILE, or made with mkstemp and unlinked at once. An error creating
  // or writing it is returned, and the log takes nothing more.
  Error Append(std::string_view record);

  // Tells visit of each record in the order appended, until visit returns
  // an error, which is returned; or the error of reading the file back.
  Error Replay(const std::function<Error(std::string_view)>& visit) const;

  size_t Records() const { return records_; }
  bool Spilled() const { return static_cast<bool>(file_); }

 private:
  Error spill();
  Error flushPending() const;

  std::shared_ptr<SpillBudget> budget_;
  size_t taken_ = 0;    // of the budget, by memory_
  std::string memory_;  // the records while they fit: each a varint length, then its bytes
  size_t records_ = 0;
  Error failed_;  // the first error of the file: nothing more is taken
  UniqueFd file_;
  // Written to the file when it grows past a block, or before a replay.
  mutable std::string pending_;
  std::string fileName_;  // for messages: "temporary file in DIR"
};

// The directory temporary files go to: $TMPDIR when set and not empty,
// else /tmp.
std::string TemporaryDirectory();

// An unlinked temporary file in dir, open for reading and writing.
ErrorOr<UniqueFd> OpenUnlinkedTemporary(const std::string& dir);

}  // namespace vellum
