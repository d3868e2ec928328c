// gzip with ISA-L's streaming inflate, which checks each member's CRC-32 and
// length (and the header CRC when there is one).
#include <isa-l/igzip_lib.h>

#include <memory>
#include <string>

#include "vellum/decompress_internal.h"

namespace vellum::decompress {
namespace {

Error gzipError(int ret) {
  switch (ret) {
    case ISAL_INCORRECT_CHECKSUM:
      return Error::Msg("gzip: CRC-32 or length mismatch");
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
      return Error::Msg("gzip: invalid compressed data");
    default:
      return Error::Msg("gzip: decoding failed (ISA-L error " + std::to_string(ret) + ")");
  }
}

Error headerError(int ret) {
  switch (ret) {
    case ISAL_INCORRECT_CHECKSUM:
      return Error::Msg("gzip: header CRC mismatch");
    case ISAL_INVALID_WRAPPER:
      return Error::Msg("gzip: invalid member header");
    case ISAL_UNSUPPORTED_METHOD:
      return Error::Msg("gzip: unsupported compression method");
    default:
      return Error::Msg("gzip: invalid member header (ISA-L error " + std::to_string(ret) + ")");
  }
}

// Runs step (one ISA-L call on the available input) until it reports done
// or fails, reading more input whenever all that was read is consumed.
template <typename Step>
Error pump(Source& in, bool& eof, Step step) {
  for (;;) {
    if (Error err = FillWhenEmpty(in, eof); !err.ok()) return err;
    ErrorOr<bool> done = step();
    if (!done.ok()) return done.error();
    if (done.value()) return Error();
  }
}

}  // namespace

Error DecodeGzip(Source& in, Sink& out) {
  // The state holds the window and tables: too large for the stack.
  auto state = std::make_unique<inflate_state>();
  bool eof = false;
  for (;;) {
    // One member: a fresh state each, so that concatenated members and
    // bgzip blocks read as one stream.
    isal_inflate_init(state.get());

    // The header is read with a header record of our own that lives across
    // calls: isal_inflate's own (ISAL_GZIP) keeps the parse state of a
    // header split over calls in a local, and misreads such headers.
    // ISA-L ignores the reserved flag bits, which gzip itself refuses.
    ErrorOr<bool> flags = in.Ensure(4);
    if (!flags.ok()) return flags.error();
    if (!flags.value()) return Error::Msg("gzip: unexpected end of data");
    if ((in.Avail()[3] & 0xe0) != 0) return Error::Msg("gzip: invalid member header");

    isal_gzip_header header;
    isal_gzip_header_init(&header);  // no buffers: name, comment, extra skipped
    Error err = pump(in, eof, [&]() -> ErrorOr<bool> {
      std::span<const uint8_t> avail = in.Avail();
      state->next_in = const_cast<uint8_t*>(avail.data());
      state->avail_in = static_cast<uint32_t>(avail.size());
      int ret = isal_read_gzip_header(state.get(), &header);
      size_t consumed = avail.size() - state->avail_in;
      in.Consume(consumed);
      if (ret == ISAL_DECOMP_OK) return true;
      if (ret != ISAL_END_INPUT) return headerError(ret);
      if (eof) return Error::Msg("gzip: unexpected end of data");
      if (consumed == 0) {
        ErrorOr<bool> more = in.Fill();
        if (!more.ok()) return more.error();
        eof = !more.value();
      }
      return false;
    });
    if (!err.ok()) return err;

    // The data, then the trailer's CRC-32 and length checked by ISA-L.
    state->crc_flag = ISAL_GZIP_NO_HDR_VER;
    err = pump(in, eof, [&]() -> ErrorOr<bool> {
      ErrorOr<std::span<char>> space = out.Space();
      if (!space.ok()) return space.error();
      std::span<const uint8_t> avail = in.Avail();
      state->next_in = const_cast<uint8_t*>(avail.data());
      state->avail_in = static_cast<uint32_t>(avail.size());
      state->next_out = reinterpret_cast<uint8_t*>(space.value().data());
      state->avail_out = static_cast<uint32_t>(space.value().size());
      int ret = isal_inflate(state.get());
      size_t consumed = avail.size() - state->avail_in;
      size_t produced = space.value().size() - state->avail_out;
      in.Consume(consumed);
      out.Commit(produced);
      if (ret != ISAL_DECOMP_OK) return gzipError(ret);
      if (state->block_state == ISAL_BLOCK_FINISH) return true;
      if (consumed == 0 && produced == 0) {
        if (Error err = ReadMore(in, eof, "gzip"); !err.ok()) return err;
      }
      return false;
    });
    if (!err.ok()) return err;

    ErrorOr<bool> next = NextMember(in, 3, IsGzipStart, "gzip", "member");
    if (!next.ok()) return next.error();
    if (!next.value()) return Error();
  }
}

}  // namespace vellum::decompress
