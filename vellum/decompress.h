// Decompression of an archive's input stream before the archive reader sees
// it.
//
// gzip, bzip2, xz and lz4 frames are decoded here rather than by libarchive,
// for two reasons: gzip is decoded with ISA-L's inflate (several times zlib's
// speed) and xz with liblzma's multi-threaded decoder, on a thread of their
// own, and every integrity check that the format carries is applied up to
// the stream's last byte. libarchive stops reading at the archive's end
// marker, so a damaged trailer (gzip's CRC-32 and length, bzip2's stream
// CRC, lz4's content checksum, xz's index and footer) would go unnoticed
// there.
//
// Any other input (plain tar, zstd, legacy lz4, ...) is passed through byte
// for byte, for libarchive to recognise and decode with its own checks.
#pragma once

#include <memory>

#include "vellum/io.h"

namespace vellum {

// A reader of input's plain bytes: gzip, bzip2, xz and lz4 streams decoded,
// and their checks applied, on a thread of its own; anything else passed
// through.
//
// - Sniffing: the first Read looks at the magic number (up to 10 bytes),
//   after any skippable frames, which are dropped: what follows them must be
//   a zstd frame (passed through), an lz4 frame, or nothing ("skippable
//   frame: not followed by a zstd or lz4 frame", "skippable frame:
//   unexpected end of data").
// - Members: concatenated gzip members (bgzip files too), bzip2 streams,
//   xz streams and lz4 frames read as one stream. Zero bytes after the last
//   one are accepted (for xz, stream padding: multiples of four); any other
//   trailing byte is an error.
// - xz runs on as many threads as the process may use (UsableCpus), within
//   256 MiB; a stream of one block, or one whose blocks need more, is
//   decoded on one.
// - Checks: a check is only known to hold once Read has returned 0. A caller
//   that stops reading where the archive ends must keep calling Read until it
//   returns 0 or an error, and treat that error as the run's failure.
// - Errors name the format and the cause: "gzip: CRC-32 or length
//   mismatch", "gzip: header CRC mismatch", "gzip: invalid compressed data",
//   "bzip2: data integrity error", "lz4: content checksum mismatch",
//   "lz4: block checksum mismatch", "xz: compressed data is corrupt",
//   "<format>: unexpected end of data",
//   "gzip: trailing garbage after the last member" (bzip2: "stream", lz4:
//   "frame"). Errors of input are passed on unchanged. After an error every
//   later Read returns the same error.
// - Memory: a fixed number of buffers of a few MiB in flight.
// - Threads: input is read on the decoder thread after the first Read, so it
//   must not be read by anyone else, and must outlive the returned reader.
//   Destroying the reader ends the decoder thread; if that thread is inside
//   input.Read at the time, destruction waits for that call to return.
// - The returned reader itself is for one thread at a time.
std::unique_ptr<Reader> NewDecompressingReader(Reader& input);

// A reader of the plain bytes of input that is not an archive (a manifest):
// as NewDecompressingReader, and zstd and legacy lz4 decoded too, by
// libarchive's raw format, whose errors are named "zstd: " or "lz4: ";
// anything else passed through. input must outlive the reader.
std::unique_ptr<Reader> NewPlainReader(Reader& input);

}  // namespace vellum
