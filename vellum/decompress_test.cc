#include "vellum/decompress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/chunk_reader.h"
#include "testing/peers.h"
#include "testing/subprocess.h"

namespace vellum {
namespace {

using testing::BuildArchive;
using testing::ChunkReader;
using testing::Dir;
using testing::File;

// A small tar with text (which compresses) and random bytes (which do not),
// so that every format writes several blocks and literal runs.
const std::string& plainTar() {
  static const std::string tar = [] {
    std::mt19937 rng(8);
    std::string text, noise(3000, '\0');
    for (int i = 0; i < 800; ++i) text += "line " + std::to_string(rng() % 1000) + " of text\n";
    for (char& c : noise) c = static_cast<char>(rng());
    return BuildArchive({Dir("d"), File("d/text", text), File("d/noise", noise)});
  }();
  return tar;
}

// Raw deflate of data, with ISA-L's level 1 compressor.
std::string deflateRaw(const std::string& data) {
  std::vector<uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
  std::string out(data.size() + 1024, '\0');
  isal_zstream s{};
  isal_deflate_stateless_init(&s);
  s.level = 1;
  s.level_buf = level.data();
  s.level_buf_size = static_cast<uint32_t>(level.size());
  s.gzip_flag = IGZIP_DEFLATE;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uint32_t>(data.size());
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = static_cast<uint32_t>(out.size());
  s.end_of_stream = 1;
  EXPECT_EQ(isal_deflate_stateless(&s), COMP_OK);
  out.resize(s.total_out);
  return out;
}

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// One gzip member of data. With bgzf, the header carries bgzip's "BC" extra
// field with the member's size, as bgzip and samtools write it.
std::string gzipMember(const std::string& data, bool bgzf = false) {
  std::string body = deflateRaw(data);
  std::string m = {'\x1f', '\x8b', 8, static_cast<char>(bgzf ? 4 : 0), 0, 0, 0, 0, 0, 3};
  if (bgzf) {
    size_t total = 10 + 2 + 6 + body.size() + 8;
    m += std::string{6, 0, 'B', 'C', 2, 0};
    m += static_cast<char>((total - 1) & 0xff);
    m += static_cast<char>((total - 1) >> 8);
  }
  m += body;
  putLE32(m, crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  putLE32(m, static_cast<uint32_t>(data.size()));
  return m;
}

// A member whose header has every optional field: extra, name, comment and
// the header CRC (which gzip itself never writes).
std::string gzipMemberWithFields(const std::string& data) {
  std::string m = {'\x1f', '\x8b', 8, 4 | 8 | 16 | 2, 1, 2, 3, 4, 0, 3};
  m += std::string{10, 0, 'a', 'b', 6, 0} + "extra!";
  m += std::string("name.tar") + '\0' + "a comment" + '\0';
  uint32_t hcrc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(m.data()), m.size());
  m += static_cast<char>(hcrc & 0xff);
  m += static_cast<char>((hcrc >> 8) & 0xff);
  return m + gzipMember(data).substr(10);
}

// data cut into members of at most piece bytes each.
std::string gzipMembers(const std::string& data, size_t piece, bool bgzf) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece)
    out += gzipMember(data.substr(at, piece), bgzf);
  return out;
}

std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 1024, '\0');
  unsigned size = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 1, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

struct Lz4Options {
  bool contentChecksum = true;
  bool blockChecksum = false;
  bool contentSize = false;
};

std::string lz4(const std::string& data, Lz4Options o = {}) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;  // several blocks for the small tar
  prefs.frameInfo.contentChecksumFlag =
      o.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag =
      o.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = o.contentSize ? data.size() : 0;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n)) << LZ4F_getErrorName(n);
  out.resize(n);
  return out;
}

// An lz4 skippable frame of n bytes of payload.
std::string lz4Skippable(size_t n) {
  std::string s = {'\x5a', '\x2a', '\x4d', '\x18'};
  putLE32(s, static_cast<uint32_t>(n));
  return s + std::string(n, 'x');
}

