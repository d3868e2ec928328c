#include "vellum/rules.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellum/keywords.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

// A name is known by its row: any name of a selected row is selected, and
// names of the same row share the slot of their evaluation.
TEST(KeywordCacheTest, KnowsNamesByTheirRow) {
  const KeywordCache cache(KeywordSet({"md5", "ripemd160digest", "xattrs", "size"}));
  for (const char* name : {"md5", "md5digest", "rmd160", "rmd160digest", "xattr", "size"}) {
    EXPECT_TRUE(cache.lookup(name).selected) << name;
    EXPECT_NE(cache.lookup(name).func, nullptr) << name;
  }
  for (const char* name : {"sha1", "time"}) EXPECT_FALSE(cache.lookup(name).selected) << name;
  EXPECT_EQ(cache.lookup("md5").slot, cache.lookup("md5digest").slot);
  EXPECT_NE(cache.lookup("md5").slot, cache.lookup("size").slot);
  EXPECT_TRUE(cache.lookup("sha256").readsContents);
  EXPECT_FALSE(cache.lookup("size").readsContents);
  // No evaluator: unknown names, value-less words and names vellum does not
  // evaluate.
  for (const char* name : {"sizes", "", "ignore", "tags"})
    EXPECT_EQ(cache.lookup(name).func, nullptr) << name;
  EXPECT_TRUE(KeywordCache(KeywordSet::All()).lookup("gname").selected);
}

// Owner and group pairs aside, mergePairs gives what MergeSet gives; of
// the pairs that set the owner (or the group), only the deciding one is in
// force: the line's last, or else the set's last.
TEST(MergePairsTest, AgreesWithMergeSetButForOwners) {
  // Repeated keywords, both spellings of the owner and the group, the xattr
  // family, bare words and the empty pair.
  const char* const pairs[] = {"uid=0",     "uid=1",   "uname=a",   "gid=0",    "gname=b", "size=1",
                               "xattr.a=1", "xattr=2", "flags",     "nochange", "",        "=1",
                               " mode=1",   "mode=2",  "type=file", "type=dir"};
  const auto attribute = [](std::string_view pair) -> std::string_view {
    const std::string_view name = KeyVal(pair).Keyword();
    return name == "uid" || name == "uname"   ? "owner"
           : name == "gid" || name == "gname" ? "group"
                                              : "";
  };
  const auto others = [&](const Strings& list) {
    Strings out;
    for (const std::string& p : list)
      if (attribute(p).empty()) out.push_back(p);
    return out;
  };
  std::mt19937 rng(9);
  for (int n = 0; n < 20000; ++n) {
    Strings set, own;
    for (int k = static_cast<int>(rng() % 5); k > 0; --k)
      set.push_back(pairs[rng() % std::size(pairs)]);
    for (int k = static_cast<int>(rng() % 5); k > 0; --k)
      own.push_back(pairs[rng() % std::size(pairs)]);
    NamedPairs setPairs, ownPairs, merged;
    setPairs.assign(set);
    ownPairs.assign(own);
    mergePairs(setPairs, ownPairs, merged);
    const Strings got(merged.pairs.begin(), merged.pairs.end());
    SCOPED_TRACE(::testing::PrintToString(set) + " " + ::testing::PrintToString(own));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(merged.names[i], KeyVal(got[i]).Keyword());
    ASSERT_EQ(others(got), others(MergeSet(others(set), others(own))));
    for (std::string_view a : {"owner", "group"}) {
      std::vector<std::string> deciding;
      for (const Strings* list : {&set, &own}) {
        for (const std::string& p : *list)
          if (attribute(p) == a) deciding = {p};
      }
      Strings in;
      for (const std::string& p : got)
        if (attribute(p) == a) in.push_back(p);
      ASSERT_EQ(in, deciding) << a;
    }
  }
}

