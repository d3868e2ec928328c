// Runs cut short: by a signal, by a full file, by memory running out. Each
// leaves no partial manifest behind and says so in its status. And what a
// check finds past its memory goes to a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;

// What the output file holds before each run: a run appends after it and
// must leave it exactly so when cut short.
constexpr char kBefore[] = "kept from before\n";

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct SignalledRun {
  bool signalled = false;
  int signal = 0;        // the signal that ended it, when signalled
  std::string terminal;  // what it wrote to its standard error, a terminal
};

// Reads what the terminal shows until the tool has closed it.
void drain(int master, std::string& terminal) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    terminal.append(buf, static_cast<size_t>(n));
  }
}

// Reads the terminal until its text holds want or the time runs out.
bool awaitText(int master, std::string& terminal, const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (terminal.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    terminal.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs the tool with args, standard error on a pseudo-terminal, standard
// input from feed (a pipe kept open until the end) and standard output
// appended to outPath. Once the progress line shows and ready() holds, it
// sends sig.
SignalledRun runAndSignal(const std::vector<std::string>& args, const std::string& outPath,
                          const std::string& feed, int sig, bool (*ready)(const std::string&)) {
  SignalledRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  int input[2];
  if (::pipe(input) != 0) return run;
  std::vector<const char*> argv = {testing::VellumBinary().c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_APPEND);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    for (int fd : {input[0], input[1], out, slave, master}) ::close(fd);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(slave);
  if (!feed.empty()) {
    EXPECT_EQ(::write(input[1], feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
  }
  EXPECT_TRUE(awaitText(master, run.terminal, " objects, ")) << run.terminal;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready(outPath) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ready(outPath));
  ::kill(pid, sig);
  drain(master, run.terminal);
  ::close(master);
  ::close(input[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.signalled = WIFSIGNALED(wstatus);
  run.signal = run.signalled ? WTERMSIG(wstatus) : 0;
  return run;
}

// A tree whose manifest is long under way, past the writer's buffer, when
// the walk reaches a file that takes many seconds to digest (a sparse one).
void slowTree(FixtureTree& tree) {
  ASSERT_TRUE(tree.Dir("t", 0755));
  for (int i = 0; i < 12000; ++i) {
    const std::string name = "t/a" + std::to_string(100000 + i);
    const int fd = ::open(tree.Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const int fd = ::open(tree.Path("t/zz-sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
}

bool pastTheStart(const std::string& out) {
  return sizeOf(out) > static_cast<off_t>(sizeof kBefore - 1);
}
bool anyTime(const std::string&) { return true; }

// The first part of an archive whose end never comes.
std::string archiveStart() {
  std::vector<testing::Member> members = {testing::Dir("./")};
  for (int i = 0; i < 50; ++i)
    members.push_back(testing::File("./f" + std::to_string(i), std::string(1000, 'x')));
  std::string archive = testing::BuildArchive(members);
  archive.resize(archive.size() - 1024);  // no end-of-archive blocks
  return archive;
}

TEST(Faults, EachStopSignalCutsTheManifestBackErasesTheLineAndEndsByItself) {
  FixtureTree work;
  slowTree(work);
  const std::string out = work.Path("out");
  const std::string archive = archiveStart();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string feed;
    bool (*ready)(const std::string&);
  };
  const std::vector<Case> cases = {
      {"directory", {"-c", "-K", "sha256", "-p", work.Path("t")}, "", pastTheStart},
      {"archive", {"-c", "-T", "-"}, archive, anyTime},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + " " + strsignal(sig));
      std::ofstream(out, std::ios::binary | std::ios::trunc) << kBefore;
      SignalledRun run = runAndSignal(c.args, out, c.feed, sig, c.ready);
      EXPECT_TRUE(run.signalled);
      EXPECT_EQ(run.signal, sig);
      EXPECT_TRUE(contentsOf(out) == kBefore) << sizeOf(out) << " bytes left";
      EXPECT_TRUE(run.terminal.ends_with("\r\033[K")) << run.terminal;
    }
  }
}

// The tool run by sh after a ulimit, its output appended to outPath.
testing::ProcessResult runLimited(const std::string& limit, const std::string& args,
                                  const std::string& outPath, const std::string& input = "") {
  testing::ProcessOptions options;
  options.input = input;
  return testing::RunProcess(
      {"/bin/sh", "-c", "ulimit " + limit + " && exec \"$0\" " + args + " >>" + outPath,
       testing::VellumBinary()},
      options);
}

TEST(Faults, AFileThatCannotGrowIsCutBackForADirectoryAndForAnArchive) {
  FixtureTree work;
  ASSERT_TRUE(work.Dir("t", 0755));
  std::vector<testing::Member> members = {testing::Dir("./")};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(100000 + i);
    ASSERT_TRUE(work.File("t/" + name, "x", 0644));
    members.push_back(testing::File("./" + name, "x"));
  }
  ASSERT_TRUE(testing::WriteArchiveFile(work.Path("a.tar"), members).ok());
  const std::string out = work.Path("out");
  for (const std::string& args : {"-c -p " + work.Path("t"), "-c -T " + work.Path("a.tar")}) {
    SCOPED_TRACE(args);
    std::ofstream(out, std::ios::binary | std::ios::trunc) << kBefore;
    // 64 blocks of the shell's ulimit -f: far less than the manifest.
    testing::ProcessResult r = runLimited("-f 64", args, out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(testing::DiagnosticMessage(r.err).find("File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(contentsOf(out) == kBefore) << sizeOf(out) << " bytes left";
  }
}

// A stream of count empty files with long names, and no end: the tool holds
// every member until the archive ends.
std::string manyMembers(int count) {
  std::string stream;
  stream.reserve(static_cast<size_t>(count) * 512);
  testing::RawHeader h;
  h.mode = 0644;
  h.typeflag = '0';
  for (int i = 0; i < count; ++i) {
    h.name = std::string(90, 'n') + std::to_string(1000000 + i);
    stream += testing::RawUstarHeader(h);
  }
  return stream + std::string(1024, '\0');
}

TEST(Faults, OutOfMemoryIsADiagnosticAndLeavesNoPartialManifest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory cannot run under ulimit -v";
#endif
  FixtureTree work;
  const std::string out = work.Path("out");
  std::ofstream(out, std::ios::binary | std::ios::trunc) << kBefore;
  testing::ProcessResult r = runLimited("-v 262144", "-c -T -", out, manyMembers(1200000));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string message = testing::DiagnosticMessage(r.err);
  EXPECT_TRUE(message == "out of memory" || message.starts_with("cannot start a thread")) << r.err;
  EXPECT_TRUE(contentsOf(out) == kBefore) << sizeOf(out) << " bytes left";
}

// Past 16 MiB the differences go to an unlinked file in TMPDIR: the report
// is whole and nothing is left there. A TMPDIR that cannot take them ends
// the run with a diagnostic, and nothing is reported as if whole.
TEST(Faults, DifferencesPastTheirMemoryGoToATemporaryFile) {
  FixtureTree work;
  ASSERT_TRUE(work.Dir("t", 0755));
  ASSERT_TRUE(work.Dir("tmp", 0700));
  constexpr int kLines = 90000;  // of about 200 bytes each: past 16 MiB
  std::string manifest = "#mtree\n. type=dir\n";
  for (int i = 0; i < kLines; ++i)
    manifest += "    " + std::to_string(100000 + i) + std::string(200, 'n') + " type=file\n";
  manifest += "..\n";
  ASSERT_TRUE(work.File("m", manifest, 0644));
  // Also from standard input, whose copy (past 16 MiB) goes there too.
  for (const std::string& spec : {work.Path("m"), std::string("-")}) {
    SCOPED_TRACE(spec);
    const std::vector<std::string> args = {"-f", spec, "-p", work.Path("t")};
    testing::ProcessOptions spilled;
    spilled.env = {"TMPDIR=" + work.Path("tmp")};
    if (spec == "-") spilled.input = manifest;
    testing::ProcessResult r = testing::RunVellum(args, spilled);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kLines);
    EXPECT_TRUE(r.out.starts_with("100000" + std::string(200, 'n') + " missing\n"));
    EXPECT_TRUE(r.out.ends_with(std::to_string(100000 + kLines - 1) + std::string(200, 'n') +
                                " missing\n"));
    EXPECT_EQ(testing::CountNames(work.Path("tmp")), 0u);

    testing::ProcessOptions nowhere;
    nowhere.env = {"TMPDIR=" + work.Path("none")};
    nowhere.input = spilled.input;
    r = testing::RunVellum(args, nowhere);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::DiagnosticMessage(r.err),
              "create a temporary file in " + work.Path("none") + ": No such file or directory");
    EXPECT_EQ(r.out, "");
  }
}

// A manifest on standard input is checked as it is read, as a file is,
// against a directory and against an archive: a small one never touches
// the temporary directory.
TEST(Faults, StandardInputManifestIsReadAsAFileIs) {
  FixtureTree work;
  ASSERT_TRUE(work.Dir("t", 0755));
  ASSERT_TRUE(work.File("t/a", "abc", 0644));
  ASSERT_TRUE(testing::WriteArchiveFile(work.Path("t.tar"),
                                        {testing::Dir("."), testing::File("./a", "abc")})
                  .ok());
  const std::string manifest =
      "#mtree\n. type=dir\n    a size=4 sha256digest=" + std::string(64, '0') + "\n    b\n..\n";
  ASSERT_TRUE(work.File("m", manifest, 0644));
  for (const std::vector<std::string>& tree :
       {std::vector<std::string>{"-p", work.Path("t")}, {"-T", work.Path("t.tar")}}) {
    std::vector<std::string> fromFile = {"-f", work.Path("m")};
    fromFile.insert(fromFile.end(), tree.begin(), tree.end());
    std::vector<std::string> fromInput = {"-f", "-"};
    fromInput.insert(fromInput.end(), tree.begin(), tree.end());
    const testing::ProcessResult want = testing::RunVellum(fromFile);
    EXPECT_EQ(want.status, 1) << want.err;
    EXPECT_NE(want.out.find("b missing\n"), std::string::npos) << want.out;
    EXPECT_NE(want.out.find("sha256digest"), std::string::npos) << want.out;
    testing::ProcessOptions piped;
    piped.input = manifest;
    piped.env = {"TMPDIR=" + work.Path("none")};
    const testing::ProcessResult got = testing::RunVellum(fromInput, piped);
    EXPECT_EQ(got.status, want.status) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
}

}  // namespace
}  // namespace vellum::cli
