/*
 * Checks the splitting of keyword=value pairs, the operations on lists of pairs, the keyword lists
 * and the table of evaluators, with expected results written out by hand or worked out a second
 * way. The second way serves where cases are many: a UTF-8 decoder and trimmer written here judges
 * KeyVal on random texts, and printf formats judge the numeric pairs. Evaluator tests build a
 * FileMeta from a stat record or an archive header, look the evaluator up by name in KeywordFuncs
 * and compare the text it returns. Only the symbolic-link tests touch the disk, in a fixture tree
 * of their own. The random tests use fixed seeds, so a failure comes back on the next run.
 */
#include "vellum/keywords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fixture_tree.h"

namespace vellum {
namespace {

// The key ends at the first "=" and the keyword at the first dot inside the key, so later ones are
// plain text: "size==1" has the value "=1" and "a.b.c=1" the suffix "b.c". ChangeValue keeps the
// keyword alone, which is why "xattr.user.comment=..." becomes "xattr=N" and a bare word gains an
// "=".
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
      // A bare word is all key part.
      {"ignore", "ignore", "", "", "ignore=N"},
      {"opt.x.y", "opt", "x.y", "", "opt=N"},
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
      {" nochange\t", "nochange", "", "", "nochange=N"},
  };
  for (const Case& c : cases) {
    // The text is shown with a failure because the four expectations below do not stop the loop,
    // and their own messages give only the part that differs.
    SCOPED_TRACE(c.text);
    KeyVal kv(c.text);
    EXPECT_EQ(kv.Keyword(), c.keyword);
    EXPECT_EQ(kv.KeywordSuffix(), c.suffix);
    EXPECT_EQ(kv.Value(), c.value);
    EXPECT_EQ(kv.ChangeValue("N"), c.changed);
  }
}

// ---- KeyVal against the splitting rules, trimming by decoding UTF-8 ----

bool isWhiteSpace(char32_t c) {
  // Takes decoded characters, not bytes: 0xA0 here is NO-BREAK SPACE, whose encoding is c2 a0,
  // while a lone byte a0 reaches this function as the "none" value and is kept. ZERO WIDTH SPACE
  // (U+200B) lies just past the 0x2000 to 0x200A range and does not count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character encoded at the front of s and its length, or (none, 1) for
// a byte that starts no valid encoding.
std::pair<char32_t, size_t> decodeFirst(std::string_view s) {
  // Lies above the last Unicode character, 0x10FFFF, so it can be mistaken for no real one, and
  // isWhiteSpace is false for it. That is how a malformed byte stops the trimming.
  constexpr char32_t kNone = 0xFFFFFFFF;
  // Where char is signed, a byte such as 0xC2 would be negative and pass the "< 0x80" test as
  // ASCII; the cast prevents that.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte tells the length. Continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could
  // only start overlong forms, and 0xF5 upwards start nothing and give 0. Since b(0) is read here,
  // s must not be empty; both loops of referenceTrim check that first.
  size_t n = b(0) < 0x80                   ? 1
             : b(0) >= 0xC2 && b(0) < 0xE0 ? 2
             : b(0) >= 0xE0 && b(0) < 0xF0 ? 3
             : b(0) >= 0xF0 && b(0) < 0xF5 ? 4
                                           : 0;
  // The length test must come before the loop that reads the continuation bytes: for a text cut to
  // e2 80, n is 3 but only two bytes are there to read.
  if (n == 0 || n > s.size()) return {kNone, 1};
  // The mask drops the length marker of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For e2 80 80 this gives 2, then 2 << 6 = 0x80, then 0x80 << 6 = 0x2000.
  char32_t c = n == 1 ? b(0) : b(0) & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kNone, 1};
    c = c << 6 | (b(i) & 0x3F);
  }
  // The smallest character that needs n bytes, indexed by n. It rejects overlong forms: e0 80 a0
  // decodes to 0x20, which is below 0x800, so it is not taken for a space. Surrogates are rejected
  // on the next line as well.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kNone, 1};
  return {c, n};
}

