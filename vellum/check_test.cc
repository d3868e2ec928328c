#include "vellum/check.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/manifests.h"
#include "testing/privileges.h"
#include "vellum/account_files.h"
#include "vellum/check_internal.h"
#include "vellum/directory_ids_internal.h"
#include "vellum/excludes.h"
#include "vellum/io.h"
#include "vellum/json.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/report.h"
#include "vellum/stable_read_internal.h"
#include "vellum/walk.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

constexpr char kHello[] = "hello world\n";  // 12 bytes
constexpr char kHelloMD5[] = "6f5902ac237024bdd0c176cb93063dc4";
constexpr char kHelloSHA256[] = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";
constexpr int64_t kMtime = 1500000000;  // every fixture file: kMtime.250000000

std::string workingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// s with its ASCII letters in upper case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fresh directory holding, with fixed modes and times (kMtime.25 s):
//   a       "hello world\n", 0644
//   b       empty, 0600
//   x y     "hello world\n", 0644
//   d/      0755
//   d/c     "c", 0644
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "x y"}) ASSERT_TRUE(tree_.File(name, kHello, 0644));
    ASSERT_TRUE(tree_.File("b", "", 0600));
    ASSERT_TRUE(tree_.Dir("d", 0755));
    ASSERT_TRUE(tree_.File("d/c", "c", 0644));
    for (const char* name : {"a", "b", "x y", "d/c"}) {
      ASSERT_TRUE(tree_.Time(name, kMtime, 250000000));
    }
    ASSERT_TRUE(tree_.Mode("", 0755));
    root_ = tree_.root();
    before_ = workingDirectory();
  }
  void TearDown() override { EXPECT_EQ(workingDirectory(), before_); }

  std::string at(std::string_view rel) const { return tree_.Path(rel); }

  // Parses manifest and checks the fixture against it, keeping the manifest
  // alive for the test.
  Validation check(std::string_view manifest, const Strings* keywords, std::string_view below = "",
                   const CheckOptions& options = {}) {
    dh_ = testing::ParseText(manifest);
    Validation r =
        Check(below.empty() ? root_ : at(below), *dh_, testing::KeywordsOrAll(keywords), options);
    EXPECT_EQ(workingDirectory(), before_) << manifest;
    return r;
  }

  testing::FixtureTree tree_;
  std::string root_;
  std::string before_;
  std::unique_ptr<DirectoryHierarchy> dh_;
};

TEST_F(CheckTest, UnchangedTreeHasNoFailures) {
  struct stat st;
  ASSERT_EQ(::lstat(at("a").c_str(), &st), 0);
  ASSERT_TRUE(tree_.Symlink("l", "a"));
  const std::string owner =
      "uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
  const std::string manifest = "#mtree\n/set type=file mode=0644 " + owner +
                               "\n"
                               ". type=dir mode=0755\n"
                               "    a size=12 nlink=1 time=1500000000.250000000 cksum=3733384285"
                               " md5digest=" +
                               kHelloMD5 + " sha256digest=" + kHelloSHA256 +
                               "\n"
                               "    b mode=0600 size=0\n"
                               "    l type=link mode=0777 link=a\n"
                               "    x\\040y size=12\n"
                               "d type=dir mode=0755\n"
                               "    c size=1\n"
                               "..\n"
                               "..\n";
  Validation r = check(manifest, nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result), Strings{});
  EXPECT_TRUE(r.result.Missing().empty());
  EXPECT_TRUE(r.result.Extra().empty());
}

TEST_F(CheckTest, WalkedManifestOfUnchangedTreeHasNoFailures) {
  ASSERT_TRUE(tree_.Symlink("l", "a"));
  Strings keywords = DefaultKeywords;
  keywords.insert(keywords.end(), {"uname", "cksum", "sha256", "md5digest"});
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> walked = Walk(root_, {}, KeywordSet(keywords));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  const Strings* lists[] = {&keywords, nullptr};
  for (const Strings* list : lists) {
    Validation r = Check(root_, *walked.value(), testing::KeywordsOrAll(list));
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(testing::FailureTexts(r.result), Strings{});
    EXPECT_TRUE(r.result.Missing().empty());
    EXPECT_TRUE(r.result.Extra().empty());
  }
}

