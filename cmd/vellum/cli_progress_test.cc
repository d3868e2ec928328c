// The progress line of a long run, under a pseudo-terminal, and its absence
// without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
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

std::string archiveOfManyMembers() {
  std::vector<testing::Member> members = {testing::Dir("./")};
  for (int i = 0; i < 200; ++i)
    members.push_back(testing::File("./f" + std::to_string(i), std::string(40000, 'x')));
  return testing::BuildArchive(members);
}

struct PtyRun {
  int status = -1;
  std::string terminal;  // what the tool wrote to its standard error
  std::string out;       // its standard output (a file)
};

// Runs `vellum -c -T -` with standard error on a pseudo-terminal and
// standard output in a file, feeding the archive in two parts with a pause
// of more than a second between them. The first part is several of the
// tool's read buffers long, so that it has been counted by then.
PtyRun runOnATerminal(const std::string& archive, const std::string& outPath) {
  PtyRun run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  int input[2];
  if (pipe(input) != 0) return run;
  const std::string& binary = testing::VellumBinary();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    for (int fd : {input[0], input[1], out, slave, master}) close(fd);
    execl(binary.c_str(), binary.c_str(), "-c", "-T", "-", "-K", "sha256", nullptr);
    _exit(127);
  }
  close(input[0]);
  close(slave);
  const size_t half = archive.size() * 3 / 4;
  EXPECT_EQ(write(input[1], archive.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(write(input[1], archive.data() + half, archive.size() - half),
            static_cast<ssize_t>(archive.size() - half));
  close(input[1]);
  // The terminal's side reads until the tool has closed its end.
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    run.terminal.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream in(outPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

// A manifest below its header comments, which hold the date.
std::string body(const std::string& manifest) {
  const size_t pos = manifest.find("\n# .\n");
  return pos == std::string::npos ? manifest : manifest.substr(pos);
}

TEST(ProgressLine, ShownOnATerminalErasedAtTheEndAbsentOtherwise) {
  FixtureTree work;
  const std::string archive = archiveOfManyMembers();
  PtyRun run = runOnATerminal(archive, work.Path("out"));
  EXPECT_EQ(run.status, 0) << run.terminal;
  // At least one drawing of the line, each one a single line put back to
  // its start, and the line erased last.
  EXPECT_NE(run.terminal.find(" objects, "), std::string::npos) << run.terminal;
  // During the pause the members of the first half had been counted.
  EXPECT_TRUE(std::regex_search(run.terminal, std::regex("\r[1-9][0-9]* objects, [1-9]")))
      << run.terminal;
  EXPECT_EQ(run.terminal.find('\n'), std::string::npos) << run.terminal;
  EXPECT_TRUE(run.terminal.ends_with("\r\033[K")) << run.terminal;

  // Without a terminal: not a byte on standard error, the same manifest.
  testing::ProcessOptions options;
  options.input = archive;
  testing::ProcessResult plain =
      testing::RunProcess({testing::VellumBinary(), "-c", "-T", "-", "-K", "sha256"}, options);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(body(plain.out), body(run.out));
}

}  // namespace
}  // namespace vellum::cli
