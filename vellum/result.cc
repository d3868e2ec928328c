#include "vellum/result.h"

#include "vellum/quote.h"

namespace vellum {

std::string Failure::String() const {
  return Quote(Path) + ": keyword " + Quote(Keyword) + ": expected " + Expected + "; got " + Got;
}

}  // namespace vellum
