/*
 * Checks Entry's path building, child lookup and type names on trees linked by hand, with no
 * manifest parsed. The fixture sets the links between parent and child, and its hierarchy owns
 * every entry, so the tests can pass plain pointers around. Names are given encoded, as Entry
 * stores them, while the expected paths are decoded. Path is compared with fixed results and, on
 * generated chains, with a recursive definition of the same result.
 */
#include "vellum/entry.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "vellum/path.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The enumeration has a fixed underlying type of int, so 7, -1 and 1000 can be cast to it and
// reach String's range check.
TEST(EntryType, String) {
  struct {
    int value;
    std::string_view want;
  } cases[] = {
      {0, "SignatureType"},
      {1, "BlankType"},
      {2, "CommentType"},
      {3, "SpecialType"},
      {4, "RelativeType"},
      {5, "DotDotType"},
      {6, "FullType"},
      {7, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<EntryType>(c.value)), c.want) << "value " << c.value;
  }
}

// Entries owned by the test, linked by hand.
class EntryTest : public ::testing::Test {
 protected:
  Entry* make(std::string name, EntryType type, Entry* parent = nullptr) {
    auto e = std::make_unique<Entry>();
    e->Name = std::move(name);
    e->Type = type;
    e->Parent = parent;
    // The pointer must be taken before e is moved from; it stays valid because moving the
    // unique_ptr leaves the Entry itself in place.
    if (parent != nullptr) parent->Children.push_back(e.get());
    return dh_.Append(std::move(e));
  }
  Entry* rel(std::string name, Entry* parent = nullptr) {
    return make(std::move(name), EntryType::RelativeType, parent);
  }

  DirectoryHierarchy dh_;
};

TEST_F(EntryTest, Path) {
  Entry* root = rel(".");
  Entry* a = rel("a", root);
  Entry* b = rel("b", a);
  Entry* full = make("x/y", EntryType::FullType, b);
  Entry* underFull = rel("z", full);
  // A single name is cleaned too: a/../b becomes b, and dir/ below loses its slash.
  Entry* loose = make("a/../b", EntryType::FullType);
  Entry* escaped = rel("with\\040space\\011tab", a);
  Entry* unparented = rel("dir/");
  struct {
    const Entry* e;
    std::string want;
  } cases[] = {
      {root, "."},          {a, "a"},     {b, "a/b"},
      {full, "x/y"},  // a full entry ignores its parent
      {underFull, "x/y/z"}, {loose, "b"}, {escaped, "a/with space\ttab"},
      {unparented, "dir"},
  };
  for (const auto& c : cases) {
    ErrorOr<std::string> got = c.e->Path();
    ASSERT_TRUE(got.ok()) << c.e->Name << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << "Path of " << c.e->Name;
  }
}

TEST_F(EntryTest, PathReturnsTheDecoderError) {
  Entry* root = rel(".");
  Entry* bad = rel("bad\\q", root);
  Entry* child = rel("child", bad);
  Entry* badChild = rel("also\\8", bad);
  const std::string badError = Unvis("bad\\q").error().message();
  ASSERT_FALSE(badError.empty());

  // The name child decodes by itself; its path fails when the walk up reaches bad.
  for (const Entry* e : {bad, child}) {
    ErrorOr<std::string> got = e->Path();
    ASSERT_FALSE(got.ok()) << e->Name;
    EXPECT_EQ(got.error().message(), badError) << e->Name;
  }
  // The entry's own name is decoded before its ancestors'.
  ErrorOr<std::string> got = badChild->Path();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), Unvis("also\\8").error().message());
}

TEST_F(EntryTest, PathOfADeepChain) {
  Entry* e = rel(".");
  for (int i = 0; i < 100000; ++i) e = rel("d", e);
  ErrorOr<std::string> got = e->Path();
  ASSERT_TRUE(got.ok());
  // The root "." is cleaned away, leaving 100000 one-letter names and 99999 slashes between them:
  // 199999 bytes.
  EXPECT_EQ(got.value().size(), 100000u * 2 - 1);
}

// Path by its definition: the parent's path joined with the decoded name.
std::string definedPath(const Entry& e) {
  // The value is taken unchecked, so every name in the chain must decode.
  const std::string name = Unvis(e.Name).value();
  if (e.Parent == nullptr || e.Type == EntryType::FullType) return CleanPath(name);
  return JoinPath(definedPath(*e.Parent), name);
}

TEST_F(EntryTest, PathAgreesWithJoiningStepByStep) {
  const char* const names[] = {".", "..", "", "a", "b/..", "/", "../c", "d/", "\\400"};
  // The fixed seed gives the same 2000 chains on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    Entry* e = nullptr;
    for (int depth = 1 + rng() % 6; depth > 0; --depth) {
      const EntryType type = rng() % 4 == 0 ? EntryType::FullType : EntryType::RelativeType;
      // Each new entry hangs below the last one, so e ends as the deepest of one to six.
      e = make(names[rng() % std::size(names)], type, e);
    }
    ErrorOr<std::string> got = e->Path();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value(), definedPath(*e));
  }
}

TEST_F(EntryTest, DescendToItself) {
  Entry* leaf = rel("leaf");
  for (std::string_view name : {".", ""}) {
    Entry* got = leaf->Descend(name);
    ASSERT_EQ(got, leaf) << "\"" << name << "\"";
    got->Keywords.push_back("size=1");
  }
  EXPECT_EQ(leaf->Keywords.size(), 2u);
}

TEST_F(EntryTest, DescendTakesTheLastOfDuplicates) {
  Entry* root = rel(".");
  Entry* first = rel("a", root);
  Entry* b = rel("b", root);
  Entry* third = rel("a", root);
  ASSERT_NE(first, third);
  // Descend searches Children from the back, so the entry added last wins.
  EXPECT_EQ(root->Descend("a"), third);
  EXPECT_EQ(root->Descend("b"), b);
  EXPECT_EQ(root->Descend("c"), nullptr);
  EXPECT_EQ(root->Descend("a/b"), nullptr);  // names are compared whole
  EXPECT_EQ(b->Descend("a"), nullptr);
}

// Find encodes each component before comparing it, so "my file" becomes "my\040file" and matches
// spaced. An empty component stays at the current entry: the leading slash of "/a/b" leaves the
// walk at root, and "a//b" still reaches b.
TEST_F(EntryTest, Find) {
  Entry* root = rel(".");
  Entry* a = rel("a", root);
  Entry* b = rel("b", a);
  Entry* spaced = rel("my\\040file", a);
  Entry* glob = rel("\\052.txt", root);
  Entry* backslash = rel("back\\\\slash", root);
  struct {
    std::string path;
    const Entry* want;
  } cases[] = {
      {"a/b", b},
      {"a//b", b},
      {"./a/b", b},
      {"a/./b/", b},
      {"/a/b", b},
      {"a", a},
      {"", root},
      {".", root},
      {"././/", root},
      {"a/my file", spaced},
      {"*.txt", glob},
      {"back\\slash", backslash},
      {"a/c", nullptr},
      {"b", nullptr},
      {"a/b/c", nullptr},
      {"a/my\\040file", nullptr},  // the path is plain; its backslash gets encoded
      {"a/..", nullptr},           // ".." is an ordinary name here
  };
  for (const auto& c : cases) EXPECT_EQ(root->Find(c.path), c.want) << "Find(\"" << c.path << "\")";
  EXPECT_EQ(a->Find("b"), b);
}

}  // namespace
}  // namespace vellum