TEST_F(CheckTest, ReportsEachDifference) {
  const Strings tarTime = {"size", "tar_time"};
  const Strings modeOnly = {"mode"};
  const Strings none = {};
  const Strings sha256 = {"sha256"};
  const std::string md5 = kHelloMD5;
  struct Case {
    const char* name;
    std::string manifest;
    const Strings* keywords;
    Strings want;
  } cases[] = {
      {"size", "a size=0", nullptr, {R"("a": keyword "size": expected 0; got 12)"}},
      {"link on a plain file",
       "a link=target",
       nullptr,
       {R"("a": keyword "link": expected target; got )"}},
      {"decoded path", "x\\040y size=0", nullptr, {R"("x y": keyword "size": expected 0; got 12)"}},
      {"full path",
       ". type=dir\nd type=dir\nd/c size=0",
       nullptr,
       {R"("d/c": keyword "size": expected 0; got 1)"}},
      {"set merged",
       "/set mode=0600 nlink=7\na size=12\nb",
       nullptr,
       {R"("a": keyword "mode": expected 0600; got 0644)",
        R"("a": keyword "nlink": expected 7; got 1)",
        R"("b": keyword "nlink": expected 7; got 1)"}},
      // Only the keyword named goes; "all", or none named, takes every one.
      {"unset",
       "/set mode=0600 nlink=7\na size=12\n/unset mode\nb\n/unset all\n./a\n/set nlink=7\n"
       "/unset\n./b",
       nullptr,
       {R"("a": keyword "mode": expected 0600; got 0644)",
        R"("a": keyword "nlink": expected 7; got 1)",
        R"("b": keyword "nlink": expected 7; got 1)"}},
      {"later set adds up",
       "/set nlink=7 mode=0600\n/set mode=0644\nb",
       nullptr,
       {R"("b": keyword "nlink": expected 7; got 1)",
        R"("b": keyword "mode": expected 0644; got 0600)"}},
      {"time in nanoseconds",
       "a time=1500000000.900000000",
       nullptr,
       {R"("a": keyword "time": expected 1500000000.900000000; got 1500000000.250000000)"}},
      {"tar_time same second", "a time=1500000000.900000000", &tarTime, {}},
      {"tar_time other second",
       "a time=1500000001.250000000",
       &tarTime,
       {R"("a": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)"}},
      {"tar_time whole seconds",
       "a time=1500000001",
       &tarTime,
       {R"("a": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)"}},
      {"empty list", "a size=0 mode=0 md5=00", &none, {}},
      {"list selects",
       "a size=0 mode=0",
       &modeOnly,
       {R"("a": keyword "mode": expected 0; got 0644)"}},
      {"md5 alias agrees", "a md5=" + md5 + " md5digest=" + md5, nullptr, {}},
      {"md5 alias differs",
       "a md5=00",
       nullptr,
       {R"("a": keyword "md5": expected 00; got )" + md5}},
      {"alias list selects row",
       "a size=0 sha256digest=00 sha256=" + std::string(kHelloSHA256),
       &sha256,
       {R"("a": keyword "sha256digest": expected 00; got )" + std::string(kHelloSHA256)}},
      {"digest of a directory",
       "d type=dir md5digest=00",
       nullptr,
       {R"("d": keyword "md5digest": expected 00; got )"}},
      // Other tools' spellings of the same values.
      {"spellings", "a mode=644 time=1500000000.250000000 size=012 md5=" + upper(md5), nullptr, {}},
      {"a directory's size is allocation", "d type=dir size=1", nullptr, {}},
      {"nochange checks the type only",
       "a nochange size=0 mode=0\nb nochange type=dir",
       nullptr,
       {R"("b": keyword "type": expected dir; got file)"}},
      {"words of the set count", "/set nochange\na size=0", nullptr, {}},
  };
  for (const Case& c : cases) {
    Validation r = check(c.manifest, c.keywords);
    ASSERT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(testing::FailureTexts(r.result), c.want) << c.name;
  }
}

// An error ends the check, and the differences found before it stay.
TEST_F(CheckTest, ErrorEndsTheCheckKeepingWhatWasFound) {
  const Strings none = {};
  const Strings sizeOnly = {"size"};
  const std::string before = ". type=dir\n    a size=0\n";
  struct Case {
    const char* name;
    std::string manifest;
    const Strings* keywords;
    std::string below;  // the root, under the fixture
    std::string want;
  } cases[] = {
      {"missing root", "a size=12", nullptr, "nope",
       "open " + at("nope") + ": No such file or directory"},
      {"undecodable name", before + "    b\\q size=0", nullptr, "",
       R"(line 3: failed to decode: "b\\q")"},
      {"keyword without evaluator", before + "/set tags=x\n    b size=0", &sizeOnly, "",
       R"(Unknown keyword "tags" for file "b")"},
      {"unknown keyword, empty list", "/set tags=x\n. type=dir", &none, "",
       R"(Unknown keyword "tags" for file ".")"},
      {"unknown keyword, all keywords", before + "    b size=0 tags=x", nullptr, "",
       R"(Unknown keyword "tags" for file "b")"},
      // The first line that carries one, whether or not anything of it is
      // compared.
      {"unknown keyword, object missing", before + "    gone tags=x\n    b size=0 tags=x", nullptr,
       "", R"(Unknown keyword "tags" for file "gone")"},
      {"unknown keyword below a missing directory",
       before + "    nod type=dir\n        f size=0 tags=x\n    ..\n    b tags=x", nullptr, "",
       R"(Unknown keyword "tags" for file "nod/f")"},
      {"unknown keyword, type only", before + "    b nochange bogus", nullptr, "",
       R"(Unknown keyword "bogus" for file "b")"},
      // Names that would lead out of the root are never looked up.
      {"relative dot-dot", before + "    \\056\\056 type=dir", nullptr, "",
       R"(bad name "..": it leaves the root)"},
      {"relative slash", before + "    x\\057y size=0", nullptr, "",
       R"(bad name "x/y": it leaves the root)"},
      {"full dot-dot", before + "a/../../b size=0", nullptr, "",
       R"(bad name "../b": it leaves the root)"},
      {"escaped full dot-dot", before + "d/\\056\\056/\\056\\056/b size=0", nullptr, "",
       R"(bad name "d/../../b": it leaves the root)"},
  };
  for (const Case& c : cases) {
    Validation r = check(c.manifest, c.keywords, c.below);
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    if (c.below.empty() && c.keywords != &none) {
      EXPECT_EQ(testing::FailureTexts(r.result),
                Strings{R"("a": keyword "size": expected 0; got 12)"})
          << c.name;
    }
  }
}

