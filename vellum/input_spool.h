// Input that can be read only once (a pipe, a terminal, a socket) made into
// a descriptor that can be read again from its start, as a manifest checked
// while it is read must be: the keywords it uses are read first.
#pragma once

#include <cstddef>
#include <string>

#include "vellum/error.h"
#include "vellum/fd.h"

namespace vellum {

// The bytes of input kept in memory before a spool goes to a file.
inline constexpr size_t kSpoolMemoryBytes = size_t{16} << 20;

// Reads fd (named name in messages) to its end into a new descriptor,
// positioned at its start: up to memoryBytes in memory (a memory file),
// and past them in an unlinked temporary file in TemporaryDirectory(),
// which the descriptor's closing removes. Fails with "read NAME: ERROR",
// "create a temporary file in DIR: ERROR" or "write temporary file in DIR:
// ERROR"; nothing is left behind.
ErrorOr<UniqueFd> SpoolForRereading(int fd, const std::string& name,
                                    size_t memoryBytes = kSpoolMemoryBytes);

}  // namespace vellum
