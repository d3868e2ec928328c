// Internal to the archive reader: the content keywords of archive members
// computed on worker threads while the archive is read on. Not for use
// outside the library.
//
// 1. Lanes. Each member's data is fed to one lane per content keyword (a
//    ContentDigests of that keyword alone): a lane is sequential, as a digest
//    is, but the lanes of one member, and those of different members, run
//    on the pool's threads at the same time.
// 2. Buffers. The data reaches the lanes in a fixed number of pooled
//    buffers of kBufferSize bytes (two per worker and four more, at most
//    kMaxBuffers). The archive's own reads land in them, so that the blocks
//    libarchive hands out from them are passed on without a copy; other
//    blocks (from libarchive's decompressors) are copied in, since they stay
//    valid only until the next read call. A buffer returns to the pool once
//    every lane has used it; the reader waits for one when none is free. At
//    most kMaxMembers members are in flight. Memory is therefore bounded by
//    the window, whatever the sizes of the members.
// 3. Results come back by member number (takeDone), in no particular order.
// 4. Errors. A lane stops at its first error. The error reported (wait) is
//    the one a single ContentDigests fed with the same calls meets first: the
//    earliest member, then the earliest call, then the earliest keyword.
//
// With one worker everything runs on the caller's thread, in the same order:
// the serial reference. The public operations are for one thread, the
// archive reader's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/contents.h"
#include "vellum/error.h"
#include "vellum/work_queue.h"

namespace vellum {

class MemberDigests {
 public:
  static constexpr size_t kBufferSize = 512 << 10;
  static constexpr size_t kMaxBuffers = 48;
  static constexpr size_t kMaxMembers = 1024;

  // The content keywords among keywords, on worker threads (0: UsableCpus;
  // 1: on the caller's thread).
  MemberDigests(const std::vector<std::string>& keywords, size_t workers);
  // Waits for the lanes at work; the results not taken are dropped.
  ~MemberDigests();
  MemberDigests(const MemberDigests&) = delete;
  MemberDigests& operator=(const MemberDigests&) = delete;

  // True when keywords held no content keyword: nothing here is to be used.
  bool empty() const { return keywords_.empty(); }
  // The canonical content keywords, one per lane of a member, in order of
  // first use.
  const std::vector<std::string>& keywords() const { return keywords_; }

  // A free buffer of kBufferSize bytes for the archive's next read. The
  // buffer handed out two calls before is given back (the reader must be
  // done with it); the last one is kept, as libarchive's blocks may still
  // point into it. Waits while no buffer is free.
  std::span<char> readBuffer();

  // Begins the data of the member numbered member (increasing from call to
  // call); waits while kMaxMembers are in flight.
  void begin(uint64_t member);
  // The member's next bytes: taken from the read buffer where they lie in
  // it, else copied.
  void data(std::string_view chunk);
  // n zero bytes of a hole.
  void zeros(uint64_t n);
  // Ends the member's data; its pairs come from takeDone once computed.
  void end();
  // Ends the member's data without results, as when reading stopped in it.
  void abandon();

  // True once a lane failed: reading may stop, wait tells the error.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  struct Done {
    uint64_t member;
    std::vector<std::string> pairs;  // by keywords() index
  };
  // The members whose pairs are all computed, taken once each.
  std::vector<Done> takeDone();
  // True when takeDone would give something.
  bool hasDone() const { return doneCount_.load(std::memory_order_acquire) > 0; }

  // Waits until every member begun has ended and been computed; returns the
  // first error (see 4). Call between members, not inside one.
  Error wait();

 private:
  struct Buffer;
  struct Item;
  struct Lane;
  struct Member;

  Buffer* acquire(std::unique_lock<std::mutex>& lock);
  void release(Buffer* b);  // with mu_ held
  void push(const Item& item, size_t bytes, std::unique_lock<std::mutex>& lock);
  void finishMember(Member* m, std::unique_lock<std::mutex>& lock);
  void flush(std::unique_lock<std::mutex>& lock);
  void runLanes(const std::vector<Lane*>& lanes);

  std::vector<std::string> keywords_;
  std::mutex mu_;
  std::condition_variable freed_;                 // a buffer, a member or the last lane came free
  std::vector<std::unique_ptr<Buffer>> buffers_;  // made as needed, up to the window
  std::vector<Buffer*> free_;
  // The reader's holds: its current read, the one before, the copy buffer.
  Buffer* read_ = nullptr;
  Buffer* prevRead_ = nullptr;
  Buffer* copy_ = nullptr;
  size_t copyUsed_ = 0;
  // Every member slot with its lanes, made as needed, reused once computed.
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<Member*> idleMembers_;
  Member* current_ = nullptr;
  size_t inFlight_ = 0;       // members begun and not computed
  std::vector<Lane*> batch_;  // lanes with work, not yet posted
  size_t batchBytes_ = 0;
  std::vector<Done> done_;
  std::atomic<size_t> doneCount_ = 0;
  std::atomic<bool> failed_ = false;
  // The first error by (member, call, keyword).
  Error firstErr_;
  uint64_t errMember_ = 0, errEvent_ = 0;
  size_t errRow_ = 0;
  WorkerPool pool_;  // last: its threads end before the rest goes
};

}  // namespace vellum
