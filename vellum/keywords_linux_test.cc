// The evaluators that ask the system: uname and gname (the account
// databases), flags and xattr.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixture_tree.h"
#include "vellum/account_files.h"
#include "vellum/keywords.h"

namespace vellum {
namespace {

FileMeta ownedBy(uid_t uid, gid_t gid) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = uid;
  st.st_gid = gid;
  return FileMetaFromStat("f", st);
}

ErrorOr<std::string> eval(const char* keyword, const std::string& path, const FileMeta& m) {
  return KeywordFuncs().at(keyword)(path, m, nullptr);
}

std::string text(const ErrorOr<std::string>& got) {
  return got.ok() ? got.value() : "error: " + got.error().message();
}

// The lstat record of path, with dirFd set when it is given.
FileMeta statOf(const std::string& path, std::string name = "f", int dirFd = AT_FDCWD) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  FileMeta m = FileMetaFromStat(std::move(name), st);
  std::get<DiskStatus>(m.origin).dirFd = dirFd;
  return m;
}

// An open directory, closed at the end of the test.
class DirFd {
 public:
  explicit DirFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  }
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An id in neither database, or 0 when every candidate has an entry.
uint32_t unusedId() {
  for (uint32_t candidate : {4294967000u, 3999999999u, 2147480000u, 987654321u})
    if (::getpwuid(candidate) == nullptr && ::getgrgid(candidate) == nullptr) return candidate;
  return 0;
}

TEST(AccountTest, NamesOfTheOwner) {
  const FileMeta root = ownedBy(0, 0);
  EXPECT_EQ(text(eval("uname", "/nonexistent", root)), "uname=root");
  EXPECT_EQ(text(eval("gname", "/nonexistent", root)), "gname=root");
}

// An id without a name gives no pair, as the BSD mtree utility and bsdtar
// leave it out.
TEST(AccountTest, IdWithoutEntry) {
  const uint32_t unused = unusedId();
  if (unused == 0) GTEST_SKIP() << "every candidate id has an entry";
  // Asked twice: the second answer comes from the cache and must read the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(text(eval("uname", "/nonexistent", ownedBy(unused, 0))), "");
    EXPECT_EQ(text(eval("gname", "/nonexistent", ownedBy(0, unused))), "");
  }
}

// With account files only they are asked: an id they do not name has no
// name, even one the system knows.
TEST(AccountTest, NamesFromAccountFiles) {
  struct Case {
    const char* what;
    std::string passwd, group;
    uint32_t uid, gid;
    std::string uname, gname;
  } const cases[] = {
      {"BSD master.passwd", "root:*:0:0::0:0:Charlie &:/root:/bin/csh\n", "wheel:*:0:root\n", 0, 0,
       "uname=root", "gname=wheel"},
      {"passwd", "toor:x:0:0:root:/root:/bin/sh\n", "operator:x:0:\n", 0, 0, "uname=toor",
       "gname=operator"},
      {"not named", "man:*:9:9::0:0:Mister Man:/usr/share/man:/sbin/nologin\n", "man:*:9:\n", 0, 0,
       "", ""},
      {"the first line of an id counts", "a:*:5:5\nb:*:5:5\n", "g:*:6:\nh:*:6:\n", 5, 6, "uname=a",
       "gname=g"},
      {"comments, blanks and lines without an id are passed over",
       "# root:*:7:7\n\n+:::\nbad:*:x7:7\n:*:7:\nseven:*:7:7\r\n", "#\nwho:*::\nsieben:*:7\n", 7, 7,
       "uname=seven", "gname=sieben"},
      {"names are encoded", "a b:*:1:1\n", "c#d:*:1:\n", 1, 1, "uname=a\\040b", "gname=c\\043d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<const AccountFiles> files = AccountFiles::FromText(c.passwd, c.group);
    FileMeta m = ownedBy(c.uid, c.gid);
    std::get<DiskStatus>(m.origin).accounts = files.get();
    EXPECT_EQ(text(eval("uname", "/nonexistent", m)), c.uname);
    EXPECT_EQ(text(eval("gname", "/nonexistent", m)), c.gname);
  }
}

// master.passwd is read when the directory has one, else passwd.
TEST(AccountTest, ReadsTheFilesOfADirectory) {
  testing::FixtureTree dir;
  ASSERT_TRUE(dir.File("passwd", "linux:x:0:0::/:/bin/sh\n", 0644));
  ASSERT_TRUE(dir.File("group", "wheel:*:0:\n", 0644));
  ErrorOr<std::unique_ptr<const AccountFiles>> files = AccountFiles::Read(dir.root());
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(files.value()->UserName(0), "linux");
  EXPECT_EQ(files.value()->GroupName(0), "wheel");
  EXPECT_EQ(files.value()->GroupName(1), std::nullopt);

  ASSERT_TRUE(dir.File("master.passwd", "bsd:*:0:0::0:0::/:/bin/sh\n", 0600));
  files = AccountFiles::Read(dir.root() + "/");
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(files.value()->UserName(0), "bsd");

  ASSERT_EQ(::unlink(dir.Path("group").c_str()), 0);
  files = AccountFiles::Read(dir.root());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "open " + dir.root() + "/group: No such file or directory");
  files = AccountFiles::Read(dir.Path("none"));
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(),
            "open " + dir.Path("none") + "/passwd: No such file or directory");
}

