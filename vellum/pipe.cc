/*
 * Hands a writer's bytes to a reader without a buffer: pending_ is a view of the data passed to
 * Write, which take copies from or skips and then shortens. Write waits on consumed_ until the
 * view is empty or the read end closes, while readers wait on readable_ for bytes or a close.
 * writers_ keeps a second Write out until the first has ended.
 */
#include "vellum/pipe.h"

#include <algorithm>
#include <cstring>

namespace vellum {

Error Pipe::Write(std::string_view data) {
  std::lock_guard<std::mutex> one(writers_);
  std::unique_lock<std::mutex> lock(mu_);
  if (writeClosed_) return Error::ClosedPipe();
  if (readClosed_) return closeErr_;
  if (data.empty()) return Error();
  pending_ = data;
  // Notified with the lock let go, so that the woken reader need not wait
  // for it at once.
  lock.unlock();
  readable_.notify_one();
  lock.lock();
  consumed_.wait(lock, [this] { return pending_.empty() || readClosed_; });
  const bool taken = pending_.empty();
  // After a close, bytes may be left; the view must not outlive this call's data.
  pending_ = {};
  return taken ? Error() : closeErr_;
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  writeClosed_ = true;
  readable_.notify_all();
}

ErrorOr<size_t> Pipe::Read(char* buf, size_t n) { return take(buf, n); }

ErrorOr<size_t> Pipe::Skip(size_t n) { return take(nullptr, n); }

ErrorOr<size_t> Pipe::take(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!pending_.empty() && !readClosed_) {
      const size_t take = std::min(n, pending_.size());
      if (buf != nullptr) std::memcpy(buf, pending_.data(), take);
      pending_.remove_prefix(take);
      if (pending_.empty()) {
        lock.unlock();
        consumed_.notify_one();
      }
      return take;
    }
    // Tested before readClosed_, so closing the read end later does not turn the end into an
    // error.
    if (writeClosed_) return size_t{0};
    if (readClosed_) return Error::ClosedPipe();
    readable_.wait(lock);
  }
}

void Pipe::CloseWithError(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  // An ok closeErr_ would make a cut-off Write look successful.
  closeErr_ = err.ok() ? Error::ClosedPipe() : std::move(err);
  readable_.notify_all();
  consumed_.notify_all();
}

bool Pipe::ReadClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return readClosed_;
}

}  // namespace vellum
