#include "cmd/vellum/run_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace vellum::cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The guarded manifest: a descriptor of its own for the file (standard
// output may be pointed elsewhere by then) and where it began. -1: none.
std::atomic<int> guardedFd{-1};
std::atomic<off_t> guardedStart{0};
std::atomic<EraseProgressFunc> progressEraser{nullptr};

// Only one ending runs: a signal that comes while memory runs out, or the
// other way round, waits for the first to end the process. An ending that
// fails again on its own thread (memory, once more) ends at once.
std::atomic_flag ending = ATOMIC_FLAG_INIT;
thread_local bool endingHere = false;

void beginEnding() {
  if (endingHere) ::_exit(1);
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  endingHere = true;
}

// Points standard output at /dev/null: a write already in the kernel ends
// before a truncation of the same file, and every later one lands nowhere.
void stopWriter() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  (void)::dup2(null, STDOUT_FILENO);
  ::close(null);
}

bool cutBack() {
  const int fd = guardedFd.exchange(-1);
  if (fd < 0) return true;
  const bool cut = ::ftruncate(fd, guardedStart.load()) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return cut;
}

void eraseProgress() {
  if (EraseProgressFunc erase = progressEraser.load(); erase != nullptr) erase();
}

// A diagnostic line written without allocating: memory may be gone.
void writeDiagnostic(const char* message, const char* detail) {
  char line[512];
  const time_t now = ::time(nullptr);
  struct tm local;
  size_t n = 0;
  if (::localtime_r(&now, &local) != nullptr)
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  const int more = std::snprintf(line + n, sizeof line - n, "%s%s%s\n", message,
                                 detail[0] != '\0' ? ": " : "", detail);
  if (more > 0) n += std::min(static_cast<size_t>(more), sizeof line - n - 1);
  if (::write(STDERR_FILENO, line, n) < 0) {
    // Nowhere left to say it.
  }
}

// Ends the run with message and status 1, from any thread.
[[noreturn]] void endWithDiagnostic(const char* message, const char* detail) {
  beginEnding();
  stopWriter();
  cutBack();
  eraseProgress();
  writeDiagnostic(message, detail);
  ::_exit(1);
}

void outOfMemory() { endWithDiagnostic("out of memory", ""); }

// A std::bad_alloc or std::system_error that reached the end of a thread
// (a jthread's body, or a thread that could not be started).
void onTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      outOfMemory();
    } catch (const std::system_error& error) {
      endWithDiagnostic("cannot start a thread", error.what());
    } catch (...) {
    }
  }
  // Anything else is a fault of the tool: still leave no partial manifest.
  beginEnding();
  stopWriter();
  cutBack();
  eraseProgress();
  std::abort();
}

void waitForSignals(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  beginEnding();
  stopWriter();
  cutBack();
  eraseProgress();
  // Dies of the signal itself: the default action, unblocked on this thread.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

}  // namespace

void StartRunGuard() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::tzset();  // so that a diagnostic without memory still has its date
  std::set_new_handler(outOfMemory);
  std::set_terminate(onTerminate);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals, set).detach();
}

void GuardManifestOutput(off_t start) {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  guardedStart.store(start);
  if (const int old = guardedFd.exchange(fd); old >= 0) ::close(old);
}

void ReleaseManifestOutput() {
  if (const int fd = guardedFd.exchange(-1); fd >= 0) ::close(fd);
}

bool CutGuardedOutput() { return cutBack(); }

void SetProgressEraser(EraseProgressFunc erase) { progressEraser.store(erase); }

}  // namespace vellum::cli
