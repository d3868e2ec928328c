// Internal to the library: the names of user and group ids from the system's
// account databases, or from account files (account_files.h), for the uname
// and gname keywords.
//
// A tree names few owners, each on many files, so every answer (a name, or
// that the id has none) is kept by id; transient lookup failures are not.
// Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellum/error.h"

namespace vellum {

class AccountFiles;

// The two databases that accountName reads.
enum class Account { kUser, kGroup };

// The login name of user id (getpwuid_r) or the name of group id
// (getgrgid_r), or none for an id without an entry; from files instead when
// it is given. Fails with "user: lookup userid %d: %s" / "group: lookup
// groupid %d: %s" (the strerror text) when the system's lookup fails.
ErrorOr<std::optional<std::string>> accountName(Account which, uint32_t id,
                                                const AccountFiles* files = nullptr);

}  // namespace vellum