// An xz stream of data; with blockSize, in blocks of that many bytes whose
// headers give their sizes, which the decoder needs to use threads.
std::string xz(const std::string& data, uint64_t blockSize = 0) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = blockSize;
  mt.preset = 1;
  mt.check = LZMA_CHECK_CRC64;
  EXPECT_EQ(blockSize > 0 ? lzma_stream_encoder_mt(&strm, &mt)
                          : lzma_easy_encoder(&strm, 1, LZMA_CHECK_CRC64),
            LZMA_OK);
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

// A skippable frame of n bytes of payload, which zstd and lz4 share.
std::string skippable(size_t n) { return lz4Skippable(n); }

// argv run with input on its standard input.
testing::ProcessResult runWithInput(const std::vector<std::string>& argv,
                                    const std::string& input) {
  testing::ProcessOptions options;
  options.input = input;
  return testing::RunProcess(argv, options);
}

// Everything the decompressing reader gives for input, or its first error.
// Reads in odd sizes; a Read after the end or an error must repeat it.
ErrorOr<std::string> decodeAll(std::string input, size_t chunk = 1 << 20, Error failure = Error()) {
  ChunkReader in(std::move(input), chunk, std::move(failure));
  std::unique_ptr<Reader> r = NewDecompressingReader(in);
  std::string out;
  char buf[5000];
  for (size_t i = 0;; ++i) {
    ErrorOr<size_t> got = r->Read(buf, 1 + (i * 997) % sizeof buf);
    if (!got.ok()) {
      ErrorOr<size_t> again = r->Read(buf, sizeof buf);
      EXPECT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), got.error().message());
      return got.error();
    }
    if (got.value() == 0) {
      ErrorOr<size_t> again = r->Read(buf, sizeof buf);
      EXPECT_TRUE(again.ok() && again.value() == 0);
      return out;
    }
    out.append(buf, got.value());
  }
}

struct Stream {
  const char* name;
  std::string data;
  std::string plain;  // what it decodes to
};

std::vector<Stream> goodStreams() {
  const std::string& tar = plainTar();
  std::string halves = tar.substr(0, tar.size() / 2);
  return {
      {"gzip", gzipMember(tar), tar},
      {"gzip members", gzipMembers(tar, 7000, false), tar},
      {"bgzip with its end block", gzipMembers(tar, 4096, true) + gzipMember("", true), tar},
      {"gzip with every header field", gzipMemberWithFields(tar) + gzipMemberWithFields(tar),
       tar + tar},
      {"gzip then zeros", gzipMember(tar) + std::string(3000, '\0'), tar},
      {"gzip of nothing", gzipMember(""), ""},
      {"bzip2", bzip2(tar), tar},
      {"bzip2 streams", bzip2(halves) + bzip2(tar.substr(halves.size())), tar},
      {"bzip2 then zeros", bzip2(tar) + std::string(10, '\0'), tar},
      {"lz4", lz4(tar), tar},
      {"lz4 block checksums and size", lz4(tar, {false, true, true}), tar},
      {"lz4 frames and a skippable frame",
       lz4(halves) + lz4Skippable(100) + lz4(tar.substr(halves.size())), tar},
      {"lz4 then zeros", lz4(tar) + std::string(7, '\0'), tar},
      {"skippable frames, then lz4", skippable(0) + skippable(70000) + lz4(tar), tar},
      {"nothing but a skippable frame", skippable(10), ""},
      {"xz", xz(tar), tar},
      {"xz in blocks", xz(tar, 4096), tar},
      {"xz streams and stream padding",
       xz(halves, 4096) + std::string(4, '\0') + xz(tar.substr(halves.size())) +
           std::string(8, '\0'),
       tar},
      {"xz of nothing", xz(""), ""},
  };
}

// Every input chunk size meets the members' boundaries somewhere else.
TEST(DecompressTest, DecodesEveryFormToThePlainBytes) {
  for (const Stream& s : goodStreams()) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(s.name) + ", input chunks of " + std::to_string(chunk));
      ErrorOr<std::string> got = decodeAll(s.data, chunk);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(got.value() == s.plain)
          << got.value().size() << " bytes, want " << s.plain.size();
    }
  }
}

