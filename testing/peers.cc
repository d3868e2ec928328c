/*
 * Finds a program along the search path and supplies awkward file names for interoperation tests.
 */
#include "testing/peers.h"

#include <unistd.h>

#include <cstdlib>

namespace vellum::testing {

std::string FindProgram(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  // Each pass tries the text up to the next colon. An empty element means the current directory,
  // as in a shell: "/bin::/opt" tries /bin, then ".", then /opt.
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> HardNames() {
  return {
      "sp ace",
      " lead",
      "trail ",
      "t\tab",
      "l\nf",
      "c\rr",
      "del\x7f",
      "back\\slash",
      "\\040",
      "ha#sh",
      "#hash",
      "a=b",
      "ff\xff",
      "\xc3\xa9t\xc3\xa9",
      std::string(255, 'n'),
  };
}

std::vector<std::string> GlobNames() { return {"st*r", "q?m", "br[k", "[x]", "*"}; }

}  // namespace vellum::testing
