/*
 * Runs a test body without root's powers: directly for an ordinary caller, in a forked child for
 * root, so that the parent keeps its privileges. The child's exit status carries the verdict back.
 */
#include "testing/privileges.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellum::testing {

void AsOrdinaryUser(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    // The user id goes last, since a process that has given up user 0 may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the ordinary user's part ended by a signal";
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop to the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the ordinary user's part failed (see above)";
}

}  // namespace vellum::testing
