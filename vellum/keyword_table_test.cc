#include "vellum/keyword_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellum/compare.h"
#include "vellum/contents.h"
#include "vellum/keywords.h"

namespace vellum {
namespace {

// Every name and the canonical name of its row.
struct NameCase {
  std::string_view name;
  std::string_view canonical;
};
constexpr NameCase kNames[] = {
    {"size", "size"},
    {"type", "type"},
    {"uid", "uid"},
    {"gid", "gid"},
    {"mode", "mode"},
    {"link", "link"},
    {"nlink", "nlink"},
    {"time", "time"},
    {"tar_time", "tar_time"},
    {"uname", "uname"},
    {"gname", "gname"},
    {"cksum", "cksum"},
    {"flags", "flags"},
    {"xattr", "xattr"},
    {"xattrs", "xattr"},
    {"md5", "md5digest"},
    {"md5digest", "md5digest"},
    {"rmd160", "ripemd160digest"},
    {"rmd160digest", "ripemd160digest"},
    {"ripemd160digest", "ripemd160digest"},
    {"sha1", "sha1digest"},
    {"sha1digest", "sha1digest"},
    {"sha256", "sha256digest"},
    {"sha256digest", "sha256digest"},
    {"sha384", "sha384digest"},
    {"sha384digest", "sha384digest"},
    {"sha512", "sha512digest"},
    {"sha512digest", "sha512digest"},
    {"ignore", "ignore"},
    {"optional", "optional"},
    {"nochange", "nochange"},
    {"device", "device"},
    {"tags", "tags"},
};

// Names that are none, some of them one byte off a name.
constexpr std::string_view kUnknown[] = {
    "",
    "MD5",
    "Size",
    "siz",
    "sizes",
    "sha",
    "sha2",
    "sha3",
    "md5dig",
    "md5digestx",
    "ripemd160digesT",
    "ripemd160digest0",
    "xattr.a",
    " size",
    "size ",
    "s",
    "ty",
    "tar-time",
    "nlinks",
    "digest",
    "d",
    "sha256digest ",
    "SHA256DIGEST",
    "aaaaaaaaaaaaaaaaaaaaaaaaaa",
};

TEST(KeywordTableTest, EveryNameFindsItsRow) {
  std::set<std::string_view> tableNames;
  for (const KeywordRow& row : KeywordRows())
    for (std::string_view name : row.names)
      if (!name.empty()) tableNames.insert(name);
  std::set<std::string_view> caseNames;
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    caseNames.insert(c.name);
    const KeywordRow* row = FindKeyword(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->canonical(), c.canonical);
    EXPECT_EQ(&KeywordRows()[KeywordIndex(*row)], row);
    EXPECT_EQ(CanonicalKeyword(c.name), c.canonical);
    EXPECT_EQ(FindCanonicalKeyword(c.name), c.name == c.canonical ? row : nullptr);
    // A view of other bytes finds the same row.
    const std::string copy(c.name);
    EXPECT_EQ(FindKeyword(copy), row);
  }
  // The cases above are every name of the table.
  EXPECT_EQ(caseNames, tableNames);
}

TEST(KeywordTableTest, UnknownNamesFindNothing) {
  for (std::string_view name : kUnknown) {
    EXPECT_EQ(FindKeyword(name), nullptr) << name;
    EXPECT_EQ(FindCanonicalKeyword(name), nullptr) << name;
    EXPECT_EQ(CanonicalKeyword(name), name);
  }
  // Bytes past the end of the view are not part of the name.
  const std::string_view sized("sizes", 4);
  EXPECT_NE(FindKeyword(sized), nullptr);
  EXPECT_EQ(FindKeyword(std::string_view("size\0", 5)), nullptr);
}

// The hashed lookup against a plain search, on names a byte or two away from
// the table's: changed, cut, grown.
TEST(KeywordTableTest, LookupAgreesWithASearchOnNearNames) {
  auto search = [](std::string_view name) -> const KeywordRow* {
    for (const KeywordRow& row : KeywordRows())
      for (std::string_view n : row.names)
        if (!n.empty() && n == name) return &row;
    return nullptr;
  };
  std::mt19937 rng(7);
  auto anyByte = [&] { return static_cast<char>(rng() % 256); };
  for (const NameCase& c : kNames) {
    for (int i = 0; i < 2000; ++i) {
      std::string s(c.name);
      switch (rng() % 4) {
        case 0:
          s[rng() % s.size()] = anyByte();
          break;
        case 1:
          s.resize(rng() % s.size());
          break;
        case 2:
          s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)), anyByte());
          break;
        case 3:
          s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
          s[rng() % s.size()] = c.name[rng() % c.name.size()];
          break;
      }
      const KeywordRow* want = search(s);
      ASSERT_EQ(FindKeyword(s), want) << s;
      ASSERT_EQ(CanonicalKeyword(s), want ? want->canonical() : std::string_view(s)) << s;
    }
  }
}

