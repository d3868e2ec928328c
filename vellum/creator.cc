#include "vellum/creator.h"

namespace vellum {

Entry* HierarchyCreator::append(std::unique_ptr<Entry> e) {
  e->Pos = static_cast<int64_t>(DH->Entries.size());
  return DH->Append(std::move(e));
}

std::string oneLineComment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out.append("\\012");
    } else if (c == '\r') {
      out.append("\\015");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vellum