// The line either check would end at for an unknown keyword, found
// beforehand from the parsed manifest and from its text; the quick look at
// the text says "may" whenever there is one.
TEST(FindUnknownKeyword, NamesTheFirstLineThatCarriesOne) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;  // "" for none
    bool may;          // MayNameUnknownKeyword
  } cases[] = {
      {"none", ". type=dir\n    a size=1 xattr.user.x=1 optional nochange ignore\n", "", false},
      {"a later line",
       ". type=dir\n    a size=1\n    b size=2\n    c size=3 bogus=1\nd type=dir\n    e bogus\n",
       R"(Unknown keyword "bogus" for file "c")", true},
      {"nested", ". type=dir\nd type=dir\n    e type=dir\n        f bogus.x=1\n",
       R"(Unknown keyword "bogus" for file "d/e/f")", true},
      {"a full path", "./x/y size=1 tags=1\n", R"(Unknown keyword "tags" for file "x/y")", true},
      {"a bare word", "a size=1 bogus\n", R"(Unknown keyword "bogus" for file "a")", true},
      {"an empty name", "a =1\n", R"(Unknown keyword "" for file "a")", true},
      {"in the set in force", "a size=1\n/set type=file tags=x\nzz\n",
       R"(Unknown keyword "tags" for file "zz")", true},
      {"the set's first", "/set tags=x\nzz bogus=1\n", R"(Unknown keyword "tags" for file "zz")",
       true},
      {"a set no line is under", "/set bogus=1\n/unset all\na size=1\n/set tags=x\n", "", true},
      // Sets add up: the second keeps the first's pairs.
      {"a set added to", "/set bogus=1\n/set size=1\na\n",
       R"(Unknown keyword "bogus" for file "a")", true},
      {"a set unset", "/set bogus=1\n/unset bogus\na\n", "", true},
      {"unset names no pairs", "/unset bogus\na\n", "", false},
      {"comments", "# a bogus=1\n  #mtree bogus\na size=1 # bogus=1\n", "", false},
      {"dot-dot", ". type=dir\n    a\n.. bogus\n", "", false},
      {"continued", "a size=1 \\\n  bogus=1\n", R"(Unknown keyword "bogus" for file "a")", true},
      {"continued, none", "a size=1 \\\n  mode=0644\n", "", true},
      {"unicode white space splits", "a size=1\xc2\xa0tags=1\n",
       R"(Unknown keyword "tags" for file "a")", true},
      {"a name of any bytes", "\xc2\xa0\xff=x\xe2\x80 size=1\n", "", false},
      {"undecodable name", "a\\q bogus=1\n", R"(line 1: failed to decode: "a\\q")", true},
  };
  for (const Case& c : cases) {
    StringReader text(c.manifest);
    auto dh = ParseSpec(text);
    ASSERT_TRUE(dh.ok()) << c.name;
    EXPECT_EQ(FindUnknownKeyword(*dh.value()).message(), c.want) << c.name;
    StringReader streamed(c.manifest);
    EXPECT_EQ(FindUnknownKeyword(streamed).message(), c.want) << c.name;
    StringReader looked(c.manifest);
    ErrorOr<bool> may = MayNameUnknownKeyword(looked);
    ASSERT_TRUE(may.ok()) << c.name;
    EXPECT_EQ(may.value(), c.may) << c.name;
  }
  const std::string longLine(kMaxLineLength + 10, 'x');
  StringReader tooLong(longLine);
  EXPECT_FALSE(MayNameUnknownKeyword(tooLong).ok());
}

// A full path is cleaned once decoded: one that climbs only within the root
// is the object it leads to, in both ways of checking.
TEST_F(CheckTest, AFullPathThatStaysBelowTheRootIsItsCleanedPath) {
  const std::string manifest = ". type=dir\n./d/\\056\\056/a size=0\nd/c/\\056\\056 type=dir\n";
  const Strings want = {R"("a": keyword "size": expected 0; got 12)"};
  EXPECT_EQ(testing::FailureTexts(check(manifest, nullptr).result), want);
  StringReader in(manifest);
  StreamedValidation v = CheckStream(root_, in, KeywordSet::All());
  EXPECT_TRUE(v.validation.err.ok()) << v.validation.err.message();
  EXPECT_EQ(testing::FailureTexts(v.validation.result), want);
}

// Nothing of a path is followed through a symbolic link: a directory
// replaced by one is not there. The link itself is examined where it is
// the last name.
TEST_F(CheckTest, LinkedDirectoriesAreNotFollowed) {
  ASSERT_TRUE(tree_.Symlink("ld", "d"));
  ASSERT_TRUE(tree_.Symlink("d/lc", "c"));
  Validation r = check("ld type=link\nld/c size=0\nd/c size=0\nld/lc type=link", nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result),
            (Strings{R"("d/c": keyword "size": expected 0; got 1)"}));
  EXPECT_EQ(testing::EntryPaths(r.result.Missing()), (Strings{"ld/c", "ld/lc"}));

  // A listed directory that became a link to a directory outside.
  testing::FixtureTree outside;
  ASSERT_TRUE(outside.File("c", "c", 0644));
  ASSERT_TRUE(tree_.Symlink("out", outside.root()));
  r = check(". type=dir\nout type=dir\n    c size=1\n..\n    /etc/passwd size=0\n", nullptr, "",
            {.reportExtra = false});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result),
            Strings{R"("out": keyword "type": expected dir; got link)"});
  EXPECT_EQ(testing::EntryPaths(r.result.Missing()), (Strings{"out/c", "etc/passwd"}));
}

