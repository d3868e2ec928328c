// File descriptors: one owner type, and the system calls retried while a
// signal interrupts them, for every file of the library that makes them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "vellum/error.h"

namespace vellum {

// Owns a descriptor and closes it when destroyed; -1 owns nothing. Not
// copyable; moving hands the descriptor over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, keeping errno, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Calls call() again while it fails with EINTR; call returns a negative
// number with errno set on failure, as the system calls do.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// One read(2) of up to n bytes, retried while interrupted: the count read,
// 0 at the end, or -1 with errno set.
inline ssize_t ReadSome(int fd, void* buf, size_t n) {
  return RetryOnInterrupt([&] { return ::read(fd, buf, n); });
}

// Writes all of data to fd, retrying interrupted and short writes; fails
// with "write <name>: <strerror>".
inline Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t put = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (put < 0) return Error::Sys("write", name, errno);
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Error();
}

}  // namespace vellum
