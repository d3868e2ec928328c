// The archive tree and the manifest builder, fed headers by hand: no
// libarchive, no thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellum/path.h"
#include "vellum/tar_internal.h"

namespace vellum {
namespace {

// Checks the tree that ManifestBuilder makes from a list of tar members, and the tree and keyword
// helpers on their own. Most builder cases go through feed, which turns each Member into a header,
// runs beginMember, endMember and finally finish, and gives back the first error text or "". The
// tree is then compared as the one-line string that render makes, where a file's size tells which
// member it came from.
struct Member {
  Member(std::string n, char t = '0', std::string l = "")
      : name(std::move(n)), type(t), link(std::move(l)) {}
  std::string name;
  // The tar typeflag: '0' is a regular file, '1' a hard link, '5' a directory.
  char type;
  std::string link;  // of '1'
};

// The header of m; its size is its place in the list (from 1), so that the
// tree shows which member stands for a path.
MemberHeader headerOf(const Member& m, int64_t size) {
  ArchiveHeader origin;
  origin.typeflag = m.type;
  origin.linkname = m.link;
  MemberHeader h;
  h.name = m.name;
  h.meta = FileMetaFromHeader(BaseName(m.name), 0644, size, 0, 0, origin);
  return h;
}

// Feeds members to b; the first error, with the member's place.
std::string feed(ManifestBuilder& b, const std::vector<Member>& members) {
  int64_t i = 0;
  for (const Member& m : members) {
    bool wants = false;
    Error err = b.beginMember(headerOf(m, ++i), wants);
    if (err.ok()) err = b.endMember();
    if (!err.ok()) return err.message();
  }
  return b.finish().message();
}

// name[pairs](children), directories marked with "/", checking each child's
// parent on the way.
std::string render(const ArchiveNode* n) {
  // The root has no parent and gets no slash. Names appear as stored, so still encoded.
  std::string out = n->name + (n->isDir && n->parent != nullptr ? "/" : "") + "[";
  for (size_t i = 0; i < n->keywords.size(); ++i) out += (i ? "," : "") + n->keywords[i];
  out += "]";
  if (!n->children.empty()) {
    out += "(";
    for (size_t i = 0; i < n->children.size(); ++i) {
      // EXPECT, since ASSERT does not compile in a function that returns a value.
      EXPECT_EQ(n->children[i]->parent, n) << n->children[i]->name << " in " << n->name;
      out += (i ? " " : "") + render(n->children[i]);
    }
    out += ")";
  }
  return out;
}

// Only size is asked for, so a directory with a member of its own renders as [], while one made
// just to hold a member below it shows [type=dir].
TEST(ManifestBuilder, PlacesMembersByTheLastOneOfEachPath) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string tree;
  };
  // In "a/../../y" the "a" cancels against the first "..", so y lands beside x under the encoded
  // ".." and no node "a" appears. Links show their target's number: h is member 3 but has size=1,
  // reached through g.
  const Case cases[] = {
      {"missing directories are made, in order",
       {{"usr/bin/ls"}, {"usr/bin/cat"}, {"./a"}},
       ".[type=dir](usr/[type=dir](bin/[type=dir](ls[size=1] cat[size=2])) a[size=3])"},
      {"a later directory member gives the directory its values, keeping its contents",
       {{"./usr/bin/ls"}, {"./usr/", '5'}},
       ".[type=dir](usr/[](bin/[type=dir](ls[size=1])))"},
      {"an appended copy replaces the first in its place",
       {{"./f"}, {"./g"}, {"f"}},
       ".[type=dir](f[size=3] g[size=2])"},
      {"a file then a directory of that name: the directory",
       {{"a"}, {"a/", '5'}, {"a/b"}},
       ".[type=dir](a/[](b[size=3]))"},
      {"an empty directory then a file of that name: the file",
       {{"a/", '5'}, {"a"}},
       ".[type=dir](a[size=2])"},
      {"a member below a file makes the file's path a directory",
       {{"a"}, {"a/b"}},
       ".[type=dir](a/[type=dir](b[size=2]))"},
      {"./ and / stand for the root", {{"./", '5'}, {"/", '5'}}, ".[]"},
      {"a rooted name is placed below the root",
       {{"/etc/passwd"}},
       ".[type=dir](etc/[type=dir](passwd[size=1]))"},
      {"names are encoded", {{"my dir/f"}}, ".[type=dir](my\\040dir/[type=dir](f[size=1]))"},
      {"a leading .. is a name, written encoded",
       {{"../x"}, {"a/../../y"}},
       ".[type=dir](\\056\\056/[type=dir](x[size=1] y[size=2]))"},
      {"a hard link to itself is the same object",
       {{"./f"}, {"f", '1', "./f"}},
       ".[type=dir](f[size=1])"},
      {"hard links take their target's values, also through another link",
       {{"f"}, {"g", '1', "f"}, {"h", '1', "g"}},
       ".[type=dir](f[size=1] g[size=1] h[size=1])"},
      {"a hard link replaced by a file is no link",
       {{"f"}, {"g", '1', "f"}, {"g"}},
       ".[type=dir](f[size=1] g[size=3])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestBuilder b({"size"});
    ASSERT_EQ(feed(b, c.members), "");
    EXPECT_EQ(render(b.tree().root()), c.tree);
  }
}

TEST(ManifestBuilder, CountsTheNamesOfHardLinkedFiles) {
  ManifestBuilder b({"size", "nlink"});
  // Four members but three names: the last links f to itself and must not raise nlink to 4.
  ASSERT_EQ(feed(b, {{"f"}, {"g", '1', "f"}, {"h", '1', "g"}, {"f", '1', "f"}}), "");
  EXPECT_EQ(render(b.tree().root()),
            ".[type=dir](f[size=1,nlink=3] g[size=1,nlink=3] h[size=1,nlink=3])");
}

TEST(ManifestBuilder, MembersThatCannotStandInAnArchive) {
  struct Case {
    std::vector<Member> members;
    std::string error;
  };
  // Member numbers in messages count from 1. In the last case a only leads into the cycle of b and
  // c, yet the error names a, the first link on the way.
  const Case cases[] = {
      {{{"a"}, {""}}, "archive member 2 has an empty name"},
      {{{"d/f"}, {"d"}}, R"("d": a non-directory member replaces a directory with contents)"},
      {{{"./"}}, R"("./": a non-directory member replaces a directory with contents)"},
      {{{"l", '1', "gone"}}, R"(hard link "l": target "gone" is not in the archive)"},
      {{{"l", '1', "l"}}, R"(hard link "l": target "l" is not in the archive)"},
      {{{"d/", '5'}, {"l", '1', "d"}}, R"(hard link "l": target "d" is a directory)"},
      {{{"a", '1', "b"}, {"b", '1', "a"}}, R"(hard link "a": the links form a cycle)"},
      {{{"f"}, {"a", '1', "b"}, {"b", '1', "c"}, {"c", '1', "b"}},
       R"(hard link "a": the links form a cycle)"},
  };
  for (const Case& c : cases) {
    ManifestBuilder b({"size"});
    EXPECT_EQ(feed(b, c.members), c.error);
  }
}

TEST(ManifestBuilder, UnknownKeywordsAreRefusedAndValuelessOnesPass) {
  // The error is available right after construction, before a member is fed, and gives "." as the
  // file.
  EXPECT_EQ(ManifestBuilder({"size", "bogus", "tags"}).keywordError().message(),
            R"(Unknown keyword "bogus" for file ".")");
  EXPECT_TRUE(
      ManifestBuilder({"size", "ignore", "optional", "nochange", "time"}).keywordError().ok());
}

TEST(ManifestBuilder, HolesAreBoundedOverTheRun) {
  ManifestBuilder b({"sha256"});
  bool wants = false;
  ASSERT_TRUE(b.beginMember(headerOf({"s"}, 0), wants).ok());
  ASSERT_TRUE(wants);
  ASSERT_TRUE(b.hole(1 << 20).ok());
  // This hole is exactly as large as the limit, so it is the 1 MiB before it that takes the sum
  // over.
  EXPECT_EQ(b.hole(ManifestBuilder::kMaxHoleBytes).message(),
            R"("s": more than 1 TiB of sparse holes to hash)");
  // Without a content keyword no data is asked for, and holes cost nothing.
  ManifestBuilder plain({"size"});
  // wants is still true from the first builder, so beginMember has to clear it.
  ASSERT_TRUE(plain.beginMember(headerOf({"s"}, 0), wants).ok());
  EXPECT_FALSE(wants);
}

TEST(ArchiveTree, FindsByPathAndNamesItsNodes) {
  ArchiveTree t;
  ArchiveNode* up = t.add(t.root(), archiveName("..").value());
  ArchiveNode* sp = t.add(up, archiveName("a b").value());
  EXPECT_EQ(up->name, "\\056\\056");
  EXPECT_EQ(t.find("../a b"), sp);
  EXPECT_EQ(t.find("./../a b/"), sp);
  EXPECT_EQ(t.find("."), t.root());
  // The node exists, but below "..", not below the root.
  EXPECT_EQ(t.find("a b"), nullptr);
  EXPECT_EQ(t.path(sp), "../a b");
  EXPECT_EQ(t.path(t.root()), ".");
  // Many children of one directory, each found by hash.
  std::vector<ArchiveNode*> made;
  // Enough nodes to grow the table from 64 to 16384 slots. The pointers kept in made are compared
  // only after the last add, so this also checks that growth neither loses entries nor moves
  // nodes.
  for (int i = 0; i < 5000; ++i) made.push_back(t.add(t.root(), "n" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(t.child(t.root(), "n" + std::to_string(i)), made[i]);
  // The root has an "n1", but the parent is part of the key.
  EXPECT_EQ(t.child(sp, "n1"), nullptr);
}

TEST(SetDifference, KeepsWhatTheSetDoesNotSay) {
  struct Case {
    KeyVals self, that, want;
  };
  // Whole pairs are compared, so mode=0644 stays although the set has mode=0664, and the order of
  // self is kept. An empty self gives back that.
  const Case cases[] = {
      {{"size=1", "mode=0644", "uid=0"}, {"uid=0", "mode=0664"}, {"size=1", "mode=0644"}},
      {{}, {"type=file", "uid=0"}, {"type=file", "uid=0"}},
      {{"uid=0"}, {"uid=0"}, {}},
      {{"uid=0"}, {}, {"uid=0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(setDifference(c.self, c.that), c.want);
}

TEST(TarKeywords, TimeBecomesTarTimeAndEachNameComesOnce) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // Duplicates are dropped after the renaming, and the first place counts: time, size, time
  // becomes tar_time, size.
  const Case cases[] = {
      {{"size", "time"}, {"size", "tar_time"}},
      {{"time", "tar_time"}, {"tar_time"}},
      {{"tar_time", "time"}, {"tar_time"}},
      {{"type", "type"}, {"type"}},
      {{"time", "size", "time"}, {"tar_time", "size"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tarKeywords(c.in), c.want);
}

}  // namespace
}  // namespace vellum
