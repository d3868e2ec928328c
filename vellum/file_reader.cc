#include "vellum/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellum {
namespace {

int openNoFollow(int dirFd, const std::string& path) {
  // O_NONBLOCK keeps a FIFO swapped in for the file from blocking the open;
  // O_NOATIME is refused (EPERM) on files the process does not own.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do fd = ::openat(dirFd, path.c_str(), kFlags | O_NOATIME);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != EPERM) return fd;
  do fd = ::openat(dirFd, path.c_str(), kFlags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

LazyFileReader::~LazyFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Error LazyFileReader::open() {
  int fd = dirFd_ == AT_FDCWD ? openNoFollow(AT_FDCWD, path_) : openNoFollow(dirFd_, leaf_);
  if (fd < 0) return Error::Sys("open", path_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = Error::Sys("fstat", path_, errno);
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    ::close(fd);
    return Error::Msg("open " + path_ + ": file changed while being read");
  }
  fd_ = fd;
  return Error();
}

ErrorOr<size_t> LazyFileReader::Read(char* buf, size_t n) {
  if (!tried_) {
    tried_ = true;
    openErr_ = open();
  }
  if (!openErr_.ok()) return openErr_;
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::Sys("read", path_, errno);
  }
}

}  // namespace vellum
