// Runs the built tool on trees where the way it works shows: one CPU or
// many give the same manifest and the same first error, a failed creation
// leaves no manifest that looks whole, and deep trees need neither long
// paths nor many descriptors.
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
// appended to the file out when out is not empty.
std::vector<std::string> command(std::vector<std::string> args, bool oneCpu, bool asUser,
                                 const std::string& out = "") {
  args.insert(args.begin(), kBinary);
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

// The first error a one-by-one walk meets is the one reported, and a
// manifest appended to a regular file is cut back to where it began.
TEST(Engine, FirstFailureIsTheSameOnOneCpuAndOnAll) {
  if (!canDropToOrdinaryUser()) GTEST_SKIP() << "running as root without setpriv";
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  FixtureTree tree;
  fillTree(tree);
  ASSERT_TRUE(tree.Mode("t2/s3/f17", 0));
  ASSERT_TRUE(tree.Mode("t4/s1/f2", 0));
  ASSERT_TRUE(tree.Mode("t3", 0));
  FixtureTree outDir;
  ASSERT_TRUE(outDir.Mode("", 0777));
  const std::string out = outDir.Path("out");

  struct Case {
    const char* keywords;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      // Contents are read: the unreadable file comes before the locked directory.
      {"type,sha256", "open " + tree.Path("t2/s3/f17") + ": Permission denied"},
      // Nothing read: the locked directory's listing fails first.
      {"type,size", "open " + tree.Path("t3") + ": Permission denied"},
  };
  for (const Case& c : cases) {
    for (bool oneCpu : {true, false}) {
      SCOPED_TRACE(std::string(c.keywords) + (oneCpu ? " on one CPU" : " on all CPUs"));
      const std::vector<std::string> args = {"-c", "-p", tree.root(), "-k", c.keywords};
      ProcessResult piped = RunProcess(command(args, oneCpu, true));
      EXPECT_EQ(piped.status, 1);
      EXPECT_EQ(testing::DiagnosticMessage(piped.err), c.diagnostic);

      std::ofstream(out) << "kept\n";
      ASSERT_EQ(chmod(out.c_str(), 0666), 0);
      ProcessResult toFile = RunProcess(command(args, oneCpu, true, out));
      EXPECT_EQ(toFile.status, 1);
      EXPECT_EQ(testing::DiagnosticMessage(toFile.err), c.diagnostic);
      EXPECT_EQ(readFile(out), "kept\n");
    }
  }

  // A run that succeeds appends its whole manifest.
  ASSERT_TRUE(tree.Mode("t3", 0755));
  std::ofstream(out) << "kept\n";
  ProcessResult ok =
      RunProcess(command({"-c", "-p", tree.root(), "-k", "type"}, false, false, out));
  EXPECT_EQ(ok.status, 0) << ok.err;
  const std::string appended = readFile(out);
  EXPECT_TRUE(appended.starts_with("kept\n#")) << appended.substr(0, 100);
  EXPECT_TRUE(appended.ends_with("\n..\n..\n"));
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
