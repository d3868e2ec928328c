// Parallel stages without a dependency: a fixed set of worker threads, and a
// bounded window of jobs whose results are taken in the order the jobs were
// submitted.
//
// 1. WorkerPool runs posted jobs on its threads, in the order they were
//    posted (of starting, not of finishing). With no threads, Post runs the
//    job at once on the caller's thread: the serial reference of a stage.
//    A post wakes a sleeping thread only when none is being woken; each
//    thread woken wakes the next while jobs are left, so that the poster,
//    often the stage's bottleneck, pays for one wake-up per burst.
// 2. OrderedQueue<T> sits on a pool: Submit hands it a job, Next gives back
//    the results oldest first, whatever order the workers finished them in.
//    At most `window` jobs are submitted and not yet taken, so the memory of
//    a stage is bounded by the window, never by its input.
// 3. No exceptions: a job reports failure in its T (an ErrorOr, say). A job
//    that throws ends the process, as any exception on a std::jthread does.
// 4. Shutdown: destroying a pool waits for the jobs that were posted, all of
//    them, then joins its threads. An OrderedQueue must not outlive its pool;
//    destroying one waits for its own jobs that are still running or
//    queued, and drops their results.
//
// Jobs must not wait for other jobs of the same pool: a pool of one thread
// would wait for ever.
#pragma once

#include <sched.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vellum {

// The number of CPUs this process may run on (sched_getaffinity, so that
// taskset limits it); at least 1.
inline size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// A fixed set of threads running posted jobs. Post may be called from any
// thread, jobs included.
class WorkerPool {
 public:
  // threads == 0: every job runs inside Post, on the caller's thread.
  explicit WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  // Runs every job posted so far, then joins the threads.
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    threads_.clear();  // jthread joins
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const { return threads_.size(); }

  void Post(std::function<void()> job) {
    if (threads_.empty()) {
      job();
      return;
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      wake = wakeOne();
    }
    if (wake) ready_.notify_one();
  }

 private:
  // Whether a sleeping thread is to be woken for the jobs queued (mu_
  // held): only when none is being woken already. The thread woken wakes
  // the next one if jobs are left when it takes its own, so that a burst
  // of posts costs the poster one wake-up and the threads the rest.
  bool wakeOne() {
    if (waking_ > 0 || sleeping_ == 0) return false;
    ++waking_;
    return true;
  }

  void work(std::stop_token) {
    for (;;) {
      std::function<void()> job;
      bool wake;
      {
        std::unique_lock lock(mu_);
        while (!closing_ && jobs_.empty()) {
          ++sleeping_;
          ready_.wait(lock);
          --sleeping_;
          if (waking_ > 0) --waking_;  // this one, or one that woke of itself
        }
        if (jobs_.empty()) return;  // closing, and nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
        wake = !jobs_.empty() && wakeOne();
      }
      if (wake) ready_.notify_one();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  size_t sleeping_ = 0;                // threads waiting for a job
  size_t waking_ = 0;                  // of them, those told to wake and not yet up
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// A window of jobs on a pool whose results are taken oldest first. Submit
// and Next are for one thread at a time (one producer and one consumer, or
// a single thread doing both: it must take a result before submitting into
// a full window, or Submit waits for ever).
template <typename T>
class OrderedQueue {
 public:
  OrderedQueue(WorkerPool& pool, size_t window)
      : pool_(pool), state_(std::make_shared<State>(window > 0 ? window : 1)) {}
  ~OrderedQueue() {
    // The jobs hold the state, not the queue; wait for them, so that nothing
    // they reach through their captures is gone while they run.
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [this] { return state_->running == 0; });
  }
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  size_t window() const { return state_->slots.size(); }
  // Jobs submitted and not yet taken.
  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->tail - state_->head;
  }
  bool empty() const { return size() == 0; }
  bool full() const { return size() == window(); }

  // Adds job at the back; waits while the window is full.
  void Submit(std::function<T()> job) {
    std::shared_ptr<State> s = state_;
    size_t seq;
    {
      std::unique_lock lock(s->mu);
      s->changed.wait(lock, [&] { return s->tail - s->head < s->slots.size(); });
      seq = s->tail++;
      s->slots[seq % s->slots.size()].reset();
      ++s->running;
    }
    pool_.Post([s, seq, job = std::move(job)]() mutable {
      T result = job();
      job = nullptr;  // what the job holds goes before its result is seen
      {
        std::lock_guard lock(s->mu);
        s->slots[seq % s->slots.size()].emplace(std::move(result));
        --s->running;
      }
      s->changed.notify_all();
    });
  }

  // Adds a result that needs no work at the back, in its place among the
  // jobs; waits while the window is full.
  void SubmitDone(T value) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->tail - state_->head < window(); });
    state_->slots[state_->tail++ % window()].emplace(std::move(value));
    lock.unlock();
    state_->changed.notify_all();
  }

  // The result of the oldest job not yet taken, once it has finished; when
  // the queue is empty, that of the next job to be submitted.
  T Next() {
    std::unique_lock lock(state_->mu);
    std::optional<T>& slot = state_->slots[state_->head % window()];
    state_->changed.wait(lock, [&] { return slot.has_value(); });
    T out = std::move(*slot);
    slot.reset();
    ++state_->head;
    lock.unlock();
    state_->changed.notify_all();
    return out;
  }

 private:
  struct State {
    explicit State(size_t window) : slots(window) {}
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::optional<T>> slots;  // by sequence number modulo the window
    size_t head = 0;                      // the oldest not taken
    size_t tail = 0;                      // the next to submit
    size_t running = 0;                   // submitted, not finished
  };

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace vellum
