// The archive check: a manifest walked through an archive tree as the
// streamer leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/manifests.h"
#include "vellum/check.h"
#include "vellum/excludes.h"
#include "vellum/io.h"
#include "vellum/json.h"
#include "vellum/parse.h"
#include "vellum/tar_check_internal.h"
#include "vellum/tar_internal.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

// An archive tree made by hand. Every node carries the pairs a member owned
// by root would: "type=file uid=0 gid=0" unless its own pairs say otherwise;
// a directory but an implied one has a member of its own.
class ArchiveTree {
 public:
  // The root gets owner pairs and a set of its own, as dir gives the directories below it, so that
  // a manifest's "." line finds uid=0 and gid=0 to compare with.
  ArchiveTree() {
    tree_.root()->keywords = withOwner({"type=dir"});
    tree_.root()->set = std::make_unique<KeyVals>(KeyVals{"uid=0", "gid=0"});
  }

  ArchiveNode* root() { return tree_.root(); }
  // The name has to be spelled the way the archive tree encodes it, a\040b for "a b": the walk
  // encodes the manifest's name again and compares it with this one as it stands.
  ArchiveNode* file(ArchiveNode* parent, std::string name, Strings keywords) {
    ArchiveNode* n = tree_.add(parent, std::move(name));
    n->keywords = withOwner(std::move(keywords));
    return n;
  }
  // Builds on impliedDir, which marks the node as a directory, then replaces the bare type pair
  // with owned ones and attaches a set.
  ArchiveNode* dir(ArchiveNode* parent, std::string name) {
    ArchiveNode* n = impliedDir(parent, std::move(name));
    n->keywords = withOwner({"type=dir"});
    n->set = std::make_unique<KeyVals>(KeyVals{"uid=0", "gid=0"});
    return n;
  }
  // A directory that no member names, made for the members below it.
  ArchiveNode* impliedDir(ArchiveNode* parent, std::string name) {
    ArchiveNode* n = tree_.add(parent, std::move(name));
    n->keywords = {"type=dir"};
    // addExtras descends only into nodes with isDir set and lists the others as files, so the
    // type=dir pair alone would not be enough.
    n->isDir = true;
    return n;
  }
  // Qualified, because inside this class the plain name means the test helper and not the tree
  // that tarCheckTree takes.
  const vellum::ArchiveTree& tree() const { return tree_; }
  // As a reading with these exclude patterns leaves the tree.
  void exclude(const ExcludePatterns& patterns) { tree_.exclude(patterns); }

 private:
  // The given pairs win over the defaults: {"type=dir"} comes out as type=dir with uid=0 and
  // gid=0, {"size=3"} as a root-owned file of 3 bytes.
  static Strings withOwner(Strings own) { return MergeSet({"type=file", "uid=0", "gid=0"}, own); }
  vellum::ArchiveTree tree_;
};

// The entries' names, as their JSON gives them.
Strings names(const std::vector<ReportedEntry>& entries) {
  Strings out;
  // An extra's Name is its full path, since the walk names it that way, while a missing entry's is
  // the name on its manifest line. Nested entries are therefore compared through EntryPaths.
  for (const ReportedEntry& e : entries) out.push_back(OrderedJSON::parse(e.JSON)["Name"]);
  return out;
}

struct TarOutcome {
  Result result;
  Error err;
  std::unique_ptr<DirectoryHierarchy> manifest;  // Missing links into it
};

// Runs one check and keeps the parsed manifest alive beside its result. A null keywords pointer
// selects all keywords, whereas a pointer to an empty list selects none and leaves just the
// matching of names.
TarOutcome tarCheck(ArchiveTree& tree, std::string_view manifest, const Strings* keywords,
                    const CheckOptions& options = {}) {
  TarOutcome out;
  out.manifest = testing::ParseText(manifest);
  Validation v =
      tarCheckTree(tree.tree(), *out.manifest, testing::KeywordsOrAll(keywords), options);
  out.result = std::move(v.result);
  out.err = std::move(v.err);
  return out;
}

// root: a (3 bytes), d/ holding f (12 bytes)
class TarCheckTest : public ::testing::Test {
 protected:
  TarCheckTest() {
    a_ = tree_.file(tree_.root(), "a", {"size=3"});
    d_ = tree_.dir(tree_.root(), "d");
    f_ = tree_.file(d_, "f", {"size=12"});
  }
  ArchiveTree tree_;
  ArchiveNode* a_;
  ArchiveNode* d_;
  ArchiveNode* f_;
};

