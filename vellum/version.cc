#include "vellum/version.h"

// The build defines it, from the one version the package also carries.
#ifndef VELLUM_VERSION
#error "VELLUM_VERSION is defined by the build (CMakeLists.txt)"
#endif

namespace vellum {

const std::string& Version() {
  static const std::string version = VELLUM_VERSION;
  return version;
}

}  // namespace vellum
