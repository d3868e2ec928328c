/*
 * Moves bytes between descriptors or strings and the Reader and Writer interfaces. FdWriter
 * collects small writes and passes them on when the next piece would not fit; its first error is
 * kept and answers later calls. ReadWholeFile opens a file, drives an FdReader through ReadAll and
 * closes the descriptor itself.
 */
#include "vellum/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vellum/fd.h"

namespace vellum {

ErrorOr<size_t> FdReader::Read(char* buf, size_t n) {
  const ssize_t got = ReadSome(fd_, buf, n);
  if (got < 0) return Error::Sys("read", name_, errno);
  return static_cast<size_t>(got);
}

FdWriter::FdWriter(int fd, std::string name, size_t buffer_size)
    : fd_(fd), name_(std::move(name)), capacity_(buffer_size) {
  buffer_.reserve(capacity_);
}

// A destructor cannot report: writers whose output matters call Flush and
// look at its result; this only keeps the bytes of those that do not.
FdWriter::~FdWriter() { (void)Flush(); }

Error FdWriter::writeAll(std::string_view data) { return WriteAll(fd_, data, name_); }

Error FdWriter::Write(std::string_view data) {
  if (!err_.ok()) return err_;
  // With capacity 65536 and 65000 bytes held, a write of 1000 flushes first and is then buffered;
  // one of 70000 goes straight to the descriptor, after the flush so that the bytes keep their
  // order.
  if (buffer_.size() + data.size() > capacity_) {
    if (Error err = Flush(); !err.ok()) return err;
    if (data.size() >= capacity_) {
      err_ = writeAll(data);
      return err_;
    }
  }
  buffer_.append(data);
  return Error();
}

Error FdWriter::Flush() {
  if (!err_.ok()) return err_;
  // After a failure err_ makes later calls return early, the destructor's included, so the buffer
  // is not sent twice.
  err_ = writeAll(buffer_);
  buffer_.clear();
  return err_;
}

ErrorOr<size_t> StringReader::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

ErrorOr<std::string> ReadWholeFile(const std::string& path) {
  const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Error::Sys("open", path, errno);
  FdReader in(fd, path);
  std::string text;
  Error err = ReadAll(in, [&](std::string_view chunk) {
    text.append(chunk);
    return Error();
  });
  ::close(fd);
  if (!err.ok()) return err;
  return text;
}

}  // namespace vellum