TEST_F(TarCheckTest, MatchingManifestLeavesNothingAndTheTreeUnchanged) {
  // The first ".." closes d and the second closes the root. Leaving the root is no error in
  // itself; the walk objects when another entry or ".." follows.
  const char* manifest =
      "/set type=file uid=0 gid=0\n. type=dir\n    a size=3\nd type=dir\n    f size=12\n..\n..\n";
  // Twice: the check keeps what it has seen to itself.
  for (int round = 0; round < 2; ++round) {
    TarOutcome out = tarCheck(tree_, manifest, nullptr);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(testing::FailureTexts(out.result), Strings{});
    EXPECT_EQ(names(out.result.Missing()), Strings{});
    EXPECT_EQ(names(out.result.Extra()), Strings{});
    // Just the root is matched here, so all three nodes are extra, f ahead of the d that holds it.
    // Had the check before left its marks in the tree, this list would be empty.
    out = tarCheck(tree_, ". type=dir\n", nullptr);
    EXPECT_EQ(testing::EntryPaths(out.result.Extra()), (Strings{"a", "d/f", "d"}));
  }
}

TEST_F(TarCheckTest, RecordsDifferencesAndMissingEntriesAndGoesOn) {
  // No ".." closes d or the root at the end: the walk does not ask for a balanced manifest. f is
  // found because the d line made d the current directory.
  TarOutcome out = tarCheck(tree_,
                            ". type=dir\n    zz size=1\n    a size=3 uid=5\n"
                            "d type=dir\n    f size=0\n",
                            nullptr);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // The archive's uid comes from the set its node points at.
  EXPECT_EQ(testing::FailureTexts(out.result),
            (Strings{R"("a": keyword "uid": expected 5; got 0)",
                     R"("d/f": keyword "size": expected 0; got 12)"}));
  ASSERT_EQ(names(out.result.Missing()), Strings{"zz"});
  EXPECT_EQ(OrderedJSON::parse(out.result.Missing()[0].JSON)["Parent"]["Name"], ".");
  EXPECT_EQ(names(out.result.Extra()), Strings{});
}

TEST_F(TarCheckTest, FollowsSetAndUnsetInManifestOrder) {
  auto manifest =
      testing::ParseText("/set uid=5\n. type=dir\n    a size=3\n/unset uid\nd type=dir\n    f\n");
  // With the entries reversed, tarCheckTree has to sort them by position first. Walked as they
  // stand, /unset would come before a and ".", and /set last, so neither uid difference would
  // show; f would be looked up in the root and be missing.
  std::reverse(manifest->Entries.begin(), manifest->Entries.end());
  Validation v = tarCheckTree(tree_.tree(), *manifest, KeywordSet::All(), {});
  ASSERT_TRUE(v.err.ok()) << v.err.message();
  // d and f come after /unset uid and so have no uid to compare, though the archive gives them 0.
  EXPECT_EQ(testing::FailureTexts(v.result), (Strings{R"(".": keyword "uid": expected 5; got 0)",
                                                      R"("a": keyword "uid": expected 5; got 0)"}));
}

TEST(TarCheckExtraTest, ListsUnmatchedNodesFilesFirst) {
  ArchiveTree tree;
  // c is made before b to show that extras keep the archive's order instead of being sorted.
  tree.file(tree.root(), "c", {"size=1"});
  tree.file(tree.root(), "b", {"size=1"});
  ArchiveNode* d = tree.dir(tree.root(), "d");
  tree.file(d, "x", {"size=1"});
  TarOutcome out = tarCheck(tree, ". type=dir\n", nullptr);
  // The root's own files come first, then x, and d last because a directory is listed on the way
  // out of it.
  EXPECT_EQ(testing::EntryPaths(out.result.Extra()), (Strings{"c", "b", "d/x", "d"}));
  out = tarCheck(tree, ". type=dir\n", nullptr, {.reportExtra = false});
  EXPECT_EQ(names(out.result.Extra()), Strings{});
}

TEST_F(TarCheckTest, EmptyKeywordListComparesNothingButStillMatches) {
  const Strings none = {};
  // a differs in size, 0 against 3, but size is not selected. The lookup runs all the same, so a
  // counts as seen and zz as missing.
  TarOutcome out = tarCheck(tree_, ". type=dir\n    a size=0\n    zz size=1\n", &none);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(testing::FailureTexts(out.result), Strings{});
  EXPECT_EQ(names(out.result.Missing()), Strings{"zz"});
  EXPECT_EQ(testing::EntryPaths(out.result.Extra()), (Strings{"d/f", "d"}));
}