// Membership of each list, as the lists have it, agrees with the rows.
TEST(KeywordTableTest, ListsAreReadOffTheRows) {
  auto holds = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const KeywordRow& row : KeywordRows()) {
    for (std::string_view name : row.names) {
      if (name.empty()) continue;
      SCOPED_TRACE(name);
      const bool canonical = name == row.canonical();
      EXPECT_EQ(holds(DefaultKeywords, name), canonical && row.in(kDefaultList));
      EXPECT_EQ(holds(DefaultTarKeywords, name), canonical && row.in(kTarList));
      EXPECT_EQ(holds(SetKeywords, name), canonical && row.in(kSetList));
      EXPECT_EQ(holds(BsdKeywords, name), row.in(kBsdList));
      EXPECT_EQ(Keyword{name}.Default(), holds(DefaultKeywords, name));
      EXPECT_EQ(Keyword{name}.Bsd(), holds(BsdKeywords, name));
    }
  }
}

// ---- What the table replaced, kept here as the reference ----

// The canonical name kNames gives name, as CanonicalKeyword's alias rows
// did; a name it does not list is its own.
std::string_view oldCanonical(std::string_view name) {
  for (const NameCase& c : kNames)
    if (c.name == name) return c.canonical;
  return name;
}

// The names of KeywordFuncs, in the order it was filled.
const std::vector<std::string> kOldFuncsFirst = {"size",  "type",  "time",   "link",  "uid",
                                                 "gid",   "nlink", "uname",  "mode",  "tar_time",
                                                 "cksum", "xattr", "xattrs", "gname", "flags"};
const std::vector<std::string> kOldFuncsThen = {
    "md5",          "md5digest",  "rmd160",      "rmd160digest", "ripemd160digest",
    "sha1",         "sha1digest", "sha256",      "sha256digest", "sha384",
    "sha384digest", "sha512",     "sha512digest"};

// Names given an evaluator since, added to KeywordFuncs after the others.
const std::vector<std::string> kFuncsAddedSince = {"device"};

bool oldHasEvaluator(std::string_view name) {
  auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return in(kOldFuncsFirst) || in(kOldFuncsThen) || in(kFuncsAddedSince);
}

bool oldReadsContents(std::string_view name) {
  const std::string_view canonical = oldCanonical(name);
  return canonical == "cksum" || (canonical.ends_with("digest") && oldHasEvaluator(name));
}

// The walker's list of keywords that read nothing but the lstat record.
bool oldReadsStatOnly(std::string_view name) {
  static constexpr std::string_view kStatOnly[] = {"size", "type",     "time",  "uid",
                                                   "gid",  "nlink",    "uname", "gname",
                                                   "mode", "tar_time", "device"};
  return std::find(std::begin(kStatOnly), std::end(kStatOnly), name) != std::end(kStatOnly);
}

// compare.cc's kinds, by canonical name.
enum class OldKind { kText, kDecimal, kOctal, kTime, kName, kHex, kType, kFlags, kDevice };
OldKind oldKindOf(std::string_view keyword) {
  static constexpr std::pair<std::string_view, OldKind> kKinds[] = {
      {"size", OldKind::kDecimal},        {"uid", OldKind::kDecimal},
      {"gid", OldKind::kDecimal},         {"nlink", OldKind::kDecimal},
      {"cksum", OldKind::kDecimal},       {"mode", OldKind::kOctal},
      {"time", OldKind::kTime},           {"tar_time", OldKind::kTime},
      {"link", OldKind::kName},           {"uname", OldKind::kName},
      {"gname", OldKind::kName},          {"md5digest", OldKind::kHex},
      {"sha1digest", OldKind::kHex},      {"sha256digest", OldKind::kHex},
      {"sha384digest", OldKind::kHex},    {"sha512digest", OldKind::kHex},
      {"ripemd160digest", OldKind::kHex}, {"type", OldKind::kType},
      {"flags", OldKind::kFlags},         {"device", OldKind::kDevice},
  };
  for (const auto& [name, kind] : kKinds)
    if (name == keyword) return kind;
  return OldKind::kText;
}

