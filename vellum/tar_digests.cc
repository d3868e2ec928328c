#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "vellum/keywords.h"
#include "vellum/tar_digests_internal.h"

namespace vellum {
namespace {

// A job gathers lanes until it holds about this much work, so that small
// members do not cost a hand-off each, while a big member's lanes still go
// out one per job, to run side by side.
constexpr size_t kJobBytes = 1024 << 10;
constexpr size_t kJobLanes = 512;
// The fixed cost of a lane's start and end, in bytes of data.
constexpr size_t kLaneCost = 1024;

std::vector<std::string> contentKeywords(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!ReadsContents(name)) continue;
    std::string canonical(CanonicalKeyword(name));
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  }
  return out;
}

size_t threadsFor(size_t workers, bool empty) {
  if (empty) return 0;
  const size_t n = workers == 0 ? UsableCpus() : workers;
  return n > 1 ? n : 0;
}

}  // namespace

struct MemberDigests::Buffer {
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kBufferSize);
  size_t refs = 0;

  bool holds(std::string_view chunk) const {
    const char* p = chunk.data();
    return p >= bytes.get() && p + chunk.size() <= bytes.get() + kBufferSize;
  }
};

struct MemberDigests::Item {
  enum class Kind : uint8_t { Data, Zeros, End, Drop };
  Kind kind;
  Buffer* buf = nullptr;  // Data: one hold on it
  const char* data = nullptr;
  uint64_t n = 0;
};

struct MemberDigests::Lane {
  explicit Lane(const std::string& keyword) : digests({keyword}) {}
  ContentDigests digests;  // of this one keyword
  size_t row = 0;          // its index among keywords_
  Member* member = nullptr;
  // Guarded by mu_.
  std::vector<Item> items;  // not yet taken by a worker
  uint64_t taken = 0;       // items taken so far
  bool scheduled = false;   // in batch_ or in a job
  bool batched = false;     // in batch_
  size_t batchedBytes = 0;  // the work queued since it joined batch_
  // The worker's own, while scheduled.
  uint64_t event = 0;  // calls made: Start is 0, the n-th item n
  bool started = false;
  Error err;
};

struct MemberDigests::Member {
  uint64_t number = 0;
  std::vector<Lane*> lanes;
  size_t open = 0;  // lanes not yet through their last item
  bool drop = false;
  std::vector<std::string> pairs;  // by row, written by each row's lane
};

MemberDigests::MemberDigests(const std::vector<std::string>& keywords, size_t workers)
    : keywords_(contentKeywords(keywords)), pool_(threadsFor(workers, keywords_.empty())) {}

MemberDigests::~MemberDigests() = default;

MemberDigests::Buffer* MemberDigests::acquire(std::unique_lock<std::mutex>& lock) {
  // Two per worker keep every worker fed while the reader fills the next;
  // the few more are the reader's own (its current and previous reads, the
  // copy buffer). Capped, so that many CPUs do not make the window large.
  const size_t most = std::min<size_t>(2 * std::max<size_t>(pool_.threads(), 1) + 4, kMaxBuffers);
  while (free_.empty()) {
    if (buffers_.size() < most) {
      buffers_.push_back(std::make_unique<Buffer>());
      free_.push_back(buffers_.back().get());
      break;
    }
    flush(lock);
    if (!free_.empty()) break;
    freed_.wait(lock);
  }
  Buffer* b = free_.back();
  free_.pop_back();
  b->refs = 1;
  return b;
}

void MemberDigests::release(Buffer* b) {
  if (--b->refs > 0) return;
  free_.push_back(b);
  freed_.notify_all();
}

std::span<char> MemberDigests::readBuffer() {
  std::unique_lock lock(mu_);
  // libarchive may still hand out a block of the read before the last one
  // (its blocks are valid until the next read call), so two are kept.
  if (prevRead_ != nullptr) release(prevRead_);
  prevRead_ = read_;
  read_ = acquire(lock);
  return {read_->bytes.get(), kBufferSize};
}

void MemberDigests::begin(uint64_t member) {
  std::unique_lock lock(mu_);
  while (inFlight_ >= kMaxMembers) {
    flush(lock);
    if (inFlight_ < kMaxMembers) break;
    freed_.wait(lock);
  }
  Member* m = nullptr;
  if (idleMembers_.empty()) {
    members_.push_back(std::make_unique<Member>());
    m = members_.back().get();
    m->pairs.resize(keywords_.size());
    for (size_t row = 0; row < keywords_.size(); ++row) {
      lanes_.push_back(std::make_unique<Lane>(keywords_[row]));
      lanes_.back()->row = row;
      m->lanes.push_back(lanes_.back().get());
    }
  } else {
    m = idleMembers_.back();
    idleMembers_.pop_back();
  }
  m->number = member;
  m->open = m->lanes.size();
  m->drop = false;
  for (Lane* lane : m->lanes) {
    lane->member = m;
    lane->items.clear();
    lane->taken = 0;
    lane->scheduled = lane->batched = false;
    lane->batchedBytes = 0;
    lane->event = 0;
    lane->started = false;
    lane->err = Error();
  }
  ++inFlight_;
  current_ = m;
}

void MemberDigests::push(const Item& item, size_t bytes, std::unique_lock<std::mutex>& lock) {
  for (Lane* lane : current_->lanes) {
    lane->items.push_back(item);
    if (item.buf != nullptr) ++item.buf->refs;
    if (!lane->scheduled) {
      lane->scheduled = lane->batched = true;
      batch_.push_back(lane);
    }
    if (lane->batched) {
      lane->batchedBytes += bytes;
      batchBytes_ += bytes;
    }
  }
  if (batchBytes_ >= kJobBytes || batch_.size() >= kJobLanes) flush(lock);
}

