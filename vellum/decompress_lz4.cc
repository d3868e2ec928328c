// lz4 frames with liblz4's frame API, which checks the header checksum, the
// block checksums and the content checksum where the frame has them, and
// the content size where the header declares one.
#include <lz4frame.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vellum/decompress_internal.h"

namespace vellum::decompress {
namespace {

Error lz4Error(size_t code) {
  // The error enum is not exported by the shared library; its names are.
  std::string_view name = LZ4F_getErrorName(code);
  if (name == "ERROR_contentChecksum_invalid") return Error::Msg("lz4: content checksum mismatch");
  if (name == "ERROR_blockChecksum_invalid") return Error::Msg("lz4: block checksum mismatch");
  if (name == "ERROR_headerChecksum_invalid") return Error::Msg("lz4: header checksum mismatch");
  if (name == "ERROR_frameSize_wrong") return Error::Msg("lz4: content size mismatch");
  if (name == "ERROR_allocation_failed") throw std::bad_alloc();
  if (name == "ERROR_decompressionFailed") return Error::Msg("lz4: invalid compressed data");
  return Error::Msg("lz4: invalid frame (" + std::string(name) + ")");
}

class Lz4Context {
 public:
  Lz4Context() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) {
      throw std::bad_alloc();
    }
  }
  ~Lz4Context() { LZ4F_freeDecompressionContext(dctx_); }
  Lz4Context(const Lz4Context&) = delete;
  Lz4Context& operator=(const Lz4Context&) = delete;
  LZ4F_dctx* get() { return dctx_; }

 private:
  LZ4F_dctx* dctx_ = nullptr;
};

}  // namespace

Error DecodeLz4(Source& in, Sink& out) {
  Lz4Context ctx;
  bool eof = false;
  for (;;) {
    // One frame; the context is ready for the next once a frame is done.
    for (;;) {
      if (Error err = FillWhenEmpty(in, eof); !err.ok()) return err;
      ErrorOr<std::span<char>> space = out.Space();
      if (!space.ok()) return space.error();
      std::span<const uint8_t> avail = in.Avail();
      size_t consumed = avail.size();
      size_t produced = space.value().size();
      size_t hint = LZ4F_decompress(ctx.get(), space.value().data(), &produced, avail.data(),
                                    &consumed, nullptr);
      if (LZ4F_isError(hint)) return lz4Error(hint);
      in.Consume(consumed);
      out.Commit(produced);
      if (hint == 0) break;
      if (consumed == 0 && produced == 0) {
        if (Error err = ReadMore(in, eof, "lz4"); !err.ok()) return err;
      }
    }
    ErrorOr<bool> next = NextMember(in, 4, IsLz4Start, "lz4", "frame");
    if (!next.ok()) return next.error();
    if (!next.value()) return Error();
  }
}

}  // namespace vellum::decompress
