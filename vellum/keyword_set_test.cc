/*
 * Checks KeywordSet against a plain list-based selection and against the keyword table. The first
 * test crosses sample lists with every name in the table and some names outside it; the others pin
 * down what the set keeps of its input, how has differs from selects, the two extremes of
 * everything and nothing, and which kinds of reading a set reports.
 */
#include "vellum/keyword_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vellum/contents.h"
#include "vellum/keywords.h"

namespace vellum {
namespace {

using Names = std::vector<std::string>;

// The selection the checks made before the set: a null list selects every
// name, a list its names and the other names of their rows.
bool oldKeywordSelected(std::string_view name, const Names* keywords) {
  // Works on names alone, without rows or bits, which makes it an independent answer to compare
  // the set with.
  if (keywords == nullptr) return true;
  std::string_view canonical = CanonicalKeyword(name);
  return std::any_of(keywords->begin(), keywords->end(), [&](const std::string& k) {
    return k == name || CanonicalKeyword(k) == canonical;
  });
}

// The lists cover the empty set, either name of a shared row, unknown names, a repeated name,
// value-less words and wrong case. Lookup is case-sensitive, so "MD5" and "Size" count as unknown.
const Names kLists[] = {
    {},
    {"md5"},
    {"md5digest", "size"},
    {"rmd160"},
    {"ripemd160digest"},
    {"xattrs"},
    {"bogus", "size"},
    {"ignore", "device"},
    {"time", "time"},
    {"tar_time"},
    {"type", "uid", "gid", "mode", "sha256", "cksum"},
    {"MD5", "Size", ""},
};

TEST(KeywordSetTest, SelectsAsTheChecksDid) {
  std::vector<std::string> probes;
  for (const KeywordRow& row : KeywordRows())
    for (std::string_view name : row.names)
      if (!name.empty()) probes.emplace_back(name);
  // These have no row, so they take the path in selects that compares spellings; "bogus" and "MD5"
  // are also in some of the lists, so both outcomes occur.
  for (const char* name : {"bogus", "BOGUS", "MD5", "Size", "", "xattr.a"}) probes.push_back(name);
  for (const Names& list : kLists) {
    const KeywordSet set(list);
    for (const std::string& name : probes) {
      EXPECT_EQ(set.selects(name), oldKeywordSelected(name, &list))
          << name << " in " << ::testing::PrintToString(list);
      // The two overloads must agree: one looks the row up by name, the other is handed it.
      if (const KeywordRow* row = FindKeyword(name)) {
        EXPECT_EQ(set.selects(*row), set.selects(name)) << name;
      }
    }
    // The set answers from its mask of kinds; the expected value asks each name of the list
    // separately.
    EXPECT_EQ(set.readsContents(), std::any_of(list.begin(), list.end(),
                                               [](const auto& k) { return ReadsContents(k); }));
  }
  const KeywordSet all = KeywordSet::All();
  for (const std::string& name : probes) EXPECT_TRUE(all.selects(name)) << name;
}

TEST(KeywordSetTest, KeepsTheNamesAsGiven) {
  const Names given = {"sha256", "bogus", "size", "sha256", "sha256digest", "type"};
  const KeywordSet set(given);
  EXPECT_FALSE(set.all());
  EXPECT_EQ(set.names(), given);
  ASSERT_EQ(set.rows().size(), given.size());
  for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(set.rows()[i], FindKeyword(given[i]));
  EXPECT_EQ(set.rows()[1], nullptr);  // unknown, kept for its error where it is used
  // "sha256" and "sha256digest" are two names of one row, so both positions hold the same pointer.
  EXPECT_EQ(set.rows()[0], set.rows()[4]);
  EXPECT_EQ(set.listOrNull(), &set.names());

  // Copies share what was resolved.
  const KeywordSet copy = set;
  // Equal addresses, not just equal contents, show that the copy did not duplicate the names.
  EXPECT_EQ(&copy.names(), &set.names());
}

TEST(KeywordSetTest, HasIsExact) {
  const KeywordSet set(Names{"time", "md5", "bogus"});
  EXPECT_TRUE(set.has("time"));
  // "time" and "tar_time" have rows of their own, so neither stands for the other, while "md5" and
  // "md5digest" share one: selects accepts the second name and has does not.
  EXPECT_FALSE(set.has("tar_time"));
  EXPECT_TRUE(set.has("md5"));
  EXPECT_FALSE(set.has("md5digest"));
  EXPECT_TRUE(set.selects("md5digest"));
  EXPECT_TRUE(set.has("bogus"));
  EXPECT_FALSE(set.has("Time"));
  // All() stores no names, so an exact question is answered with false even though it selects
  // everything.
  EXPECT_FALSE(KeywordSet::All().has("time"));
}

TEST(KeywordSetTest, AllAndNone) {
  const KeywordSet all = KeywordSet::All();
  EXPECT_TRUE(all.all());
  EXPECT_TRUE(all.names().empty());
  EXPECT_EQ(all.listOrNull(), nullptr);
  EXPECT_TRUE(all.readsContents());
  EXPECT_TRUE(all.reads(KeywordReads::kObject));

  const KeywordSet none;
  EXPECT_FALSE(none.all());
  EXPECT_FALSE(none.selects("size"));
  EXPECT_FALSE(none.readsContents());
  // An empty set must give a pointer to an empty list, since null means every keyword.
  EXPECT_NE(none.listOrNull(), nullptr);
}

TEST(KeywordSetTest, ReadsWhatItsKeywordsRead) {
  struct Case {
    Names names;
    std::vector<KeywordReads> reads;
  } cases[] = {
      {{"size", "type"}, {KeywordReads::kStat}},
      {{"uname", "link"}, {KeywordReads::kOwners, KeywordReads::kLinkTarget}},
      {{"xattrs", "rmd160"}, {KeywordReads::kObject, KeywordReads::kContents}},
      {{"flags", "cksum", "ignore"},
       {KeywordReads::kObject, KeywordReads::kContents, KeywordReads::kNothing}},
      {{"bogus"}, {}},
  };
  // Each set is asked about all of these kinds, so a bit set beyond the expected ones fails as
  // well. "ignore" has a row that reads nothing and therefore reports kNothing; "bogus" has no row
  // and reports no kind, not even that one.
  const KeywordReads kinds[] = {KeywordReads::kNothing, KeywordReads::kStat,
                                KeywordReads::kOwners,  KeywordReads::kContents,
                                KeywordReads::kObject,  KeywordReads::kLinkTarget};
  for (const Case& c : cases) {
    const KeywordSet set(c.names);
    for (KeywordReads k : kinds) {
      const bool want = std::find(c.reads.begin(), c.reads.end(), k) != c.reads.end();
      EXPECT_EQ(set.reads(k), want) << ::testing::PrintToString(c.names) << static_cast<int>(k);
    }
  }
}

}  // namespace
}  // namespace vellum