// Evaluators run on several threads at once (a race shows under a sanitizer).
TEST(AccountTest, ConcurrentLookups) {
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        for (int n = 0; n < 200; ++n) {
          const char* keyword = (n + i) % 2 ? "uname" : "gname";
          std::string pair = text(eval(keyword, "/nonexistent", ownedBy(0, 0)));
          if (pair != std::string(keyword) + "=root") got[i] = pair;
        }
      });
    }
  }
  for (const std::string& g : got) EXPECT_EQ(g, "");
}

// Archive names are data: written encoded, never looked up, and an empty one
// (a v7 header has none) gives no pair.
TEST(AccountTest, ArchiveNames) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"someone", "=someone"},
      {"a b", "=a\\040b"},
      {"x#y\\z", "=x\\043y\\\\z"},
      {"\xc3\xa9", "=\\303\\251"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveHeader h;
    h.uid = h.gid = 0;
    h.uname = h.gname = c.name;
    const FileMeta m = FileMetaFromHeader("f", 0644, 0, 0, 0, h);
    EXPECT_EQ(text(eval("uname", "/nonexistent", m)), c.want.empty() ? "" : "uname" + c.want);
    EXPECT_EQ(text(eval("gname", "/nonexistent", m)), c.want.empty() ? "" : "gname" + c.want);
  }
}

TEST(FlagsTest, ArchiveFlagsAsTheHeaderSpellsThem) {
  struct Case {
    std::string fflags, want;
  };
  const Case cases[] = {
      {"", "flags=none"},
      {"nodump", "flags=nodump"},
      {"uappnd,nodump", "flags=uappnd,nodump"},
      {"a b", "flags=a\\040b"},  // still one token
  };
  for (const Case& c : cases) {
    ArchiveHeader h;
    h.fflags = c.fflags;
    EXPECT_EQ(text(eval("flags", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h))),
              c.want);
  }
}

class DiskFlagsTest : public ::testing::Test {
 protected:
  // Sets the inode flags of rel (as chattr does); the failure's text where
  // the file system or the user may not, for skipping the test.
  std::string setFlags(const std::string& rel, int flags) {
    const std::string path = tree_.Path(rel);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    flagged_.push_back(path);
    const int rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? "" : "FS_IOC_SETFLAGS " + path + ": " + std::strerror(err);
  }

  // Append-only and immutable files cannot be removed: clear every flag set.
  void TearDown() override {
    for (const std::string& path : flagged_) {
      int none = 0;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::ioctl(fd, FS_IOC_SETFLAGS, &none);
        ::close(fd);
      }
    }
  }

  ErrorOr<std::string> flagsOf(const std::string& rel) {
    return eval("flags", tree_.Path(rel), statOf(tree_.Path(rel), rel));
  }

  testing::FixtureTree tree_;
  std::vector<std::string> flagged_;
};

