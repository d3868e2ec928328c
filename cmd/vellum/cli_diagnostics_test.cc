// Runs the built tool on inputs it cannot use, and checks that each
// diagnostic names what it could not use: the archive, the member and byte
// where an archive breaks, the manifest line of a name that does not decode.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::BuildArchive;
using testing::File;
using testing::FixtureTree;
using testing::ProcessOptions;
using testing::ProcessResult;

TEST(Diagnostics, NameTheirObject) {
  FixtureTree work;
  ASSERT_TRUE(work.Dir("tree", 0755));
  auto write = [&](const std::string& name, const std::string& data) {
    const std::string path = work.Path(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  };
  // Members a (bytes 0-1023), b (1024-2047), c (2048-3071); a header's
  // checksum field starts 148 bytes into it.
  const std::string archive =
      BuildArchive({File("./a", "hello"), File("./b", "hello"), File("./c", "hello")});
  auto damaged = [&](size_t header) {
    std::string copy = archive;
    copy[header + 148] = '9';
    return copy;
  };
  const std::string text = write("text", "hello, this is not an archive\n");
  const std::string second = write("second.tar", damaged(1024));
  const std::string tar = write("ok.tar", archive);
  const std::string tree = work.Path("tree");
  const std::string badName = write("bad-name", ". type=dir\n    a size=5\n    b\\q size=5\n");
  // Physical lines count, a continued line by its first.
  const std::string continued =
      write("continued", "#mtree\n. type=dir \\\n  mode=0755\n\n    b\\q size=5\n");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string want;
  } cases[] = {
      {"no archive on standard input",
       {"-c", "-T", "-"},
       "not an archive\n",
       "standard input: Unrecognized archive format"},
      {"no archive in a file", {"-c", "-T", text}, "", text + ": Unrecognized archive format"},
      {"no archive to validate",
       {"-f", badName, "-T", text},
       "",
       text + ": Unrecognized archive format"},
      {"second header damaged",
       {"-c", "-T", second},
       "",
       R"(Damaged tar archive after member "./a" at byte 1024)"},
      {"third header damaged, validated",
       {"-f", badName, "-T", "-"},
       damaged(2048),
       R"(Damaged tar archive after member "./b" at byte 2048)"},
      {"bad name, directory",
       {"-f", badName, "-p", tree},
       "",
       R"(line 3: failed to decode: "b\\q")"},
      {"bad name, continued line before",
       {"-f", continued, "-p", tree},
       "",
       R"(line 5: failed to decode: "b\\q")"},
      {"bad name, archive", {"-f", badName, "-T", tar}, "", R"(line 3: failed to decode: "b\\q")"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testing::VellumBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.input = c.input;
    ProcessResult r = testing::RunProcess(argv, options);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(testing::DiagnosticMessage(r.err), c.want) << c.what << "\n" << r.err;
  }
}

}  // namespace
}  // namespace vellum::cli
