#include "vellum/rules.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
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

TEST(MergePairsTest, AgreesWithMergeSet) {
  // Repeated keywords, the xattr family, bare words and the empty pair.
  const char* const pairs[] = {"uid=0",   "uid=1",  "gid=0",     "size=1",  "xattr.a=1",
                               "xattr=2", "flags",  "nochange",  "",        "=1",
                               " mode=1", "mode=2", "type=file", "type=dir"};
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
    const Strings want = MergeSet(set, own);
    ASSERT_EQ(Strings(merged.pairs.begin(), merged.pairs.end()), want)
        << ::testing::PrintToString(set) << " " << ::testing::PrintToString(own);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(merged.names[i], KeyVal(want[i]).Keyword());
  }
}

}  // namespace
}  // namespace vellum
