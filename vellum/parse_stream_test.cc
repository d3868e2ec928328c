// The streamed forms of the parser against the whole-manifest one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vellum/hierarchy.h"
#include "vellum/io.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"

namespace vellum {
namespace {

const std::vector<std::string> kManifests = {
    "",
    "#mtree\n/set type=file uid=0\n. type=dir mode=0755\n    a size=1 # note\n"
    "d type=dir\n    b \\\n  sha256=ab\n..\n..\n",
    "/set type=dir\nsub\n    f type=file\n..\n/unset all\n    g time=1.0 xattr.user.x=YQ==\n",
    "d type=dir\ne type=dir\n./a/b size=3\n/etc/x link=y\n  \t \n..\n.. extra\n"
    "    \xc2\xa0odd\xe2\x80\x80name=1 ig\n",
};

TEST(SpecReader, GivesTheEntriesParseSpecAppends) {
  for (const std::string& text : kManifests) {
    StringReader whole(text);
    auto dh = ParseSpec(whole);
    ASSERT_TRUE(dh.ok());
    const auto& want = dh.value()->Entries;

    StringReader streamed(text);
    SpecReader lines(streamed);
    std::vector<std::unique_ptr<Entry>> got;
    std::vector<bool> opened;
    for (;;) {
      auto e = lines.Next();
      ASSERT_TRUE(e.ok()) << e.error().message();
      if (!e.value()) break;
      got.push_back(std::move(e).value());
      opened.push_back(lines.Opened());
    }
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->String(), want[i]->String()) << text;
      EXPECT_EQ(got[i]->Pos, want[i]->Pos);
      EXPECT_EQ(got[i]->Type, want[i]->Type);
      // The same parent, by position; and a directory opened where the
      // next entries have it as parent.
      const int64_t wantParent = want[i]->Parent ? want[i]->Parent->Pos : -1;
      EXPECT_EQ(got[i]->Parent ? got[i]->Parent->Pos : -1, wantParent) << text << i;
      bool isParent = false;
      for (const auto& w : want) isParent = isParent || w->Parent == want[i].get();
      if (isParent) {
        EXPECT_TRUE(opened[i]) << text << i;
      }
    }
  }
}

TEST(UsedKeywords, AgreesWithCollectUsedKeywords) {
  for (const std::string& text : kManifests) {
    StringReader whole(text);
    auto dh = ParseSpec(whole);
    ASSERT_TRUE(dh.ok());
    StringReader streamed(text);
    auto used = UsedKeywords(streamed);
    ASSERT_TRUE(used.ok()) << used.error().message();
    EXPECT_EQ(used.value(), *CollectUsedKeywords(dh.value().get())) << text;
  }
  const std::string longLine(kMaxLineLength + 10, 'x');
  StringReader tooLong(longLine);
  EXPECT_FALSE(UsedKeywords(tooLong).ok());
}

// The quick look at a manifest's fields against the parse: for manifests
// without continued lines, it says "may" exactly when a name that the
// parse collects is unknown. Random lines of names, pairs, words, comments
// and every kind of white space.
TEST(MayNameUnknownKeyword, AgreesWithUsedKeywords) {
  const std::vector<std::string> pieces = {
      "a",      "..",     "/set",        "/unset", "#",         "#x",           "size=1",
      "bogus",  "tags=x", "xattr.u.k=1", "ig",     "optional",  "sha256=ab",    "=1",
      "time=1", " ",      "\t",          "\v",     "\xc2\xa0",  "\xe2\x80\x80", "\xe2\x80",
      "\xff",   "\\",     "\r",          "x.y",    "t\xc2\xa0", "size=a=b.c",   "bogus.z=1",
  };
  std::mt19937 random(15);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 4);
    for (int l = 0; l < lines; ++l) {
      std::string line;
      const int n = static_cast<int>(random() % 6);
      for (int i = 0; i < n; ++i) {
        line += pieces[random() % pieces.size()];
        if (random() % 2) line += ' ';
      }
      while (line.ends_with('\\')) line.pop_back();
      text += line + "\n";
    }
    StringReader looked(text);
    ErrorOr<bool> may = MayNameUnknownKeyword(looked);
    StringReader parsed(text);
    ErrorOr<std::vector<std::string>> used = UsedKeywords(parsed);
    // A ".." past the root ends the parse; the quick look does not parse.
    if (!used.ok() && used.error().message().ends_with("\"..\" past the root")) continue;
    ASSERT_TRUE(may.ok() && used.ok()) << text;
    EXPECT_EQ(may.value(), std::any_of(used.value().begin(), used.value().end(), IsUnknownKeyword))
        << text;
  }
}

}  // namespace
}  // namespace vellum
