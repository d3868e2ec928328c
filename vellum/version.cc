#include "vellum/version.h"

#include <cstdio>

namespace vellum {
namespace {

constexpr int kMajor = 0;
constexpr int kMinor = 3;
constexpr int kPatch = 0;
constexpr const char* kSuffix = "-dev";

std::string composeVersion() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d%s", kMajor, kMinor, kPatch, kSuffix);
  return buf;
}

}  // namespace

const std::string& Version() {
  static const std::string version = composeVersion();
  return version;
}

}  // namespace vellum
