#include "vellum/excludes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/fixture_tree.h"

namespace vellum {
namespace {

using namespace std::string_view_literals;

struct ExcludeCase {
  std::string_view file;  // the whole pattern file
  std::string_view path;  // as Excludes takes it: "." or "./a/b"
  std::string_view name;
  bool excluded;
};

// Each row was checked against mtree's behaviour: `mtree -c -X FILE` on a
// tree holding the path, the row's answer being whether the path was left
// out of the manifest.
TEST(ExcludePatterns, MatchesAsMtree) {
  const ExcludeCase cases[] = {
      // A pattern without "/" matches the last component at any depth.
      {"x.txt\n", "./x.txt", "x.txt", true},
      {"*.txt\n", "./d/e.txt", "e.txt", true},
      {"sub\n", "./a/sub", "sub", true},
      {"*.txt", "./x.txt", "x.txt", true},  // no line feed at the end
      // Blanks at either end, and a carriage return, belong to the pattern.
      {"*.txt \n", "./x.txt", "x.txt", false},
      {"trail \n", "./trail ", "trail ", true},
      {" lead\n", "./ lead", " lead", true},
      {"lead\n", "./ lead", " lead", false},
      {"\t*.txt\n", "./x.txt", "x.txt", false},
      {"  \n", "./  ", "  ", true},
      {"  #c\n", "./  ", "  ", true},
      {"x.txt\r\n", "./x.txt", "x.txt", false},
      {"b\r\nx.txt\r\n", "./b", "b", false},
      // Empty lines and comment lines hold no pattern and end nothing.
      {"\nx.txt\n", "./x.txt", "x.txt", true},
      {"#\nx.txt\n", "./x.txt", "x.txt", true},
      {"#x.txt\n", "./x.txt", "x.txt", false},
      // A "#" anywhere begins a comment, blanks before it stay.
      {"x.txt#c\n", "./x.txt", "x.txt", true},
      {"x.txt # c\n", "./x.txt", "x.txt", false},
      {"c#d\n", "./c#d", "c#d", false},
      {"c[#]d\n", "./c#d", "c#d", false},
      {"c\\#d\n", "./c#d", "c#d", true},
      {"c\\\\#d\n", "./c\\#d", "c\\#d", false},
      {"q\\\\\\#\n", "./q#", "q#", true},
      {"q\\\\\\#\n", "./q\\#", "q\\#", false},
      // "\\" stands for one backslash, which fnmatch then reads as a quote.
      {"q\\\\b\n", "./qb", "qb", true},
      {"q\\\\b\n", "./q\\b", "q\\b", false},
      {"q\\\\\\\\b\n", "./q\\b", "q\\b", true},
      {"b\\\\\n", "./b\\", "b\\", false},
      // Other backslashes reach fnmatch as they are.
      {"x\\*\n", "./x*", "x*", true},
      {"x\\*\n", "./xy", "xy", false},
      {"x\\.txt\n", "./x.txt", "x.txt", true},
      {"\\040lead\n", "./ lead", " lead", false},
      {"x.txt\\\r\nb\n", "./b", "b", true},
      // A backslash before the line feed joins the next line, as it is.
      {"x.t\\\nxt\n", "./x.txt", "x.txt", true},
      {"x.txt\\\nb\n", "./x.txt", "x.txt", false},
      {"x.txt\\\nb\n", "./b", "b", false},
      {"x.t\\\n\\\nxt\n", "./x.txt", "x.txt", true},
      {"\\\nx.txt\n", "./x.txt", "x.txt", true},
      {"x.t\\\n  xt\n", "./x.txt", "x.txt", false},
      {"x.t\\\n#c\nxy\n", "./xy", "xy", true},
      {"x.txt\\\n", "./x.txt", "x.txt", true},
      {"xy\\", "./xy", "xy", true},
      {"x.txt\\\\\nxy\n", "./xy", "xy", true},
      {"x.txt\\\\\nxy\n", "./x.txt", "x.txt", false},
      {"x.t\\\\\\\nxt\n", "./x.txt", "x.txt", true},
      {"x.t\\\\\\\nxt\n", "./x.t\\xt", "x.t\\xt", false},
      // ... but not a comment's line.
      {"#c\\\nx.txt\n", "./x.txt", "x.txt", true},
      {"x.txt#c\\\nb\n", "./b", "b", true},
      // A NUL ends the pattern.
      {"x.txt\0junk\n"sv, "./x.txt", "x.txt", true},
      {"x.txt\0/junk\n"sv, "./x.txt", "x.txt", true},
      // fnmatch: case counts, a leading "." needs no explicit match.
      {"X.TXT\n", "./x.txt", "x.txt", false},
      {"*hid\n", "./a/.hid", ".hid", true},
      {"?hid\n", "./a/.hid", ".hid", true},
      {"[.]hid\n", "./a/.hid", ".hid", true},
      {"[!x]*.txt\n", "./x.txt", "x.txt", false},
      {"[!x]*.txt\n", "./a/c.txt", "c.txt", true},
      // A pattern with "/" matches the whole "./" path, "*" within one
      // component.
      {"./a\n", "./a", "a", true},
      {"a/\n", "./a", "a", false},
      {"./a/\n", "./a", "a", false},
      {"a/sub\n", "./a/sub", "sub", false},
      {"./a/sub\n", "./a/sub", "sub", true},
      {"./a/s*\n", "./a/sub", "sub", true},
      {"./d/*\n", "./d/e.txt", "e.txt", true},
      {".hd/f\n", "./.hd/f", "f", false},
      {"./.hd/f\n", "./.hd/f", "f", true},
      {"./.*\n", "./.dot", ".dot", true},
      {"./*\n", "./.dot", ".dot", true},
      {"*/sub\n", "./a/sub", "sub", false},
      {"*/x\n", "./a/sub/x", "x", false},
      {"./*x\n", "./a/sub/x", "x", false},
      {"./*/*/x\n", "./a/sub/x", "x", true},
      // The root is named "." whatever its directory's name, and only a
      // pattern without "/" can match it.
      {".\n", ".", ".", true},
      {"*\n", ".", ".", true},
      {".*\n", ".", ".", true},
      {"..\n", ".", ".", false},
      {"./\n", ".", ".", false},
      {"./.\n", ".", ".", false},
      {"./*\n", ".", ".", false},
  };
  for (const ExcludeCase& c : cases) {
    const ExcludePatterns patterns = ExcludePatterns::Parse(c.file);
    EXPECT_EQ(patterns.Excludes(c.path, c.name), c.excluded)
        << "file \"" << c.file << "\" path " << c.path;
  }
}

TEST(ExcludePatterns, Read) {
  EXPECT_TRUE(ExcludePatterns::Parse("# none\n\n").empty());
  testing::FixtureTree tree;
  const std::string path = tree.Path("ex");
  ASSERT_TRUE(tree.File("ex", "./a\n*.o# objects\n", 0644));
  ErrorOr<ExcludePatterns> read = ExcludePatterns::Read(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(read.value().Excludes("./a", "a"));
  EXPECT_TRUE(read.value().Excludes("./b/c.o", "c.o"));
  EXPECT_FALSE(read.value().Excludes("./b", "b"));
  ErrorOr<ExcludePatterns> missing = ExcludePatterns::Read(path + ".none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path + ".none: No such file or directory");
}

}  // namespace
}  // namespace vellum