TEST_F(TarCheckTest, FullPathIsFoundFromTheRoot) {
  // A name with a slash is looked up from the root even while d is the current directory. d/a is
  // missing although the root holds an a: the search does not fall back to it.
  TarOutcome out =
      tarCheck(tree_, ". type=dir\nd type=dir\n    d/f size=0\n    d/a size=1\n", nullptr);
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("d/f": keyword "size": expected 0; got 12)"});
  EXPECT_EQ(names(out.result.Missing()), Strings{"d/a"});
}

// The manifest's name is decoded and encoded again before the lookup: a\sb becomes "a b" and then
// a\040b. An escaped pair of dots stays escaped, so it cannot be taken for a ".." line, while in
// \056x the dot comes back plain.
TEST(TarCheckNameTest, SpellingsOfOneNameMeet) {
  struct Case {
    std::string manifest;  // as written in a manifest
    std::string archive;   // as the archive tree encodes it
  } cases[] = {
      {"a\\sb", "a\\040b"}, {"caf\\M-C\\M-)", "caf\\303\\251"}, {"t\\tx", "t\\011x"},
      {"plain", "plain"},   {"\\056\\056", "\\056\\056"},       {"\\056x", ".x"},
  };
  for (const Case& c : cases) {
    ArchiveTree tree;
    tree.file(tree.root(), c.archive, {"size=1"});
    TarOutcome out = tarCheck(tree, ". type=dir\n    " + c.manifest + " size=1\n", nullptr);
    // A failed match would show twice, the line as missing and the node as extra, so both lists
    // are checked.
    EXPECT_EQ(names(out.result.Missing()), Strings{}) << c.manifest;
    EXPECT_EQ(names(out.result.Extra()), Strings{}) << c.manifest;
  }
}

// A ".." past the root is refused by the parser, with its line.
TEST(TarCheckParentTest, ClimbingAboveTheRootKeepsThePartialResult) {
  struct Case {
    const char* manifest;
    const char* want;
  } cases[] = {
      {". type=dir\n    a size=0\n..\nb size=1\n", "No parent node from b"},
  };
  for (const Case& c : cases) {
    ArchiveTree tree;
    tree.file(tree.root(), "a", {"size=3"});
    // The ".." closes the root and merely sets a flag. The error comes with b and ends the walk:
    // a's difference, recorded before, is kept, and no extras are gathered.
    TarOutcome out = tarCheck(tree, c.manifest, nullptr);
    EXPECT_EQ(out.err.message(), c.want);
    EXPECT_EQ(testing::FailureTexts(out.result),
              Strings{R"("a": keyword "size": expected 0; got 3)"})
        << c.want;
  }
}

TEST_F(TarCheckTest, ErrorsKeepThePartialResult) {
  const Strings none = {};
  // Raised for the first entry under the set, zz, though the archive lacks
  // it and nothing is compared: zz is not missing.
  TarOutcome out = tarCheck(tree_, "/set tags=x\nzz\na size=0\n", &none);
  // The set's pairs are merged with zz's own before the keywords are checked, so the message names
  // zz and not the /set line.
  EXPECT_EQ(out.err.message(), R"(Unknown keyword "tags" for file "zz")");
  EXPECT_EQ(names(out.result.Missing()), Strings{});

  // The parser lets the bad escape through. Decoding fails when the walk asks for that line's
  // path, by which time a has been compared.
  out = tarCheck(tree_, "a size=0\nb\\q size=0\n", nullptr);
  EXPECT_EQ(out.err.message(), R"(line 2: failed to decode: "b\\q")");
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("a": keyword "size": expected 0; got 3)"});
}

// A directory the archive lacks is missing with everything listed below it,
// and its ".." closes nothing in the tree.
TEST_F(TarCheckTest, MissingDirectoryTakesItsContents) {
  // gone and sub each raise the count of open directories without a node, from 0 to 2, and their
  // ".." lines bring it back to 0 while the root stays current. Were those lines to climb the
  // tree, the walk would be out of the root at a and end with an error.
  TarOutcome out = tarCheck(tree_,
                            ". type=dir\ngone type=dir\n    x size=1\nsub type=dir\n..\n..\n"
                            "    a size=0\nd type=dir\n    f size=12\n..\n..\n",
                            nullptr);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(testing::EntryPaths(out.result.Missing()), (Strings{"gone", "gone/x", "gone/sub"}));
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("a": keyword "size": expected 0; got 3)"});
  EXPECT_EQ(names(out.result.Extra()), Strings{});
}