// s without the white-space characters at either end, decoding one
// character at a time (from the back: from the last byte that starts one).
std::string_view referenceTrim(std::string_view s) {
  // The front goes first. A text that is all white space is used up here, and the second loop then
  // has nothing to do.
  while (!s.empty()) {
    auto [c, n] = decodeFirst(s);
    if (!isWhiteSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the byte that may start the last character, looking at
    // four bytes at most, the longest encoding. Stopping at start 0 keeps a text made only of
    // continuation bytes within bounds.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [c, n] = decodeFirst(s.substr(start));
    // The decoded character must reach exactly to the end. In c2 a0 a0 the step back lands on c2,
    // which decodes to a NO-BREAK SPACE of two bytes, but the third byte is a stray. Without the
    // length test two bytes would be cut from the end, and half a character would be left.
    if (start + n != s.size() || !isWhiteSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

TEST(KeyValTest, AgreesWithTheRulesOnRandomTexts) {
  // White space of every width, their pieces, other multi-byte characters
  // and the bytes that split a pair.
  const std::string_view pieces[] = {" ",
                                     "\t",
                                     "\n",
                                     "\v",
                                     "\f",
                                     "\r",
                                     "\xc2\x85",
                                     "\xc2\xa0",
                                     "\xe1\x9a\x80",
                                     "\xe2\x80\x80",
                                     "\xe2\x80\x8a",
                                     "\xe2\x80\x8b",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xaf",
                                     "\xe2\x81\x9f",
                                     "\xe3\x80\x80",
                                     "\xc2",
                                     "\xe2\x80",
                                     "\x80",
                                     "\xa0",
                                     "\xc3\xa9",
                                     "\xf0\x9f\x98\x80",
                                     "=",
                                     ".",
                                     "a",
                                     "size",
                                     "0"};
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Zero to seven pieces, so the empty text occurs too. Joining pieces at random also makes
    // characters out of fragments: "\xc2" followed by "\xa0" becomes a NO-BREAK SPACE, while
    // either one alone has to stay.
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(::testing::PrintToString(text));

    std::string_view t = referenceTrim(text);
    // When there is no "=", find gives npos and substr takes the whole text, which is the rule
    // that a bare word is all key. The keyword line below relies on the same for a key without a
    // dot.
    std::string_view key = t.substr(0, t.find('='));
    std::string_view keyword = key.substr(0, key.find('.'));
    std::string_view suffix, value;
    // The test for npos is needed because npos + 1 wraps to 0, and the whole key would then be
    // taken for its suffix. The value below is guarded for the same reason.
    if (key.find('.') != std::string_view::npos) suffix = key.substr(key.find('.') + 1);
    if (t.find('=') != std::string_view::npos) value = t.substr(t.find('=') + 1);
    KeyVal kv(text);
    // Stops at the first text that disagrees, since one broken rule would otherwise be reported
    // for thousands of the texts.
    ASSERT_EQ(kv.Keyword(), keyword);
    ASSERT_EQ(kv.KeywordSuffix(), suffix);
    ASSERT_EQ(kv.Value(), value);
  }
}

// The match is on the keyword without its suffix, so "xattr" finds "xattr.a=1" while "xattr.a"
// finds nothing. emptyKV stands for "not found", also for an empty keyword and an empty list.
TEST(KeyValsTest, HasFindsTheFirstPairOfAKeyword) {
  const KeyVals kvs = {"xattr.a=1", "uid=1", "uid=2", "ignore"};
  EXPECT_EQ(Has(kvs, "uid"), "uid=1");
  EXPECT_EQ(Has(kvs, "ignore"), "ignore");
  EXPECT_EQ(Has(kvs, ""), emptyKV);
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

// Pairs are matched by keyword alone. In the first case type and uid take the entry's values where
// they stand, nlink and gid keep the set's, and mode and size follow in the entry's order.
// Duplicates in the entry are dropped only for keywords the set has: "uid=2" goes, but "size=1"
// and "size=2" both stay.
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
      {"bare words are keywords of their own",
       {"type=file", "ignore"},
       {"nochange", "mode=1"},
       {"type=file", "ignore", "nochange", "mode=1"}},
      {"a bare word in both is kept once", {"nochange"}, {"nochange"}, {"nochange"}},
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

// The result keeps the order and the duplicates of the pairs, whatever the order of the words:
// asking for type and then mode still gives "mode=1" first. The words name keywords, so "xattr"
// selects "xattr.a=1" but not "xattrs=2".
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
      {{"optional", "size=1", "ignore"}, {"ignore", "optional"}, {"optional", "ignore"}},
      // Names are matched exactly, with no prefix or case folding.
      {{"size=1", "sha256digest=ab"}, {"siz", "SIZE", "sha256"}, {}},
      {{"size=1"}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keywordSelector(c.kvs, c.words), c.want);
}

// Vectors are compared, so a change of order fails as much as a missing name. The tar lists differ
// from the disk ones in having no nlink, for which an archive record gives no pair, and in naming
// tar_time in place of time.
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

// Every name of the lists has an evaluator, but the BSD names that take no
// value or are not evaluated here.
TEST(KeywordListsTest, AgreeWithTheTable) {
  const auto& funcs = KeywordFuncs();
  for (const auto* list : {&DefaultKeywords, &DefaultTarKeywords, &SetKeywords})
    for (const std::string& name : *list) EXPECT_TRUE(funcs.count(name)) << name;
  // Collects the names that have no evaluator and compares the whole set, so the test fails both
  // when a name loses its evaluator and when one of these four gains one.
  std::set<std::string> bsdWithoutEvaluator;
  for (const std::string& name : BsdKeywords)
    if (!funcs.count(name)) bsdWithoutEvaluator.insert(name);
  EXPECT_EQ(bsdWithoutEvaluator, (std::set<std::string>{"ignore", "nochange", "optional", "tags"}));
}

// Being valueless is not the same as lacking an evaluator: "tags" has none in the table and still
// is not valueless. The name must be the bare keyword, so "ignore.x" and "nochange=1" do not
// match.
TEST(KeywordListsTest, ValuelessKeywords) {
  for (std::string_view name : {"ignore", "optional", "nochange"}) {
    EXPECT_TRUE(IsValuelessKeyword(name)) << name;
    EXPECT_FALSE(KeywordFuncs().count(std::string(name))) << name;
  }
  for (std::string_view name : {"", "flags", "tags", "Ignore", "ignore.x", "nochange=1", "opt"})
    EXPECT_FALSE(IsValuelessKeyword(name)) << name;
}

TEST(KeywordFuncsTest, HoldsExactlyTheKnownNames) {
  std::set<std::string> names;
  for (const auto& [name, f] : KeywordFuncs()) {
    names.insert(name);
    // A name entered with an empty function would pass the comparison of names below and fail only
    // when it is called.
    EXPECT_TRUE(f) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"size",   "type",         "time",     "link",
                                          "uid",    "gid",          "nlink",    "uname",
                                          "gname",  "mode",         "tar_time", "cksum",
                                          "md5",    "md5digest",    "rmd160",   "rmd160digest",
                                          "sha1",   "sha1digest",   "sha256",   "sha256digest",
                                          "sha384", "sha384digest", "sha512",   "sha512digest",
                                          "xattr",  "xattrs",       "flags",    "ripemd160digest",
                                          "device"}));
  EXPECT_EQ(KeywordFuncs().count("MD5"), 0u);
}

// Every evaluator writes its pairs under the keyword CanonicalKeyword names,
// whichever alias it was found by.
TEST(KeywordFuncsTest, PairsCarryTheCanonicalKeyword) {
  // The header fills in each text field an evaluator may ask for, because an empty one gives no
  // pair and so no keyword to compare. The device keyword needs a record of its own, with typeflag
  // '3', since a regular file has no device number.
  ArchiveHeader h;
  h.uname = "u";
  h.gname = "g";
  h.linkname = "t";
  h.xattrs = {{"user.a", "x"}};
  const FileMeta m = FileMetaFromHeader("f", 0100644, 1, 1, 0, h);
  h.typeflag = '3';
  const FileMeta device = FileMetaFromHeader("c", 0644, 0, 1, 0, h, {1, 3});
  for (const auto& [name, f] : KeywordFuncs()) {
    SCOPED_TRACE(name);
    // Made anew for each evaluator: one that digests the content reads it to the end and would
    // leave nothing for the next.
    StringReader r("x");
    ErrorOr<std::string> got = f("f", name == "device" ? device : m, &r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (name == "nlink") {
      EXPECT_EQ(got.value(), "");  // archives carry no link count
      continue;
    }
    // Parsing the result with KeyVal drops the suffix, so "xattr.user.a=eA==" is compared as
    // "xattr". For an alias the pair has the longer name: asking for "md5" gives "md5digest=...".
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

// An lstat record of an object whose st_rdev is rdev.
FileMeta diskDevice(mode_t stMode, dev_t rdev) {
  struct stat st = {};
  st.st_mode = stMode;
  st.st_rdev = rdev;
  return FileMetaFromStat("f", st);
}

// The type of an archive record depends on both headerMode and typeflag, so a test can make a
// device through either one: 0644 with '3', or 060644 with '0'.
FileMeta tarDevice(uint32_t headerMode, char typeflag, DeviceNumber rdev) {
  ArchiveHeader h;
  h.typeflag = typeflag;
  return FileMetaFromHeader("f", headerMode, 0, 0, 0, std::move(h), rdev);
}

// The ids are fixed at values that show the width and sign being kept: -2 has to be written with
// its minus sign, and 70000 does not fit in 16 bits. The user and group names stay empty, which
// gives no uname or gname pair.
FileMeta tarMeta(uint32_t headerMode, char typeflag, int64_t size = 0, std::string linkname = "",
                 int64_t sec = 0, int32_t nsec = 0) {
  ArchiveHeader h;
  h.typeflag = typeflag;
  h.linkname = std::move(linkname);
  h.uid = -2;
  h.gid = 70000;
  return FileMetaFromHeader("f", headerMode, size, sec, nsec, std::move(h));
}

// Passes no reader, so it serves only keywords that do not read the file's content. The keyword
// must be in the table, as at() throws for an unknown one. An error comes back as text, so that a
// test can compare it like a result.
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
  // Type bits in a tar mode win over the typeflag: 040755 with '2' is a directory. Bits that match
  // no known type leave it to the typeflag, and higher bits are not masked away first, so 0240755
  // with '0' is a file although its lower part spells a directory. A time is written as its
  // seconds and its nanoseconds side by side: -1 s plus 500000000 ns gives "-1.500000000", which
  // means half a second before the epoch.
  const Case cases[] = {
      {"disk dir size", diskMeta(S_IFDIR | 0755, 4096), "size", "size=4096"},
      {"disk dir type", diskMeta(S_IFDIR | 0755, 4096), "type", "type=dir"},
      {"disk dir has no link", diskMeta(S_IFDIR | 0755, 4096), "link", ""},
      {"disk regular file", diskMeta(S_IFREG | 0644, 7), "type", "type=file"},
      {"disk char device", diskMeta(S_IFCHR | 0666), "type", "type=char"},
      {"disk block device", diskMeta(S_IFBLK | 0660), "type", "type=block"},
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
      // Devices alone have a device number, written as major and minor.
      {"disk block device number", diskDevice(S_IFBLK | 0660, makedev(8, 1)), "device",
       "device=native,8,1"},
      {"disk char device, minor past 255", diskDevice(S_IFCHR | 0666, makedev(259, 70000)),
       "device", "device=native,259,70000"},
      {"disk file has no device", diskDevice(S_IFREG | 0644, makedev(8, 1)), "device", ""},
      {"disk fifo has no device", diskDevice(S_IFIFO | 0644, makedev(8, 1)), "device", ""},

      {"tar symlink size is its link name's", tarMeta(0120777, '2', 0, "a/b"), "size", "size=3"},
      {"tar symlink type", tarMeta(0777, '2', 0, "a/b"), "type", "type=link"},
      {"tar symlink link", tarMeta(0777, '2', 0, "a/b"), "link", "link=a/b"},
      // A link name is encoded into one token; its size is the raw length.
      {"tar symlink link encoded", tarMeta(0777, '2', 0, "a b\n"), "link", "link=a\\040b\\012"},
      {"tar symlink size of the raw name", tarMeta(0777, '2', 0, "a b\n"), "size", "size=4"},
      {"tar hard link encoded", tarMeta(0644, '1', 0, "#x"), "link", "link=\\043x"},
      {"tar hard link keeps its size", tarMeta(0644, '1', 12, "x"), "size", "size=12"},
      {"tar hard link names its target", tarMeta(0644, '1', 12, "x"), "link", "link=x"},
      {"tar hard link is a file", tarMeta(0644, '1', 12, "x"), "type", "type=file"},
      {"tar file without link name", tarMeta(0100644, '0', 5), "link", ""},
      {"tar dir mode with symlink byte", tarMeta(040755, '2', 0, "t"), "type", "type=dir"},
      {"tar typeflag 5", tarMeta(0755, '5'), "type", "type=dir"},
      {"tar typeflag 3", tarMeta(0644, '3'), "type", "type=char"},
      {"tar typeflag 4", tarMeta(0644, '4'), "type", "type=block"},
      {"tar typeflag 6", tarMeta(0644, '6'), "type", "type=fifo"},
      {"tar mode fifo", tarMeta(010644, '0'), "type", "type=fifo"},
      {"tar mode char", tarMeta(020644, '0'), "type", "type=char"},
      {"tar mode block", tarMeta(060644, '0'), "type", "type=block"},
      {"tar mode symlink", tarMeta(0120777, '0'), "type", "type=link"},
      {"tar mode socket", tarMeta(0140755, '0'), "type", "type=socket"},
      {"tar mode with unknown type bits", tarMeta(0160644, '0'), "type", "type=file"},
      {"tar mode bits above the type", tarMeta(0240755, '0'), "type", "type=file"},
      {"tar mode drops type bits", tarMeta(046755, '5'), "mode", "mode=06755"},
      {"tar char device", tarDevice(0644, '3', {4, 5}), "device", "device=native,4,5"},
      {"tar block device by its mode", tarDevice(060644, '0', {8, 1}), "device",
       "device=native,8,1"},
      {"tar file has no device", tarDevice(0644, '0', {8, 1}), "device", ""},
      {"tar dir has no device", tarDevice(0755, '5', {8, 1}), "device", ""},
      {"tar nlink", tarMeta(0644, '0'), "nlink", ""},
      {"tar uid", tarMeta(0644, '0'), "uid", "uid=-2"},
      {"tar gid", tarMeta(0644, '0'), "gid", "gid=70000"},
      {"tar empty uname", tarMeta(0644, '0'), "uname", ""},
      {"tar empty gname", tarMeta(0644, '0'), "gname", ""},
      {"tar time keeps nanoseconds", tarMeta(0644, '0', 0, "", 2, 7), "time", "time=2.000000007"},
      {"tar tar_time", tarMeta(0644, '0', 0, "", 2, 7), "tar_time", "tar_time=2.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(c.keyword, c.meta), c.want);
  }
}

// The numeric pairs against the printf formats that define them.
TEST(EvaluatorsTest, NumbersAgreeWithTheirFormats) {
  std::mt19937_64 rng(5);
  const int64_t extremes[] = {0, 1, -1, INT64_MAX, INT64_MIN + 1, 999999999, -1000000000};
  for (int n = 0; n < 20000; ++n) {
    // The first seven rounds take the extremes. After that the random shift spreads the sizes, and
    // being arithmetic it keeps the sign: a shift by 60 leaves a number from -8 to 7, a shift by 0
    // one of full width.
    const int64_t sec = n < 7 ? extremes[n] : static_cast<int64_t>(rng()) >> (rng() % 64);
    // Every third round has nanoseconds in the usual range. The others take any 32-bit value,
    // negative or worth up to two whole seconds, so that the carry into the seconds is exercised.
    const int32_t nsec = n % 3 == 0 ? static_cast<int32_t>(rng() % 1000000000)
                                    : static_cast<int32_t>(static_cast<uint32_t>(rng()));
    const uint32_t bits = static_cast<uint32_t>(rng() % 010000);
    const uint64_t number = rng() >> (rng() % 64);
    SCOPED_TRACE(std::to_string(sec) + " " + std::to_string(nsec) + " " + std::to_string(bits));

    FileMeta m = tarMeta(0100000 | bits, '0', static_cast<int64_t>(number >> 1), "", 0, nsec);
    m.mtimeSec = sec;
    // The split of a time into seconds and nanoseconds in [0, 1e9), as
    // timeKeywordFunc documents it; skipped where the sum would overflow.
    int64_t wholeSec = 0;
    if (__builtin_add_overflow(sec, nsec / 1000000000, &wholeSec)) continue;
    // Division and remainder round towards zero, so a negative part has to borrow a second. With
    // sec 10 and nsec -1500000000, the quotient -1 gives 9 and the remainder is -500000000;
    // borrowing gives 8 and 500000000, which is 8.5 s.
    int64_t fraction = nsec % 1000000000;
    // The borrow has to come before the next line, which makes the fraction positive and so
    // removes the sign tested here.
    if (fraction < 0 && __builtin_sub_overflow(wholeSec, 1, &wholeSec)) continue;
    if (fraction < 0) fraction += 1000000000;

    char want[96];
    // Nine digits at least, zero-filled: 7 ns is written as 000000007. Without the precision it
    // would read as seven tenths of a second.
    std::snprintf(want, sizeof want, "time=%lld.%9.9lld", static_cast<long long>(wholeSec),
                  static_cast<long long>(fraction));
    ASSERT_EQ(eval("time", m), want);
    std::snprintf(want, sizeof want, "tar_time=%lld.000000000", static_cast<long long>(wholeSec));
    ASSERT_EQ(eval("tar_time", m), want);
    // The "#" puts a leading 0 before the octal digits but adds none to a plain zero, so no
    // permission bits give "mode=0", not "mode=00".
    std::snprintf(want, sizeof want, "mode=%#o", bits);
    ASSERT_EQ(eval("mode", m), want);
    ASSERT_EQ(eval("size", m), "size=" + std::to_string(number >> 1));

    // One random number feeds three fields: its low half is the uid, its high half the gid, and
    // nlink takes as much as nlink_t holds. The expected texts use the same casts, so they hold
    // whatever the width of that type.
    FileMeta disk = diskMeta(S_IFREG, 0, 0, 0, static_cast<uid_t>(number),
                             static_cast<gid_t>(number >> 32), static_cast<nlink_t>(number));
    ASSERT_EQ(eval("uid", disk), "uid=" + std::to_string(static_cast<uid_t>(number)));
    ASSERT_EQ(eval("gid", disk), "gid=" + std::to_string(static_cast<gid_t>(number >> 32)));
    ASSERT_EQ(eval("nlink", disk), "nlink=" + std::to_string(static_cast<nlink_t>(number)));
  }
}

TEST(EvaluatorsTest, FileMetaFromStatKeepsTheDiskRecord) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0640;
  st.st_dev = 0x801;
  st.st_ino = 1234567;
  st.st_mtim.tv_nsec = 999999999;
  FileMeta m = FileMetaFromStat("name", st);
  // disk() is not null for a record made from stat; the assertion stops the test before the lines
  // below follow the pointer.
  ASSERT_NE(m.disk(), nullptr);
  EXPECT_EQ(m.disk()->dev, st.st_dev);
  EXPECT_EQ(m.disk()->ino, st.st_ino);
  EXPECT_EQ(m.mtimeNsec, 999999999);
}

class DiskLinkTest : public ::testing::Test {
 protected:
  testing::FixtureTree tree_;
  // Must stay below tree_: members are initialised in the order they are declared, and this one
  // asks tree_ for its root.
  const std::string dir_ = tree_.root();
};

TEST_F(DiskLinkTest, ReadsTheTargetOfASymlink) {
  const std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink("../target", link.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // This record is kept through all the steps below while the link on disk is replaced, so its
  // size of 9, the length of "../target", is out of date from the first replacement on.
  FileMeta m = FileMetaFromStat("l", st);
  EXPECT_EQ(eval("size", m, link), "size=9");
  EXPECT_EQ(eval("type", m, link), "type=link");
  EXPECT_EQ(eval("link", m, link), "link=../target");

  // A target longer than lstat said (it changed since) is read whole.
  const std::string longTarget(4000, 'x');
  // The old link has to go first, because symlink fails when the name exists.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(longTarget.c_str(), link.c_str()), 0);
  EXPECT_EQ(eval("link", m, link), "link=" + longTarget);

  // A target with white space or glob characters is one token.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("a b*", link.c_str()), 0);
  EXPECT_EQ(eval("link", m, link), "link=a\\040b\\052");

  // The record still says that this is a symbolic link, so the evaluator tries to read it and must
  // report the failure, not leave the pair out.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_EQ(eval("link", m, link), "error: readlink " + link + ": No such file or directory");
}

// Through a directory descriptor the link is read by its name there, and the
// path shows in errors only.
TEST_F(DiskLinkTest, ThroughADirectoryDescriptor) {
  ASSERT_TRUE(tree_.Dir("d", 0755));
  ASSERT_TRUE(tree_.Symlink("d/l", "t"));
  struct stat st;
  ASSERT_EQ(::lstat(tree_.Path("d/l").c_str(), &st), 0);
  const int dir = ::open(tree_.Path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FileMeta m = FileMetaFromStat("l", st);
  // From here on m.name is looked up in this directory. "shown/l" does not exist in the tree, so
  // getting "link=t" shows that the path was not used for the lookup. The descriptor has to stay
  // open until the last evaluation.
  std::get<DiskStatus>(m.origin).dirFd = dir;
  EXPECT_EQ(eval("link", m, "shown/l"), "link=t");
  // Only the name changes, and that alone makes the lookup fail, while the message still shows the
  // path that was passed in and not "gone".
  m.name = "gone";
  EXPECT_EQ(eval("link", m, "shown/l"), "error: readlink shown/l: No such file or directory");
  ::close(dir);
}

}  // namespace
}  // namespace vellum