// More output than the deflate window and than one output buffer, with
// input in small pieces: each decoder call then gets an output buffer other
// than the last one, so its history must be kept by the decoder.
TEST(DecompressTest, DecodesMoreThanTheWindowAndTheBuffers) {
  std::mt19937 rng(9);
  std::string text;
  while (text.size() < (3 << 20)) text += "line " + std::to_string(rng() % 100000) + " of text\n";
  for (const std::string& data :
       {gzipMember(text), bzip2(text), lz4(text), xz(text), xz(text, 256 << 10)}) {
    for (size_t chunk : {size_t{100}, size_t{1} << 16}) {
      SCOPED_TRACE("input chunks of " + std::to_string(chunk));
      ErrorOr<std::string> got = decodeAll(data, chunk);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(got.value() == text);
    }
  }
}

// Anything that is none of the four formats reaches libarchive untouched,
// but for the skippable frames before a zstd frame, which libarchive would
// not know from lz4's.
TEST(DecompressTest, PassesOtherInputThroughByteForByte) {
  const std::string& tar = plainTar();
  std::vector<Stream> cases = {
      {"plain tar", tar, tar},
      {"empty", "", ""},
      {"shorter than any magic", "\x1f\x8b", "\x1f\x8b"},
      {"zstd frame", "\x28\xb5\x2f\xfd" + tar, "\x28\xb5\x2f\xfd" + tar},
      {"legacy lz4", "\x02\x21\x4c\x18" + tar, "\x02\x21\x4c\x18" + tar},
      {"BZh without a block", "BZh9 not bzip2", "BZh9 not bzip2"},
      {"skippable frames, then zstd", skippable(3) + skippable(0) + "\x28\xb5\x2f\xfd" + tar,
       "\x28\xb5\x2f\xfd" + tar},
  };
  for (const Stream& s : cases) {
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(s.name) + ", input chunks of " + std::to_string(chunk));
      ErrorOr<std::string> got = decodeAll(s.data, chunk);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(got.value() == s.plain);
    }
  }
}

