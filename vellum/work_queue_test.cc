/*
 * Checks the ordering, the bounds and the shutdown of the pool and the queue by running real
 * threads with short sleeps. Each queue is declared after its pool, so it is destroyed first, as
 * the queue requires. Jobs report through atomics captured by reference, which have to outlive the
 * jobs.
 */
#include "vellum/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vellum {
namespace {

TEST(WorkQueueTest, ResultsComeInSubmissionOrderWithinTheWindow) {
  for (size_t threads : {0, 1, 3, 16}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    WorkerPool pool(threads);
    constexpr size_t kWindow = 8;
    OrderedQueue<int> queue(pool, kWindow);
    std::atomic<size_t> alive{0}, most{0};
    std::vector<int> taken;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
      // One thread both submits and takes here, so it must free a slot first: a Submit into a full
      // window would wait for ever.
      if (queue.full()) taken.push_back(queue.Next());
      const int micros = static_cast<int>(rng() % 200);
      if (i % 50 == 7) {
        queue.SubmitDone(i);  // a result without work keeps its place
        continue;
      }
      queue.Submit([i, micros, &alive, &most] {
        const size_t now = ++alive;
        // Raises most to now unless another job has already stored more; a failed exchange reloads
        // seen.
        for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        --alive;
        return i;
      });
      EXPECT_LE(queue.size(), kWindow);
    }
    while (!queue.empty()) taken.push_back(queue.Next());
    ASSERT_EQ(taken.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i);
    // A running job holds its slot until taken, so even 16 threads run at most 8 at once.
    EXPECT_LE(most.load(), kWindow);
    if (threads == 0) {
      EXPECT_EQ(most.load(), 1u);
    }
  }
}

TEST(WorkQueueTest, AProducerWaitsForAConsumerOnAnotherThread) {
  WorkerPool pool(4);
  OrderedQueue<std::string> queue(pool, 2);
  std::vector<std::string> taken;
  std::jthread consumer([&] {
    for (int i = 0; i < 100; ++i) taken.push_back(queue.Next());
  });
  // The consumer often finds the queue empty: Next then waits for the next
  // job; the producer often finds it full: Submit waits for a Next.
  for (int i = 0; i < 100; ++i) queue.Submit([i] { return std::to_string(i); });
  // The join makes the consumer's writes to taken visible here; the vector has no lock.
  consumer.join();
  ASSERT_EQ(taken.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], std::to_string(i));
}

TEST(WorkQueueTest, DestroyingWaitsForJobsStillRunning) {
  WorkerPool pool(2);
  std::atomic<int> finished{0};
  {
    OrderedQueue<int> queue(pool, 4);
    // Four jobs just fill the window; with no Next, a fifth Submit would block.
    for (int i = 0; i < 4; ++i) {
      queue.Submit([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        return 0;
      });
    }
  }  // results never taken
  EXPECT_EQ(finished.load(), 4);
}

TEST(WorkQueueTest, APoolRunsEveryPostedJobBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 200; ++i) pool.Post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 200);
  EXPECT_GE(UsableCpus(), 1u);
}

}  // namespace
}  // namespace vellum
