// How far a run has got: the objects described or checked, the bytes of
// contents read and the path being read. The library's operations update it
// as they go (from any of their threads) when the caller passes one; the tool
// shows it on a terminal.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vellum {

// Thread-safe. Updating costs an atomic addition, and for the path a short
// lock; reading takes a consistent copy of the path.
class Progress {
 public:
  void AddObject() { objects_.fetch_add(1, std::memory_order_relaxed); }
  void AddBytes(uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  // The path (plain, not encoded) whose contents are being read.
  void SetPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_.assign(path);
  }

  struct Snapshot {
    uint64_t objects = 0;
    uint64_t bytes = 0;
    std::string path;
  };
  Snapshot Take() const {
    Snapshot s;
    s.objects = objects_.load(std::memory_order_relaxed);
    s.bytes = bytes_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    s.path = path_;
    return s;
  }

 private:
  std::atomic<uint64_t> objects_{0};
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace vellum