// A manifest (decoded by libarchive when zstd) may begin with skippable
// frames as well, as pzstd writes them before each frame.
TEST(DecompressTest, PlainReaderReadsZstdAfterSkippableFrames) {
  const std::string text = "#mtree\n. type=dir\n";
  for (const char* program : {"zstd", "pzstd"}) {
    std::string path = testing::FindProgram(program);
    if (path.empty()) {
      std::cout << program << " is not installed: skipped\n";
      continue;
    }
    SCOPED_TRACE(program);
    testing::ProcessResult r = runWithInput({path, "-q", "-c"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = skippable(9) + r.out;
    StringReader in(data);
    std::unique_ptr<Reader> plain = NewPlainReader(in);
    std::string out(100, '\0');
    std::string got;
    for (;;) {
      ErrorOr<size_t> n = plain->Read(out.data(), out.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (n.value() == 0) break;
      got.append(out.data(), n.value());
    }
    EXPECT_EQ(got, text);
  }
}

// The reference tools' output, where they are installed, decodes as well.
TEST(DecompressTest, ReadsTheCompressorsOwnOutput) {
  const std::string& tar = plainTar();
  for (std::vector<std::string> argv : {std::vector<std::string>{"gzip", "-c"},
                                        {"bzip2", "-c"},
                                        {"lz4", "-c"},
                                        {"xz", "-c"},
                                        {"xz", "-T2", "--block-size=8KiB", "-c"}}) {
    std::string path = testing::FindProgram(argv[0]);
    if (path.empty()) {
      std::cout << argv[0] << " is not installed: skipped\n";
      continue;
    }
    SCOPED_TRACE(argv[0]);
    argv[0] = path;
    testing::ProcessResult r = runWithInput(argv, tar);
    ASSERT_EQ(r.status, 0) << r.err;
    ErrorOr<std::string> got = decodeAll(r.out + r.out);  // two members
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value() == tar + tar);
  }
}

// Damage that no archive reader would see, since it lies past the archive's
// end marker, is an error with the format's name and the cause.
TEST(DecompressTest, RefusesDamagedStreams) {
  const std::string& tar = plainTar();
  const std::string gz = gzipMember(tar), bz = bzip2(tar), lz = lz4(tar), x = xz(tar, 4096);
  // The index lies before the 12-byte footer; its CRC-32 is its last 4 bytes.
  const auto flipped = [](std::string s, size_t back) {
    s[s.size() - back] ^= 1;
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"gzip then garbage", gz + "x", "gzip: trailing garbage after the last member"},
      {"gzip, zeros, garbage", gz + std::string(100, '\0') + "x",
       "gzip: trailing garbage after the last member"},
      {"gzip then a member's first byte", gz + "\x1f",
       "gzip: trailing garbage after the last member"},
      {"gzip without its length", gz.substr(0, gz.size() - 4), "gzip: unexpected end of data"},
      {"gzip cut in half", gz.substr(0, gz.size() / 2), "gzip: unexpected end of data"},
      {"gzip header only", gz.substr(0, 10), "gzip: unexpected end of data"},
      {"gzip with a wrong header CRC",
       [&] {
         std::string s = gzipMemberWithFields(tar);
         s[20] ^= 1;  // in the name
         return s;
       }(),
       "gzip: header CRC mismatch"},
      {"gzip with a reserved flag", gz.substr(0, 3) + '\x20' + gz.substr(4),
       "gzip: invalid member header"},
      {"gzip with a wrong length", gz.substr(0, gz.size() - 4) + std::string("\1\0\0\0", 4),
       "gzip: CRC-32 or length mismatch"},
      {"bzip2 then garbage", bz + "BZh", "bzip2: trailing garbage after the last stream"},
      {"bzip2 cut short", bz.substr(0, bz.size() - 1), "bzip2: unexpected end of data"},
      {"bzip2 cut in half", bz.substr(0, bz.size() / 2), "bzip2: unexpected end of data"},
      {"lz4 then garbage", lz + "\x04\x22", "lz4: trailing garbage after the last frame"},
      {"lz4 without its checksum", lz.substr(0, lz.size() - 4), "lz4: unexpected end of data"},
      {"lz4 cut in half", lz.substr(0, lz.size() / 2), "lz4: unexpected end of data"},
      {"lz4 with a wrong content size",
       [&] {
         std::string s = lz4(tar, {.contentSize = true});
         s[6] ^= 1;  // the size's low byte; the header checksum covers it too
         return s;
       }(),
       "lz4: header checksum mismatch"},
      {"xz without its footer", x.substr(0, x.size() - 12), "xz: unexpected end of data"},
      {"xz cut in half", x.substr(0, x.size() / 2), "xz: unexpected end of data"},
      {"xz with a flipped index record", flipped(x, 12 + 4 + 2), "xz: compressed data is corrupt"},
      {"xz with a flipped footer", flipped(x, 3), "xz: compressed data is corrupt"},
      {"xz then garbage", x + "garbage after", "xz: compressed data is corrupt"},
      {"xz, padding of 3", x + std::string(3, '\0'), "xz: compressed data is corrupt"},
      {"a skippable frame, then gzip", skippable(4) + gz,
       "skippable frame: not followed by a zstd or lz4 frame"},
      {"a skippable frame cut short", skippable(100).substr(0, 50),
       "skippable frame: unexpected end of data"},
      {"a skippable frame's magic alone", skippable(0).substr(0, 6),
       "skippable frame: unexpected end of data"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", input chunks of " + std::to_string(chunk));
      ErrorOr<std::string> got = decodeAll(c.data, chunk);
      ASSERT_FALSE(got.ok()) << "decoded " << got.value().size() << " bytes";
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Inverting any one of a stream's last 64 bytes is an error of its format,
// never the plain bytes of a success, wherever the format has a check over
// that byte. Whole bytes are inverted: the padding bits that end a deflate
// or bzip2 stream are covered by no check, but each last byte also holds bits
// of a code or a CRC. What no check covers:
// - a gzip member's modification time, XFL and OS bytes and the contents of
//   its extra field (bgzip's block size), unless the header has a CRC: the
//   last bgzip member is small enough for these to be among the last 64;
// - in an lz4 frame written with neither content nor block checksums, any
//   literal byte (so such a frame is not in this table).
TEST(DecompressTest, EveryFlipOfTheTrailerIsAnError) {
  const std::string& tar = plainTar();
  struct Case {
    const char* format;
    const char* name;
    std::string data;
    std::vector<size_t> unchecked;  // positions from the end (1 = the last byte)
  };
  const std::string bgzfEnd = gzipMember("", true);
  std::vector<size_t> bgzfUnchecked;
  for (size_t at : {4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17})
    bgzfUnchecked.push_back(bgzfEnd.size() - at);
  const Case cases[] = {
      {"gzip", "gzip", gzipMember(tar), {}},
      {"gzip", "bgzip", gzipMembers(tar, 4096, true) + bgzfEnd, bgzfUnchecked},
      {"bzip2", "bzip2", bzip2(tar), {}},
      {"lz4", "lz4 with a content checksum", lz4(tar), {}},
      {"lz4", "lz4 with block checksums only", lz4(tar, {false, true, false}), {}},
      {"xz", "xz", xz(tar), {}},
      {"xz", "xz in blocks", xz(tar, 4096), {}},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.data.size(), 64u);
    for (size_t back = 1; back <= 64; ++back) {
      SCOPED_TRACE(std::string(c.name) + ", byte " + std::to_string(back) + " from the end");
      std::string damaged = c.data;
      damaged[damaged.size() - back] ^= '\xff';
      ErrorOr<std::string> got = decodeAll(damaged);
      if (std::find(c.unchecked.begin(), c.unchecked.end(), back) != c.unchecked.end()) {
        EXPECT_TRUE(got.ok() && got.value() == tar);
        continue;
      }
      ASSERT_FALSE(got.ok()) << (got.value() == tar ? "the plain bytes" : "other bytes");
      EXPECT_EQ(got.error().message().rfind(std::string(c.format) + ": ", 0), 0u)
          << got.error().message();
    }
  }
}

// An error of input ends the stream with that error, unchanged.
TEST(DecompressTest, PassesInputErrorsOn) {
  const std::string& tar = plainTar();
  const Error failure = Error::Sys("read", "archive.tgz", EIO);
  for (const std::string& data : {gzipMember(tar), bzip2(tar), lz4(tar), xz(tar, 4096), tar}) {
    ErrorOr<std::string> got = decodeAll(data.substr(0, data.size() / 2), 1000, failure);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), failure.message());
  }
}

// Dropping the reader at any point ends its decoder: before the first read,
// after a little, and with the decoder waiting on a full queue (16 MiB of
// output against a few MiB of buffers). The test finishing is the check.
TEST(DecompressTest, EarlyDestructionEndsTheDecoder) {
  const std::string big(16 << 20, 'z');
  const std::string inputs[] = {gzipMember(big), bzip2(big), lz4(big), xz(big, 1 << 20)};
  for (const std::string& data : inputs) {
    for (size_t want : {size_t{0}, size_t{100}, size_t{3} << 20}) {
      ChunkReader in(data, 1 << 16);
      std::unique_ptr<Reader> r = NewDecompressingReader(in);
      std::string buf(1 << 16, '\0');
      for (size_t got = 0; got < want;) {
        ErrorOr<size_t> n = r->Read(buf.data(), std::min(buf.size(), want - got));
        ASSERT_TRUE(n.ok() && n.value() > 0);
        EXPECT_EQ(std::string_view(buf.data(), n.value()).find_first_not_of('z'),
                  std::string::npos);
        got += n.value();
      }
      r.reset();
    }
  }
}

}  // namespace
}  // namespace vellum
