#include "cmd/vellum/progress_line.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vellum/vis.h"

namespace vellum::cli {

bool ProgressLineWanted(int errFd, int outFd) {
  if (::isatty(errFd) != 1) return false;
  if (::isatty(outFd) != 1) return true;
  struct stat err, out;
  if (::fstat(errFd, &err) != 0 || ::fstat(outFd, &out) != 0) return false;
  return err.st_rdev != out.st_rdev;
}

namespace {

std::string bytesText(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

size_t terminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string ProgressText(const Progress::Snapshot& s, std::chrono::duration<double> elapsed,
                         size_t width) {
  const double seconds = std::max(elapsed.count(), 1e-3);
  std::string text = std::to_string(s.objects) + " objects, " +
                     bytesText(static_cast<double>(s.bytes)) + " read, " +
                     bytesText(static_cast<double>(s.bytes) / seconds) + "/s";
  if (!s.path.empty()) {
    ErrorOr<std::string> encoded = Vis(s.path);
    if (encoded.ok()) text += ", " + encoded.value();
  }
  // One column short of the width, so that the line never wraps.
  if (width > 0 && text.size() >= width) text.resize(width - 1);
  return text;
}

// Set on the thread that draws a line.
thread_local bool onDrawingThread = false;

ProgressLine::ProgressLine(const Progress& p, int fd)
    : progress_(p),
      fd_(fd),
      start_(std::chrono::steady_clock::now()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void ProgressLine::run(std::stop_token stop) {
  onDrawingThread = true;
  using namespace std::chrono_literals;
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing in the first second: most runs are over before it ends.
  wake_.wait_for(lock, stop, 1s, [] { return false; });
  while (!stop.stop_requested()) {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    draw(ProgressText(progress_.Take(), elapsed, terminalWidth(fd_)));
    wake_.wait_for(lock, stop, 250ms, [] { return false; });
  }
}

void ProgressLine::draw(const std::string& text) {
  if (silenced_) return;
  const std::string line = "\r" + text + "\033[K";
  // A terminal takes the line in one write; a failed write only loses it.
  if (::write(fd_, line.data(), line.size()) > 0) drawn_ = true;
}

void ProgressLine::Say(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = drawn_ ? "\r\033[K" : "";
  out.append(text);
  drawn_ = false;
  if (::write(fd_, out.data(), out.size()) < 0) {
    // As for a diagnostic: a failed write only loses it.
  }
}

void ProgressLine::Finish() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  std::lock_guard lock(mutex_);
  erase();
}

void ProgressLine::EraseNow() {
  // The drawing thread holds the mutex while it draws; when it is the one
  // that ends the run, it is not drawing.
  if (onDrawingThread) {
    silenced_ = true;
    erase();
    return;
  }
  std::lock_guard lock(mutex_);
  silenced_ = true;
  erase();
}

void ProgressLine::erase() {
  if (!drawn_) return;
  static constexpr char kErase[] = "\r\033[K";
  if (::write(fd_, kErase, sizeof kErase - 1) < 0) {
    // Nothing more to do: the line stays.
  }
  drawn_ = false;
}

}  // namespace vellum::cli
