/*
 * Checks how binary data is told from text, first on short heads given straight to BinaryDataLine,
 * then on a stream read to its end through NewManifestReader. The stream is longer than the 64 KiB
 * judged at the start, so both the buffered head and the chunks read after it are covered.
 */
#include "vellum/manifest_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/chunk_reader.h"
#include "vellum/io.h"

namespace vellum {
namespace {

using testing::ChunkReader;

TEST(BinaryDataLine, AThirdOfOtherBytesOrOneNul) {
  struct {
    const char* what;
    std::string head;
    int64_t line;
  } cases[] = {
      {"text", "#mtree\n. type=dir\n\tx\r\n", 0},
      {"empty", "", 0},
      {"UTF-8 is text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n", 0},
      {"a NUL decides", std::string("a\nb\nc\0", 7), 3},
      {"a third is still text", "ab\xff", 0},
      {"more than a third is not", "a\n\xff\xfe", 2},
      {"control bytes count", "\x1b[2J\x07\x7f", 1},
      {"a UTF-8 sequence cut short counts", "a\n\xe2\x82", 2},
      {"an overlong form counts", "\xc0\xaf", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryDataLine(c.head), c.line) << c.what;
  }
}

ErrorOr<std::string> readAll(Reader& r) {
  std::string out;
  char buf[7000];
  for (;;) {
    ErrorOr<size_t> n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

// Text passes unchanged in any chunks; a NUL past the first 64 KiB is
// found with its line; errors of the input come through unchanged and stay.
TEST(ManifestReader, PassesTextAndCountsLines) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "    f" + std::to_string(i) + " size=1\n";
  // 4093 does not divide 64 KiB, so the head must be filled by several reads.
  for (size_t chunk : {size_t{1} << 20, size_t{4093}}) {
    ChunkReader in(text, chunk);
    std::unique_ptr<Reader> r = NewManifestReader(in, "m");
    ErrorOr<std::string> got = readAll(*r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value() == text);

    ChunkReader nul(text + "x\ny" + std::string(1, '\0'), chunk);
    r = NewManifestReader(nul, "m");
    got = readAll(*r);
    ASSERT_FALSE(got.ok());
    // 20000 lines of text and the one ending in x come before the NUL.
    EXPECT_EQ(got.error().message(), "m: not a manifest (binary data at line 20002)");
    // The stored error is returned before the buffer is touched, so a null buffer is fine here.
    EXPECT_EQ(r->Read(nullptr, 1).error().message(), got.error().message());
  }
  const Error fail = Error::Sys("read", "m", EIO);
  ChunkReader broken(text, 5000, fail);
  std::unique_ptr<Reader> r = NewManifestReader(broken, "m");
  ErrorOr<std::string> got = readAll(*r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read m: Input/output error");
}

}  // namespace
}  // namespace vellum
