// Manifests of tar archives read once, front to back, as a stream.
//
// 1. The archive is parsed by libarchive from a Reader; each member's values
//    are computed from its header, and its data, when a content keyword asks
//    for it, flows once through the digests as libarchive hands it over.
//    Nothing is written anywhere on the way.
// 2. The members build the archive tree: the last member with a name stands
//    for that path; hard links take their target's values at the end.
// 3. The tree is the manifest: TarManifest writes its lines, or gives them
//    as a hierarchy, and TarCheck validates it against a manifest.
//
// Two ways in. ReadTarManifest reads the archive itself, on the caller's
// thread, and reads its input to the end. A Streamer is a Reader for callers
// that pass the archive on: every chunk they read is handed to a thread that
// parses it the same way, and the manifest comes after Close.
//
// Threads. The content digests run on worker threads, different members and
// the different digests of one member at once, while the archive is read on;
// each member's data is handed over in order, in a fixed window of buffers.
// The manifest and the first error are those of a run on one thread.
//
// Errors. A damaged or cut archive, a read error of the input, a member that
// cannot stand in an archive (an empty name, a non-directory replacing a
// directory with contents, more than 1 TiB of sparse holes to hash) and a
// hard link to nothing, to a directory or in a cycle all fail the reading:
// no manifest comes of it. A header that fails its checks fails with
// "Damaged tar archive after member %q at byte N": the last member read
// (left out when there is none) and the header's offset in the archive's
// decompressed bytes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"
#include "vellum/keyword_set.h"

namespace vellum {

class ManifestBuilder;
class ExcludePatterns;
class Progress;
class ArchiveTree;

struct TarOptions {
  // The threads computing content digests: 0 for one per usable CPU
  // (UsableCpus, so that taskset limits it), 1 for none besides the reader.
  size_t workers = 0;
  // Counts the members and the archive's bytes as they are read, when set
  // (ReadTarManifest); it must outlive the reading.
  Progress* progress = nullptr;
  // Members these patterns exclude are left out of the manifest, and
  // everything below an excluded directory; null: none. They stay in the
  // tree: a hard link to one still takes its values, and nlink counts it.
  // A check of the manifest passes them over. It must outlive the reading.
  const ExcludePatterns* excludes = nullptr;
  // The archive as the user named it (a path, or "standard input"), for
  // the diagnostics of an input that is no archive: "NAME: Unrecognized
  // archive format", and of one that holds no byte, not even once decoded:
  // "NAME: empty input: not a tar archive". Empty: they name none.
  std::string name{};
};

// The manifest of one archive: its tree and the comments of its top. Owns
// everything it hands out.
class TarManifest {
 public:
  explicit TarManifest(std::unique_ptr<ManifestBuilder> builder);
  ~TarManifest();
  TarManifest(const TarManifest&) = delete;
  TarManifest& operator=(const TarManifest&) = delete;

  // Writes the manifest's lines, each with a line feed, one write per line:
  // what Hierarchy()->WriteTo would write, without building the hierarchy.
  // Returns the bytes of the lines written whole and the first write error.
  std::pair<int64_t, Error> WriteTo(Writer& w) const;
  // The manifest as entries, built on the first call and owned here.
  DirectoryHierarchy* Hierarchy();

  const ArchiveTree& tree() const;
  // The keyword list the archive was read with.
  const std::vector<std::string>& keywords() const;

 private:
  std::unique_ptr<ManifestBuilder> builder_;
  std::vector<std::unique_ptr<Entry>> signature_;
  std::unique_ptr<DirectoryHierarchy> dh_;
};

// Reads the archive from input, computing the given keyword names, then reads
// input on to its end, so that a failure after the archive's end (a damaged
// compressed trailer) still fails the reading. Fails with "Unknown keyword
// %q for file \".\"" before reading when a name has no evaluator.
ErrorOr<std::unique_ptr<TarManifest>> ReadTarManifest(Reader& input, const KeywordSet& keywords,
                                                      const TarOptions& options = {});

class Streamer : public Reader {
 public:
  // Reads from the input and returns once the archive-reading thread took
  // the bytes; fails with the error that ended reading (0 after the
  // archive's end). Buffers of 64 KiB or more keep hand-offs few.
  ErrorOr<size_t> Read(char* buf, size_t n) override = 0;
  // Ends the exchange; the archive-reading thread then ends. What was not
  // read is no error: the manifest holds the members read so far. Always
  // succeeds.
  virtual Error Close() = 0;
  // The archive's manifest, owned by the streamer; call after Close. Fails
  // with the error that ended reading, or that the last members left (hard
  // links). Waits for the archive-reading thread.
  virtual ErrorOr<TarManifest*> Manifest() = 0;
  // Manifest()->Hierarchy().
  ErrorOr<DirectoryHierarchy*> Hierarchy();
};

// A streamer over input (owned by the caller, which must keep it alive until
// Close) computing the given keyword names. Starts the archive-reading
// thread. The data after the archive's end is not asked for.
std::unique_ptr<Streamer> NewTarStreamer(Reader& input, const KeywordSet& keywords,
                                         const TarOptions& options = {});

}  // namespace vellum
