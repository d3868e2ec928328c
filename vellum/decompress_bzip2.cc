// bzip2 with libbz2, which checks each block's CRC and the stream's combined
// CRC at the stream end.
#include <bzlib.h>

#include <new>
#include <stdexcept>
#include <string>

#include "vellum/decompress_internal.h"

namespace vellum::decompress {
namespace {

Error bzip2Error(int ret) {
  switch (ret) {
    case BZ_DATA_ERROR:
      return Error::Msg("bzip2: data integrity error");
    case BZ_DATA_ERROR_MAGIC:
      return Error::Msg("bzip2: invalid stream header");
    case BZ_MEM_ERROR:
      throw std::bad_alloc();
    default:
      return Error::Msg("bzip2: decoding failed (libbz2 error " + std::to_string(ret) + ")");
  }
}

// One stream's decoder, ended on every exit path.
class Bzip2Stream {
 public:
  Bzip2Stream() {
    if (int ret = BZ2_bzDecompressInit(&strm_, 0, 0); ret != BZ_OK) {
      if (ret == BZ_MEM_ERROR) throw std::bad_alloc();
      throw std::logic_error("BZ2_bzDecompressInit: " + std::to_string(ret));
    }
  }
  ~Bzip2Stream() { BZ2_bzDecompressEnd(&strm_); }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;
  bz_stream* get() { return &strm_; }

 private:
  bz_stream strm_{};
};

}  // namespace

Error DecodeBzip2(Source& in, Sink& out) {
  bool eof = false;
  for (;;) {
    Bzip2Stream stream;
    bz_stream* strm = stream.get();
    for (;;) {
      if (Error err = FillWhenEmpty(in, eof); !err.ok()) return err;
      ErrorOr<std::span<char>> space = out.Space();
      if (!space.ok()) return space.error();
      std::span<const uint8_t> avail = in.Avail();
      // libbz2 counts in unsigned int; the input buffer is far smaller.
      strm->next_in = const_cast<char*>(reinterpret_cast<const char*>(avail.data()));
      strm->avail_in = static_cast<unsigned>(avail.size());
      strm->next_out = space.value().data();
      strm->avail_out = static_cast<unsigned>(space.value().size());
      int ret = BZ2_bzDecompress(strm);
      size_t consumed = avail.size() - strm->avail_in;
      size_t produced = space.value().size() - strm->avail_out;
      in.Consume(consumed);
      out.Commit(produced);
      if (ret == BZ_STREAM_END) break;
      if (ret != BZ_OK) return bzip2Error(ret);
      if (consumed == 0 && produced == 0) {
        if (Error err = ReadMore(in, eof, "bzip2"); !err.ok()) return err;
      }
    }
    // Parallel compressors (pbzip2, lbzip2) write one stream after another.
    ErrorOr<bool> next = NextMember(in, 10, IsBzip2Start, "bzip2", "stream");
    if (!next.ok()) return next.error();
    if (!next.value()) return Error();
  }
}

}  // namespace vellum::decompress
