// The read-ahead stage: order, the window, and its ending.
#include "vellum/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vellum/read_ahead_internal.h"

namespace vellum {
namespace {

using namespace std::chrono_literals;

TEST(ReadAhead, GivesTheBatchesInOrderWithAndWithoutAThread) {
  for (bool ahead : {false, true}) {
    const std::thread::id consumer = std::this_thread::get_id();
    int made = 0;
    std::thread::id producer;
    ReadAhead<std::vector<int>> stage(
        [&](std::vector<int>& out) {
          producer = std::this_thread::get_id();
          out.assign(3, made);
          return ++made < 100;
        },
        4, ahead);
    std::vector<int> batch;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(stage.Next(batch)) << i;
      ASSERT_EQ(batch, std::vector<int>(3, i));
      // Without a thread nothing is made before it is asked for.
      if (!ahead) {
        EXPECT_EQ(made, i + 1);
      }
    }
    EXPECT_FALSE(stage.Next(batch));
    EXPECT_FALSE(stage.Next(batch));
    EXPECT_EQ(batch, std::vector<int>(3, 99));  // untouched
    EXPECT_EQ(producer == consumer, !ahead);
  }
}

// Where the producer blocks on a full window: how many it had made then.
std::atomic<int> made{0};
std::atomic<int> madeWhenFull{-1};
void noteFull() { madeWhenFull = made.load(); }

TEST(ReadAhead, HoldsTheWindowAndTheBatchBeingMadeAtMost) {
  made = 0;
  madeWhenFull = -1;
  readAheadTestHooks.windowFull = noteFull;
  {
    ReadAhead<int> stage(
        [](int& out) {
          out = made++;
          return true;
        },
        3, true);
    int batch = -1;
    ASSERT_TRUE(stage.Next(batch));
    EXPECT_EQ(batch, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (madeWhenFull != 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // One taken, three held, one made and waiting for room.
    EXPECT_EQ(madeWhenFull, 5);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(made, 5);
  }  // destroyed with the producer blocked
  readAheadTestHooks = {};
}

TEST(ReadAhead, StopEndsAProducerMakingABatch) {
  std::atomic<int> calls{0};
  ReadAhead<int> stage(
      [&](int& out) {
        out = calls++;
        std::this_thread::sleep_for(30ms);
        return true;
      },
      8, true);
  int batch = -1;
  ASSERT_TRUE(stage.Next(batch));
  stage.Stop();  // the producer is inside its second call
  const int after = calls;
  EXPECT_FALSE(stage.Next(batch));
  EXPECT_EQ(batch, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, after);
  stage.Stop();
}

}  // namespace
}  // namespace vellum
