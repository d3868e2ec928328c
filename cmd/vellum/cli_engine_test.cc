// Runs the built tool on trees where the way it works shows: one CPU or
// many give the same manifest and the same warnings, and deep trees need
// neither long paths nor many descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::ProcessResult;
using testing::RunProcess;

const std::string& kBinary = testing::VellumBinary();

// The tool's command line, on the first CPU alone when oneCpu, as an
// ordinary user when asUser and the tests run as root, its standard output
// appended to the file out when out is not empty; tool is the binary run.
std::vector<std::string> command(std::vector<std::string> args, bool oneCpu, bool asUser,
                                 const std::string& out = "", const std::string& tool = kBinary) {
  args.insert(args.begin(), tool);
  if (oneCpu) args.insert(args.begin(), {"/usr/bin/taskset", "-c", "0"});
  if (asUser && geteuid() == 0) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  if (!out.empty()) {
    // sh runs the command with "$@" >> out.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" >>\"$0\"", out});
  }
  return args;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manifest text after its header comments, which hold the time.
std::string body(const std::string& manifest) {
  const size_t pos = manifest.find("\n# .\n");
  return pos == std::string::npos ? manifest : manifest.substr(pos + 1);
}

bool canDropToOrdinaryUser() { return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0; }

// 5 top directories of 5 subdirectories of 40 files, readable by anyone.
void fillTree(FixtureTree& tree) {
  ASSERT_TRUE(tree.Mode("", 0755));
  for (int t = 0; t < 5; ++t) {
    const std::string top = "t" + std::to_string(t);
    ASSERT_TRUE(tree.Dir(top, 0755));
    for (int s = 0; s < 5; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      ASSERT_TRUE(tree.Dir(dir, 0755));
      for (int f = 0; f < 40; ++f) {
        ASSERT_TRUE(tree.File(dir + "/f" + std::to_string(f), std::string(f * 100, 'x'), 0644));
      }
    }
  }
}

TEST(Engine, OneCpuAndAllCpusWriteTheSameManifest) {
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  FixtureTree tree;
  fillTree(tree);
  ASSERT_TRUE(tree.Symlink("t1/link", "s0/f3"));
  ASSERT_TRUE(tree.HardLink("t4/hard", "t1/s2/f9"));
  ASSERT_TRUE(tree.Fifo("t2/s1/fifo", 0600));
  for (const char* keywords : {"type,size,mode,nlink,link,uid,gid,time", "sha256,md5,cksum,sha1"}) {
    ProcessResult one = RunProcess(command({"-c", "-p", tree.root(), "-k", keywords}, true, false));
    ProcessResult all =
        RunProcess(command({"-c", "-p", tree.root(), "-k", keywords}, false, false));
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(body(all.out), body(one.out)) << keywords;
    EXPECT_NE(one.out.find("# t4/s4\n"), std::string::npos);

    // Validating with each manifest finds nothing, whatever the CPUs.
    FixtureTree specs;
    const std::string spec = specs.Path("spec");
    std::ofstream(spec) << all.out;
    for (bool oneCpu : {true, false}) {
      ProcessResult v = RunProcess(command({"-f", spec, "-p", tree.root()}, oneCpu, false));
      EXPECT_EQ(v.status, 0) << v.out << v.err;
      EXPECT_EQ(v.out, "");
    }
  }
}

// The messages of err's diagnostic lines, each "YYYY/MM/DD HH:MM:SS message".
std::vector<std::string> diagnostics(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    out.push_back(testing::DiagnosticMessage(line + "\n"));
  return out;
}

// True when each of got begins with the text of want at its place.
bool beginWithEach(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (!got[i].starts_with(want[i])) return false;
  return true;
}

// Objects that cannot be read are warnings, in the order a one-by-one run
// meets them, with status 1; the run goes on, so a manifest appended to a
// regular file is whole.
TEST(Engine, WarningsAreTheSameOnOneCpuAndOnAll) {
  if (!canDropToOrdinaryUser()) GTEST_SKIP() << "running as root without setpriv";
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  FixtureTree tree;
  fillTree(tree);
  // The ordinary user runs a copy of the tool: the build may lie in a
  // folder that only its owner can reach.
  FixtureTree bin;
  ASSERT_TRUE(bin.Mode("", 0755));
  const std::string tool = bin.Path("vellum");
  {
    std::ifstream from(kBinary, std::ios::binary);
    std::ofstream(tool, std::ios::binary) << from.rdbuf();
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  if (RunProcess(command({"-version"}, false, true, "", tool)).status != 0)
    GTEST_SKIP() << "the ordinary user cannot reach " << tool;

  FixtureTree outDir;
  ASSERT_TRUE(outDir.Mode("", 0777));
  const std::string out = outDir.Path("out");
  const std::string spec = outDir.Path("spec");
  struct Case {
    const char* keywords;
    std::vector<std::string> creation;    // the beginnings of the warnings
    std::vector<std::string> validation;  // the warnings
  };
  const std::string t3 = "lstat t3/s0: Permission denied; the entries below t3 are not checked";
  const std::vector<Case> cases = {
      // Contents are read: the unreadable files warn too.
      {"type,sha256",
       {"open " + tree.Path("t2/s3/f17") + ": Permission denied",
        "open " + tree.Path("t3") + ": Permission denied",
        "open " + tree.Path("t4/s1/f2") + ": Permission denied"},
       {"open t2/s3/f17: Permission denied", t3, "open t4/s1/f2: Permission denied"}},
      // Nothing read: only the locked directory.
      {"type,size", {"open " + tree.Path("t3") + ": Permission denied"}, {t3}},
  };
  for (const Case& c : cases) {
    // The manifest of the whole tree, to validate it with.
    ProcessResult whole =
        RunProcess(command({"-c", "-p", tree.root(), "-k", c.keywords}, false, false, "", tool));
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::ofstream(spec) << whole.out;
    ASSERT_EQ(chmod(spec.c_str(), 0644), 0);

    ASSERT_TRUE(tree.Mode("t2/s3/f17", 0));
    ASSERT_TRUE(tree.Mode("t4/s1/f2", 0));
    ASSERT_TRUE(tree.Mode("t3", 0));
    std::string oneCpuManifest;
    for (bool oneCpu : {true, false}) {
      SCOPED_TRACE(std::string(c.keywords) + (oneCpu ? " on one CPU" : " on all CPUs"));
      const std::vector<std::string> args = {"-c", "-p", tree.root(), "-k", c.keywords};
      ProcessResult piped = RunProcess(command(args, oneCpu, true, "", tool));
      EXPECT_EQ(piped.status, 1);
      EXPECT_TRUE(beginWithEach(diagnostics(piped.err), c.creation)) << piped.err;
      EXPECT_NE(piped.out.find("# t4/s4\n"), std::string::npos);
      if (oneCpu) oneCpuManifest = body(piped.out);
      EXPECT_EQ(body(piped.out), oneCpuManifest);

      std::ofstream(out) << "kept\n";
      ASSERT_EQ(chmod(out.c_str(), 0666), 0);
      ProcessResult toFile = RunProcess(command(args, oneCpu, true, out, tool));
      EXPECT_EQ(toFile.status, 1);
      EXPECT_EQ(diagnostics(toFile.err).size(), c.creation.size()) << toFile.err;
      const std::string appended = readFile(out);
      EXPECT_TRUE(appended.starts_with("kept\n#")) << appended.substr(0, 100);
      EXPECT_TRUE(appended.ends_with("\n..\n..\n"));

      ProcessResult checked =
          RunProcess(command({"-f", spec, "-p", tree.root()}, oneCpu, true, "", tool));
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.out, "");
      EXPECT_EQ(diagnostics(checked.err), c.validation) << checked.err;
    }
    ASSERT_TRUE(tree.Mode("t2/s3/f17", 0644));
    ASSERT_TRUE(tree.Mode("t4/s1/f2", 0644));
    ASSERT_TRUE(tree.Mode("t3", 0755));
  }
}

// Nested below the root through descriptors: the paths are longer than
// PATH_MAX, and the tool runs with few descriptors to spare.
TEST(Engine, DeepTreeWithFewDescriptors) {
  constexpr int kLevels = 3000;
  FixtureTree tree;
  int fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(fd, "dd", 0755), 0);
    const int next = openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "abc", 3), 3);
  close(f);
  close(fd);

  for (bool oneCpu : {true, false}) {
    std::vector<std::string> args =
        command({"-c", "-p", tree.Path("dd"), "-k", "type,sha256"}, oneCpu, false);
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n 40 && exec \"$@\"", "sh"});
    ProcessResult r = RunProcess(args);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
    std::string closing;
    for (int i = 0; i < kLevels; ++i) closing += "..\n";
    EXPECT_TRUE(r.out.ends_with(
        "    f sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n" +
        closing))
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);

    // And the tree validates against its manifest.
    FixtureTree specs;
    const std::string spec = specs.Path("spec");
    std::ofstream(spec) << r.out;
    args = command({"-f", spec, "-p", tree.Path("dd")}, oneCpu, false);
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n 40 && exec \"$@\"", "sh"});
    ProcessResult v = RunProcess(args);
    EXPECT_EQ(v.status, 0) << v.out.substr(0, 300) << v.err.substr(0, 300);
    EXPECT_EQ(v.out, "");
  }
  // FixtureTree removes by path, which these paths are too long for.
  ASSERT_EQ(std::system(("rm -rf '" + tree.Path("dd") + "'").c_str()), 0);
}

}  // namespace
}  // namespace vellum::cli
