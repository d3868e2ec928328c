// An unbuffered in-memory pipe between one writing and one reading thread.
//
// A write hands its bytes straight to the reader: Write returns once the
// reader has taken all of them, so the writer advances at the reader's pace
// and the pipe never holds more than the one pending write. Either side can
// end the exchange: the writer with CloseWrite (the end of the data), the
// reader with CloseWithError (nothing more is wanted).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "vellum/error.h"

namespace vellum {

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Offers data to the reader and waits until all of it was read. Fails with
  // the read end's close error if the read end is or gets closed before
  // that, and with the closed-pipe error after CloseWrite. Writes from
  // several threads are taken one after the other.
  Error Write(std::string_view data);

  // Ends the data: once no write is pending, reads return 0, also after a
  // later CloseWithError, so a reader that has been given everything always
  // sees the end of the data rather than an error.
  void CloseWrite();

  // Copies up to n bytes of the pending write into buf, waiting for a write
  // when none is pending. Returns 0 at the end of the data (CloseWrite), and
  // fails with the closed-pipe error once the read end is closed.
  ErrorOr<size_t> Read(char* buf, size_t n);

  // Drops up to n bytes of the pending write as Read would take them, but
  // without copying them anywhere; returns the count dropped. Waits and
  // fails like Read.
  ErrorOr<size_t> Skip(size_t n);

  // Closes the read end: a waiting or later Write fails with err (the
  // closed-pipe error when err is ok), a waiting or later Read with the
  // closed-pipe error. Only the first close counts.
  void CloseWithError(Error err);

  // True once the read end is closed: a Write could not be taken any more.
  bool ReadClosed();

 private:
  // Read's work; with a null buf the bytes are dropped.
  ErrorOr<size_t> take(char* buf, size_t n);

  std::mutex writers_;  // held for a whole Write
  std::mutex mu_;       // guards the fields below
  std::condition_variable readable_;
  std::condition_variable consumed_;
  std::string_view pending_;  // the unread rest of the pending write
  bool writeClosed_ = false;
  bool readClosed_ = false;
  Error closeErr_;
};

}  // namespace vellum
