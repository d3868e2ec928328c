// Manifests of tar archives read once, front to back, as a stream.
//
// 1. The caller reads the Streamer like any Reader; every chunk it reads from
//    its input is handed through an unbuffered in-memory pipe to a
//    header-reading thread, and Read returns only once that thread consumed it.
// 2. The thread parses the archive (libarchive), copies each member's data to
//    a temporary payload file, computes the keywords with the evaluators and
//    places the entry in the archive tree.
// 3. After Close, Hierarchy waits for the thread, gives hard links their
//    targets' values and flattens the tree into a manifest.
//
// When the input ends, Read closes the pipe's write end, so that the archive
// reader itself tells a complete archive (ended at a member boundary, with
// or without the end-of-archive blocks) from one cut inside a header or a
// member. The error that ended reading early (a damaged or cut archive, a
// payload file that cannot be made) is returned by Hierarchy even when the
// input was already exhausted; only Close's own cut is no error.
//
// The streamer owns the archive tree; the hierarchy returned by Hierarchy
// links into it, so the streamer must outlive every use of that hierarchy.
// Read, Close and Hierarchy are called from one thread, in that order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

class Streamer : public Reader {
 public:
  // Reads from the input and returns once the header-reading thread took the
  // bytes; fails with the error that ended reading (0 after the archive's
  // end). Buffers of 64 KiB or more keep hand-offs few.
  ErrorOr<size_t> Read(char* buf, size_t n) override = 0;
  // Closes the pipe's read end; the header-reading thread then ends. Always
  // succeeds.
  virtual Error Close() = 0;
  // The archive's manifest, owned by the streamer; call after Close. Fails
  // with the error that ended reading, else with the last evaluator or tree
  // failure. Waits for the header-reading thread.
  virtual ErrorOr<DirectoryHierarchy*> Hierarchy() = 0;
};

// A streamer over input (owned by the caller, which must keep it alive until
// Close) computing the given keyword names. Starts the header-reading thread.
std::unique_ptr<Streamer> NewTarStreamer(Reader& input, std::vector<std::string> keywords);

// Copies of the nodes below node (not node itself) for which keep holds:
// subdirectories' results first, non-directories put at the front and
// directories at the end of the list.
std::vector<Entry> filter(const Entry* node, const std::function<bool(const Entry&)>& keep);

}  // namespace vellum
