// Runs the built tool on manifests from anywhere: standard input, compressed
// files and streams, and inputs that are no manifest at all (binary data,
// nothing listed, a ".." past the root), which must never pass silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::ProcessResult;
using testing::RunProcess;
using testing::RunVellum;

// Options that give a program data on its standard input.
testing::ProcessOptions fed(const std::string& data) {
  return {.input = data, .cwd = "", .env = {}};
}

// A tree of a file and a directory holding one, and its manifest with
// digests; every line is compared.
class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.File("a", "hello\n", 0644));
    ASSERT_TRUE(tree_.Dir("d", 0755));
    ASSERT_TRUE(tree_.File("d/f", "x", 0600));
    ProcessResult made = RunVellum({"-c", "-p", tree_.root(), "-k", "type,mode,sha256"});
    ASSERT_EQ(made.status, 0) << made.err;
    manifest_ = made.out;
    ProcessResult listed = RunVellum({"-f", save("plain", manifest_), "-list-used"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    used_ = listed.out.substr(listed.out.find('\n') + 1);
  }

  // The file name in the scratch directory, holding data.
  std::string save(const std::string& name, const std::string& data) const {
    testing::WriteFile(scratch_.Path(name), data);
    return scratch_.Path(name);
  }

  FixtureTree tree_, scratch_;
  std::string manifest_;
  std::string used_;  // the keywords it uses, as -list-used lists them
};

// The manifest read from standard input validates the tree, and sees a
// change; -list-used reads it too.
TEST_F(Input, StandardInput) {
  ProcessResult r = RunVellum({"-f", "-", "-p", tree_.root()}, fed(manifest_));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  ASSERT_TRUE(tree_.Mode("a", 0600));
  r = RunVellum({"-f", "-", "-p", tree_.root()}, fed(manifest_));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"a\": keyword \"mode\": expected 0644; got 0600\n");

  r = RunVellum({"-f", "-", "-list-used"}, fed(manifest_));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Keywords used in [-]:\n" + used_);

  // An archive and a manifest cannot both come from standard input.
  r = RunVellum({"-f", "-", "-T", "-"}, fed(manifest_));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(r.err), "-f - and -T - cannot both read standard input");
}

