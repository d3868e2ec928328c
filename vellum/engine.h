// The ordered-parallel engine that the walker and the directory check run
// on: their work goes to a pool in batches, and the outcomes come back in the
// order the work was added, so that every output, and the first error, is
// that of a one-thread run.
//
// 1. OrderedBatches gathers items into batches, by count and by the bytes
//    of contents they will read, and runs each batch on a pool; the caller
//    takes the outcomes back oldest first. With one worker, a batch (of as
//    many items as the caller asks for then) is run and taken on the calling
//    thread as soon as it is queued: the serial reference.
// 2. One descriptor budget (DirectoryBudget) bounds the directories a run
//    holds open; past it the caller takes outcomes in flight first, so that
//    the directories they hold go.
// 3. One directory handle (SharedDirectory) is shared by the items that
//    reach objects through it and counts itself while open.
// 4. Contents are read once per file, into every content keyword, by
//    ContentDigests::ReadAll (contents.h). Lines read ahead of the check come
//    through a stoppable read-ahead stage.
//
// An OrderedBatches belongs to the thread that adds to it and takes from it;
// only its batches run elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vellum/fd.h"
#include "vellum/work_queue.h"

namespace vellum {

// Items run by one job, and the bytes of contents after which a job takes
// no more: small objects go in batches, big files alone.
inline constexpr size_t kBatchItems = 256;
inline constexpr int64_t kBatchBytes = 1 << 20;
// Jobs in flight per worker.
inline constexpr size_t kJobsPerWorker = 4;

// How many directories a run may hold open at once, from the descriptors the
// process may have: a quarter of them, from 8 to 256, leaving room for the
// files the workers read at once and for the caller. Every directory a run
// holds counts: shared handles, and those opened for listing.
size_t DirectoryBudget();

// How many of the workers asked for a run may have under the descriptors the
// process may have, at least 1: past the directories of DirectoryBudget, each
// worker may hold a file it reads and, for a moment, two descriptors more (a
// directory reached through "..", or the pipe a sanitizer's runtime opens to
// probe memory). Only a low limit (ulimit -n) lowers it.
size_t WorkersForDescriptors(size_t workers);

// A directory descriptor shared by those who reach objects through it, from
// any thread; closed with the last of them. While open it is counted in a
// count shared by the directories of one run.
class SharedDirectory {
 public:
  using Count = std::atomic<size_t>;
  // Takes fd and counts itself in count; counted: the caller counted it
  // already (when it reserved room for the opening).
  SharedDirectory(int fd, std::shared_ptr<Count> count, bool counted = false)
      : fd_(UniqueFd(fd)), count_(std::move(count)) {
    if (!counted) ++*count_;
  }
  ~SharedDirectory() { --*count_; }
  SharedDirectory(const SharedDirectory&) = delete;
  SharedDirectory& operator=(const SharedDirectory&) = delete;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<Count> count_;
};
using DirectoryRef = std::shared_ptr<const SharedDirectory>;

// A directory descriptor that is not shared (one opened for listing, say)
// counted in the same count while the token lives, so that the budget sees
// every directory a run holds.
class CountedDirectory {
 public:
  CountedDirectory() = default;
  explicit CountedDirectory(std::shared_ptr<SharedDirectory::Count> count)
      : count_(std::move(count)) {
    ++*count_;
  }
  ~CountedDirectory() {
    if (count_) --*count_;
  }
  CountedDirectory(CountedDirectory&&) = default;
  CountedDirectory& operator=(CountedDirectory&& other) noexcept {
    std::swap(count_, other.count_);  // what this held goes with other
    return *this;
  }

 private:
  std::shared_ptr<SharedDirectory::Count> count_;
};

// Items of type Item, run in batches on a pool into outcomes of type
// Outcome, which are taken back in the order the items were added.
template <typename Item, typename Outcome>
class OrderedBatches {
 public:
  // Runs a batch on a worker into out, which it resets first (with one
  // worker out is reused from batch to batch); it may leave the items in
  // the vector (they then come back to take) or clear them there.
  using RunBatch = std::function<void(std::vector<Item>& items, Outcome& out)>;
  // Takes an outcome on the calling thread, with the items of its batch.
  using TakeBatch = std::function<void(Outcome& outcome, std::vector<Item>& items)>;
  // True while the run holds more than its budget allows: outcomes in flight
  // are then taken before more work is queued.
  using OverBudget = std::function<bool()>;

