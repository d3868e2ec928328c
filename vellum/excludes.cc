#include "vellum/excludes.h"

#include <fnmatch.h>

#include "vellum/io.h"

namespace vellum {

ErrorOr<ExcludePatterns> ExcludePatterns::Read(const std::string& path) {
  ErrorOr<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  return Parse(text.value());
}

ExcludePatterns ExcludePatterns::Parse(std::string_view text) {
  ExcludePatterns out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    if (line.empty()) continue;
    out.patterns_.push_back(Pattern{std::string(line), line.find('/') != std::string_view::npos});
  }
  return out;
}

bool ExcludePatterns::Excludes(std::string_view dotPath, std::string_view name) const {
  if (patterns_.empty()) return false;
  const std::string path(dotPath), leaf(name);
  for (const Pattern& p : patterns_) {
    const std::string& subject = p.matchesPath ? path : leaf;
    if (::fnmatch(p.text.c_str(), subject.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace vellum
