// Internal to the decompressing reader: the decoder thread's view of its
// input and output, and one decoding loop per format. Not for other callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum::decompress {

// Where a decoder writes its output: a block of a fixed queue, handed to the
// reading side when it is full or flushed.
class Sink {
 public:
  virtual ~Sink() = default;
  // Free space to write into, never empty. Waits for a free block; fails
  // once the reader is being destroyed.
  virtual ErrorOr<std::span<char>> Space() = 0;
  // Counts n bytes written into the last Space.
  virtual void Commit(size_t n) = 0;
  // Hands the bytes written so far to the reader.
  virtual Error Flush() = 0;
};

// The compressed input, read through one buffer, with a look ahead for
// magic numbers at member boundaries.
class Source {
 public:
  // Starts with the bytes already taken from input by the sniffing; sink is
  // flushed before each read of input, so that decoded data never waits on
  // input that may be slow to come (a pipe).
  Source(Reader& input, std::string_view head, Sink& sink);

  // The bytes read and not yet consumed.
  std::span<const uint8_t> Avail() const { return {buf_.get() + pos_, end_ - pos_}; }
  void Consume(size_t n) { pos_ += n; }
  // Reads more input after the available bytes. Returns false at the end of
  // input (nothing was added).
  ErrorOr<bool> Fill();
  // Reads until at least n bytes are available or input ends; returns
  // whether n bytes are available.
  ErrorOr<bool> Ensure(size_t n);

 private:
  static constexpr size_t kSize = 256 << 10;
  Reader& input_;
  Sink& sink_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Whether bytes (magicSize of them, or fewer at the end of input) begin a
// member of the format.
using StartTest = bool (*)(std::span<const uint8_t> bytes);

// After a member ends: whether another member follows. It does when the
// next bytes pass isStart; zero bytes up to the end of input end the stream;
// anything else is "<format>: trailing garbage after the last <member>".
ErrorOr<bool> NextMember(Source& in, size_t magicSize, StartTest isStart, std::string_view format,
                         std::string_view member);

// When a decoder could do nothing with the bytes available: reads more
// input after them, setting eof once the input has ended; stalling again
// after that fails with "<format>: unexpected end of data".
Error ReadMore(Source& in, bool& eof, std::string_view format);

// Before a decoder's step: when every byte read is consumed and the input
// has not ended, reads more, setting eof once it has.
Error FillWhenEmpty(Source& in, bool& eof);

// The magic numbers, shared by the sniffing and NextMember.
bool IsGzipStart(std::span<const uint8_t> bytes);       // 3 bytes
bool IsBzip2Start(std::span<const uint8_t> bytes);      // 10 bytes
bool IsLz4Start(std::span<const uint8_t> bytes);        // 4 bytes, skippable frames too
bool IsXzStart(std::span<const uint8_t> bytes);         // 6 bytes
bool IsZstdStart(std::span<const uint8_t> bytes);       // 4 bytes; left to libarchive
bool IsSkippableFrame(std::span<const uint8_t> bytes);  // 4 bytes

// Reads the first bytes of input into head, up to n of them, or fewer at
// the end of input. Skippable frames (a magic of 0x184D2A50 to 0x184D2A5F, a
// 4-byte little-endian size, that many bytes), which zstd and lz4 alike may
// begin with, are read past and dropped first, so that the magic number
// that follows tells the two apart. Sets *skipped when any was dropped.
// Errors of input are passed on; input ending inside a skippable frame is
// "skippable frame: unexpected end of data".
Error ReadHead(Reader& input, size_t n, std::string& head, bool* skipped);

// The decoding loops: decode in to its end into out, members one after the
// other, every check of the format applied.
Error DecodeGzip(Source& in, Sink& out);
Error DecodeBzip2(Source& in, Sink& out);
Error DecodeLz4(Source& in, Sink& out);
// xz streams, one after the other, with stream padding between and after
// them; errors: "xz: compressed data is corrupt" (a check, the index or the
// footer does not hold, or garbage follows), "xz: unexpected end of data",
// "xz: unsupported options".
Error DecodeXz(Source& in, Sink& out);

}  // namespace vellum::decompress
