// Exclude patterns read from a file, matched as mtree(8) matches its -X
// file, so that one file of patterns serves both tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellum/error.h"

namespace vellum {

// A list of fnmatch(3) patterns, one per line of their file. A "#" anywhere
// on a line begins a comment; blanks at the start of a line are kept; an
// empty line holds no pattern.
class ExcludePatterns {
 public:
  ExcludePatterns() = default;

  // The patterns of the file at path, or the error of reading it.
  static ErrorOr<ExcludePatterns> Read(const std::string& path);
  // The patterns of text, the whole contents of such a file.
  static ExcludePatterns Parse(std::string_view text);

  // Whether an object is excluded. dotPath is its path from the root with
  // a "./" before it ("." for the root itself, "./a/b" below it); name is
  // its last component. A pattern holding a "/" is matched against dotPath,
  // any other against name.
  bool Excludes(std::string_view dotPath, std::string_view name) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string text;
    bool matchesPath;  // holds a "/"
  };
  std::vector<Pattern> patterns_;
};

}  // namespace vellum