  // serialBatchItems: the items a batch gathers with one worker (1: each is
  // run and taken as it is added).
  OrderedBatches(size_t workers, RunBatch run, TakeBatch take, OverBudget overBudget,
                 size_t serialBatchItems = kBatchItems)
      : workers_(workers == 0 ? 1 : workers),
        batchItems_(workers_ > 1 ? kBatchItems : std::max<size_t>(serialBatchItems, 1)),
        run_(std::move(run)),
        take_(std::move(take)),
        overBudget_(std::move(overBudget)),
        pool_(workers_ > 1 ? workers_ : 0),
        queue_(pool_, workers_ * kJobsPerWorker) {
    batch_.reserve(batchItems_);
  }
  // Waits for the batches in flight; their outcomes are dropped.
  ~OrderedBatches() = default;
  OrderedBatches(const OrderedBatches&) = delete;
  OrderedBatches& operator=(const OrderedBatches&) = delete;

  // True when the batches run on more threads than the calling one.
  bool parallel() const { return workers_ > 1; }

  // Adds item, which will read bytes of contents; a full batch is queued.
  void Add(Item item, int64_t bytes = 0) {
    batch_.push_back(std::move(item));
    bytes_ += bytes;
    if (batch_.size() >= batchItems_ || bytes_ >= kBatchBytes) Flush();
  }

  // Queues the items gathered, in their order, once the window has room and
  // the run is within its budget.
  void Flush() {
    if (batch_.empty()) return;
    bytes_ = 0;
    if (!parallel()) {
      run_(batch_, serialOutcome_);
      ++submitted_;
      ++taken_;
      take_(serialOutcome_, batch_);
      batch_.clear();
      return;
    }
    while (queue_.full() || (!queue_.empty() && overBudget_())) TakeOldest();
    // Shared, since a job must be copyable and a batch of items need not be.
    queue_.Submit([this, items = std::make_shared<std::vector<Item>>(std::move(batch_))] {
      Done done{Outcome(), items};
      run_(*items, done.outcome);
      return done;
    });
    ++submitted_;
    // A batch given back keeps its room; a new one is sized at once, since
    // growing it moves big items.
    if (!spare_.empty()) {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      batch_ = std::vector<Item>();
      batch_.reserve(kBatchItems);
    }
  }

  // When over the budget: queues what is gathered, then takes outcomes
  // until the run is within it.
  void Relieve() {
    if (!overBudget_()) return;
    Flush();
    while (!queue_.empty() && overBudget_()) TakeOldest();
  }

  // Takes every outcome in flight, after queueing what is gathered.
  void Drain() {
    Flush();
    while (!queue_.empty()) TakeOldest();
  }

  bool empty() const { return queue_.empty() && batch_.empty(); }
  // Items gathered for the next batch, not yet queued.
  size_t gathered() const { return batch_.size(); }
  // The pool the batches run on, for work of the caller's own beside them.
  WorkerPool& pool() { return pool_; }
  // Batches queued and not yet taken.
  size_t inFlight() const { return queue_.size(); }

  // Takes the oldest outcome in flight; there must be one.
  void TakeOldest() {
    Done done = queue_.Next();
    ++taken_;
    take_(done.outcome, *done.items);
    done.items->clear();
    if (spare_.size() < kJobsPerWorker) spare_.push_back(std::move(*done.items));
  }

  // Batches queued since the start, and those whose outcomes were taken.
  size_t submitted() const { return submitted_; }
  size_t taken() const { return taken_; }

 private:
  struct Done {
    Outcome outcome;
    std::shared_ptr<std::vector<Item>> items;
  };

  const size_t workers_;
  const size_t batchItems_;
  RunBatch run_;
  TakeBatch take_;
  OverBudget overBudget_;
  std::vector<Item> batch_;
  Outcome serialOutcome_;                 // with one worker: every batch's, in turn
  std::vector<std::vector<Item>> spare_;  // given back, empty, with their room
  int64_t bytes_ = 0;
  size_t submitted_ = 0;
  size_t taken_ = 0;
  WorkerPool pool_;
  OrderedQueue<Done> queue_;  // after the pool: it goes first
};

}  // namespace vellum
