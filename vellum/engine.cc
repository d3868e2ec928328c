#include "vellum/engine.h"

#include <sys/resource.h>

#include <algorithm>

namespace vellum {

namespace {

// The descriptors the process may have, or 0 for no limit known.
size_t DescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

size_t DirectoryBudget() {
  constexpr size_t kMost = 256;
  const size_t limit = DescriptorLimit();
  if (limit == 0) return kMost;
  return std::clamp<size_t>(limit / 4, 8, kMost);
}

size_t WorkersForDescriptors(size_t workers) {
  // Standard streams, the manifest or archive, the output, the root, and
  // the descriptors the caller opens for a moment.
  constexpr size_t kCallerDescriptors = 8;
  constexpr size_t kPerWorker = 3;
  const size_t limit = DescriptorLimit();
  if (limit == 0) return workers;
  const size_t taken = DirectoryBudget() + kCallerDescriptors;
  const size_t room = limit > taken ? (limit - taken) / kPerWorker : 0;
  return std::clamp<size_t>(room, 1, std::max<size_t>(workers, 1));
}

}  // namespace vellum
