// The evaluators that ask the system: uname (the user database) and xattr.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/fixture_tree.h"
#include "vellum/keywords.h"
#include "vellum/xattr/xattr.h"

namespace vellum {
namespace {

FileMeta ownedBy(uid_t uid) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = uid;
  return FileMetaFromStat("f", st);
}

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

ErrorOr<std::string> eval(const char* keyword, const std::string& path, const FileMeta& m) {
  return KeywordFuncs().at(keyword)(path, m, nullptr);
}

TEST(UnameTest, LooksUpTheOwner) {
  ErrorOr<std::string> got = eval("uname", "/nonexistent", ownedBy(0));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "uname=root");
}

TEST(UnameTest, UidWithoutAccount) {
  uid_t unused = 0;
  for (uid_t candidate : {4294967000u, 3999999999u, 2147480000u, 987654321u}) {
    if (::getpwuid(candidate) == nullptr) {
      unused = candidate;
      break;
    }
  }
  if (unused == 0) GTEST_SKIP() << "every candidate uid has an account";
  ErrorOr<std::string> got = eval("uname", "/nonexistent", ownedBy(unused));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "user: unknown userid " + std::to_string(unused));
}

TEST(UnameTest, ArchiveEntryKeepsItsName) {
  ArchiveHeader h;
  h.uid = 0;  // not looked up
  h.uname = "someone";
  ErrorOr<std::string> got =
      eval("uname", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "uname=someone");
}

TEST(XattrTest, ArchiveAttributesInHeaderOrder) {
  ArchiveHeader h;
  h.xattrs = {{"user.b", "\xfb\xff"}, {"security.selinux", ""}, {"user.a", "hi"}};
  ErrorOr<std::string> got =
      eval("xattrs", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "xattr.user.b=+/8= xattr.security.selinux= xattr.user.a=aGk=");

  h.xattrs = {{"user.big", std::string(3000, 'z')}};  // no size limit, no line breaks
  got = eval("xattr", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().size(), std::string("xattr.user.big=").size() + 4000);
  EXPECT_EQ(got.value().find('\n'), std::string::npos);

  h.xattrs.clear();
  got = eval("xattr", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "");
}

class DiskXattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "/f";
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    if (::setxattr(file_.c_str(), "user.probe", "", 0, 0) != 0)
      GTEST_SKIP() << "no user extended attributes in " << dir_ << ": " << std::strerror(errno);
    ASSERT_EQ(::removexattr(file_.c_str(), "user.probe"), 0);
  }

  void set(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setxattr(file_.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << ": " << std::strerror(errno);
  }
  ErrorOr<std::string> evalFile(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Error::Sys("lstat", path, errno);
    return eval("xattr", path, FileMetaFromStat("f", st));
  }

  testing::FixtureTree tree_;
  const std::string dir_ = tree_.root();
  std::string file_;
};

TEST_F(DiskXattrTest, PairsFromTheFile) {
  ErrorOr<std::string> got = evalFile(file_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "");

  set("user.comment", "hi");
  got = evalFile(file_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "xattr.user.comment=aGk=");

  set("user.empty", "");
  set("user.max", std::string(xattr::kBufferSize, 'm'));  // fits the buffer exactly
  ErrorOr<std::vector<std::string>> names = xattr::List(file_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  ASSERT_EQ(names.value().size(), 3u);
  std::string want;
  for (const std::string& name : names.value()) {
    if (!want.empty()) want += " ";
    if (name == "user.comment")
      want += "xattr.user.comment=aGk=";
    else if (name == "user.empty")
      want += "xattr.user.empty=";
    else if (name == "user.max")
      want += "xattr.user.max=" + repeat("bW1t", 341) + "bQ==";
    else
      ADD_FAILURE() << "unexpected attribute " << name;
  }
  got = evalFile(file_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), want);  // in listxattr's order, one space apart
}

TEST_F(DiskXattrTest, ASymlinkGivesItsTargetsAttributes) {
  set("user.comment", "hi");
  const std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink("f", link.c_str()), 0);
  ErrorOr<std::string> got = evalFile(link);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "xattr.user.comment=aGk=");
}

TEST_F(DiskXattrTest, FailuresCarryTheSystemErrorWithoutPath) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string path;
    int errnum;
  };
  const std::string dangling = dir_ + "/dangling";
  const Case cases[] = {
      {"value of 1025 bytes", [&] { set("user.big", std::string(1025, 'v')); }, file_, ERANGE},
      {"name list of more than 1024 bytes",
       [&] {
         for (int i = 0; i < 50; ++i) set("user.name-of-some-length-" + std::to_string(i), "");
       },
       file_, ERANGE},
      {"dangling symlink", [&] { ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0); }, dangling,
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file per case, so that one case's attributes do not mask another's.
    std::filesystem::remove(file_);
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    c.prepare();
    ErrorOr<std::string> got = evalFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::strerror(c.errnum));
    EXPECT_EQ(got.error().errnum(), c.errnum);
  }
}

}  // namespace
}  // namespace vellum
