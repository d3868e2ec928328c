#include "vellum/engine.h"

#include <sys/resource.h>

#include <algorithm>

namespace vellum {

size_t DirectoryBudget() {
  constexpr size_t kMost = 256;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 8, kMost);
}

}  // namespace vellum