void MemberDigests::data(std::string_view chunk) {
  std::unique_lock lock(mu_);
  for (Buffer* b : {read_, prevRead_}) {
    if (b != nullptr && b->holds(chunk)) {
      push({Item::Kind::Data, b, chunk.data(), chunk.size()}, chunk.size(), lock);
      return;
    }
  }
  while (!chunk.empty()) {
    if (copy_ == nullptr || copyUsed_ == kBufferSize) {
      if (copy_ != nullptr) release(copy_);
      copy_ = nullptr;  // acquire may flush, which runs lanes
      Buffer* b = acquire(lock);
      copy_ = b;
      copyUsed_ = 0;
    }
    const size_t n = std::min(chunk.size(), kBufferSize - copyUsed_);
    char* at = copy_->bytes.get() + copyUsed_;
    // No lane sees these bytes before the push.
    lock.unlock();
    std::memcpy(at, chunk.data(), n);
    lock.lock();
    copyUsed_ += n;
    push({Item::Kind::Data, copy_, at, n}, n, lock);
    chunk.remove_prefix(n);
  }
}

void MemberDigests::zeros(uint64_t n) {
  std::unique_lock lock(mu_);
  push({Item::Kind::Zeros, nullptr, nullptr, n}, static_cast<size_t>(n), lock);
}

void MemberDigests::end() {
  std::unique_lock lock(mu_);
  push({Item::Kind::End}, kLaneCost, lock);
  current_ = nullptr;
}

void MemberDigests::abandon() {
  std::unique_lock lock(mu_);
  if (current_ == nullptr) return;
  current_->drop = true;
  push({Item::Kind::Drop}, kLaneCost, lock);
  current_ = nullptr;
}

void MemberDigests::flush(std::unique_lock<std::mutex>& lock) {
  if (batch_.empty()) return;
  std::vector<std::vector<Lane*>> jobs(1);
  size_t bytes = 0;
  for (Lane* lane : batch_) {
    if (bytes >= kJobBytes) {
      jobs.emplace_back();
      bytes = 0;
    }
    jobs.back().push_back(lane);
    bytes += lane->batchedBytes + kLaneCost;
    lane->batched = false;
    lane->batchedBytes = 0;
  }
  batch_.clear();
  batchBytes_ = 0;
  // With no threads the jobs run inside Post, and they take mu_.
  lock.unlock();
  for (auto& job : jobs) pool_.Post([this, lanes = std::move(job)] { runLanes(lanes); });
  lock.lock();
}

void MemberDigests::runLanes(const std::vector<Lane*>& lanes) {
  std::vector<Item> taken;
  for (Lane* lane : lanes) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (lane->items.empty()) {
        lane->scheduled = false;
        break;
      }
      // Everything queued at once: one lock per turn, not per item.
      taken.swap(lane->items);
      uint64_t event = lane->taken;
      lane->taken += taken.size();
      Member* m = lane->member;
      lock.unlock();
      // A failed lane only passes its items on: a digest stops at its first
      // error, as one read of the contents does.
      if (!lane->started) {
        lane->started = true;
        lane->err = lane->digests.Start();
        lane->event = 0;
      }
      for (const Item& item : taken) {
        ++event;
        if (!lane->err.ok()) break;
        lane->event = event;
        switch (item.kind) {
          case Item::Kind::Data:
            lane->err = lane->digests.Update(std::string_view(item.data, item.n));
            break;
          case Item::Kind::Zeros:
            lane->err = lane->digests.UpdateZeros(item.n);
            break;
          case Item::Kind::End:
            lane->err = lane->digests.Finish();
            if (lane->err.ok()) m->pairs[lane->row] = lane->digests.Pair(keywords_[lane->row]);
            break;
          case Item::Kind::Drop:
            break;
        }
      }
      lock.lock();
      for (const Item& item : taken)
        if (item.buf != nullptr) release(item.buf);
      const Item::Kind last = taken.back().kind;
      taken.clear();
      if (last == Item::Kind::End || last == Item::Kind::Drop) {
        if (!lane->err.ok()) {
          const auto at = std::make_tuple(m->number, lane->event, lane->row);
          if (firstErr_.ok() || at < std::make_tuple(errMember_, errEvent_, errRow_)) {
            firstErr_ = lane->err;
            std::tie(errMember_, errEvent_, errRow_) = at;
          }
          failed_.store(true, std::memory_order_relaxed);
        }
        // The lane may be reused as soon as its member is done: not touched
        // again here.
        if (--m->open == 0) finishMember(m, lock);
        break;
      }
    }
  }
}

void MemberDigests::finishMember(Member* m, std::unique_lock<std::mutex>&) {
  const bool failed = std::any_of(m->lanes.begin(), m->lanes.end(),
                                  [](const Lane* lane) { return !lane->err.ok(); });
  if (!m->drop && !failed) {
    done_.push_back({m->number, m->pairs});
    doneCount_.store(done_.size(), std::memory_order_release);
  }
  idleMembers_.push_back(m);
  --inFlight_;
  freed_.notify_all();
}

std::vector<MemberDigests::Done> MemberDigests::takeDone() {
  std::lock_guard lock(mu_);
  doneCount_.store(0, std::memory_order_release);
  return std::exchange(done_, {});
}

Error MemberDigests::wait() {
  std::unique_lock lock(mu_);
  flush(lock);
  freed_.wait(lock, [this] { return inFlight_ == 0; });
  return firstErr_;
}

}  // namespace vellum
