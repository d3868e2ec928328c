// xz with liblzma's multi-threaded stream decoder. Reading on to
// LZMA_STREAM_END, with LZMA_FINISH once the input has ended, is what makes
// liblzma verify every block's check, the index and the stream footer; an
// archive reader that stops at the archive's end marker never gets there.
#include <lzma.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "vellum/decompress_internal.h"
#include "vellum/work_queue.h"

namespace vellum::decompress {
namespace {

// Above this the decoder runs on one thread rather than holding more blocks
// in memory at once.
constexpr uint64_t kThreadingBudget = 256 << 20;

Error xzError(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR:
      return Error::Msg("xz: compressed data is corrupt");
    case LZMA_FORMAT_ERROR:
      return Error::Msg("xz: not in the xz format");
    case LZMA_OPTIONS_ERROR:
      return Error::Msg("xz: unsupported options");
    case LZMA_BUF_ERROR:
      return Error::Msg("xz: unexpected end of data");
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    default:
      return Error::Msg("xz: decoding failed (liblzma error " + std::to_string(ret) + ")");
  }
}

// The decoder and its threads, ended on every exit path.
class XzStream {
 public:
  XzStream() {
    lzma_mt mt{};
    // Further streams and stream padding may follow the first stream.
    mt.flags = LZMA_CONCATENATED;
    mt.threads = static_cast<uint32_t>(UsableCpus());
    mt.memlimit_threading = kThreadingBudget;
    mt.memlimit_stop = UINT64_MAX;
    if (lzma_ret ret = lzma_stream_decoder_mt(&strm_, &mt); ret != LZMA_OK) {
      if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
      throw std::logic_error("lzma_stream_decoder_mt: " + std::to_string(ret));
    }
  }
  ~XzStream() { lzma_end(&strm_); }
  XzStream(const XzStream&) = delete;
  XzStream& operator=(const XzStream&) = delete;
  lzma_stream* get() { return &strm_; }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

}  // namespace

Error DecodeXz(Source& in, Sink& out) {
  XzStream stream;
  lzma_stream* strm = stream.get();
  bool eof = false;
  for (;;) {
    if (Error err = FillWhenEmpty(in, eof); !err.ok()) return err;
    ErrorOr<std::span<char>> space = out.Space();
    if (!space.ok()) return space.error();
    std::span<const uint8_t> avail = in.Avail();
    strm->next_in = avail.data();
    strm->avail_in = avail.size();
    strm->next_out = reinterpret_cast<uint8_t*>(space.value().data());
    strm->avail_out = space.value().size();
    // With LZMA_FINISH, input that ends too soon is an error rather than a
    // wait for more.
    lzma_ret ret = lzma_code(strm, eof ? LZMA_FINISH : LZMA_RUN);
    in.Consume(avail.size() - strm->avail_in);
    out.Commit(space.value().size() - strm->avail_out);
    if (ret == LZMA_STREAM_END) return Error();
    if (ret == LZMA_BUF_ERROR && !eof) {
      // No progress possible with what was read: read more.
      if (Error err = ReadMore(in, eof, "xz"); !err.ok()) return err;
      continue;
    }
    if (ret != LZMA_OK) return xzError(ret);
  }
}

}  // namespace vellum::decompress
