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
  readable_.notify_one();
  consumed_.wait(lock, [this] { return pending_.empty() || readClosed_; });
  const bool taken = pending_.empty();
  pending_ = {};
  return taken ? Error() : closeErr_;
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  writeClosed_ = true;
  readable_.notify_all();
}

ErrorOr<size_t> Pipe::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!pending_.empty() && !readClosed_) {
      const size_t take = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), take);
      pending_.remove_prefix(take);
      if (pending_.empty()) consumed_.notify_one();
      return take;
    }
    if (writeClosed_) return size_t{0};
    if (readClosed_) return Error::ClosedPipe();
    readable_.wait(lock);
  }
}

void Pipe::CloseWithError(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  closeErr_ = err.ok() ? Error::ClosedPipe() : std::move(err);
  readable_.notify_all();
  consumed_.notify_all();
}

}  // namespace vellum
