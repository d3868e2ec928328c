#include "vellum/file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/fixture_tree.h"

namespace vellum {
namespace {

class LazyFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/f";
    write(path_, "contents");
    ASSERT_EQ(::lstat(path_.c_str(), &st_), 0);
  }

  static void write(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  LazyFileReader reader() { return LazyFileReader(path_, st_.st_dev, st_.st_ino); }
  static ErrorOr<std::string> readAll(Reader& r) {
    std::string out;
    Error err = ReadAll(r, [&](std::string_view chunk) {
      out.append(chunk);
      return Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  testing::FixtureTree tree_;
  const std::string dir_ = tree_.root();
  std::string path_;
  struct stat st_;
};

TEST_F(LazyFileReaderTest, OpensOnTheFirstRead) {
  LazyFileReader r(path_, st_.st_dev, st_.st_ino);
  EXPECT_FALSE(r.opened());
  ErrorOr<std::string> got = readAll(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "contents");
  EXPECT_TRUE(r.opened());
}

// A reader made for every file of a tree holds no descriptor until read, so a
// file removed meanwhile fails only when its contents are asked for.
TEST_F(LazyFileReaderTest, MissingFileFailsOnReadAndStaysFailed) {
  LazyFileReader r(path_, st_.st_dev, st_.st_ino);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  char buf[16];
  ErrorOr<size_t> got = r.Read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + path_ + ": No such file or directory");

  write(path_, "back again");  // a failed open is not retried
  got = r.Read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + path_ + ": No such file or directory");
  EXPECT_FALSE(r.opened());
}

TEST_F(LazyFileReaderTest, ObjectSwappedInForTheFileFails) {
  const std::string changed = "open " + path_ + ": file changed while being read";
  const std::string other = dir_ + "/other";
  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string want;
  };
  // Each swap keeps the examined file alive under another name, so that its
  // inode number cannot be handed to the newcomer.
  auto moveAside = [&] { ASSERT_EQ(::rename(path_.c_str(), other.c_str()), 0); };
  const Case cases[] = {
      // Opening a FIFO without a writer would block; it must fail at once.
      {"fifo",
       [&] {
         moveAside();
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
       },
       changed},
      {"directory",
       [&] {
         moveAside();
         ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
       },
       changed},
      {"another regular file",
       [&] {
         const std::string next = dir_ + "/next";
         write(next, "contents");
         ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
         ASSERT_EQ(::rename(next.c_str(), path_.c_str()), 0);
       },
       changed},
      // A symbolic link is not followed, even to the very file examined.
      {"symlink to the original",
       [&] {
         moveAside();
         ASSERT_EQ(::symlink("other", path_.c_str()), 0);
       },
       "open " + path_ + ": " + std::strerror(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(path_, "contents");
    ASSERT_EQ(::lstat(path_.c_str(), &st_), 0);
    LazyFileReader r = reader();
    c.swap();
    char buf[16];
    ErrorOr<size_t> got = r.Read(buf, sizeof buf);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(r.opened());
    std::filesystem::remove(path_);
    std::filesystem::remove(other);
  }
}

}  // namespace
}  // namespace vellum