// A compressed manifest is recognised by its first bytes, in a file and on
// standard input, and decoded: by the tool's own decoders (gzip, bzip2, xz,
// lz4 frames) or libarchive's (zstd, legacy lz4). A damaged one fails with
// its decoder's error.
TEST_F(Input, CompressedManifests) {
  const std::vector<std::vector<std::string>> compressors = {{"gzip", "-c"}, {"bzip2", "-c"},
                                                             {"xz", "-c"},   {"zstd", "-c", "-q"},
                                                             {"lz4", "-c"},  {"lz4", "-l", "-c"}};
  int tried = 0;
  for (std::vector<std::string> command : compressors) {
    const std::string format = command[0];  // the decoder's errors begin with it
    const std::string program = testing::FindProgram(format);
    if (program.empty()) continue;
    SCOPED_TRACE(format + (command[1] == "-l" ? " legacy" : ""));
    ++tried;
    command[0] = program;
    ProcessResult packed = RunProcess(command, fed(manifest_));
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string file = save("spec.z", packed.out);
    ProcessResult r = RunVellum({"-f", file, "-p", tree_.root()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = RunVellum({"-f", "-", "-p", tree_.root()}, fed(packed.out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = RunVellum({"-f", file, "-list-used"});
    EXPECT_EQ(r.out, "Keywords used in [" + file + "]:\n" + used_);

    // Cut short, it is no manifest of the tree.
    const std::string cut = save("cut.z", packed.out.substr(0, packed.out.size() - 9));
    r = RunVellum({"-f", cut, "-p", tree_.root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testing::DiagnosticMessage(r.err).starts_with(format + ": ")) << r.err;
  }
  if (tried == 0) GTEST_SKIP() << "no compressor is installed";
}

// Data that is no text fails at once, never parsed line by line: a NUL
// byte anywhere, or too many bytes that are neither printable nor UTF-8 in
// the first 64 KiB. The line number tells where.
TEST_F(Input, BinaryDataIsNoManifest) {
  std::mt19937 rng(3);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng() | 0x80);
  const std::string text = "#mtree\n. type=dir\n";
  struct Case {
    const char* what;
    std::string data;
    std::string at;  // the diagnostic's end
  } cases[] = {
      {"random bytes", "\n\n" + noise, "(binary data at line 3)"},
      {"a NUL byte on line 2", text.substr(0, 9) + '\0' + text.substr(9),
       "(binary data at line 2)"},
      {"a NUL byte past the first 64 KiB",
       text + std::string(100000, '#') + "\n    a\n" + std::string(1, '\0'),
       "(binary data at line 5)"},
      {"a gzip stream of binary data", "", "(binary data at line 1)"},
  };
  if (const std::string gzip = testing::FindProgram("gzip"); !gzip.empty()) {
    cases[3].data = RunProcess({gzip, "-c"}, fed(noise)).out;
  }
  for (const Case& c : cases) {
    if (c.data.empty()) continue;
    SCOPED_TRACE(c.what);
    const std::string file = save("binary", c.data);
    ProcessResult r = RunVellum({"-f", file, "-p", tree_.root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(r.err), file + ": not a manifest " + c.at);
    r = RunVellum({"-f", "-", "-list-used"}, fed(c.data));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(r.err), "standard input: not a manifest " + c.at);
  }
  // Text in another encoding is still text, up to a third of its bytes.
  std::string latin1 = manifest_ + "# caf\xe9 na\xefve r\xe9sum\xe9\n";
  ProcessResult r = RunVellum({"-f", save("latin1", latin1), "-p", tree_.root()});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A manifest that lists no object would pass for any tree: it is refused,
// by both checks and on every way of reading it. -list-used lists nothing.
TEST_F(Input, NoEntriesIsAnError) {
  const std::string archive = scratch_.Path("a.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(archive, {testing::File("a", "x")}).ok());
  const struct {
    std::string text, used, usedLines;  // the json and the ndjson list
  } manifests[] = {
      {"", "[]", ""},
      {"#mtree\n# only comments\n\n/set type=file uid=0\n", "[\n    \"type\",\n    \"uid\"\n  ]",
       "\"type\"\n\"uid\"\n"},
  };
  for (const auto& [text, used, usedLines] : manifests) {
    SCOPED_TRACE(text);
    const std::string file = save("empty", text);
    const std::vector<std::vector<std::string>> runs = {
        {"-f", file, "-p", tree_.root()},
        {"-f", file, "-p", tree_.root(), "-k", "type"},
        {"-f", file, "-T", archive},
    };
    for (const std::vector<std::string>& args : runs) {
      ProcessResult r = RunVellum(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(testing::DiagnosticMessage(r.err), file + ": no entries in the manifest");
    }
    ProcessResult r = RunVellum({"-f", "-", "-p", tree_.root()}, fed(text));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::DiagnosticMessage(r.err), "standard input: no entries in the manifest");
    r = RunVellum({"-f", file, "-list-used", "-result-format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"" + file + "\": " + used + "\n}\n");
    r = RunVellum({"-f", file, "-list-used", "-result-format", "ndjson"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, usedLines);
  }
}

// A ".." with no directory open is an error with its line, whichever way
// the manifest is read and checked (mtree says "no parent node").
TEST_F(Input, DotDotPastTheRoot) {
  const std::string archive = scratch_.Path("a.tar");
  ASSERT_TRUE(
      testing::WriteArchiveFile(archive, {testing::Dir("./"), testing::File("a", "x")}).ok());
  const std::string text = manifest_ + "..\n";
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  const std::string want = "line " + std::to_string(lines) + ": \"..\" past the root";
  const std::string file = save("spec", text);
  const std::vector<std::vector<std::string>> runs = {
      {"-f", file, "-p", tree_.root()},
      {"-f", file, "-p", tree_.root(), "-k", "type"},
      {"-f", file, "-T", archive},
      {"-f", file, "-list-used"},
  };
  for (const std::vector<std::string>& args : runs) {
    ProcessResult r = RunVellum(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(r.err), want);
  }
  ProcessResult r = RunVellum({"-f", "-", "-p", tree_.root()}, fed(text));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(r.err), want);
}

}  // namespace
}  // namespace vellum::cli
