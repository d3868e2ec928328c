// What a run leaves behind when it is cut short: by SIGINT, SIGTERM or
// SIGHUP, by memory running out, or by a thread that cannot be started.
// In each case a manifest being written to a regular file is cut back to
// where the run began, so that no partial manifest can pass for a whole
// one, and the progress line is erased.
#pragma once

#include <sys/types.h>

namespace vellum::cli {

// Call first in main, before any other thread starts (threads inherit the
// signal mask): blocks SIGINT, SIGTERM and SIGHUP in every thread and
// starts the thread that waits for them; ignores SIGXFSZ, so that a write
// past the file size limit fails with EFBIG and is cut back like any other
// failed write; installs the handlers that end the run with "out of
// memory" (or the thread error) and status 1 instead of an abort.
//
// A signal stops the writer (standard output is pointed at /dev/null, so
// no byte lands after the cut), cuts a guarded manifest back, erases the
// progress line and ends the process by the same signal, so that a shell
// sees 128 + its number.
void StartRunGuard();

// Standard output, a regular file, takes a manifest from offset start on:
// from now on a signal or a fatal error cuts it back to start. A report is
// never guarded: it is left as it stands, and the status says it is partial.
void GuardManifestOutput(off_t start);

// The guarded manifest is whole: a signal from now on leaves it.
void ReleaseManifestOutput();

// Cuts a guarded manifest back to where it began and guards it no more;
// false (errno set) when the cut failed. True when nothing was guarded.
bool CutGuardedOutput();

// Erases the progress line, when one is drawn, from any thread. Set by the
// tool once it draws one; null for none.
using EraseProgressFunc = void (*)();
void SetProgressEraser(EraseProgressFunc erase);

}  // namespace vellum::cli
