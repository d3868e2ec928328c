#include "vellum/creator.h"

#include <algorithm>

namespace vellum {

Entry* HierarchyCreator::append(std::unique_ptr<Entry> e) {
  e->Pos = static_cast<int64_t>(DH->Entries.size());
  return DH->Append(std::move(e));
}

std::string oneLineComment(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxCommentText));
  // It is only a comment: past the limit it is cut, so that it reads back.
  while (!s.empty() && out.size() < kMaxCommentText) {
    const size_t run = std::min({s.find_first_of("\n\r"), s.size(), kMaxCommentText - out.size()});
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (s.empty() || out.size() == kMaxCommentText) break;
    out.append(s.front() == '\n' ? "\\012" : "\\015");
    s.remove_prefix(1);
  }
  // A line that ends with a backslash reads as continued onto the next one
  // in mtree readers that continue comments (libarchive's does).
  if (out.ends_with('\\')) out.replace(out.size() - 1, 1, "\\134");
  return out;
}

}  // namespace vellum