TEST_F(DiskFlagsTest, NoneSet) {
  ASSERT_TRUE(tree_.File("f", "x", 0));  // unreadable: flags need no open
  ASSERT_TRUE(tree_.Fifo("p", 0600));    // opening it would wait for a writer
  ASSERT_TRUE(tree_.Symlink("l", "nowhere"));
  for (const char* rel : {"f", "p", "l"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(text(flagsOf(rel)), "flags=none");
  }
  const std::string gone = tree_.Path("gone");
  EXPECT_EQ(text(eval("flags", gone, statOf(tree_.Path("f")))),
            "error: statx " + gone + ": No such file or directory");
}

TEST_F(DiskFlagsTest, NamesOfTheSetFlags) {
  ASSERT_TRUE(tree_.File("f", "x", 0644));
  if (std::string why = setFlags("f", FS_NODUMP_FL); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(text(flagsOf("f")), "flags=nodump");
  if (std::string why = setFlags("f", FS_NODUMP_FL | FS_APPEND_FL); !why.empty())
    GTEST_SKIP() << why;
  EXPECT_EQ(text(flagsOf("f")), "flags=sappnd,nodump");
}

// Through a directory descriptor, the name is looked up in that directory
// and the path only shows in errors.
TEST_F(DiskFlagsTest, ThroughADirectoryDescriptor) {
  ASSERT_TRUE(tree_.Dir("d", 0755));
  ASSERT_TRUE(tree_.File("d/f", "x", 0644));
  if (std::string why = setFlags("d/f", FS_NODUMP_FL); !why.empty()) GTEST_SKIP() << why;
  DirFd dir(tree_.Path("d"));
  const FileMeta f = statOf(tree_.Path("d/f"), "f", dir.get());
  EXPECT_EQ(text(eval("flags", "shown/f", f)), "flags=nodump");
  FileMeta gone = f;
  gone.name = "gone";
  EXPECT_EQ(text(eval("flags", "shown/gone", gone)),
            "error: statx shown/gone: No such file or directory");
}

TEST(XattrTest, ArchiveAttributesInHeaderOrder) {
  ArchiveHeader h;
  h.xattrs = {{"user.b", "\xfb\xff"}, {"security.selinux", ""}, {"user.a", "hi"}};
  const auto xattrOf = [&] {
    return text(eval("xattrs", "/nonexistent", FileMetaFromHeader("f", 0644, 0, 0, 0, h)));
  };
  EXPECT_EQ(xattrOf(), "xattr.user.b=+/8= xattr.security.selinux= xattr.user.a=aGk=");

  // Names are encoded so that each pair is one token whose key ends at the
  // first "=".
  h.xattrs = {{"user.a b", "x"}, {"user.k=v", "y"}, {"user.\\=", ""}};
  EXPECT_EQ(xattrOf(), "xattr.user.a\\040b=eA== xattr.user.k\\075v=eQ== xattr.user.\\\\\\075=");

  h.xattrs = {{"user.big", std::string(3000, 'z')}};  // no size limit, no line breaks
  const std::string big = xattrOf();
  EXPECT_EQ(big.size(), std::string("xattr.user.big=").size() + 4000);
  EXPECT_EQ(big.find('\n'), std::string::npos);

  h.xattrs.clear();
  EXPECT_EQ(xattrOf(), "");
}

class DiskXattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.File("f", "", 0644));
    file_ = tree_.Path("f");
    if (::setxattr(file_.c_str(), "user.probe", "", 0, 0) != 0)
      GTEST_SKIP() << "no user extended attributes in " << tree_.root() << ": "
                   << std::strerror(errno);
    ASSERT_EQ(::removexattr(file_.c_str(), "user.probe"), 0);
  }

  void set(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setxattr(file_.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << ": " << std::strerror(errno);
  }
  std::string xattrOf(const std::string& path) { return text(eval("xattr", path, statOf(path))); }

  testing::FixtureTree tree_;
  std::string file_;
};

TEST_F(DiskXattrTest, PairsFromTheFile) {
  EXPECT_EQ(xattrOf(file_), "");
  set("user.comment", "hi");
  EXPECT_EQ(xattrOf(file_), "xattr.user.comment=aGk=");
}

// Sizes are asked of the kernel: nothing is cut at a fixed buffer.
TEST_F(DiskXattrTest, LongValuesAndManyNames) {
  set("user.big", std::string(2000, 'v'));  // Base64: "dnZ2" per three bytes, then "dnY="
  std::string want = "xattr.user.big=";
  for (int i = 0; i < 666; ++i) want += "dnZ2";
  want += "dnY=";
  EXPECT_EQ(xattrOf(file_), want);

  ASSERT_EQ(::removexattr(file_.c_str(), "user.big"), 0);
  for (int i = 0; i < 50; ++i) set("user.name-of-some-length-" + std::to_string(i), "");
  const std::string got = xattrOf(file_);
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(got.find("xattr.user.name-of-some-length-" + std::to_string(i) + "="),
              std::string::npos)
        << i;
}

// A symbolic link is described by its own attributes, not its target's, and
// a dangling one is no error.
TEST_F(DiskXattrTest, ASymlinkIsNotFollowed) {
  set("user.comment", "hi");
  ASSERT_TRUE(tree_.Symlink("l", "f"));
  ASSERT_TRUE(tree_.Symlink("dangling", "nowhere"));
  EXPECT_EQ(xattrOf(tree_.Path("l")), "");
  EXPECT_EQ(xattrOf(tree_.Path("dangling")), "");
}

TEST_F(DiskXattrTest, FailuresNameThePath) {
  const std::string gone = tree_.Path("gone");
  EXPECT_EQ(text(eval("xattr", gone, statOf(file_))),
            "error: llistxattr " + gone + ": No such file or directory");
}

TEST_F(DiskXattrTest, ThroughADirectoryDescriptor) {
  ASSERT_TRUE(tree_.Dir("d", 0755));
  ASSERT_TRUE(tree_.File("d/f", "", 0644));
  ASSERT_EQ(::setxattr(tree_.Path("d/f").c_str(), "user.comment", "hi", 2, 0), 0);
  ASSERT_TRUE(tree_.Symlink("d/l", "f"));
  DirFd dir(tree_.Path("d"));
  EXPECT_EQ(text(eval("xattr", "shown/f", statOf(tree_.Path("d/f"), "f", dir.get()))),
            "xattr.user.comment=aGk=");
  EXPECT_EQ(text(eval("xattr", "shown/l", statOf(tree_.Path("d/l"), "l", dir.get()))), "");
  EXPECT_EQ(text(eval("xattr", "shown/gone", statOf(tree_.Path("d/f"), "gone", dir.get()))),
            "error: llistxattr shown/gone: No such file or directory");
}

}  // namespace
}  // namespace vellum