// An owner id without a name has the empty name: a difference where the
// manifest names one, never an error, so the check goes on.
TEST_F(CheckTest, OwnerWithoutNameIsADifference) {
  if (!testing::FixtureTree::CanChown()) GTEST_SKIP() << "giving a file away needs root";
  uid_t uid = 4242;
  while (::getpwuid(uid) != nullptr) ++uid;
  gid_t gid = 4242;
  while (::getgrgid(gid) != nullptr) ++gid;
  ASSERT_TRUE(tree_.Owner("a", uid, gid));
  Validation r = check("a uname=nobody gname=nogroup\nb size=1\n", nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result),
            (Strings{R"("a": keyword "uname": expected nobody; got )",
                     R"("a": keyword "gname": expected nogroup; got )",
                     R"("b": keyword "size": expected 1; got 0)"}));

  // Account files name them, and only they are asked.
  const std::unique_ptr<const AccountFiles> files =
      AccountFiles::FromText("nobody:*:" + std::to_string(uid) + ":0::0:0::/:/bin/sh\n",
                             "nogroup:*:" + std::to_string(gid) + ":\n");
  r = check("a uname=nobody gname=nogroup\nb uname=root\n", nullptr, "", {.accounts = files.get()});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result),
            Strings{R"("b": keyword "uname": expected root; got )"});
}

TEST_F(CheckTest, VisitsEntriesInManifestOrder) {
  dh_ = testing::ParseText("/set mode=0600\na size=12\n");
  std::reverse(dh_->Entries.begin(), dh_->Entries.end());
  Validation r = Check(root_, *dh_, KeywordSet::All());
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // Without sorting a would come before its "/set" and pass.
  EXPECT_EQ(testing::FailureTexts(r.result),
            Strings{R"("a": keyword "mode": expected 0600; got 0644)"});
  EXPECT_EQ(dh_->Entries.front()->Name, "/set");
}

TEST_F(CheckTest, ComparesEachAttributeAlone) {
  if (::setxattr(at("a").c_str(), "user.a", "1", 1, 0) != 0 ||
      ::setxattr(at("a").c_str(), "user.b", "2", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes under " << root_ << ": " << std::strerror(errno);
  }
  const Strings xattrs = {"xattrs"};
  Validation r = check("a xattr.user.a=MQ== xattrs.user.b=Mg==", nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result), Strings{});

  r = check("a size=0 xattr.user.b=MQ== xattrs.user.a=MQ== xattr.user.c=MQ==", &xattrs);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result),
            (Strings{R"("a": keyword "xattr": expected MQ==; got Mg==)",
                     R"("a": keyword "xattr": expected xattr.user.c=MQ==; got )"}));
}

