#include "vellum/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellum {
namespace {

UniqueFd openNoFollow(int dirFd, const std::string& path) {
  // O_NONBLOCK keeps a FIFO swapped in for the file from blocking the open;
  // O_NOATIME is refused (EPERM) on files the process does not own.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = RetryOnInterrupt([&] { return ::openat(dirFd, path.c_str(), kFlags | O_NOATIME); });
  if (fd < 0 && errno == EPERM)
    fd = RetryOnInterrupt([&] { return ::openat(dirFd, path.c_str(), kFlags); });
  return UniqueFd(fd);
}

}  // namespace

Error LazyFileReader::open() {
  UniqueFd fd = dirFd_ == AT_FDCWD ? openNoFollow(AT_FDCWD, path_) : openNoFollow(dirFd_, leaf_);
  if (!fd) return Error::Sys("open", path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("fstat", path_, errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return Error::Msg("open " + path_ + ": file changed while being read");
  }
  fd_ = std::move(fd);
  return Error();
}

ErrorOr<size_t> LazyFileReader::Read(char* buf, size_t n) {
  if (!tried_) {
    tried_ = true;
    openErr_ = open();
  }
  if (!openErr_.ok()) return openErr_;
  const ssize_t got = ReadSome(fd_.get(), buf, n);
  if (got < 0) return Error::Sys("read", path_, errno);
  return static_cast<size_t>(got);
}

}  // namespace vellum
