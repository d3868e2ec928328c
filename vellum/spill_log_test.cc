#include "vellum/spill_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/fixture_tree.h"
#include "vellum/result.h"

namespace vellum {
namespace {

// Sets TMPDIR for the scope of a test.
class TemporaryDirectoryIs {
 public:
  explicit TemporaryDirectoryIs(const std::string& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectoryIs() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

std::vector<std::string> replayed(const SpillLog& log) {
  std::vector<std::string> out;
  Error err = log.Replay([&](std::string_view r) {
    out.emplace_back(r);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Records of every size come back whole and in order, whether they stayed
// in memory or went to the file part-way, and however often they are read.
TEST(SpillLog, GivesBackWhatItTookInOrderAcrossTheSpill) {
  testing::FixtureTree work;
  TemporaryDirectoryIs tmp(work.root());
  std::vector<std::string> records = {"", "a", std::string(200, 'b'), std::string(3 << 20, 'c')};
  for (int i = 0; i < 5000; ++i) records.push_back("record " + std::to_string(i));
  records.push_back(std::string(1, '\0') + "\xff\x80");
  struct Case {
    size_t budget;
    bool spills;
  } cases[] = {{size_t{64} << 20, false}, {2 << 20, true}, {100, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    SpillLog log(std::make_shared<SpillBudget>(c.budget));
    for (const std::string& r : records) ASSERT_TRUE(log.Append(r).ok());
    EXPECT_EQ(log.Spilled(), c.spills);
    EXPECT_EQ(log.Records(), records.size());
    EXPECT_EQ(replayed(log), records);
    EXPECT_TRUE(log.Append("after").ok());
    records.push_back("after");
    EXPECT_EQ(replayed(log), records);
    records.pop_back();
    // The file has no name: nothing is left behind in the directory.
    EXPECT_EQ(testing::CountNames(work.root()), 0u);
  }
}

// Logs that share a budget spill once their records together pass it; a
// log that goes holds no share of it any more.
TEST(SpillLog, SharesOneBudget) {
  testing::FixtureTree work;
  TemporaryDirectoryIs tmp(work.root());
  auto budget = std::make_shared<SpillBudget>(1000);
  const std::string record(300, 'r');
  {
    SpillLog first(budget);
    ASSERT_TRUE(first.Append(record).ok());
    ASSERT_TRUE(first.Append(record).ok());
    SpillLog second(budget);
    ASSERT_TRUE(second.Append(record).ok());
    EXPECT_FALSE(second.Spilled());
    ASSERT_TRUE(second.Append(record).ok());
    EXPECT_TRUE(second.Spilled());
    EXPECT_FALSE(first.Spilled());
  }
  SpillLog later(budget);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(later.Append(record).ok());
  EXPECT_FALSE(later.Spilled());
}

// A spill that cannot be made says where, and the log takes nothing more.
TEST(SpillLog, AFailedSpillIsAnErrorThatStays) {
  TemporaryDirectoryIs tmp("/nonexistent/tmp");
  SpillLog log(std::make_shared<SpillBudget>(10));
  EXPECT_TRUE(log.Append("short").ok());
  const Error err = log.Append("past the budget");
  EXPECT_EQ(err.message(),
            "create a temporary file in /nonexistent/tmp: No such file or directory");
  EXPECT_EQ(log.Append("more").message(), err.message());
  EXPECT_EQ(log.Replay([](std::string_view) { return Error(); }).message(), err.message());
}

// A result read back from its files is the result it was given: paths that
// share a front, are prefixes of each other or empty, a path that could not
// be had, warnings among failures.
TEST(SpillLog, AResultSpilledReadsBackAsKept) {
  testing::FixtureTree work;
  TemporaryDirectoryIs tmp(work.root());
  Entry root, dir, file, bad;
  root.Name = ".";
  dir.Name = "d\\040x";
  dir.Parent = &root;
  file.Name = "f";
  file.Parent = &dir;
  bad.Name = "b\\q";
  bad.Parent = &dir;
  const std::vector<Failure> failures = {{"d x/f", "size", "1", "2"},
                                         {"d x", "mode", "0755", "0700"},
                                         {"", "uid", "", "0"},
                                         {"d x/f/g", "link", "a", "b\n"}};
  for (size_t budget : {SpillBudget::kDefaultBytes, size_t{0}}) {
    SCOPED_TRACE(budget);
    Result r(/*keepEntryJSON=*/budget == 0, budget);
    for (size_t i = 0; i < failures.size(); ++i) {
      ASSERT_TRUE(r.AddFailure(failures[i]).ok());
      ASSERT_TRUE(r.AddWarning({"w" + std::to_string(i), "message", i + 1}).ok());
    }
    for (const Entry* e : {&file, &dir, &bad, &root}) ASSERT_TRUE(r.AddMissing(*e).ok());
    ASSERT_TRUE(r.AddExtra(file).ok());
    EXPECT_TRUE(r.KeepError().ok());
    ASSERT_EQ(r.Failures().size(), failures.size());
    for (size_t i = 0; i < failures.size(); ++i) {
      EXPECT_EQ(r.Failures()[i].String(), failures[i].String());
      EXPECT_EQ(r.Warnings()[i].Path, "w" + std::to_string(i));
      EXPECT_EQ(r.Warnings()[i].failuresBefore, i + 1);
    }
    const std::vector<ReportedEntry> missing = r.Missing();
    ASSERT_EQ(missing.size(), 4u);
    EXPECT_EQ(missing[0].Path, "d x/f");
    EXPECT_EQ(missing[1].Path, "d x");
    EXPECT_EQ(missing[2].PathError.message(), R"(failed to decode: "b\\q")");
    EXPECT_EQ(missing[3].Path, ".");
    EXPECT_EQ(missing[0].JSON.empty(), budget != 0);
    EXPECT_EQ(r.Extra().size(), 1u);
    EXPECT_EQ(r.Extra()[0].Path, "d x/f");
  }
}

}  // namespace
}  // namespace vellum
