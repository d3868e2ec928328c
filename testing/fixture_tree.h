// Fixture trees: a fresh temporary directory in which a test makes exactly
// the objects it needs, with every piece of metadata it depends on set
// explicitly (umask, the clock and the user differ between machines).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellum::testing {

// A new directory under $TMPDIR (or /tmp), removed with everything below it
// when the fixture is destroyed, unreadable directories included. Paths given
// to the members are relative to root(). Each member reports the call that
// failed, for ASSERT_TRUE(tree.File("a", "abc", 0644)).
class FixtureTree {
 public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  // The absolute path of the fixture's directory.
  const std::string& root() const { return root_; }
  // root() joined with rel; "" gives root() itself.
  std::string Path(std::string_view rel) const;

  // Each creates a new object with exactly the permission bits given.
  ::testing::AssertionResult File(std::string_view rel, std::string_view contents, mode_t mode);
  ::testing::AssertionResult Dir(std::string_view rel, mode_t mode);
  ::testing::AssertionResult Fifo(std::string_view rel, mode_t mode);
  ::testing::AssertionResult Socket(std::string_view rel, mode_t mode);
  ::testing::AssertionResult Symlink(std::string_view rel, std::string_view target);
  // A second name for the existing object at existing (relative to root()).
  ::testing::AssertionResult HardLink(std::string_view rel, std::string_view existing);

  // chmod: the permission and special bits, exactly.
  ::testing::AssertionResult Mode(std::string_view rel, mode_t mode);
  // Access and modification time, without following a symbolic link. Set a
  // directory's time after filling it, since adding a name changes it.
  ::testing::AssertionResult Time(std::string_view rel, int64_t sec, long nsec);
  // lchown; needs CanChown().
  ::testing::AssertionResult Owner(std::string_view rel, uid_t uid, gid_t gid);
  static bool CanChown() { return ::geteuid() == 0; }

 private:
  std::string root_;
};

// Writes data as the whole contents of the file at path (made or emptied
// first); a failure fails the running test.
void WriteFile(const std::string& path, std::string_view data);

// The names in the directory dir, "." and ".." aside; 0 when it cannot be
// listed.
size_t CountNames(const std::string& dir);

}  // namespace vellum::testing
