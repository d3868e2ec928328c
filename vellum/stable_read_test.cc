/*
 * Drives ReadStable through files that change at chosen moments and checks the outcome, the status
 * and the digest it reports. The table test installs changeFile as the read hook, which alters the
 * file after a read and before the fstat that follows, steered by the globals change and
 * changeUpTo. The second test needs no hook: it swaps or removes the file before the call, so that
 * the open itself meets the change.
 */
#include "vellum/stable_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/fixture_tree.h"
#include "vellum/contents.h"
#include "vellum/stable_read_internal.h"

namespace vellum {
namespace {

using Outcome = StableRead::Outcome;

// What the hook does to the file after the read of the given attempt.
enum class Change { kNone, kAppend, kRemove, kLink };
// Globals, because the hook is a plain function pointer and cannot capture the case being run.
Change change = Change::kNone;
int changeUpTo = 0;  // the last attempt after which the file is changed

void changeFile(const std::string& path, int attempt) {
  // With changeUpTo 1 the second read finds the file at rest; with 3 each permitted read is
  // spoiled.
  if (attempt > changeUpTo) return;
  switch (change) {
    case Change::kNone:
      return;
    case Change::kAppend: {
      // The added byte changes the size, so the change shows even if the timestamps do not move.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
      return;
    }
    case Change::kRemove:
      // The open descriptor can still be examined after this. The unlink moves the change time,
      // which marks the read as changed, and the lstat that follows finds no name.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      return;
    case Change::kLink:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      // The target need not exist, as the link is examined and never followed.
      ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
      return;
  }
}

// The expected digest, taken in one pass over a string and in the same pair form that the test
// compares.
std::string sha256Of(const std::string& text) {
  ContentDigests d({"sha256"});
  EXPECT_TRUE(d.Start().ok());
  EXPECT_TRUE(d.Update(text).ok());
  EXPECT_TRUE(d.Finish().ok());
  return d.Pair("sha256");
}

TEST(StableRead, ReadsAgainWhileTheFileChanges) {
  struct Case {
    const char* name;
    Change change;
    int changeUpTo;
    Outcome want;
    const char* contents;  // kStable: what the digest is of; kChanged: the size of the last lstat
    mode_t type;           // of the status returned, when any
  } cases[] = {
      {"unchanged", Change::kNone, 0, Outcome::kStable, "abc", S_IFREG},
      {"grows once, then holds", Change::kAppend, 1, Outcome::kStable, "abcx", S_IFREG},
      {"grows twice, then holds", Change::kAppend, 2, Outcome::kStable, "abcxx", S_IFREG},
      {"grows at every read", Change::kAppend, 3, Outcome::kChanged, "abcxxx", S_IFREG},
      {"removed after the read", Change::kRemove, 1, Outcome::kGone, "", 0},
      {"swapped for a link", Change::kLink, 1, Outcome::kChanged, "elsewhere", S_IFLNK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureTree tree;
    ASSERT_TRUE(tree.File("f", "abc", 0644));
    const std::string path = tree.Path("f");
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    change = c.change;
    changeUpTo = c.changeUpTo;
    stableReadTestHooks.read = changeFile;
    ContentDigests digests({"sha256"});
    const int dirFd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    // Both ways in: by name below a directory, and by path.
    for (const bool byPath : {false, true}) {
      // The first pass may leave f grown, gone or a link, and before out of date, so the second
      // pass needs a new file and a new status.
      if (byPath) {  // afresh
        (void)::unlink(path.c_str());
        ASSERT_TRUE(tree.File("f", "abc", 0644));
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      }
      StableRead got = byPath ? ReadStable(AT_FDCWD, "f", path, before, digests)
                              : ReadStable(dirFd, "f", path, before, digests);
      ASSERT_EQ(got.outcome, c.want) << got.err.message();
      if (c.want == Outcome::kStable) {
        EXPECT_EQ(digests.Pair("sha256"), sha256Of(c.contents));
        EXPECT_EQ(got.st.st_size, static_cast<off_t>(std::string(c.contents).size()));
      }
      if (c.want == Outcome::kChanged) {
        EXPECT_EQ(got.err.message(), path + ": file changed as we read it");
        // For a link, lstat gives the length of its target: 9 for "elsewhere". The file that grows
        // three times ends at 6.
        EXPECT_EQ(got.st.st_size, static_cast<off_t>(std::string(c.contents).size()));
      }
      if (c.type != 0) {
        EXPECT_EQ(got.st.st_mode & S_IFMT, c.type);
      }
    }
    ::close(dirFd);
    // Cleared so that reads in later tests are left alone.
    stableReadTestHooks.read = nullptr;
  }
}

TEST(StableRead, ALinkMetAtTheOpenIsAChangeAndANameGoneIsGone) {
  testing::FixtureTree tree;
  ASSERT_TRUE(tree.File("f", "abc", 0644));
  const std::string path = tree.Path("f");
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("f2", path.c_str()), 0);
  ContentDigests digests({"md5"});
  // before still describes the removed regular file, so the first type check passes and the open
  // is tried. The lstat after it reports a link, which ends the loop without another read.
  StableRead got = ReadStable(AT_FDCWD, "f", path, before, digests);
  EXPECT_EQ(got.outcome, Outcome::kChanged);
  EXPECT_TRUE(S_ISLNK(got.st.st_mode));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  got = ReadStable(AT_FDCWD, "f", path, before, digests);
  EXPECT_EQ(got.outcome, Outcome::kGone) << got.err.message();
}

}  // namespace
}  // namespace vellum
