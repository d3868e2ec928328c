/*
 * Runs UniqueFd and the read and write helpers against real pipes, with fcntl telling whether a
 * descriptor is still open.
 */
#include "vellum/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

namespace vellum {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd reader(fds[0]);
    UniqueFd moved(std::move(reader));
    // Moving leaves -1 behind, so fds[0] is closed once, by moved.
    EXPECT_FALSE(reader);
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd writer(fds[1]);
    const int kept = writer.release();
    EXPECT_EQ(kept, fds[1]);
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_TRUE(isOpen(fds[1]));  // released, so not closed
  ::close(fds[1]);
}

TEST(UniqueFdTest, WriteAllAndReadSome) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  ASSERT_TRUE(WriteAll(out.get(), "hello", "the pipe").ok());
  char buf[16];
  EXPECT_EQ(ReadSome(in.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The pipe's only write end must close first: while it is open, a read of the empty pipe blocks
  // instead of returning 0.
  out.reset();
  EXPECT_EQ(ReadSome(in.get(), buf, sizeof buf), 0);
  EXPECT_EQ(WriteAll(-1, "x", "nothing").message(), "write nothing: Bad file descriptor");
}

}  // namespace
}  // namespace vellum
