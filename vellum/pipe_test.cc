/*
 * Checks the pipe's blocking and closing rules, with a call that must block put on a second
 * thread. A short wait that has to time out shows the call still blocked; the main thread then
 * reads, skips or closes and checks what the call returns. The 50 ms waits only give a wrong early
 * return time to show, so a slow machine does not fail them.
 */
#include "vellum/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vellum {
namespace {

using namespace std::chrono_literals;

// Returns what a single Read gave, which may be shorter than n. A failed Read is recorded as a
// test failure and gives an empty string.
std::string readSome(Pipe& p, size_t n) {
  std::string buf(n, '\0');
  ErrorOr<size_t> got = p.Read(buf.data(), n);
  EXPECT_TRUE(got.ok()) << got.error().message();
  buf.resize(got.ok() ? got.value() : 0);
  return buf;
}

TEST(Pipe, WriteReturnsOnlyOnceEveryByteWasRead) {
  Pipe p;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(p.Write("hello world").ok());
    done = true;
  });
  // Read waits for the write to be offered, so the writer thread needs no other start signal. It
  // takes 5 of the 11 bytes.
  EXPECT_EQ(readSome(p, 5), "hello");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the write returned with 6 bytes still unread";
  EXPECT_EQ(readSome(p, 100), " world");
  writer.join();
  EXPECT_TRUE(done);
}

TEST(Pipe, CloseWakesABlockedWriterWithTheCloseError) {
  Pipe p;
  auto write = std::async(std::launch::async, [&] { return p.Write("abc"); });
  // Getting a byte proves the write is already pending, so the close below meets a Write that is
  // waiting with 2 bytes left, not one that has yet to start.
  EXPECT_EQ(readSome(p, 1), "a");
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  p.CloseWithError(Error::Msg("archive broke"));
  EXPECT_EQ(write.get().message(), "archive broke");
  EXPECT_EQ(p.Write("more").message(), "archive broke");
  p.CloseWithError(Error::Msg("second close"));  // only the first counts
  EXPECT_EQ(p.Write("more").message(), "archive broke");
  char c;
  // The reader's side gets the plain closed-pipe error; the message given to CloseWithError is for
  // writers.
  EXPECT_EQ(p.Read(&c, 1).error().code(), Error::Code::kClosedPipe);
}

TEST(Pipe, CloseWakesABlockedReader) {
  Pipe p;
  auto read = std::async(std::launch::async, [&] {
    char buf[8];
    return p.Read(buf, sizeof buf).error();
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  // An ok error is replaced by the closed-pipe error, which the Write below then returns.
  p.CloseWithError(Error());
  EXPECT_EQ(read.get().code(), Error::Code::kClosedPipe);
  EXPECT_EQ(p.Write("x").code(), Error::Code::kClosedPipe);
}

TEST(Pipe, EndOfDataOutlastsALaterClose) {
  Pipe p;
  auto read = std::async(std::launch::async, [&] {
    char buf[8];
    return p.Read(buf, sizeof buf);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  p.CloseWrite();
  ErrorOr<size_t> got = read.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 0u);
  // A reader that was given everything sees the end, not the close.
  p.CloseWithError(Error());
  char c;
  got = p.Read(&c, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 0u);
  EXPECT_EQ(p.Write("late").code(), Error::Code::kClosedPipe);
}

TEST(Pipe, SkipDropsBytesAsReadWouldTakeThem) {
  Pipe p;
  auto write = std::async(std::launch::async, [&] { return p.Write("hello world"); });
  // Drops "hello " and leaves the 5 bytes of "world"; the read of 2 then leaves 3 for the last
  // Skip.
  ErrorOr<size_t> skipped = p.Skip(6);
  ASSERT_TRUE(skipped.ok());
  ASSERT_EQ(skipped.value(), 6u);
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout)
      << "the write returned with 5 bytes neither read nor dropped";
  EXPECT_EQ(readSome(p, 2), "wo");
  // Dropping the whole rest lets the waiting write return.
  skipped = p.Skip(100);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value(), 3u);
  // The long limit turns a write that never wakes into a failed check instead of a hang.
  EXPECT_EQ(write.wait_for(10s), std::future_status::ready);
  p.CloseWithError(Error());  // frees a write left waiting
  EXPECT_TRUE(write.get().ok());
}

TEST(Pipe, SkipEndsAndFailsLikeRead) {
  Pipe ended;
  ended.CloseWrite();
  ErrorOr<size_t> skipped = ended.Skip(5);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value(), 0u);

  Pipe closed;
  auto skip = std::async(std::launch::async, [&] { return closed.Skip(5); });
  EXPECT_EQ(skip.wait_for(50ms), std::future_status::timeout);
  closed.CloseWithError(Error::Msg("archive broke"));
  skipped = skip.get();
  ASSERT_FALSE(skipped.ok());
  // As with Read, the close message does not reach a waiting Skip.
  EXPECT_EQ(skipped.error().code(), Error::Code::kClosedPipe);
  EXPECT_EQ(closed.Skip(5).error().code(), Error::Code::kClosedPipe);
}

TEST(Pipe, ReadClosedOnlyOnceTheReadEndIs) {
  Pipe p;
  EXPECT_FALSE(p.ReadClosed());
  p.CloseWrite();
  EXPECT_FALSE(p.ReadClosed()) << "the end of the data is not a closed read end";
  p.CloseWithError(Error::Msg("archive broke"));
  EXPECT_TRUE(p.ReadClosed());
}

}  // namespace
}  // namespace vellum