// What the manifest lists and the disk lacks, and what the disk holds in a
// listed directory that the manifest does not name, in a fixed order.
TEST_F(CheckTest, ReportsMissingAndExtraObjects) {
  ASSERT_TRUE(tree_.Dir("d/sub", 0755));
  ASSERT_TRUE(tree_.File("d/sub/deep", "", 0644));
  ASSERT_TRUE(tree_.Fifo("d/p", 0644));
  ASSERT_TRUE(tree_.File("z\tz", "", 0644));
  // Lists a, x y and d/c; not b, z<TAB>z, d/sub, d/p. gone, its contents
  // and gone2 are not on disk.
  const std::string manifest =
      ". type=dir\n    a size=12\n    gone2\n    x\\040y\n"
      "gone type=dir\n    f\ninner type=dir\n    g\n..\n..\n"
      "d type=dir\n    c size=1\n..\n..\n";
  Validation r = check(manifest, nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::FailureTexts(r.result), Strings{});
  EXPECT_EQ(testing::EntryPaths(r.result.Missing()),
            (Strings{"gone2", "gone", "gone/f", "gone/inner", "gone/inner/g"}));
  ASSERT_EQ(testing::EntryPaths(r.result.Extra()), (Strings{"b", "z\tz", "d/p", "d/sub"}));
  const OrderedJSON fifo = OrderedJSON::parse(r.result.Extra()[2].JSON);
  EXPECT_EQ(fifo["Pos"], -1);
  EXPECT_EQ(fifo["Raw"], "");
  EXPECT_EQ(fifo["Type"], static_cast<int>(EntryType::RelativeType));
  EXPECT_EQ(fifo["Keywords"], OrderedJSON::array({"type=fifo"}));
  EXPECT_EQ(fifo["Parent"]["Name"], "d");
  EXPECT_EQ(OrderedJSON::parse(r.result.Extra()[1].JSON)["Name"], "z\\011z");

  r = check(manifest, nullptr, "", {.reportExtra = false});
  EXPECT_EQ(testing::EntryPaths(r.result.Extra()), Strings{});
  EXPECT_EQ(r.result.Missing().size(), 5u);

  // Full-path lines list what their directories hold, wherever they stand.
  r = check(". type=dir\n./d type=dir\n./a\n./b\n./x\\040y\n./d/c\n./z\\011z\n", nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(testing::EntryPaths(r.result.Extra()), (Strings{"d/p", "d/sub"}));

  // A line that names an object of a directory listed already, as a stream
  // lists it at its "..", makes it no extra, whether the listing is done or
  // still in flight.
  const std::string late =
      ". type=dir\n    a\n    b\n    x\\040y\n    z\\011z\nd type=dir\n    c\n..\n./d/p\n..\n";
  for (size_t workers : {1, 8}) {
    StringReader in(late);
    StreamedValidation v = CheckStream(root_, in, KeywordSet::All(), {.workers = workers});
    ASSERT_TRUE(v.validation.err.ok()) << v.validation.err.message();
    EXPECT_EQ(testing::EntryPaths(v.validation.result.Extra()), Strings{"d/sub"}) << workers;
  }

  // Missing objects found here (below an absent directory) and by the
  // workers (an absent file of a directory that is there) come in the
  // manifest's order, also when it goes back to a name met before.
  const std::string unsorted =
      ". type=dir\ngone type=dir\n    f\n..\nd type=dir\n    nothere\n..\n"
      "gone type=dir\n    g\n..\nd type=dir\n    nothere2\n..\n..\n";
  for (size_t workers : {1, 8}) {
    StringReader in(unsorted);
    StreamedValidation v = CheckStream(root_, in, KeywordSet::All(), {.workers = workers});
    ASSERT_TRUE(v.validation.err.ok()) << v.validation.err.message();
    EXPECT_EQ(testing::EntryPaths(v.validation.result.Missing()),
              (Strings{"gone", "gone/f", "d/nothere", "gone", "gone/g", "d/nothere2"}))
        << workers;
  }
}

TEST_F(CheckTest, ValuelessKeywords) {
  ASSERT_TRUE(tree_.File("d/new", "", 0644));
  const CheckOptions noExtra{.reportExtra = false};
  struct Case {
    const char* name;
    std::string manifest;
    CheckOptions options;
    Strings failures, missing, extra;
  } cases[] = {
      {"optional absent", ". type=dir\n    gone optional size=1\n", noExtra, {}, {}, {}},
      {"optional directory absent",
       ". type=dir\ngone type=dir optional\n    f size=1\n..\n",
       noExtra,
       {},
       {},
       {}},
      {"ignore: nothing below is compared or extra",
       ". type=dir\n    a\n    b\n    x\\040y\nd type=dir ignore\n    c size=0\n    nope\n..\n",
       {},
       {},
       {},
       {}},
      {"words merge with the set's",
       "/set optional\n. type=dir\n    gone size=1\n    a nochange size=0\n",
       noExtra,
       {},
       {},
       {}},
      {"without them",
       ". type=dir\n    a\n    b\n    x\\040y\nd type=dir\n    c\n    nope\n..\n",
       {},
       {},
       {"d/nope"},
       {"d/new"}},
  };
  for (const Case& c : cases) {
    Validation r = check(c.manifest, nullptr, "", c.options);
    ASSERT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(testing::FailureTexts(r.result), c.failures) << c.name;
    EXPECT_EQ(testing::EntryPaths(r.result.Missing()), c.missing) << c.name;
    EXPECT_EQ(testing::EntryPaths(r.result.Extra()), c.extra) << c.name;
  }
}

// Everything a check gives, as the reports show it.
std::string outcome(const Validation& v) {
  std::string text = FormatReport("json", v.result);
  for (const Warning& w : v.result.Warnings())
    text += "warning " + w.Path + " after " + std::to_string(w.failuresBefore) + ": " + w.Message +
            "\n";
  for (const std::string& p : testing::EntryPaths(v.result.Missing())) text += p + " missing\n";
  for (const std::string& p : testing::EntryPaths(v.result.Extra())) text += p + " extra\n";
  return text + "error: " + v.err.message() + "\n";
}

// Everything a check gives, one line each: failures, warnings (with the
// failures before them), missing, extra, the error.
Strings described(const Validation& v) { return testing::OutcomeTexts(v, /*withWarnings=*/true); }

// An object that cannot be read is a warning and the check goes on: what
// could be read of it is compared, later lines are checked, and missing
// and extra stay complete; nothing below a directory that cannot be
// searched is checked, missing or extra. The same with one worker or many,
// parsed or streamed. As an ordinary user, also when the tests run as root.
TEST_F(CheckTest, ObjectsThatCannotBeReadAreWarnings) {
  const std::string manifest = std::string(". type=dir\n    a size=12 sha256digest=") +
                               kHelloSHA256 +
                               "\n    b size=1\n    l type=link link=a\n"
                               "d type=dir\n    c size=2\n    gone size=0\n..\n"
                               "    x\\040y size=12\n    nothere\n..\n";
  const std::string b = R"("b": keyword "size": expected 1; got 0)";
  const std::string c = R"("d/c": keyword "size": expected 2; got 1)";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    Strings want;
  } cases[] = {
      {"unreadable file",
       [&] { ASSERT_TRUE(tree_.Mode("a", 0)); },
       {b, c, "warning a after 0: open a: Permission denied", "missing d/gone", "missing nothere",
        "extra z"}},
      {"folder that cannot be searched",
       [&] { ASSERT_TRUE(tree_.Mode("d", 0)); },
       {b, "warning d after 1: lstat d/c: Permission denied; the entries below d are not checked",
        "missing nothere", "extra z"}},
      {"folder that cannot be listed",
       [&] { ASSERT_TRUE(tree_.Mode("d", 0111)); },
       {b, c, "warning d after 2: open d: Permission denied; the entries below d are not listed",
        "missing d/gone", "missing nothere", "extra z"}},
      {"link swapped for a file",
       [&] {
         ASSERT_EQ(::unlink(at("l").c_str()), 0);
         ASSERT_TRUE(tree_.File("l", "a", 0644));
       },
       {b, R"("l": keyword "type": expected link; got file)",
        R"("l": keyword "link": expected a; got )", c, "missing d/gone", "missing nothere",
        "extra z"}},
  };
  ASSERT_TRUE(tree_.File("z", "", 0644));
  for (const Case& c : cases) {
    ASSERT_TRUE(tree_.Symlink("l", "a"));
    c.setUp();
    testing::AsOrdinaryUser([&] {
      for (size_t workers : {1, 8}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
        std::vector<Warning> told;
        CheckOptions options{.workers = workers,
                             .warn = [&](const Warning& w) { told.push_back(w); }};
        Validation whole = check(manifest, nullptr, "", options);
        EXPECT_EQ(described(whole), c.want);
        ASSERT_EQ(told.size(), whole.result.Warnings().size());
        for (size_t i = 0; i < told.size(); ++i)
          EXPECT_EQ(told[i].Message, whole.result.Warnings()[i].Message);
        StringReader in(manifest);
        StreamedValidation streamed = CheckStream(root_, in, KeywordSet::All(), options);
        EXPECT_EQ(described(streamed.validation), c.want);
      }
    });
    ASSERT_TRUE(tree_.Mode("a", 0644));
    ASSERT_TRUE(tree_.Mode("d", 0755));
    ASSERT_EQ(::unlink(at("l").c_str()), 0);
  }
}