// The pairs in force after each line of a manifest's "/set" and "/unset"
// lines.
TEST(SetLinesTest, AddUpLineByLine) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Strings>> lines;  // name and fields
    Strings want;
  } cases[] = {
      {"a /set keeps what it does not name",
       {{"/set", {"type=dir", "uname=root", "gname=wheel", "mode=0755"}}, {"/set", {"uname=man"}}},
       {"type=dir", "uname=man", "gname=wheel", "mode=0755"}},
      {"new keywords follow",
       {{"/set", {"type=file"}}, {"/set", {"mode=0644", "type=dir"}}},
       {"type=dir", "mode=0644"}},
      {"a keyword's pairs go together",
       {{"/set", {"xattr.user.a=MQ==", "size=1", "xattr.user.b=Mg=="}},
        {"/set", {"xattr.user.c=Mw=="}}},
       {"xattr.user.c=Mw==", "size=1"}},
      {"an owner's other spelling replaces it",
       {{"/set", {"uid=0", "gid=0", "mode=0755"}}, {"/set", {"uname=man", "gname=man"}}},
       {"uname=man", "gname=man", "mode=0755"}},
      {"both spellings on one line stay",
       {{"/set", {"uname=root", "uid=0"}}, {"/set", {"mode=0755"}}},
       {"uname=root", "uid=0", "mode=0755"}},
      {"/unset removes the attributes it names",
       {{"/set", {"type=file", "uid=0", "gid=0", "mode=0644"}}, {"/unset", {"mode", "uname"}}},
       {"type=file", "gid=0"}},
      {"/unset all", {{"/set", {"type=file", "mode=0644"}}, {"/unset", {"all"}}}, {}},
      {"a bare /unset removes all", {{"/set", {"type=file"}}, {"/unset", {}}}, {}},
      {"a /set after /unset all starts anew",
       {{"/set", {"type=file", "mode=0644"}}, {"/unset", {"all"}}, {"/set", {"uid=0"}}},
       {"uid=0"}},
      {"other special lines change nothing",
       {{"/set", {"type=file"}}, {"/other", {"type=dir"}}},
       {"type=file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLines lines;
    for (const auto& [name, fields] : c.lines) {
      Entry e;
      e.Type = EntryType::SpecialType;
      e.Name = name;
      e.Keywords = fields;
      EXPECT_EQ(lines.follow(e), std::string_view(name) != "/other") << name;
    }
    const Strings got = lines.inForce() ? lines.inForce()->texts : Strings{};
    EXPECT_EQ(got, c.want);
  }
  Entry file;
  file.Type = EntryType::RelativeType;
  file.Name = "/set";
  SetLines lines;
  EXPECT_FALSE(lines.follow(file));
}

// The pairs in force for a line: the owner and the group are decided by
// their last pair, whichever spelling it has, in its place.
TEST(PairsInForceTest, TheLastOwnerPairDecides) {
  struct Case {
    Strings set;  // empty: no "/set" in force
    Strings own;
    Strings want;
  } cases[] = {
      {{"type=file", "uid=0", "gid=0"}, {"gname=shadow"}, {"type=file", "uid=0", "gname=shadow"}},
      {{"uid=0", "mode=0644"}, {"size=1", "uid=5"}, {"uid=5", "mode=0644", "size=1"}},
      {{"uname=root", "uid=0"}, {}, {"uid=0"}},
      {{}, {"uid=0", "size=1", "uname=root"}, {"size=1", "uname=root"}},
      {{}, {"uname=root", "uid=0", "gid=1"}, {"uid=0", "gid=1"}},
  };
  for (const Case& c : cases) {
    Entry e;
    e.Type = EntryType::RelativeType;
    e.Name = "f";
    e.Keywords = c.own;
    std::unique_ptr<SetInForce> set;
    if (!c.set.empty()) set = std::make_unique<SetInForce>(c.set);
    NamedPairs own, merged;
    const NamedPairs& got = pairsInForce(e, set.get(), own, merged);
    EXPECT_EQ(Strings(got.pairs.begin(), got.pairs.end()), c.want)
        << ::testing::PrintToString(c.set) << " " << ::testing::PrintToString(c.own);
  }
}

// Which pairs are compared: nlink=0 records nothing; time read as tar_time
// is compared when time or tar_time is selected; an object that records
// only its type is compared by type alone.
TEST(ResolvePairsTest, WhatIsCompared) {
  const Strings texts = {"type=dir", "nlink=0", "nlink=00", "time=5.5", "mode=0755"};
  NamedPairs pairs;  // views into texts
  pairs.assign(texts);
  std::vector<PairToCompare> out;
  for (const Strings& list :
       {Strings{"time", "type", "mode"}, Strings{"tar_time", "type", "mode"}}) {
    const KeywordCache known{KeywordSet(list)};
    resolvePairs(pairs, {}, known, /*wholeSeconds=*/true, out);
    ASSERT_EQ(out.size(), 3u) << list[0];
    EXPECT_EQ(out[1].comparedPair(), "tar_time=5.000000000");
    for (const PairToCompare& p : out) {
      EXPECT_EQ(judge(p, false), PairVerdict::kCompared) << p.pair;
      EXPECT_EQ(judge(p, true, /*onlyType=*/true),
                p.name == "type" ? PairVerdict::kCompared : PairVerdict::kPassedOver)
          << p.pair;
    }
  }
  const KeywordCache sizeOnly{KeywordSet({"size"})};
  resolvePairs(pairs, {}, sizeOnly, /*wholeSeconds=*/true, out);
  EXPECT_EQ(judge(out[1], false), PairVerdict::kPassedOver);
  resolvePairs(pairs, {}, KeywordCache{KeywordSet({"nlink"})}, false, out);
  for (const PairToCompare& p : out) EXPECT_NE(p.name, "nlink");
}

}  // namespace
}  // namespace vellum
