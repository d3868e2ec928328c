// The contents reader of a regular file on disk, opened on its first read.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "vellum/fd.h"
#include "vellum/io.h"

namespace vellum {

// Opens path on the first Read with O_NOFOLLOW | O_NONBLOCK (and O_NOATIME
// where allowed), checks with fstat that it reached a regular file with the
// given device and inode, and reads it. Closes it when destroyed. An open
// failure is "open <path>: <strerror>"; an object swapped since it was
// examined fails with "open <path>: file changed while being read".
class LazyFileReader : public Reader {
 public:
  LazyFileReader(std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  // The file leaf inside the directory open as dirFd, which must stay open
  // until the first Read; path is what error texts show.
  LazyFileReader(int dirFd, std::string leaf, std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), leaf_(std::move(leaf)), dirFd_(dirFd), dev_(dev), ino_(ino) {}
  LazyFileReader(const LazyFileReader&) = delete;
  LazyFileReader& operator=(const LazyFileReader&) = delete;

  ErrorOr<size_t> Read(char* buf, size_t n) override;
  // True once the file was opened (for tests of the open-on-demand rule).
  bool opened() const { return static_cast<bool>(fd_); }
  // The descriptor once opened (for the status after a read), else -1.
  int fd() const { return fd_.get(); }

 private:
  Error open();

  std::string path_;
  std::string leaf_;      // opened below dirFd_ when dirFd_ is not AT_FDCWD
  int dirFd_ = AT_FDCWD;  // AT_FDCWD: path_ is opened as it stands
  dev_t dev_;
  ino_t ino_;
  UniqueFd fd_;
  Error openErr_;
  bool tried_ = false;
};

}  // namespace vellum
