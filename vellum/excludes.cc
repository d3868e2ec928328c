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
  std::string pattern;
  bool inComment = false;
  auto endLine = [&] {
    // The pattern is a C string to fnmatch: a NUL ends it, and its "/" too.
    pattern.resize(pattern.find('\0') == std::string::npos ? pattern.size() : pattern.find('\0'));
    if (!pattern.empty())
      out.patterns_.push_back(Pattern{pattern, pattern.find('/') != std::string::npos});
    pattern.clear();
    inComment = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      endLine();
    } else if (inComment) {
      // A backslash in a comment joins nothing: the comment ends with its line.
    } else if (c == '#') {
      inComment = true;
    } else if (c != '\\') {
      pattern += c;
    } else if (i + 1 == text.size()) {
      // A backslash that ends the file joins the line to nothing.
    } else if (text[i + 1] == '\n') {
      ++i;  // a backslash before the line feed joins the next line on
    } else if (text[i + 1] == '\\' || text[i + 1] == '#') {
      pattern += text[++i];
    } else {
      pattern += c;  // any other escape is fnmatch's
    }
  }
  endLine();
  return out;
}

bool ExcludePatterns::Excludes(std::string_view dotPath, std::string_view name) const {
  if (patterns_.empty()) return false;
  // fnmatch takes C strings: each subject is copied once, when first needed.
  std::string path, leaf;
  bool havePath = false, haveLeaf = false;
  for (const Pattern& p : patterns_) {
    if (p.matchesPath && !havePath) {
      path = dotPath;
      havePath = true;
    } else if (!p.matchesPath && !haveLeaf) {
      leaf = name;
      haveLeaf = true;
    }
    const std::string& subject = p.matchesPath ? path : leaf;
    // A "*" or "?" of a path pattern stays within one component; a leading
    // "." needs no explicit match.
    if (::fnmatch(p.text.c_str(), subject.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

}  // namespace vellum
