#include "vellum/excludes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/subprocess.h"

namespace vellum {
namespace {

using namespace std::string_view_literals;

struct ExcludeCase {
  std::string_view file;  // the whole pattern file
  std::string_view path;  // as Excludes takes it: "." or "./a/b"
  std::string_view name;
  bool excluded;
};

// What mtree does with each row's pattern file: `mtree -c -X FILE` on a
// tree holding the row's path, which it leaves out of the manifest or not.
// TheTableIsMtrees checks them all against the installed mtree again.
const ExcludeCase kCases[] = {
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

TEST(ExcludePatterns, MatchesAsMtree) {
  for (const ExcludeCase& c : kCases) {
    const ExcludePatterns patterns = ExcludePatterns::Parse(c.file);
    EXPECT_EQ(patterns.Excludes(c.path, c.name), c.excluded)
        << "file \"" << c.file << "\" path " << c.path;
  }
}

// Each row run through the installed mtree: a tree of the row's path (its
// directories, and a file at its end) with the row's pattern file, whose
// manifest holds every object but an excluded one.
TEST(ExcludePatterns, TheTableIsMtrees) {
  const std::string mtree = testing::FindProgram("mtree");
  if (mtree.empty()) GTEST_SKIP() << "no mtree installed";
  for (const ExcludeCase& c : kCases) {
    SCOPED_TRACE("file \"" + std::string(c.file) + "\" path " + std::string(c.path));
    testing::FixtureTree tree;
    ASSERT_TRUE(tree.Dir("t", 0755));
    std::string rel = "t";
    size_t objects = 1;
    for (std::string_view rest = c.path.substr(1); !rest.empty();) {
      rest.remove_prefix(1);  // the "/"
      const size_t slash = rest.find('/');
      rel += "/" + std::string(rest.substr(0, slash));
      ++objects;
      ASSERT_TRUE(slash == std::string_view::npos ? tree.File(rel, "", 0644) : tree.Dir(rel, 0755));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    testing::WriteFile(tree.Path("ex"), c.file);
    testing::ProcessResult made = testing::RunProcess(
        {mtree, "-c", "-k", "type", "-p", tree.Path("t"), "-X", tree.Path("ex")});
    ASSERT_EQ(made.status, 0) << made.err;
    // The full-path form: one line per object.
    testing::ProcessOptions in;
    in.input = made.out;
    testing::ProcessResult lines = testing::RunProcess({mtree, "-C"}, in);
    ASSERT_EQ(lines.status, 0) << lines.err;
    const size_t kept = static_cast<size_t>(std::count(lines.out.begin(), lines.out.end(), '\n'));
    const size_t left = c.path == "." ? 0 : objects - 1;
    EXPECT_EQ(kept, c.excluded ? left : objects) << lines.out;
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
