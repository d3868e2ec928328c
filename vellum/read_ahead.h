// A read-ahead stage: a producer makes batches on a thread of its own while
// the consumer takes them, in the order they were made.
//
// 1. ReadAhead<Batch> is built with a producer function, a window and
//    whether to run ahead. Ahead, the producer runs on the stage's thread
//    from the constructor on, and holds at most `window` batches that the
//    consumer has not taken (plus the one it is making); it waits while the
//    window is full. Not ahead, there is no thread: each Next calls the
//    producer inline, the serial reference of the stage.
// 2. One consumer thread, the one that owns the stage, calls Next, Stop and
//    the destructor. The producer is called on the stage's thread (ahead)
//    or inside Next (not ahead), never twice at once. A batch belongs to the
//    producer while it is made, to the stage while it waits in the window,
//    and to the consumer once Next has given it.
// 3. The producer, and everything it reaches, must be built before the
//    stage and outlive it: make the stage the last member of its owner.
// 4. Stop, and the destructor, end the stage without waiting for the
//    consumer: a producer waiting on a full window wakes at once; a producer
//    making a batch finishes it and makes no more. Both then join the
//    thread, so they wait for nothing else; batches not taken are dropped.
//    The wait takes the stop through its stop_token, so a stop that comes
//    between the wait's test of the window and its blocking is not lost.
// 5. No exceptions: a producer reports failure in its Batch. A producer that
//    throws on the stage's thread ends the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "vellum/read_ahead_internal.h"

namespace vellum {

template <typename Batch>
class ReadAhead {
 public:
  // Fills out with the next batch; returns false when it is the last one.
  // out is a fresh Batch, or (not ahead) the batch last given to the
  // consumer's Next: the producer replaces or clears what it holds.
  using Producer = std::function<bool(Batch& out)>;

  // window: the batches held ahead at most (at least 1). ahead false: no
  // thread, the producer runs inside Next.
  ReadAhead(Producer produce, size_t window, bool ahead)
      : produce_(std::move(produce)), window_(window > 0 ? window : 1), ahead_(ahead) {
    if (ahead_) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ReadAhead() { Stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  bool ahead() const { return ahead_; }

  // Moves the next batch into out, waiting for it to be made; false, with
  // out untouched, once the last batch has been given or the stage stopped.
  bool Next(Batch& out) {
    if (over_) return false;
    if (!ahead_) {
      over_ = !produce_(out);
      return true;
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      over_ = true;
      return false;
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }

  // Ends the stage (see 4 above); Next gives no batch after it. Idempotent.
  void Stop() {
    over_ = true;
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    ready_.clear();
  }

 private:
  // The stage's thread: makes batches until the last one or a stop.
  void run(std::stop_token stop) {
    for (bool more = true; more && !stop.stop_requested();) {
      Batch batch{};
      more = produce_(batch);
      std::unique_lock lock(mu_);
      const bool room = changed_.wait(lock, stop, [this] {
        if (ready_.size() < window_) return true;
        if (readAheadTestHooks.windowFull != nullptr) readAheadTestHooks.windowFull();
        return false;
      });
      if (!room) break;  // stopped while the window was full
      ready_.push_back(std::move(batch));
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }

  Producer produce_;
  const size_t window_;
  const bool ahead_;
  bool over_ = false;  // the consumer's: Next gives no more
  std::mutex mu_;
  std::condition_variable_any changed_;  // with the stop token: see 4 above
  std::deque<Batch> ready_;              // made, not yet taken, oldest first
  bool finished_ = false;                // the producer has ended
  std::jthread thread_;                  // last: it uses the members above
};

}  // namespace vellum
