// Byte streams: the small reader and writer interfaces that the parser, the
// evaluators, the writer and the archive streamer work on, and their plain
// implementations over file descriptors and strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellum/error.h"

namespace vellum {

// A source of bytes read front to back.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the number of bytes read (more than
  // 0), 0 at the end of the data, or an error. Never returns 0 for n > 0
  // before the end.
  virtual ErrorOr<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails with nothing of it counted as written.
  virtual Error Write(std::string_view data) = 0;
};

// Reads a file descriptor that the caller owns (it is not closed here).
class FdReader : public Reader {
 public:
  // name is used in error texts ("read <name>: ...").
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Buffers writes to a file descriptor that the caller owns. Errors of the
// underlying write(2) are reported by the Write that flushes, or by Flush.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name, size_t buffer_size = 1 << 16);
  ~FdWriter() override;  // flushes; a failure there is lost, so call Flush
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Error Write(std::string_view data) override;
  // Writes out everything buffered; the first write error sticks.
  Error Flush();

 private:
  Error writeAll(std::string_view data);

  int fd_;
  std::string name_;
  std::string buffer_;
  size_t capacity_;
  Error err_;
};

// Reads from a string held by the caller.
class StringReader : public Reader {
 public:
  // data must outlive the reader; a temporary string is refused.
  explicit StringReader(std::string_view data) : data_(data) {}
  explicit StringReader(const char* data) : data_(data) {}
  explicit StringReader(std::string&&) = delete;
  ErrorOr<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    text.append(data);
    return Error();
  }
  std::string text;
};

// Reads r to its end, passing each chunk to sink through a buffer of
// buffer_size bytes. Returns the first read or sink error.
template <typename Sink>
Error ReadAll(Reader& r, Sink&& sink, size_t buffer_size = 1 << 16);

// The whole contents of the file at path, or the error of opening or
// reading it (named by path).
ErrorOr<std::string> ReadWholeFile(const std::string& path);

}  // namespace vellum

#include "vellum/io_inl.h"
