// The progress line: on a terminal, once a run has lasted a second, one line
// on standard error updated in place with the objects so far, the bytes
// read, the rate and the path being read. Nothing at all otherwise, so that
// scripts, pipes and CI see exactly the tool's output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vellum/progress.h"

namespace vellum::cli {

// True when a progress line belongs on errFd: it is a terminal, and outFd is
// not that same terminal (a manifest or report written there would mix).
bool ProgressLineWanted(int errFd, int outFd);

// The text of the line for s after elapsed, at most width columns: the path
// is encoded as names are in a manifest, so no byte of it can act on the
// terminal.
std::string ProgressText(const Progress::Snapshot& s, std::chrono::duration<double> elapsed,
                         size_t width);

// Draws p on fd from a thread of its own, every quarter of a second after
// the first second, until Finish (or destruction) erases it. p must outlive
// the line.
class ProgressLine {
 public:
  ProgressLine(const Progress& p, int fd);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Stops the updates and erases the line; call before any diagnostic.
  void Finish();
  // Writes text, whole lines, to fd in the line's place; the updates go on
  // below it.
  void Say(std::string_view text);

  // Erases the line for good from any thread, without waiting for the
  // drawing thread to end: for a run that ends at once (a signal, memory).
  void EraseNow();

 private:
  void run(std::stop_token stop);
  void draw(const std::string& text);
  void erase();  // with mutex_ held

  const Progress& progress_;
  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool drawn_ = false;     // guarded by mutex_
  bool silenced_ = false;  // guarded by mutex_: EraseNow has run
  std::jthread thread_;
};

}  // namespace vellum::cli
