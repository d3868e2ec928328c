// Runs the built tool as on a live system: an object it cannot read is
// warned about while the run goes on, -x stays on the root's file system and
// -X leaves out what its patterns match.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::ProcessResult;
using testing::RunVellum;

constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The tool run as an ordinary user: as root through setpriv as nobody,
// since root reads files without read permission.
ProcessResult asOrdinaryUser(std::vector<std::string> args) {
  args.insert(args.begin(), testing::VellumBinary());
  if (geteuid() == 0) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return testing::RunProcess(args);
}

// The manifest's lines without its comments, which name the tree.
std::string uncommented(const std::string& manifest) {
  std::string out;
  for (size_t start = 0; start < manifest.size();) {
    const size_t end = std::min(manifest.find('\n', start), manifest.size());
    if (manifest[start] != '#') out.append(manifest, start, end + 1 - start);
    start = end + 1;
  }
  return out;
}

std::string save(const FixtureTree& dir, const std::string& name, const std::string& text) {
  testing::WriteFile(dir.Path(name), text);
  return dir.Path(name);
}

// An unreadable file is a warning: its line is written with what could be
// read, the rest is complete, and the status is 1 though nothing differs.
TEST(Warnings, AnUnreadableFileIsWarnedAboutAndTheRunGoesOn) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running as root without setpriv to drop the privilege";
  FixtureTree tree, work;
  ASSERT_TRUE(tree.Mode("", 0755));
  ASSERT_TRUE(work.Mode("", 0755));
  ASSERT_TRUE(tree.File("a", "abc", 0644));
  ASSERT_TRUE(tree.File("locked", "x", 0));

  ProcessResult made = asOrdinaryUser({"-c", "-p", tree.root(), "-k", "type,sha256"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(made.err),
            "open " + tree.Path("locked") + ": Permission denied");
  EXPECT_TRUE(
      made.out.ends_with("\n    a sha256digest=" + std::string(kAbcSHA256) + "\n    locked \n..\n"))
      << made.out;

  ProcessResult full = RunVellum({"-c", "-p", tree.root(), "-k", "type,sha256"});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string spec = save(work, "spec", full.out);
  // A validation names objects from the root, as its reports do.
  const std::string warning = "open locked: Permission denied";
  ProcessResult r = asOrdinaryUser({"-f", spec, "-p", tree.root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::DiagnosticMessage(r.err), warning);
  // Scripts find the warning in the report too.
  r = asOrdinaryUser({"-f", spec, "-p", tree.root(), "-result-format", "ndjson"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"path":"locked","kind":"warning","message":")" + warning + "\"}\n");
  EXPECT_EQ(testing::DiagnosticMessage(r.err), warning);
}

// The patterns of -X, matched as mtree(8) matches them: a basename pattern,
// a path pattern and an excluded directory, which takes its subtree along;
// in creation and validation, of a directory and of an archive.
TEST(Excludes, LeaveObjectsOutEverywhere) {
  FixtureTree tree, work;
  ASSERT_TRUE(tree.Mode("", 0755));
  ASSERT_TRUE(tree.File("a", "", 0644));
  ASSERT_TRUE(tree.File("a.o", "", 0644));
  ASSERT_TRUE(tree.Dir("d", 0755));
  ASSERT_TRUE(tree.File("d/keep", "", 0644));
  ASSERT_TRUE(tree.File("d/drop", "", 0644));
  ASSERT_TRUE(tree.Dir("cache", 0755));
  ASSERT_TRUE(tree.File("cache/x", "", 0644));
  const std::string patterns = save(work, "excludes", "# left out\n*.o\n./d/drop\ncache\n");
  const std::string archive = work.Path("t.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(
                  archive, {testing::Dir("./"), testing::File("./a", ""),
                            testing::File("./a.o", ""), testing::Dir("./d/"),
                            testing::File("./d/keep", ""), testing::File("./d/drop", ""),
                            testing::Dir("./cache/"), testing::File("./cache/x", "")})
                  .ok());
  // What each creation lists.
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"-p", tree.root()}, std::vector<std::string>{"-T", archive}}) {
    std::vector<std::string> args = {"-c", "-k", "type", "-X", patterns};
    args.insert(args.end(), source.begin(), source.end());
    ProcessResult r = RunVellum(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string lines = uncommented(r.out);
    EXPECT_EQ(lines.find(".o"), std::string::npos) << r.out;
    EXPECT_EQ(lines.find("drop"), std::string::npos) << r.out;
    EXPECT_EQ(lines.find("cache"), std::string::npos) << r.out;
    EXPECT_NE(lines.find("    keep"), std::string::npos) << r.out;
  }
  // The patterns know the root as ".": excluded, it leaves the header alone,
  // of a tree as of an archive.
  const std::string root = save(work, "root", ".\n");
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"-p", tree.root()}, std::vector<std::string>{"-T", archive}}) {
    std::vector<std::string> args = {"-c", "-X", root};
    args.insert(args.end(), source.begin(), source.end());
    ProcessResult r = RunVellum(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(uncommented(r.out), "") << r.out;
  }

  // A manifest naming what is left out: neither compared nor missing, and
  // what the patterns match is not extra.
  const std::string spec = save(work, "spec",
                                ". type=dir\n    a type=file\n    gone.o type=file\n"
                                "d type=dir\n    keep type=file\n    drop type=link\n..\n"
                                "cache type=dir\n    y type=file\n..\n");
  ASSERT_TRUE(tree.File("new.o", "", 0644));
  ProcessResult r = RunVellum({"-f", spec, "-p", tree.root(), "-X", patterns});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = RunVellum({"-f", spec, "-T", archive, "-X", patterns});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Without the patterns, all of it differs.
  r = RunVellum({"-f", spec, "-p", tree.root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("gone.o missing\n"), std::string::npos) << r.out;
}

// -x: a file system mounted inside the tree is not entered. Its directory's
// own line is written; what a manifest lists below it is out of scope.
TEST(OneFileSystem, AMountInsideTheTreeIsNotEntered) {
  FixtureTree tree, work;
  ASSERT_TRUE(tree.Mode("", 0755));
  ASSERT_TRUE(tree.File("a", "", 0644));
  ASSERT_TRUE(tree.Dir("mnt", 0755));
  const std::string spec = save(work, "spec",
                                ". type=dir\n    a type=file\n"
                                "mnt type=dir\n    inside type=file\n    gone type=file\n..\n");
  if (::mount("vellum-test", tree.Path("mnt").c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  testing::WriteFile(tree.Path("mnt/inside"), "x");
  const ProcessResult made = RunVellum({"-c", "-x", "-p", tree.root(), "-k", "type"});
  const ProcessResult scoped = RunVellum({"-f", spec, "-x", "-p", tree.root()});
  const ProcessResult whole = RunVellum({"-f", spec, "-p", tree.root()});
  ::umount(tree.Path("mnt").c_str());  // before anything can end the test

  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\nmnt type=dir\n"), std::string::npos) << made.out;
  EXPECT_EQ(uncommented(made.out).find("inside"), std::string::npos) << made.out;
  EXPECT_EQ(scoped.out + scoped.err, "");
  EXPECT_EQ(scoped.status, 0);
  EXPECT_EQ(whole.out, "mnt/gone missing\n");
  EXPECT_EQ(whole.status, 1);
}

}  // namespace
}  // namespace vellum::cli
