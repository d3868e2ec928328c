#include "cmd/vellum/progress_line.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vellum::cli {
namespace {

TEST(ProgressTextTest, CountsRateAndAnEncodedPath) {
  Progress::Snapshot s;
  s.objects = 12;
  s.bytes = 3 * 1024 * 1024;
  s.path = "dir/evil\033[2Jname\n";
  const std::string text = ProgressText(s, std::chrono::seconds(2), 200);
  EXPECT_EQ(text, "12 objects, 3.0 MiB read, 1.5 MiB/s, dir/evil\\033\\1332Jname\\012");
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  // Never as wide as the terminal, so that it does not wrap.
  EXPECT_EQ(ProgressText(s, std::chrono::seconds(2), 20).size(), 19u);
  s.path.clear();
  s.bytes = 100;
  EXPECT_EQ(ProgressText(s, std::chrono::seconds(1), 80), "12 objects, 100 B read, 100 B/s");
}

// The line belongs on a terminal only, and not when the output goes to the
// same terminal.
TEST(ProgressLineWantedTest, OnlyOnATerminalOfItsOwn) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_TRUE(ProgressLineWanted(slave, pipeFds[1]));
  EXPECT_FALSE(ProgressLineWanted(slave, slave));
  EXPECT_FALSE(ProgressLineWanted(pipeFds[1], slave));
  int other = -1, otherSlave = -1;
  ASSERT_EQ(openpty(&other, &otherSlave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(ProgressLineWanted(slave, otherSlave));
  for (int fd : {master, slave, pipeFds[0], pipeFds[1], other, otherSlave}) close(fd);
}

}  // namespace
}  // namespace vellum::cli
