// The user the tests run as, for fixtures and expectations that name it.
#pragma once

#include <string>

namespace vellum::testing {

// The running user's login name and group name, or "" when the account
// database has none.
std::string RunningUserName();
std::string RunningGroupName();

// text with $uid, $gid, $uname and $gname replaced by the running user's ids
// and names.
std::string ExpandRunningUser(std::string text);

}  // namespace vellum::testing
