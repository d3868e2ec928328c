// EntriesAhead on a ReadAhead stage.
#include <utility>

#include "vellum/entries_ahead_internal.h"

namespace vellum {

// Not ahead, a batch is one entry: the manifest is read no further than
// the check has come.
EntriesAhead::EntriesAhead(Reader& r, bool ahead)
    : lines_(r),
      batch_(ahead ? kBatch : 1),
      stage_([this](Batch& out) { return produce(out); }, kBatchesAhead, ahead) {}

EntriesAhead::~EntriesAhead() = default;

void EntriesAhead::Recycle(std::vector<std::unique_ptr<Entry>>& spent) {
  if (!stage_.ahead()) return;
  std::lock_guard lock(spentMu_);
  if (spent_.empty()) {
    spent_.swap(spent);
  } else {
    for (auto& e : spent) spent_.push_back(std::move(e));
  }
}

ErrorOr<std::unique_ptr<Entry>> EntriesAhead::Next(bool& opened) {
  while (at_ == current_.items.size()) {
    if (!current_.err.ok()) return current_.err;
    if (!stage_.Next(current_)) return std::unique_ptr<Entry>();
    at_ = 0;
  }
  Item& item = current_.items[at_++];
  opened = item.opened;
  return std::move(item.entry);
}

bool EntriesAhead::produce(Batch& out) {
  if (stage_.ahead()) {
    std::vector<std::unique_ptr<Entry>> spent;
    {
      std::lock_guard lock(spentMu_);
      spent.swap(spent_);
    }
  }  // spent deleted here, out of the lock
  out.items.clear();
  out.err = Error();
  out.items.reserve(batch_);
  // A batch ends at its count or at its bytes: the lines of a deep tree
  // (and the comments naming their directories) are long.
  size_t bytes = 0;
  while (out.items.size() < batch_ && bytes < kBatchBytes) {
    ErrorOr<std::unique_ptr<Entry>> e = lines_.Next();
    if (!e.ok()) {
      out.err = e.error();
      return false;
    }
    if (!e.value()) return false;
    bytes += e.value()->Raw.size() + e.value()->Name.size();
    out.items.push_back({std::move(e).value(), lines_.Opened()});
  }
  return true;
}

}  // namespace vellum
