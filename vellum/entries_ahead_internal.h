// Internal to the library: a manifest's entries parsed ahead of a streamed
// check, on a thread of their own, so that parsing runs beside the check.
// Not part of the library's interface.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"
#include "vellum/parse.h"
#include "vellum/read_ahead.h"

namespace vellum {

// The entries of a manifest as SpecReader gives them. Ahead, a thread parses
// them in batches of kBatch, at most kBatchesAhead batches ahead of Next;
// not ahead, Next parses each one on the caller's thread. The parser
// follows the Parent links of open directories only, so the caller keeps
// the entry of a directory until its ".." (SpecReader's rule); every other
// entry it may drop or Recycle at once. Next and Recycle are for the one
// thread that owns this. r must outlive it.
class EntriesAhead {
 public:
  static constexpr size_t kBatch = 512;
  static constexpr size_t kBatchesAhead = 8;
  static constexpr size_t kBatchBytes = size_t{256} << 10;  // of names and raw text

  EntriesAhead(Reader& r, bool ahead);
  ~EntriesAhead();
  EntriesAhead(const EntriesAhead&) = delete;
  EntriesAhead& operator=(const EntriesAhead&) = delete;

  // The next entry, null at the end, or the read error that ends the
  // manifest (again on every later call); opened as SpecReader::Opened.
  ErrorOr<std::unique_ptr<Entry>> Next(bool& opened);

  // Takes the entries of spent, to be deleted by the thread that made them
  // (its allocations then stay its own); not ahead, leaves them to the
  // caller.
  void Recycle(std::vector<std::unique_ptr<Entry>>& spent);

 private:
  struct Item {
    std::unique_ptr<Entry> entry;
    bool opened = false;
  };
  struct Batch {
    std::vector<Item> items;
    Error err;  // the read error after the items, in the last batch
  };

  bool produce(Batch& out);

  SpecReader lines_;
  const size_t batch_;  // entries per batch
  std::mutex spentMu_;
  std::vector<std::unique_ptr<Entry>> spent_;  // for the parsing thread to delete
  Batch current_;                              // the batch Next is giving
  size_t at_ = 0;                              // the next item of current_
  ReadAhead<Batch> stage_;                     // last: its thread uses the members above
};

}  // namespace vellum