TEST_F(TarCheckTest, ValuelessKeywords) {
  // An absent optional entry is not missing, and neither is y below an absent optional directory.
  // Under ignore, what lies below d is marked as matched and passed over: f's size 0 against 12 is
  // not reported and g is not missing. With nochange, given to all lines by /set, a's size 0
  // against 3 passes while f's type is still compared.
  struct Case {
    const char* name;
    const char* manifest;
    Strings failures, missing, extra;
  } cases[] = {
      {"optional absent",
       ". type=dir\n    a\n    zz optional size=1\nd type=dir\n    f\n",
       {},
       {},
       {}},
      {"optional directory absent",
       ". type=dir\n    a\nzz type=dir optional\n    y size=1\n..\nd type=dir\n    f\n",
       {},
       {},
       {}},
      {"ignore", ". type=dir\n    a\nd type=dir ignore\n    f size=0\n    g size=0\n", {}, {}, {}},
      {"nochange",
       "/set nochange\n. type=dir\n    a size=0\nd type=dir\n    f type=dir\n",
       {R"("d/f": keyword "type": expected dir; got file)"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    ArchiveTree tree;
    tree.file(tree.root(), "a", {"size=3", "type=file"});
    ArchiveNode* d = tree.dir(tree.root(), "d");
    tree.file(d, "f", {"size=12", "type=file"});
    TarOutcome out = tarCheck(tree, c.manifest, nullptr);
    ASSERT_TRUE(out.err.ok()) << c.name << ": " << out.err.message();
    EXPECT_EQ(testing::FailureTexts(out.result), c.failures) << c.name;
    EXPECT_EQ(testing::EntryPaths(out.result.Missing()), c.missing) << c.name;
    EXPECT_EQ(names(out.result.Extra()), c.extra) << c.name;
  }
}

TEST(TarCheckKeywordTest, AliasesAndAttributesCompareByMeaning) {
  ArchiveTree tree;
  // a holds both attributes in one string, b in two pairs. The walk joins b's pairs with a space,
  // so both nodes give the same text to compare with.
  tree.file(tree.root(), "a",
            {"size=3", "md5digest=abc", "sha256digest=def", "tar_time=5.000000000",
             "xattr.user.a=MQ== xattr.user.b=Mg=="});
  // The same attributes held as one pair each.
  tree.file(tree.root(), "b", {"xattr.user.a=MQ==", "xattr.user.b=Mg=="});
  // size and time are not selected, so size=0 against 3 and time=9.0 against 5 go unreported.
  const Strings selected = {"md5", "sha256", "xattr"};
  TarOutcome out = tarCheck(tree,
                            "a size=0 md5=abc sha256digest=000 xattr.user.b=Mg== "
                            "xattrs.user.a=eA== xattr.user.c=MQ== time=9.0\n"
                            "b xattr.user.b=Mg== xattr.user.a=MQ==\n",
                            &selected);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // md5=abc meets the archive's md5digest=abc. A difference is reported under the word the
  // manifest used, xattrs for user.a and xattr for user.c, which the archive lacks. On b the order
  // of the attributes makes no difference.
  EXPECT_EQ(testing::FailureTexts(out.result),
            (Strings{R"("a": keyword "sha256digest": expected 000; got def)",
                     R"("a": keyword "xattrs": expected eA==; got MQ==)",
                     R"("a": keyword "xattr": expected xattr.user.c=MQ==; got )"}));

  // Archives carry tar_time, so time compares in whole seconds; what the
  // archive does not carry compares as an empty value, a directory's size
  // not at all.
  out = tarCheck(tree, "a time=5.3 md5digest=ABC uname=root\n. type=dir size=4096\n", nullptr);
  // time=5.3 is cut to 5 and equals the tar_time, and the digest ABC equals abc because case is
  // disregarded.
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("a": keyword "uname": expected root; got )"});
  // time is compared as a tar_time, hence the keyword in the message. nlink=1 passes because the
  // archive's default for it is 1.
  out = tarCheck(tree, "a time=9.0 nlink=1\n", nullptr);
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("a": keyword "tar_time": expected 9.000000000; got 5.000000000)"});
  // A member that no hard link names has one name.
  out = tarCheck(tree, "a nlink=2\n", nullptr);
  EXPECT_EQ(testing::FailureTexts(out.result),
            Strings{R"("a": keyword "nlink": expected 2; got 1)"});
}

// root: a, x.o, d/ holding f and y.o, cache/ holding c and sub/z
TEST(TarCheckExcludeTest, ExcludedObjectsAreNeitherComparedNorMissingNorExtra) {
  // old is missing, which would make the lines below it missing too. Excluded directories are
  // recorded apart from missing ones, so with ./old/tmp excluded, tmp and s stay out and just old
  // and old/r are reported.
  const char* full =
      ". type=dir\n    a size=3\n    x.o size=9\n    gone.o size=1\n"
      "cache type=dir\n    c size=0\n    lost size=1\nsub type=dir\n    z size=0\n..\n..\n"
      "old type=dir\n    q.o size=1\n    r size=1\ntmp type=dir\n    s size=1\n..\n..\n"
      "d type=dir\n    f size=0\n    y.o size=0\n..\n";
  // Full paths need no line for cache: the patterns are tried on the leading directories of
  // ./cache/sub/z too. There d is extra, since d/f was matched but no line names d. Where the
  // manifest puts an x.o inside cache, it is passed over with cache, which leaves the root's x.o
  // unmatched and extra.
  struct Case {
    const char* name;
    const char* patterns;
    const char* manifest;
    const char* readingPatterns;  // the archive's reading excluded these
    Strings failures, missing, extra;
  } cases[] = {
      // The lines after an excluded directory are found where they are:
      // d/f is compared.
      {"basename, path and directory patterns",
       "*.o\n./cache\n./old/tmp\n",
       full,
       "",
       {R"("d/f": keyword "size": expected 0; got 12)"},
       {"old", "old/r"},
       {}},
      {"what the manifest lacks",
       "*.o\n./cache\n",
       ". type=dir\n    a size=3\n",
       "",
       {},
       {},
       {"d/f", "d"}},
      {"the root excluded", ".\n", full, "", {}, {}, {}},
      {"full paths below an excluded directory",
       "./cache\n./old\n",
       ". type=dir\n    a size=3\n    x.o size=1\n./cache/sub/z size=0\n./cache/lost size=1\n"
       "./old/r size=1\n./d/f size=0\n./d/y.o size=2\n",
       "",
       {R"("d/f": keyword "size": expected 0; got 12)"},
       {},
       {"d"}},
      {"the excluded directory's own line is what excludes it",
       "cache\n",
       ". type=dir\ncache type=dir\n    c size=0\nx.o type=dir\n..\n..\n    a size=0\n",
       "",
       {R"("a": keyword "size": expected 0; got 3)"},
       {},
       {"x.o", "d/f", "d/y.o", "d"}},
      {"excluded by the reading",
       "",
       ". type=dir\n    a size=3\n    x.o size=9\ncache type=dir\n    c size=0\n    lost size=1\n"
       "..\nd type=dir\n    f size=12\n    y.o size=2\n..\n",
       "x.o\ncache\n",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    ArchiveTree tree;
    tree.file(tree.root(), "a", {"size=3"});
    // The sizes of x.o, y.o, c and z differ from those in full, 1 against 9 for x.o, so comparing
    // an excluded object would show as a failure.
    tree.file(tree.root(), "x.o", {"size=1"});
    ArchiveNode* d = tree.dir(tree.root(), "d");
    tree.file(d, "f", {"size=12"});
    tree.file(d, "y.o", {"size=2"});
    ArchiveNode* cache = tree.dir(tree.root(), "cache");
    tree.file(cache, "c", {"size=5"});
    ArchiveNode* sub = tree.dir(cache, "sub");
    tree.file(sub, "z", {"size=1"});
    // Marks nodes in the finished tree; the walk adds these marks to what its own patterns
    // exclude.
    tree.exclude(ExcludePatterns::Parse(c.readingPatterns));
    // The options hold a pointer to the patterns, so these must live until the check returns. An
    // empty set is treated as none.
    const ExcludePatterns patterns = ExcludePatterns::Parse(c.patterns);
    TarOutcome out = tarCheck(tree, c.manifest, nullptr, {.excludes = &patterns});
    ASSERT_TRUE(out.err.ok()) << c.name << ": " << out.err.message();
    EXPECT_EQ(testing::FailureTexts(out.result), c.failures) << c.name;
    EXPECT_EQ(testing::EntryPaths(out.result.Missing()), c.missing) << c.name;
    // With the root excluded, the listing of extras stops before it looks at a single child.
    EXPECT_EQ(testing::EntryPaths(out.result.Extra()), c.extra) << c.name;
  }
}

}  // namespace
}  // namespace vellum