// Value pairs that differ as text, and which kinds take each for the same
// value: together they tell every kind apart.
struct ValuePair {
  std::string_view a, b;
  std::set<OldKind> same;
};
const ValuePair kValuePairs[] = {
    {"012", "12", {OldKind::kDecimal, OldKind::kOctal, OldKind::kTime, OldKind::kDevice}},
    {"09", "9", {OldKind::kDecimal, OldKind::kTime, OldKind::kDevice}},
    {"1.5", "1.05", {OldKind::kTime}},
    {"AB", "ab", {OldKind::kHex}},
    {"a\\040b", "a\\sb", {OldKind::kName}},
    {"block", "device", {OldKind::kType}},
    {"a,b", "b,a", {OldKind::kFlags}},
    {"0x801", "native,8,1", {OldKind::kDevice}},
};

std::vector<std::string_view> probeNames() {
  std::vector<std::string_view> names;
  for (const NameCase& c : kNames) names.push_back(c.name);
  for (std::string_view name : kUnknown) names.push_back(name);
  return names;
}

TEST(KeywordTableTest, LookupsAgreeWithWhatTheyReplaced) {
  for (std::string_view name : probeNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CanonicalKeyword(name), oldCanonical(name));
    EXPECT_EQ(KeywordFuncs().count(std::string(name)), oldHasEvaluator(name) ? 1u : 0u);
    EXPECT_EQ(ReadsContents(name), oldReadsContents(name));
    EXPECT_EQ(ReadsStatOnly(name), oldReadsStatOnly(name));
    EXPECT_EQ(IsValuelessKeyword(name),
              name == "ignore" || name == "optional" || name == "nochange");
    const bool digest =
        oldCanonical(name) == name && name.ends_with("digest") && oldHasEvaluator(name);
    EXPECT_EQ(DigestAlgorithm(name) != nullptr, digest);
    const OldKind kind = oldKindOf(name);
    for (const ValuePair& v : kValuePairs) {
      EXPECT_EQ(SameValue(name, v.a, v.b), v.same.contains(kind)) << v.a << " / " << v.b;
      EXPECT_EQ(SameValue(name, v.b, v.a), v.same.contains(kind)) << v.b << " / " << v.a;
    }
  }
}

// What the walker needs to reach for each keyword, as it decided before.
TEST(KeywordTableTest, WhatEachEvaluatorReads) {
  for (const KeywordRow& row : KeywordRows()) {
    SCOPED_TRACE(row.canonical());
    const std::string_view name = row.canonical();
    KeywordReads want = KeywordReads::kObject;
    if (!oldHasEvaluator(name)) {
      want = KeywordReads::kNothing;
    } else if (oldReadsContents(name)) {
      want = KeywordReads::kContents;
    } else if (name == "link") {
      want = KeywordReads::kLinkTarget;
    } else if (name == "uname" || name == "gname") {
      want = KeywordReads::kOwners;
    } else if (oldReadsStatOnly(name)) {
      want = KeywordReads::kStat;
    }
    EXPECT_EQ(row.reads, want);
    EXPECT_EQ(row.evaluate == nullptr, want == KeywordReads::kNothing);
  }
}

TEST(KeywordTableTest, DigestRowsNameTheirAlgorithm) {
  for (const KeywordRow& row : KeywordRows()) {
    if (row.digest.empty()) continue;
    SCOPED_TRACE(row.canonical());
    const EVP_MD* md = DigestAlgorithm(row.canonical());
    ASSERT_NE(md, nullptr);
    EXPECT_TRUE(EVP_MD_is_a(md, std::string(row.digest).c_str()));
  }
}

// An unordered_map iterates in an order that follows its insertions:
// -list-keywords prints what it did before.
TEST(KeywordTableTest, KeywordFuncsIterateAsBefore) {
  // Built as it was: the plain names at once, then the digests one by one.
  std::vector<std::pair<const std::string, KeywordFunc>> first;
  for (const std::string& name : kOldFuncsFirst) first.emplace_back(name, KeywordFunc());
  std::unordered_map<std::string, KeywordFunc> old(first.begin(), first.end());
  for (const std::string& name : kOldFuncsThen) old.emplace(name, KeywordFunc());
  for (const std::string& name : kFuncsAddedSince) old.emplace(name, KeywordFunc());
  std::vector<std::string> want, got;
  for (const auto& [name, f] : old) want.push_back(name);
  for (const auto& [name, f] : KeywordFuncs()) got.push_back(name);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vellum
