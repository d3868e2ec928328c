// Exclude patterns read from a file, matched as mtree(8) matches its -X
// file, so that one file of patterns serves both tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellum/error.h"

namespace vellum {

// A list of fnmatch(3) patterns, one per line of their file, read as mtree
// reads them:
// 1. A "#" anywhere begins a comment, which ends with its line.
// 2. A backslash before the line feed joins the next line on; "\\" stands
//    for one backslash and "\#" for a "#" that begins no comment. Any other
//    backslash is left for fnmatch, where it quotes the next character.
// 3. Everything else is the pattern: blanks at either end and a carriage
//    return before the line feed are part of it. A line left empty holds no
//    pattern; the last line needs no line feed.
class ExcludePatterns {
 public:
  ExcludePatterns() = default;

  // The patterns of the file at path, or the error of reading it.
  static ErrorOr<ExcludePatterns> Read(const std::string& path);
  // The patterns of text, the whole contents of such a file.
  static ExcludePatterns Parse(std::string_view text);

  // Whether an object is excluded. dotPath is its path from the root with
  // a "./" before it ("." for the root itself, "./a/b" below it); name is
  // its last component ("." for the root). A pattern holding a "/" is
  // matched against dotPath, where "*", "?" and "[...]" match no "/"; any
  // other against name. A leading "." needs no explicit match, and case
  // counts.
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
