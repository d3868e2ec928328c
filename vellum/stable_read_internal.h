// Internal to ReadStable and its tests: where a test changes a file between
// its read and the status taken after it. Not part of the library's
// interface.
#pragma once

#include <string>

namespace vellum {

// Called, when set, after each read of ReadStable (attempt 1, 2, 3) and
// before its fstat, with the path of the file. Set only while no read runs.
struct StableReadTestHooks {
  void (*read)(const std::string& path, int attempt) = nullptr;
};
inline StableReadTestHooks stableReadTestHooks;

}  // namespace vellum
