// Running part of a test as an ordinary user, for the permission failures
// that root never meets (root reads and lists whatever the modes say).
#pragma once

#include <functional>

namespace vellum::testing {

// Runs body as the calling user when that is not root. As root, runs it in
// a child process that has dropped to the user and group nobody (65534)
// first, and fails the calling test when the child's part failed; the
// child's failures are printed as they happen. Objects the body touches must
// be reachable by nobody (mind the 0700 of a new fixture directory).
void AsOrdinaryUser(const std::function<void()>& body);

}  // namespace vellum::testing