// Where the file a change test writes to lies, and until which read it grows.
std::string growingRoot;
int growsUntilRead = 0;

// A file that is written while it is read is read again; one that keeps
// changing is a warning, its contents are not compared, and its other pairs
// are compared with its last status.
TEST_F(CheckTest, FileChangedWhileReadIsReadAgain) {
  const std::string manifest =
      std::string("a size=12 sha256digest=") + kHelloSHA256 + "\nb size=1\n";
  const std::string b = R"("b": keyword "size": expected 1; got 0)";
  const struct {
    int grows;  // reads after which the file grows
    Strings want;
  } cases[] = {
      {1,
       {R"("a": keyword "size": expected 12; got 13)",
        std::string(R"("a": keyword "sha256digest": expected )") + kHelloSHA256 +
            "; got 9436accdcbb33a8141528ecd6d3d32281016fd3bdf0c519b6c806f9fde7dd365",
        b}},
      {3,
       {R"("a": keyword "size": expected 12; got 15)", b,
        "warning a after 0: a: file changed as we read it"}},
  };
  growingRoot = root_;
  stableReadTestHooks.read = [](const std::string& path, int attempt) {
    if (attempt <= growsUntilRead) std::ofstream(growingRoot + "/" + path, std::ios::app) << "x";
  };
  for (const auto& c : cases) {
    for (size_t workers : {1, 8}) {
      ASSERT_TRUE(tree_.File("a.new", kHello, 0644));
      ASSERT_EQ(::rename(at("a.new").c_str(), at("a").c_str()), 0);
      growsUntilRead = c.grows;
      EXPECT_EQ(described(check(manifest, nullptr, "", {.workers = workers})), c.want)
          << c.grows << " " << workers;
    }
  }
  stableReadTestHooks.read = nullptr;
}

// Excluded objects, and everything below an excluded directory, are neither
// compared nor missing nor extra: a pattern of a last name, of a path, and a
// directory. Parsed or streamed, one worker or many.
TEST_F(CheckTest, ExcludedObjectsAreOutOfScope) {
  for (const char* name : {"k.log", "z", "d/n.log"}) ASSERT_TRUE(tree_.File(name, "", 0644));
  ASSERT_TRUE(tree_.Dir("e", 0755));
  ASSERT_TRUE(tree_.File("e/f", "", 0644));
  ASSERT_TRUE(tree_.File("e/new", "", 0644));
  const std::string manifest =
      ". type=dir\n    a size=12\n    b size=1\n    k.log size=5\n"
      "d type=dir\n    c size=9\n    gone.log\n..\n"
      "e type=dir\n    f size=9\n    gone\n..\n    x\\040y size=12\n..\n./e/g size=1\n";
  const ExcludePatterns excludes = ExcludePatterns::Parse("*.log\n./d/c\ne\n");
  const std::string b = R"("b": keyword "size": expected 1; got 0)";
  const struct {
    const ExcludePatterns* excludes;
    Strings want;
  } cases[] = {
      {&excludes, {b, "extra z"}},
      {nullptr,
       {b, R"("k.log": keyword "size": expected 5; got 0)",
        R"("d/c": keyword "size": expected 9; got 1)",
        R"("e/f": keyword "size": expected 9; got 0)", "missing d/gone.log", "missing e/gone",
        "missing e/g", "extra z", "extra d/n.log", "extra e/new"}},
  };
  for (const auto& c : cases) {
    for (size_t workers : {1, 8}) {
      const CheckOptions options{.workers = workers, .excludes = c.excludes};
      EXPECT_EQ(described(check(manifest, nullptr, "", options)), c.want) << workers;
      StringReader in(manifest);
      EXPECT_EQ(described(CheckStream(root_, in, KeywordSet::All(), options).validation), c.want)
          << workers;
    }
  }
}

