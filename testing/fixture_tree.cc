/*
 * Makes files, directories, FIFOs, sockets and links below one fresh temporary directory and
 * deletes them all at the end. The constructor creates the directory and keeps its path in root_,
 * which the later calls read through Path to turn a relative name into an absolute one. The calls
 * that create files, directories, FIFOs and sockets finish in Mode, since the umask can clear bits
 * at creation but not in chmod. Failures come back as assertion results carrying the errno text,
 * so the caller decides whether to stop.
 */
#include "testing/fixture_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <fstream>
#include <vector>

namespace vellum::testing {
namespace {

::testing::AssertionResult failed(std::string_view call, const std::string& path) {
  // errno is read here, so callers build this result before they close a descriptor, which could
  // overwrite it.
  return ::testing::AssertionFailure() << call << " " << path << ": " << std::strerror(errno);
}

// Removes path and everything below it; directories are made accessible
// first, since tests take permissions away.
void removeTree(const std::string& path) {
  struct stat st;
  // lstat, not stat, so that a symbolic link is unlinked itself and its target, perhaps outside
  // the tree, is left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // The names are collected and the directory closed before descending, so nothing is removed from
  // under readdir and one directory stream at most is open, however deep the tree is.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const struct dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) removeTree(path + "/" + name);
  ::rmdir(path.c_str());
}

}  // namespace

FixtureTree::FixtureTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vellum-fixture-XXXXXX";
  // mkdtemp replaces the X's in pattern's own buffer. On failure root_ stays empty, which tells
  // the destructor to remove nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  // Canonical, so that tests can compare it with what getcwd reports.
  char* real = ::realpath(pattern.c_str(), nullptr);
  // realpath gives null on failure, and the path as made then serves instead. The buffer it
  // allocates is ours to free, and free accepts null.
  root_ = real != nullptr ? real : pattern;
  std::free(real);
}

FixtureTree::~FixtureTree() {
  if (!root_.empty()) removeTree(root_);
}

std::string FixtureTree::Path(std::string_view rel) const {
  // Without this case "" would give the root with a trailing slash.
  if (rel.empty()) return root_;
  std::string path = root_;
  path.append("/").append(rel);
  return path;
}

::testing::AssertionResult FixtureTree::File(std::string_view rel, std::string_view contents,
                                             mode_t mode) {
  std::string path = Path(rel);
  // O_EXCL makes a name that already exists a failure, so contents and mode are not laid over an
  // older object.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open", path);
  while (!contents.empty()) {
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the other
    // 6. A call interrupted by a signal took nothing and is repeated.
    ssize_t put = ::write(fd, contents.data(), contents.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      auto result = failed("write", path);
      ::close(fd);
      return result;
    }
    contents.remove_prefix(static_cast<size_t>(put));
  }
  if (::close(fd) != 0) return failed("close", path);
  return Mode(rel, mode);
}

::testing::AssertionResult FixtureTree::Dir(std::string_view rel, mode_t mode) {
  std::string path = Path(rel);
  if (::mkdir(path.c_str(), 0700) != 0) return failed("mkdir", path);
  return Mode(rel, mode);
}

::testing::AssertionResult FixtureTree::Fifo(std::string_view rel, mode_t mode) {
  std::string path = Path(rel);
  if (::mkfifo(path.c_str(), 0600) != 0) return failed("mkfifo", path);
  return Mode(rel, mode);
}

::testing::AssertionResult FixtureTree::Socket(std::string_view rel, mode_t mode) {
  std::string path = Path(rel);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The array must hold the path and its final NUL, so a path of exactly the array's size is
  // refused too. On Linux, with 108 bytes, 107 characters is the longest path, the temporary
  // directory's part included.
  if (path.size() >= sizeof addr.sun_path) {
    return ::testing::AssertionFailure() << "socket path too long: " << path;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket", path);
  // It is bind that creates the socket file; it fails if the name is taken.
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    auto result = failed("bind", path);
    ::close(fd);
    return result;
  }
  ::close(fd);  // the socket file stays
  return Mode(rel, mode);
}

::testing::AssertionResult FixtureTree::Symlink(std::string_view rel, std::string_view target) {
  std::string path = Path(rel);
  // The target is stored as given, not joined with the root, so a relative one is resolved from
  // the link's own directory and it need not exist.
  if (::symlink(std::string(target).c_str(), path.c_str()) != 0) return failed("symlink", path);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FixtureTree::HardLink(std::string_view rel, std::string_view existing) {
  std::string path = Path(rel);
  if (::link(Path(existing).c_str(), path.c_str()) != 0) return failed("link", path);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FixtureTree::Mode(std::string_view rel, mode_t mode) {
  std::string path = Path(rel);
  if (::chmod(path.c_str(), mode) != 0) return failed("chmod", path);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FixtureTree::Time(std::string_view rel, int64_t sec, long nsec) {
  std::string path = Path(rel);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = nsec;
  // nsec must be 0 to 999999999, or one of the special values UTIME_NOW and UTIME_OMIT; otherwise
  // utimensat fails.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed("utimensat", path);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FixtureTree::Owner(std::string_view rel, uid_t uid, gid_t gid) {
  std::string path = Path(rel);
  if (::lchown(path.c_str(), uid, gid) != 0) return failed("lchown", path);
  return ::testing::AssertionSuccess();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
  // stream's state only after this.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

size_t CountNames(const std::string& dir) {
  size_t count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  ::closedir(d);
  return count;
}

}  // namespace vellum::testing
