#include "vellum/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vellum/fd.h"

namespace vellum {
namespace {

// The same walk without openat2 (kernels before 5.6), or for a path too
// long for one call: one component at a time, none of them followed, then
// the last directory reopened with flags.
int openComponentwise(int root, const std::string& rel, int flags) {
  constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(RetryOnInterrupt([&] { return ::openat(root, ".", kStep); }));
  for (size_t start = 0; fd && start < rel.size();) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string name = rel.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    const int next =
        name == ".." ? (errno = EXDEV, -1)
                     : RetryOnInterrupt([&] { return ::openat(fd.get(), name.c_str(), kStep); });
    fd.reset(next);  // keeps errno
  }
  if (!fd || (flags & O_PATH) != 0) return fd.release();
  return RetryOnInterrupt([&] { return ::openat(fd.get(), ".", flags); });
}

// Opens the directory rel below root with flags, following no symbolic link
// and never leaving root; -1 with errno set.
int openBeneath(int root, const std::string& rel, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  int fd = RetryOnInterrupt(
      [&] { return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how)); });
  if (fd >= 0 || errno != ENOSYS) return fd;
  return openComponentwise(root, rel, flags | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

RootDirectory::~RootDirectory() = default;

Error RootDirectory::Open(const std::string& root) {
  // The root itself, not what it points to when it is a symbolic link: a
  // walk of it describes the link.
  UniqueFd self(
      RetryOnInterrupt([&] { return ::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!self) return Error::Sys("open", root, errno);
  struct stat st;
  if (::fstat(self.get(), &st) != 0) return Error::Sys("fstat", root, errno);
  if (S_ISDIR(st.st_mode)) {
    root_ = std::move(self);
    return Error();
  }
  // Any other object is looked up by its name in the directory it is in,
  // as the walk looks it up.
  const size_t slash = root.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : root.substr(0, slash);
  leaf_ = root.substr(slash == std::string::npos ? 0 : slash + 1);
  root_.reset(
      RetryOnInterrupt([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root_) return Error::Sys("open", parent, errno);
  return Error();
}

// rel as it is looked up below the root's directory: for a root that is no
// directory, "." and the root's own name are the root and everything else is
// below a non-directory (false).
bool RootDirectory::inRootDirectory(std::string_view& rel) const {
  if (leaf_.empty()) return true;
  if (rel != "." && rel != leaf_) return false;
  rel = leaf_;
  return true;
}

int RootDirectory::directory(std::string_view dir) {
  if (dir == ".") dir = {};
  if (!haveDir_ || dir != dir_) {
    int fd;
    const bool below = haveDir_ && dirFd_ && dir.size() > dir_.size() &&
                       (dir_.empty() || (dir.starts_with(dir_) && dir[dir_.size()] == '/'));
    if (below) {
      // Down from the last directory: only the names added are looked up.
      const std::string rest(dir.substr(dir_.empty() ? 0 : dir_.size() + 1));
      fd = openBeneath(dirFd_->fd(), rest, O_PATH);
    } else {
      fd = openFromRoot(dir, O_PATH);
    }
    dirErrno_ = fd < 0 ? errno : 0;
    dirFd_.reset();
    dir_.assign(dir);
    haveDir_ = true;
    if (fd >= 0) dirFd_ = std::make_shared<const SharedDirectory>(fd, open_);
  }
  if (!dirFd_) {
    errno = dirErrno_;
    return -1;
  }
  return dirFd_->fd();
}

RootDirectory::Place RootDirectory::Locate(std::string_view rel) {
  Place out;
  if (!inRootDirectory(rel)) {
    out.errnum = ENOTDIR;
    return out;
  }
  const size_t slash = rel.rfind('/');
  out.leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (directory(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash)) < 0) {
    out.errnum = errno;
  } else {
    out.dir = dirFd_;
  }
  return out;
}

RootDirectory::Place RootDirectory::LocateDirectory(std::string_view dir) {
  Place out;
  if (!leaf_.empty()) {
    out.errnum = ENOTDIR;  // nothing is below a root that is no directory
  } else if (directory(dir) < 0) {
    out.errnum = errno;
  } else {
    out.dir = dirFd_;
  }
  return out;
}

int RootDirectory::Lstat(std::string_view rel, struct stat& st, Location& where) {
  if (!inRootDirectory(rel)) return ENOTDIR;
  const size_t slash = rel.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const int fd = directory(dir);
  if (fd < 0) return errno;
  // The name is passed NUL-terminated: rel is a whole string's tail.
  const std::string name(leaf);
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  where.dirFd = fd;
  where.leaf = leaf;
  return 0;
}

int RootDirectory::openFromRoot(std::string_view dir, int flags) {
  const std::string path(dir);
  const int fd = openBeneath(root_.get(), path, flags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  return openComponentwise(root_.get(), path, flags | O_DIRECTORY | O_CLOEXEC);
}

int RootDirectory::OpenForListing(std::string_view rel, const struct stat* known) {
  if (!leaf_.empty()) {
    errno = ENOTDIR;
    return -1;
  }
  if (rel == ".") rel = {};
  constexpr int kListing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (haveDir_ && dirFd_ && rel == dir_)
    return RetryOnInterrupt([&] { return ::openat(dirFd_->fd(), ".", kListing); });
  const size_t slash = dir_.rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(dir_).substr(0, slash);
  if (known != nullptr && haveDir_ && dirFd_ && !dir_.empty() && parent == rel) {
    UniqueFd up(RetryOnInterrupt(
        [&] { return ::openat(dirFd_->fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st;
    if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == known->st_dev &&
        st.st_ino == known->st_ino) {
      dirFd_ = std::make_shared<const SharedDirectory>(up.release(), open_);
      dir_.assign(rel);
      dirErrno_ = 0;
      return RetryOnInterrupt([&] { return ::openat(dirFd_->fd(), ".", kListing); });
    }
  }
  return openFromRoot(rel, O_RDONLY);
}

}  // namespace vellum