// With -x a directory on another file system is compared but not entered:
// nothing below it is compared, missing or extra. Needs a tmpfs mounted in
// the fixture.
TEST_F(CheckTest, OneFileSystemDoesNotEnterOtherDevices) {
  ASSERT_TRUE(tree_.Dir("m", 0755));
  if (::mount("vellum-test", at("m").c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{at("m")};
  ASSERT_TRUE(tree_.File("m/f", "", 0644));
  ASSERT_TRUE(tree_.File("m/new", "", 0644));
  const std::string relative =
      ". type=dir\n    b size=1\nm type=dir\n    f size=9\n    gone\n..\n..\n";
  const std::string full = ". type=dir\n./b size=1\n./m type=dir\n./m/f size=9\n./m/gone\n";
  const std::string b = R"("b": keyword "size": expected 1; got 0)";
  for (const std::string& manifest : {relative, full}) {
    for (size_t workers : {1, 8}) {
      SCOPED_TRACE(manifest + std::to_string(workers));
      const Strings want = {b, "extra a", "extra d", "extra x y"};
      const CheckOptions options{.workers = workers, .oneFileSystem = true};
      EXPECT_EQ(described(check(manifest, nullptr, "", options)), want);
      StringReader in(manifest);
      EXPECT_EQ(described(CheckStream(root_, in, KeywordSet::All(), options).validation), want);
      // Without it, the mounted tree is checked.
      const Strings entered = {b,
                               R"("m/f": keyword "size": expected 9; got 0)",
                               "missing m/gone",
                               "extra a",
                               "extra d",
                               "extra x y",
                               "extra m/new"};
      EXPECT_EQ(described(check(manifest, nullptr, "", {.workers = workers})), entered);
    }
  }
}

// A streamed check that an error of the run ends reports the extras of the
// directories closed before it, and none of those closed after; an object
// that cannot be read ends nothing. With one worker or many.
TEST_F(CheckTest, StreamedErrorEndsTheExtras) {
  ASSERT_TRUE(tree_.Mode("b", 0));
  const std::string head = ". type=dir\n    a size=12\nd type=dir\n..\n";
  const struct {
    std::string tail;
    Strings want;
  } cases[] = {
      {"    b tags=x\n..\n", {"extra d/c", R"(error: Unknown keyword "tags" for file "b")"}},
      {"    b md5digest=00\n..\n",
       {"warning b after 0: open b: Permission denied", "extra x y", "extra d/c"}},
  };
  testing::AsOrdinaryUser([&] {
    for (const auto& c : cases) {
      for (size_t workers : {1, 8}) {
        const std::string text = head + c.tail;
        StringReader in(text);
        StreamedValidation v = CheckStream(root_, in, KeywordSet::All(), {.workers = workers});
        EXPECT_EQ(described(v.validation), c.want) << c.tail << workers;
      }
    }
  });
}

// A tree of 100 directories of 30 files, a manifest of it, and then changes
// of every kind: contents, modes, removed files and directories, added ones.
class CheckEngine : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void fresh() {
    tree_ = std::make_unique<testing::FixtureTree>();
    ASSERT_TRUE(tree_->Mode("", 0755));
    for (int d = 0; d < 10; ++d) {
      ASSERT_TRUE(tree_->Dir("t" + std::to_string(d), 0755));
      for (int s = 0; s < 10; ++s) {
        const std::string dir = "t" + std::to_string(d) + "/s" + std::to_string(s);
        ASSERT_TRUE(tree_->Dir(dir, 0755));
        for (int f = 0; f < 30; ++f) {
          ASSERT_TRUE(
              tree_->File(dir + "/f" + std::to_string(f), std::string(f * 7, 'a' + s), 0644));
        }
      }
    }
  }

  // The manifest of the tree as it is now, relative or of full paths.
  std::string manifest(const Strings& keywords, bool fullPaths) {
    auto dh = Walk(tree_->root(), {}, KeywordSet(keywords));
    EXPECT_TRUE(dh.ok()) << dh.error().message();
    StringWriter w;
    EXPECT_TRUE(dh.value()->WriteTo(w).second.ok());
    if (!fullPaths) return w.text;
    // Each object's path from the root, with its own pairs.
    std::string text;
    for (const auto& e : dh.value()->Entries) {
      if (e->Type != EntryType::RelativeType) continue;
      std::string line = e->Parent == nullptr ? "." : "./" + e->Path().value();
      for (const std::string& kw : e->Keywords) line += " " + kw;
      if (e->Set != nullptr)
        for (const std::string& kw : e->Set->Keywords)
          if (!Has(e->Keywords, KeyVal(kw).Keyword()).size()) line += " " + kw;
      text += line + "\n";
    }
    return text;
  }

  void change() {
    ASSERT_TRUE(tree_->File("t2/s3/new", "", 0644));
    ASSERT_TRUE(tree_->Dir("t7/added", 0755));
    ASSERT_EQ(::unlink(at("t4/s4/f9").c_str()), 0);
    ASSERT_EQ(std::system(("rm -r '" + at("t5/s1") + "'").c_str()), 0);
    ASSERT_TRUE(tree_->Mode("t8/s2/f3", 0600));
    ASSERT_EQ(::unlink(at("t9/s9/f29").c_str()), 0);
    ASSERT_TRUE(tree_->File("t9/s9/f29", "changed", 0644));
  }

  std::string at(std::string_view rel) const { return tree_->Path(rel); }

  // The check of text with workers, from a parsed manifest and as a stream.
  std::pair<std::string, std::string> run(const std::string& text, const Strings& keywords,
                                          size_t workers) {
    StringReader in(text);
    auto dh = ParseSpec(in);
    EXPECT_TRUE(dh.ok());
    const std::string whole =
        outcome(Check(tree_->root(), *dh.value(), KeywordSet(keywords), {.workers = workers}));
    StringReader again(text);
    StreamedValidation streamed =
        CheckStream(tree_->root(), again, KeywordSet(keywords), {.workers = workers});
    return {whole, outcome(streamed.validation)};
  }

  std::unique_ptr<testing::FixtureTree> tree_;
};

// Each way agrees with the serial check whose lines all take the general
// way (no plain-line fast path).
TEST_F(CheckEngine, SerialParallelAndStreamedChecksAgree) {
  const std::vector<Strings> keywordSets = {
      DefaultKeywords, {"type", "size", "mode", "sha256", "md5", "cksum", "sha512"}};
  struct PlainWay {
    explicit PlainWay(bool on) { checkTestSwitches.plainLines = on; }
    ~PlainWay() { checkTestSwitches.plainLines = true; }
  };
  for (const Strings& keywords : keywordSets) {
    for (bool fullPaths : {false, true}) {
      SCOPED_TRACE(std::string(fullPaths ? "full paths, " : "relative, ") + keywords.back());
      const std::string text = manifest(keywords, fullPaths);
      for (bool changed : {false, true}) {
        if (changed) change();
        std::string serial;
        {
          PlainWay general(false);
          std::string streamedSerial;
          std::tie(serial, streamedSerial) = run(text, keywords, 1);
          EXPECT_EQ(streamedSerial, serial);
        }
        if (!changed) {
          EXPECT_EQ(serial, "{\"failures\":[]}\nerror: \n");
        } else {
          EXPECT_NE(serial.find("t5/s1/f0 missing\n"), std::string::npos) << serial;
          EXPECT_NE(serial.find("t2/s3/new extra\n"), std::string::npos) << serial;
          EXPECT_NE(serial.find("t4/s4/f9 missing\n"), std::string::npos) << serial;
        }
        for (bool plain : {true, false}) {
          PlainWay way(plain);
          for (size_t workers : {1, 2, 8, 31}) {
            auto [whole, streamed] = run(text, keywords, workers);
            EXPECT_EQ(whole, serial) << workers << (plain ? " plain" : " general");
            EXPECT_EQ(streamed, serial) << workers << (plain ? " plain" : " general");
          }
        }
      }
      fresh();
    }
  }
}

// The error that ends a check is the first one in the manifest's order,
// with the differences found before it, however many workers there are.
TEST_F(CheckEngine, FirstErrorIsTheSameWithAnyWorkers) {
  std::string text = manifest({"size", "type"}, false);
  for (const char* at : {"    f17 ", "    f4 "}) {
    // Once in t3/s5, once in t6/s0: an unknown keyword on each.
    const size_t dir = text.find(at == std::string("    f17 ") ? "# t3/s5\n" : "# t6/s0\n");
    const size_t line = text.find(at, dir);
    text.insert(text.find('\n', line), " tags=x");
  }
  const size_t line = text.find("    f2 ", text.find("# t1/s1\n"));
  text.replace(line, 7, "    f2 size=999 ");  // a difference before the errors
  const auto [serial, streamedSerial] = run(text, {"size", "type"}, 1);
  EXPECT_NE(serial.find("error: Unknown keyword \"tags\" for file \"t3/s5/f17\"\n"),
            std::string::npos)
      << serial;
  EXPECT_NE(serial.find("\"path\":\"t1/s1/f2\""), std::string::npos) << serial;
  EXPECT_EQ(streamedSerial, serial);
  for (size_t workers : {3, 16}) {
    auto [whole, streamed] = run(text, {"size", "type"}, workers);
    EXPECT_EQ(whole, serial);
    EXPECT_EQ(streamed, serial);
  }
}

// The remembered paths against Entry::Path on random trees of relative and
// full entries, names that clean away and names that do not decode; each
// entry is asked in a random order, so that ancestors are met before and
// after their descendants.
TEST(PathCacheTest, AgreesWithEntryPath) {
  const char* const names[] = {".",    "..", "",  "a",       "b/..", "/",
                               "../c", "d/", "e", "x\\040y", "\\q",  "f"};
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    DirectoryHierarchy dh;
    for (int n = 0; n < 60; ++n) {
      auto e = std::make_unique<Entry>();
      e->Name = names[rng() % std::size(names)];
      e->Type = rng() % 5 == 0 ? EntryType::FullType : EntryType::RelativeType;
      if (!dh.Entries.empty() && rng() % 8 != 0) {
        e->Parent = dh.Entries[rng() % dh.Entries.size()].get();
      }
      dh.Append(std::move(e));
    }
    PathCache cache;
    for (int n = 0; n < 120; ++n) {
      const Entry& e = *dh.Entries[rng() % dh.Entries.size()];
      ErrorOr<std::string> want = e.Path();
      ErrorOr<std::string> got = cache.Path(e);
      ASSERT_EQ(got.ok(), want.ok());
      ASSERT_EQ(got.ok() ? got.value() : got.error().message(),
                want.ok() ? want.value() : want.error().message());
      // Forgetting a directory only costs its path again later.
      if (rng() % 10 == 0) cache.Forget(dh.Entries[rng() % dh.Entries.size()].get());
    }
  }
}

// Directories by number: the same path gives the same number in any order
// it is asked, and gives its path back; paths that share a front, part in
// a name, go up or come from "/" do not meet.
TEST(DirectoryIdsTest, GivesOneNumberPerPathAndItsPathBack) {
  const std::vector<std::string> paths = {
      ".",     "a",  "a/b",  "a/b/c", "a/bc",        "a/b",    "ab",   "a",
      "/",     "/a", "/a/b", "/ab",   "a/b/c/d",     "x",      "/a",   "b/a",
      "a/b/c", "..", "../a", "a/.b",  "a/b/c/d/e/f", "a/b/cd", "a/b/c"};
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> order = paths;
    std::shuffle(order.begin(), order.end(), rng);
    DirectoryIds ids;
    std::map<std::string, DirectoryIds::Id> seen;
    std::set<DirectoryIds::Id> numbers;
    for (const std::string& p : order) {
      const DirectoryIds::Id id = ids.intern(p);
      ASSERT_EQ(ids.path(id), p);
      auto [it, added] = seen.emplace(p, id);
      ASSERT_EQ(it->second, id) << p;
      if (added) {
        ASSERT_TRUE(numbers.insert(id).second) << p;
      }
    }
  }
}

}  // namespace
}  // namespace vellum
