/*
 * Checks that ErrorOr holds either a value or a failure, that Error's factories fill in code,
 * errno and text, and that an ok Error cannot pass as a failure. The system texts expected here
 * come from strerror, so they depend on the C library and locale.
 */
#include "vellum/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace vellum {
namespace {

TEST(ErrorOrTest, HoldsAValueWithAnOkError) {
  ErrorOr<std::unique_ptr<std::string>> r = std::make_unique<std::string>("x");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.error().ok());
  // Calling value() on an rvalue moves the pointer out; a unique_ptr could not be copied.
  std::unique_ptr<std::string> taken = std::move(r).value();
  EXPECT_EQ(*taken, "x");
}

TEST(ErrorOrTest, HoldsAnErrorUnchanged) {
  ErrorOr<int> r = Error::Sys("open", "/srv/x", ENOENT);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), Error::Code::kSystem);
  EXPECT_EQ(r.error().errnum(), ENOENT);
  EXPECT_EQ(r.error().message(), "open /srv/x: No such file or directory");
}

TEST(ErrorTest, FactoriesGiveTheirTextAndCode) {
  struct Case {
    Error err;
    Error::Code code;
    int errnum;
    std::string message;
  } cases[] = {
      {Error(), Error::Code::kNone, 0, ""},
      {Error::Msg("boom"), Error::Code::kMessage, 0, "boom"},
      {Error::Sys("lstat", "/srv/x", ENOENT), Error::Code::kSystem, ENOENT,
       "lstat /srv/x: No such file or directory"},
      {Error::Errno(EIO), Error::Code::kSystem, EIO, "Input/output error"},
      {Error::ClosedPipe(), Error::Code::kClosedPipe, 0, "io: read/write on closed pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.ok(), c.code == Error::Code::kNone);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.errnum(), c.errnum);
    EXPECT_EQ(c.err.message(), c.message);
  }
}

// The mistake this guards against: passing up an error that turned out ok.
TEST(ErrorOrDeathTest, AnOkErrorAborts) {
  auto passUp = [](Error err) -> ErrorOr<int> { return err; };
  // The call runs in a child process, so the abort in ErrorOr's constructor does not end the test
  // program.
  EXPECT_DEATH((void)passUp(Error()), "");
  // A real error passes through the same lambda without aborting.
  EXPECT_FALSE(passUp(Error::Msg("boom")).ok());
}

}  // namespace
}  // namespace vellum
