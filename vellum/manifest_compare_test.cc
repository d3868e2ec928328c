/*
 * Feeds pairs of small manifests through CompareManifests, the first text playing the manifest and
 * the second the tree, and checks the outcome as a list of strings, so the order of failures,
 * missing and extra objects is asserted too. One test runs a table with default options; the other
 * runs a single pair with excludes and reportExtra varied.
 */
#include "vellum/manifest_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/manifests.h"
#include "vellum/excludes.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

// The differences as text: the failures, then what is missing and extra.
Strings compare(const std::string& a, const std::string& b, const CheckOptions& options = {}) {
  std::unique_ptr<DirectoryHierarchy> manifest = testing::ParseText(a);
  std::unique_ptr<DirectoryHierarchy> tree = testing::ParseText(b);
  // Entries in Missing link into manifest, so the result is turned into text while both
  // hierarchies are still alive.
  return testing::OutcomeTexts(CompareManifests(*manifest, *tree, KeywordSet::All(), options));
}

// What the checks of a tree share is run by the checks' own table; these
// are what only two manifests can differ in.
TEST(CompareManifestsTest, FormsKeywordsAndExtras) {
  const std::string relative =
      "/set type=file uid=0 mode=0644\n"
      ". type=dir mode=0755\n"
      "    a\\040b size=3 time=1500000000.250000000\n"
      "d type=dir\n"
      "    f size=0\n"
      "..\n";
  // In the time case, c wants 1500000001.25 and the tree records 1500000000: compared at whole
  // seconds they differ, and the failure names tar_time. b's 1500000000.9 is cut to 1500000000 and
  // matches.
  struct Case {
    const char* what;
    std::string a, b;
    Strings want;
  } cases[] = {
      {"relative lines and full paths of another writer, names spelled otherwise",
       relative,
       "./a\\sb type=file uid=0 mode=644 size=03 time=1500000000.250000000\n"
       "./d/f type=file uid=0 mode=0644 size=0\n",
       {}},
      {"a keyword only one records is not compared; type always is",
       relative,
       "./a\\040b mode=0600 sha256digest=00\n"
       "./d type=dir uid=5\n"
       "./d/f type=link mode=0644\n",
       {R"("a b": keyword "type": expected file; got )",
        R"("a b": keyword "mode": expected 0644; got 0600)",
        R"("d": keyword "uid": expected 0; got 5)",
        R"("d/f": keyword "type": expected file; got link)"}},
      {"time and tar_time meet at whole seconds",
       "a type=file time=1500000000.250000000\nb type=file tar_time=1500000000.000000000\n"
       "c type=file time=1500000001.250000000\n",
       "a type=file tar_time=1500000000.000000000\nb type=file time=1500000000.900000000\n"
       "c type=file tar_time=1500000000.000000000\n",
       {R"("c": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)"}},
      {"extras by full path, per listed directory in line order, names in byte order",
       relative,
       "./z type=file\n./d/f type=file\n./d/e type=dir\n./d/e/deep type=file\n"
       "./a\\040b type=file\n./b type=file\n./d/c type=file\n",
       {"extra b", "extra z", "extra d/c", "extra d/e"}},
      {"missing below a missing directory, not below an optional one",
       ". type=dir\n    x type=dir\n        y\n    ..\n    o type=dir optional\n        p\n    "
       "..\n",
       ". type=dir\n",
       {"missing x", "missing x/y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(compare(c.a, c.b), c.want) << c.what;
}

TEST(CompareManifestsTest, ExcludedObjectsAndNoExtras) {
  const std::string a = ". type=dir\n    keep type=file\n    gone.o type=file\nd type=dir\n..\n";
  const std::string b = "./keep type=file\n./new.o type=file\n./d/x type=file\n./new type=file\n";
  // b has no line for d, but d/x implies the directory, so d is found and d/x is extra. new comes
  // before new.o by byte order, though b lists it last.
  EXPECT_EQ(compare(a, b), (Strings{"missing gone.o", "extra new", "extra new.o", "extra d/x"}));

  const ExcludePatterns patterns = ExcludePatterns::Parse("*.o\n./d\n");
  CheckOptions options;
  options.excludes = &patterns;
  // d/x is dropped through its parent: b has no line for d, so the walk up from d/x tests d as
  // well and finds it excluded.
  EXPECT_EQ(compare(a, b, options), (Strings{"extra new"}));
  options.reportExtra = false;
  EXPECT_EQ(compare(a, b, options), Strings{});
}

}  // namespace
}  // namespace vellum
