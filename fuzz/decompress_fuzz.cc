// Decodes the input with the tool's own decoders (gzip, bzip2, lz4, xz,
// skippable frames, and the pass-through of anything else) and with
// libarchive's raw format, and aborts when:
// - the two disagree on a byte of what both decoded;
// - both succeed and libarchive gives more: ours dropped data it called good;
// - the tool's decoders give another result, or another error, or other
//   bytes before it, when their input arrives in small pieces.
// libarchive may stop early at a stream's end where ours read on (further
// members, stream padding), ours refuse what libarchive lets by (a damaged
// trailer), and one recognise a format where the other passes the bytes
// through: none of these is a finding.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "testing/chunk_reader.h"
#include "vellum/decompress.h"
#include "vellum/io.h"

namespace vellum {
namespace {

// Output past this is not compared: a small input may expand enormously.
constexpr size_t kLimit = 32 << 20;

struct Decoded {
  std::string out;
  bool ok = false;    // read to its end without an error
  bool full = false;  // stopped at kLimit
  std::string error;
  bool decoded = true;  // libarchive: a filter took the input
};

Decoded ours(std::string_view input, size_t chunk) {
  testing::ChunkReader in(std::string(input), chunk);
  std::unique_ptr<Reader> r = NewDecompressingReader(in);
  Decoded d;
  std::string buf(1 << 16, '\0');
  for (size_t i = 0;; ++i) {
    if (d.out.size() >= kLimit) {
      d.full = true;
      return d;
    }
    ErrorOr<size_t> got = r->Read(buf.data(), 1 + (i * 7919) % buf.size());
    if (!got.ok()) {
      d.error = got.error().message();
      return d;
    }
    if (got.value() == 0) {
      d.ok = true;
      return d;
    }
    d.out.append(buf.data(), got.value());
  }
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Decoded libarchive(std::string_view input) {
  Decoded d;
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_lz4(a.get());
  archive_read_support_format_raw(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), input.data(), input.size()) != ARCHIVE_OK) return d;
  archive_entry* ae = nullptr;
  const int r = archive_read_next_header(a.get(), &ae);
  if (r == ARCHIVE_EOF) {
    d.ok = true;
    return d;
  }
  if (r != ARCHIVE_OK) return d;
  d.decoded = archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE;
  std::string buf(1 << 16, '\0');
  for (;;) {
    if (d.out.size() >= kLimit) {
      d.full = true;
      return d;
    }
    const la_ssize_t got = archive_read_data(a.get(), buf.data(), buf.size());
    if (got < 0) return d;
    if (got == 0) break;
    d.out.append(buf.data(), static_cast<size_t>(got));
  }
  d.ok = true;
  return d;
}

// Whether the shorter of a and b begins the longer.
bool agree(std::string_view a, std::string_view b) {
  return a.size() < b.size() ? b.starts_with(a) : a.starts_with(b);
}

// Input that ours passes through and libarchive decodes (or may): no
// common ground.
bool leftToLibarchive(std::string_view s) {
  // Leading skippable frames, then what they hide.
  while (s.size() >= 8 && (static_cast<uint8_t>(s[0]) & 0xf0) == 0x50 && s[1] == 0x2a &&
         s[2] == 0x4d && s[3] == 0x18) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size |= uint64_t{static_cast<uint8_t>(s[4 + i])} << (8 * i);
    if (s.size() - 8 < size) return true;
    s.remove_prefix(8 + size);
  }
  return s.starts_with("\x02\x21\x4c\x18") || s.starts_with("\x28\xb5\x2f\xfd");
}

}  // namespace
}  // namespace vellum

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellum;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Decoded whole = ours(input, input.size() + 1);
  const Decoded pieces = ours(input, 1 + size % 97);
  if (!whole.full && !pieces.full) {
    if (whole.ok != pieces.ok || whole.error != pieces.error) abort();
    // How much comes out before an error depends on when output is handed
    // over, which the pieces change.
    if (whole.ok ? whole.out != pieces.out : !agree(whole.out, pieces.out)) abort();
  }
  if (leftToLibarchive(input)) return 0;
  const Decoded oracle = libarchive(input);
  // One side took the input for a format that the other passed through
  // (libarchive knows no skippable frame before lz4).
  const bool passedThrough = whole.out == input;
  if (oracle.decoded == passedThrough) return 0;
  if (!agree(whole.out, oracle.out)) abort();
  if (whole.ok && oracle.ok && whole.out.size() < oracle.out.size()) abort();
  return 0;
}
