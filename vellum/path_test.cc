/*
 * Checks the lexical path functions with tables of inputs and expected results, each failure
 * message quoting the input. CleanPath is also compared with referenceClean, a simpler model built
 * on a stack of elements, over many short generated paths. The two share no code, so a mistake in
 * one shows up as a disagreement. Nothing here touches the file system.
 */
#include "vellum/path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vellum {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

TEST(CleanPath, Cases) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"../../abc", "../../abc"},
      // Trailing slashes go, except for the root.
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // Runs of slashes become one.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./a", "a"},
      // An element and a following ".." cancel.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"a/..", "."},
      {"a/../b/", "b"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      // ".." that cannot cancel stays in a relative path, goes after "/".
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      // Only whole "." and ".." elements are special.
      {"..a/.b/...", "..a/.b/..."},
      {"a./b..", "a./b.."},
      // Bytes are bytes.
      {"a\\/b c/\xff", "a\\/b c/\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
}

// The same rules, the plain way: a stack of elements.
std::string referenceClean(const std::string& p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> stack;
  size_t i = 0;
  // Runs once more at i == p.size(), which yields an empty element for "" or after a trailing "/";
  // the next i is past the end and stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string elem = p.substr(i, j - i);
    // Must advance before the continue below, or a skipped element would be read forever.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      // A ".." at the back of the stack has nothing left to cancel, so the next one piles on top:
      // "a/../../b" pushes a, pops it, then pushes ".." and b, giving "../b".
      stack.push_back(elem);
    } else if (!stack.empty() && stack.back() != "..") {
      stack.pop_back();
    } else if (!rooted) {
      stack.push_back("..");
    }
  }
  std::string out = rooted ? "/" : "";
  // A rooted result already starts with "/", so the first element gets no separator in either
  // case.
  for (size_t k = 0; k < stack.size(); ++k) out += (k > 0 ? "/" : "") + stack[k];
  return out.empty() ? "." : out;
}

TEST(CleanPath, AgreesWithElementStack) {
  // The fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Four of the six entries are "/" or ".", which makes runs of slashes and dot elements frequent
  // in paths of 0 to 11 bytes. A string literal here would add its ending NUL to sizeof.
  const char alphabet[] = {'/', '/', '.', '.', 'a', 'b'};
  for (int n = 0; n < 20000; ++n) {
    std::string p(rng() % 12, ' ');
    for (char& c : p) c = alphabet[rng() % sizeof alphabet];
    const std::string clean = CleanPath(p);
    ASSERT_EQ(clean, referenceClean(p)) << "path \"" << p << "\"";
    ASSERT_EQ(CleanPath(clean), clean) << "not idempotent for \"" << p << "\"";
  }
}

TEST(JoinPath, Cases) {
  // Two empty parts give "", not the "." of CleanPath, and a leading "/" in b does not make the
  // result rooted.
  struct {
    std::string a, b, want;
  } cases[] = {
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {".", "a", "a"},
      {"a", ".", "a"},
      {"x/y", "../z", "x/z"},
      {"/", "a", "/a"},
      {"a", "/b", "a/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "", ""},
      {"a/b/", "", "a/b"},
      {"..", "..", "../.."},
      {"a b", "c d", "a b/c d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << "JoinPath(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

// BaseName does not clean, so "x/.." gives "..".
TEST(BaseName, Cases) {
  const PathCase cases[] = {
      {"", "."},    {".", "."},     {"./", "."},      {"/", "/"},     {"///", "/"},
      {"a", "a"},   {"a/b", "b"},   {"a/b/", "b"},    {"a/b//", "b"}, {"/a", "a"},
      {"..", ".."}, {"x/..", ".."}, {"a/b c", "b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << "BaseName(\"" << c.in << "\")";
}

// DirName cuts after the last "/" and then cleans: "x/../y/z" becomes "x/../y/", then "y".
TEST(DirName, Cases) {
  const PathCase cases[] = {
      {"", "."},        {"a", "."},        {"./x", "."},   {"a/b", "a"}, {"a//b", "a"},
      {"a/b/c", "a/b"}, {"a/", "a"},       {"/a", "/"},    {"/", "/"},   {"//a", "/"},
      {"a/./b", "a"},   {"x/../y/z", "y"}, {"../a", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.in), c.want) << "DirName(\"" << c.in << "\")";
}

}  // namespace
}  // namespace vellum
