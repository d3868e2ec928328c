#include "vellum/keywords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vellum {
namespace {

TEST(KeyValTest, SplitsPairs) {
  struct Case {
    std::string text, keyword, suffix, value, changed;
  };
  const Case cases[] = {
      {"size=42", "size", "", "42", "size=N"},
      {"xattr.user.comment=aGVsbG8=", "xattr", "user.comment", "aGVsbG8=", "xattr=N"},
      {"a.b.c=1", "a", "b.c", "1", "a=N"},
      {"size=", "size", "", "", "size=N"},
      {"=42", "", "", "42", "=N"},
      {"size==1", "size", "", "=1", "size=N"},
      {".x=1", "", "x", "1", "=N"},
      {"ignore", "", "", "", "=N"},
      {"time=1.5", "time", "", "1.5", "time=N"},
      {"xattr.a=eA== xattr.b=eQ==", "xattr", "a", "eA== xattr.b=eQ==", "xattr=N"},
      // A dot after the "=" belongs to the value, not the key.
      {"size=1.5", "size", "", "1.5", "size=N"},
      // White space is trimmed from both ends: ASCII and Unicode (NEL,
      // NO-BREAK SPACE, U+2000, U+3000), however many in a row.
      {" \t\v\fsize=42\r\n", "size", "", "42", "size=N"},
      {"\xc2\xa0\xe3\x80\x80uid=1\xe2\x80\x80\xc2\x85", "uid", "", "1", "uid=N"},
      // Bytes that only end like white space, or a letter, stay.
      {"x=\xc3\xa9", "x", "", "\xc3\xa9", "x=N"},
      {"x=1\xa0", "x", "", "1\xa0", "x=N"},
      // A bare word keeps its spaces out of the picture: it has no "=".
      {" ignore ", "", "", "", "=N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KeyVal kv(c.text);
    EXPECT_EQ(kv.Keyword(), c.keyword);
    EXPECT_EQ(kv.KeywordSuffix(), c.suffix);
    EXPECT_EQ(kv.Value(), c.value);
    EXPECT_EQ(kv.ChangeValue("N"), c.changed);
  }
}

TEST(KeyValsTest, HasFindsTheFirstPairOfAKeyword) {
  const KeyVals kvs = {"xattr.a=1", "uid=1", "uid=2", "ignore"};
  EXPECT_EQ(Has(kvs, "uid"), "uid=1");
  EXPECT_EQ(Has(kvs, "xattr"), "xattr.a=1");
  EXPECT_EQ(Has(kvs, "gid"), emptyKV);
  EXPECT_EQ(Has(kvs, "xattr.a"), emptyKV);
  EXPECT_EQ(Has({}, "uid"), emptyKV);
}

TEST(KeyValsTest, NewKeyValsIsACopy) {
  std::vector<std::string> src = {"a=1", "b=2"};
  KeyVals copy = NewKeyVals(src);
  src[0] = "changed";
  EXPECT_EQ(copy, (KeyVals{"a=1", "b=2"}));
}

TEST(KeyValsTest, MergeSet) {
  struct Case {
    const char* what;
    KeyVals set, entry, want;
  };
  const Case cases[] = {
      {"entry overrides in the set's positions, then adds its own",
       {"type=file", "nlink=1", "uid=0", "gid=0"},
       {"type=dir", "mode=0755", "uid=1000", "size=4096"},
       {"type=dir", "nlink=1", "uid=1000", "gid=0", "mode=0755", "size=4096"}},
      {"a second pair of a set keyword is dropped, others all stay",
       {"uid=0", "gid=0"},
       {"uid=1", "uid=2", "size=1", "size=2"},
       {"uid=1", "gid=0", "size=1", "size=2"}},
      {"the xattr family is one keyword", {"xattr.a=1"}, {"xattr.b=2", "xattr.c=3"}, {"xattr.b=2"}},
      {"bare words share the empty keyword",
       {"type=file", "flags"},
       {"nochange", "mode=1"},
       {"type=file", "nochange", "mode=1"}},
      {"empty set", {}, {"size=1", "size=1"}, {"size=1", "size=1"}},
      {"empty entry", {"uid=0", "uid=5"}, {}, {"uid=0", "uid=5"}},
      {"every set pair of a keyword takes the entry's first",
       {"uid=0", "uid=5"},
       {"uid=7"},
       {"uid=7", "uid=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MergeSet(c.set, c.entry), c.want);
  }
}

TEST(KeyValsTest, KeywordSelector) {
  struct Case {
    KeyVals kvs;
    std::vector<std::string> words;
    KeyVals want;
  };
  const Case cases[] = {
      {defaultSetKeywords, {"size", "type", "uid", "gid", "mode"}, {"type=file", "mode=0664"}},
      {{"mode=1", "type=dir", "mode=2"}, {"type", "mode"}, {"mode=1", "type=dir", "mode=2"}},
      {{"xattr.a=1", "xattrs=2", "ignore"}, {"xattr"}, {"xattr.a=1"}},
      // Names are matched exactly, with no prefix or case folding.
      {{"size=1", "sha256digest=ab"}, {"siz", "SIZE", "sha256"}, {}},
      {{"size=1"}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keywordSelector(c.kvs, c.words), c.want);
}

TEST(KeywordListsTest, HoldTheirNamesInOrder) {
  EXPECT_EQ(DefaultKeywords, (std::vector<std::string>{"size", "type", "uid", "gid", "mode", "link",
                                                       "nlink", "time"}));
  EXPECT_EQ(DefaultTarKeywords,
            (std::vector<std::string>{"size", "type", "uid", "gid", "mode", "link", "tar_time"}));
  // clang-format off
  EXPECT_EQ(BsdKeywords, (std::vector<std::string>{
      "cksum", "device", "flags", "ignore", "gid", "gname", "link", "md5", "md5digest", "mode",
      "nlink", "nochange", "optional", "ripemd160digest", "rmd160", "rmd160digest", "sha1",
      "sha1digest", "sha256", "sha256digest", "sha384", "sha384digest", "sha512", "sha512digest",
      "size", "tags", "time", "type", "uid", "uname"}));
  // clang-format on
  EXPECT_EQ(SetKeywords, (std::vector<std::string>{"uid", "gid"}));
  EXPECT_EQ(defaultSetKeywords,
            (std::vector<std::string>{"type=file", "nlink=1", "flags=none", "mode=0664"}));
  EXPECT_EQ(tarDefaultSetKeywords,
            (std::vector<std::string>{"type=file", "flags=none", "mode=0664"}));
}

TEST(KeywordListsTest, MembershipIsExact) {
  struct Case {
    std::string_view name;
    bool isDefault, isBsd;
  };
  const Case cases[] = {
      {"time", true, true},    {"tar_time", false, false},
      {"xattr", false, false}, {"xattrs", false, false},
      {"ignore", false, true}, {"nlink", true, true},
      {"Size", false, false},  {"siz", false, false},
      {"", false, false},      {"ripemd160digest", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keyword{c.name}.Default(), c.isDefault);
    EXPECT_EQ(Keyword{c.name}.Bsd(), c.isBsd);
  }
}

// The lists and the table are written apart; a misspelt name in either shows
// up as a keyword without an evaluator.
TEST(KeywordListsTest, AgreeWithTheTable) {
  const auto& funcs = KeywordFuncs();
  for (const auto* list : {&DefaultKeywords, &DefaultTarKeywords, &SetKeywords})
    for (const std::string& name : *list) EXPECT_TRUE(funcs.count(name)) << name;
  std::set<std::string> bsdWithoutEvaluator;
  for (const std::string& name : BsdKeywords)
    if (!funcs.count(name)) bsdWithoutEvaluator.insert(name);
  EXPECT_EQ(bsdWithoutEvaluator, (std::set<std::string>{"device", "flags", "gname", "ignore",
                                                        "nochange", "optional", "tags"}));
}

TEST(KeywordFuncsTest, HoldsExactlyTheKnownNames) {
  std::set<std::string> names;
  for (const auto& [name, f] : KeywordFuncs()) {
    names.insert(name);
    EXPECT_TRUE(f) << name;
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"size",      "type",         "time",         "link",
                                   "uid",       "gid",          "nlink",        "uname",
                                   "mode",      "tar_time",     "cksum",        "md5",
                                   "md5digest", "rmd160",       "rmd160digest", "ripemd160digest",
                                   "sha1",      "sha1digest",   "sha256",       "sha256digest",
                                   "sha384",    "sha384digest", "sha512",       "sha512digest",
                                   "xattr",     "xattrs"}));
  EXPECT_EQ(KeywordFuncs().count("MD5"), 0u);
}

// Every evaluator writes its pairs under the keyword CanonicalKeyword names,
// whichever alias it was found by.
TEST(KeywordFuncsTest, PairsCarryTheCanonicalKeyword) {
  ArchiveHeader h;
  h.uname = "u";
  h.linkname = "t";
  h.xattrs = {{"user.a", "x"}};
  FileMeta m = FileMetaFromHeader("f", 0100644, 1, 1, 0, h);
  for (const auto& [name, f] : KeywordFuncs()) {
    SCOPED_TRACE(name);
    StringReader r("x");
    ErrorOr<std::string> got = f("f", m, &r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (name == "nlink") {
      EXPECT_EQ(got.value(), "");  // archives carry no link count
      continue;
    }
    EXPECT_EQ(KeyVal(got.value()).Keyword(), CanonicalKeyword(name));
  }
  EXPECT_EQ(CanonicalKeyword("md5"), "md5digest");
  EXPECT_EQ(CanonicalKeyword("rmd160"), "ripemd160digest");
  EXPECT_EQ(CanonicalKeyword("xattrs"), "xattr");
  EXPECT_EQ(CanonicalKeyword("MD5"), "MD5");
}

// ---- The plain evaluators over records from lstat and from tar headers ----

FileMeta diskMeta(mode_t stMode, int64_t size = 0, int64_t sec = 0, long nsec = 0, uid_t uid = 0,
                  gid_t gid = 0, nlink_t nlink = 1) {
  struct stat st = {};
  st.st_mode = stMode;
  st.st_size = size;
  st.st_mtim.tv_sec = sec;
  st.st_mtim.tv_nsec = nsec;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_nlink = nlink;
  return FileMetaFromStat("f", st);
}

FileMeta tarMeta(uint32_t headerMode, char typeflag, int64_t size = 0, std::string linkname = "",
                 int64_t sec = 0, int32_t nsec = 0) {
  ArchiveHeader h;
  h.typeflag = typeflag;
  h.linkname = std::move(linkname);
  h.uid = -2;
  h.gid = 70000;
  return FileMetaFromHeader("f", headerMode, size, sec, nsec, std::move(h));
}

std::string eval(const char* keyword, const FileMeta& m, const std::string& path = "f") {
  ErrorOr<std::string> got = KeywordFuncs().at(keyword)(path, m, nullptr);
  return got.ok() ? got.value() : "error: " + got.error().message();
}

TEST(EvaluatorsTest, PlainKeywords) {
  struct Case {
    const char* what;
    FileMeta meta;
    const char* keyword;
    std::string want;
  };
  const Case cases[] = {
      {"disk dir size", diskMeta(S_IFDIR | 0755, 4096), "size", "size=4096"},
      {"disk dir type", diskMeta(S_IFDIR | 0755, 4096), "type", "type=dir"},
      {"disk dir has no link", diskMeta(S_IFDIR | 0755, 4096), "link", ""},
      {"disk regular file", diskMeta(S_IFREG | 0644, 7), "type", "type=file"},
      {"disk char device", diskMeta(S_IFCHR | 0666), "type", "type=char"},
      {"disk block device", diskMeta(S_IFBLK | 0660), "type", "type=device"},
      {"disk fifo", diskMeta(S_IFIFO | 0600), "type", "type=fifo"},
      {"disk socket", diskMeta(S_IFSOCK | 0755), "type", "type=socket"},
      {"disk symlink", diskMeta(S_IFLNK | 0777, 9), "type", "type=link"},
      {"setuid file", diskMeta(S_IFREG | 04755), "mode", "mode=04755"},
      {"sticky dir", diskMeta(S_IFDIR | 01777), "mode", "mode=01777"},
      {"setgid", diskMeta(S_IFREG | 02750), "mode", "mode=02750"},
      {"no permission bits", diskMeta(S_IFREG), "mode", "mode=0"},
      {"1.5 s", diskMeta(S_IFREG, 0, 1, 500000000), "time", "time=1.500000000"},
      {"1.5 s as tar_time", diskMeta(S_IFREG, 0, 1, 500000000), "tar_time", "tar_time=1.000000000"},
      {"0.25 s", diskMeta(S_IFREG, 0, 0, 250000000), "time", "time=0.250000000"},
      {"5000 ns past a second", diskMeta(S_IFREG, 0, 1700000000, 5000), "time",
       "time=1700000000.000005000"},
      {"the epoch", diskMeta(S_IFREG), "time", "time=0.000000000"},
      {"before the epoch", diskMeta(S_IFREG, 0, -1, 500000000), "time", "time=-1.500000000"},
      {"before the epoch, tar_time", diskMeta(S_IFREG, 0, -1, 500000000), "tar_time",
       "tar_time=-1.000000000"},
      {"beyond 64-bit nanoseconds", diskMeta(S_IFREG, 0, 10000000000000, 1), "time",
       "time=10000000000000.000000001"},
      {"three hard links", diskMeta(S_IFREG, 0, 0, 0, 0, 0, 3), "nlink", "nlink=3"},
      {"uid beyond int32", diskMeta(S_IFREG, 0, 0, 0, 4294967295u), "uid", "uid=4294967295"},
      {"gid beyond int32", diskMeta(S_IFREG, 0, 0, 0, 0, 3000000000u), "gid", "gid=3000000000"},

      {"tar symlink size is its link name's", tarMeta(0120777, '2', 0, "a/b"), "size", "size=3"},
      {"tar symlink type", tarMeta(0777, '2', 0, "a/b"), "type", "type=link"},
      {"tar symlink link", tarMeta(0777, '2', 0, "a/b"), "link", "link=a/b"},
      {"tar hard link keeps its size", tarMeta(0644, '1', 12, "x"), "size", "size=12"},
      {"tar hard link names its target", tarMeta(0644, '1', 12, "x"), "link", "link=x"},
      {"tar hard link is a file", tarMeta(0644, '1', 12, "x"), "type", "type=file"},
      {"tar file without link name", tarMeta(0100644, '0', 5), "link", ""},
      {"tar dir mode with symlink byte", tarMeta(040755, '2', 0, "t"), "type", "type=dir"},
      {"tar typeflag 5", tarMeta(0755, '5'), "type", "type=dir"},
      {"tar typeflag 3", tarMeta(0644, '3'), "type", "type=char"},
      {"tar typeflag 4", tarMeta(0644, '4'), "type", "type=device"},
      {"tar typeflag 6", tarMeta(0644, '6'), "type", "type=fifo"},
      {"tar mode fifo", tarMeta(010644, '0'), "type", "type=fifo"},
      {"tar mode char", tarMeta(020644, '0'), "type", "type=char"},
      {"tar mode block", tarMeta(060644, '0'), "type", "type=device"},
      {"tar mode symlink", tarMeta(0120777, '0'), "type", "type=link"},
      {"tar mode socket", tarMeta(0140755, '0'), "type", "type=socket"},
      {"tar mode with unknown type bits", tarMeta(0160644, '0'), "type", "type=file"},
      {"tar mode bits above the type", tarMeta(0240755, '0'), "type", "type=file"},
      {"tar mode drops type bits", tarMeta(046755, '5'), "mode", "mode=06755"},
      {"tar nlink", tarMeta(0644, '0'), "nlink", ""},
      {"tar uid", tarMeta(0644, '0'), "uid", "uid=-2"},
      {"tar gid", tarMeta(0644, '0'), "gid", "gid=70000"},
      {"tar empty uname", tarMeta(0644, '0'), "uname", "uname="},
      {"tar time keeps nanoseconds", tarMeta(0644, '0', 0, "", 2, 7), "time", "time=2.000000007"},
      {"tar tar_time", tarMeta(0644, '0', 0, "", 2, 7), "tar_time", "tar_time=2.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(c.keyword, c.meta), c.want);
  }
}

TEST(EvaluatorsTest, FileMetaFromStatKeepsTheDiskRecord) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0640;
  st.st_dev = 0x801;
  st.st_ino = 1234567;
  st.st_mtim.tv_nsec = 999999999;
  FileMeta m = FileMetaFromStat("name", st);
  ASSERT_NE(m.disk(), nullptr);
  EXPECT_EQ(m.disk()->dev, st.st_dev);
  EXPECT_EQ(m.disk()->ino, st.st_ino);
  EXPECT_EQ(m.mtimeNsec, 999999999);
}

class DiskLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwtest.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DiskLinkTest, ReadsTheTargetOfASymlink) {
  const std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink("../target", link.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  FileMeta m = FileMetaFromStat("l", st);
  EXPECT_EQ(eval("size", m, link), "size=9");
  EXPECT_EQ(eval("type", m, link), "type=link");
  EXPECT_EQ(eval("link", m, link), "link=../target");

  // A target longer than lstat said (it changed since) is read whole.
  const std::string longTarget(4000, 'x');
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(longTarget.c_str(), link.c_str()), 0);
  EXPECT_EQ(eval("link", m, link), "link=" + longTarget);

  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_EQ(eval("link", m, link), "error: readlink " + link + ": No such file or directory");
}

}  // namespace
}  // namespace vellum
