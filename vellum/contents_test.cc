// One read for every content keyword, checked against the evaluators, each
// of which reads the contents itself.
#include "vellum/contents.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vellum/keywords.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

// Mode 0100644 is the regular file type with permissions 0644.
FileMeta regularFile() { return FileMetaFromHeader("f", 0100644, 0, 0, 0, ArchiveHeader{}); }

// A reader that hands out its text in chunks of random sizes and fails
// after failAfter bytes when failAfter is set.
class ChoppyReader : public Reader {
 public:
  ChoppyReader(std::string text, uint32_t seed, size_t failAfter = std::string::npos)
      : text_(std::move(text)), rng_(seed), failAfter_(failAfter) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // Tested before the end of the text, so that a failAfter equal to the text's length still
    // gives the error. The default, npos, is never reached.
    if (pos_ >= failAfter_) return Error::Errno(EIO);
    if (pos_ == text_.size()) return size_t{0};
    // At most 5000 bytes a call, so the text of 200001 bytes takes at least 41 reads and the chunk
    // borders fall in odd places.
    n = std::min({n, text_.size() - pos_, static_cast<size_t>(rng_() % 5000 + 1)});
    // Stops exactly at failAfter, so that the bytes before it are delivered and the next call
    // fails.
    if (failAfter_ != std::string::npos) n = std::min(n, failAfter_ - pos_);
    text_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  size_t failAfter_;
};

TEST(ContentDigestsTest, AgreeWithTheEvaluatorsOneByOne) {
  const Strings names = {"size", "md5",    "cksum",        "sha256",          "md5digest", "rmd160",
                         "sha1", "sha384", "sha512digest", "ripemd160digest", "type"};
  // One set serves all the lengths, so a Start that left state behind from the previous file would
  // show as a wrong value. Of the eleven names, two have no row and four share two rows, which
  // leaves seven.
  ContentDigests digests(names);
  std::mt19937 rng(5);
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{65536}, size_t{200001}}) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    // Seeded with the length, so that a failure repeats with the same chunks.
    ChoppyReader once(text, static_cast<uint32_t>(length));
    Error err = digests.ReadAll(once);
    ASSERT_TRUE(err.ok()) << err.message();
    for (const std::string& name : names) {
      if (!ReadsContents(name)) {
        EXPECT_EQ(digests.Pair(name), "") << name;
        continue;
      }
      // Each evaluator gets a fresh reader, since the one before has read its own to the end.
      StringReader alone(text);
      ErrorOr<std::string> want = KeywordFuncs().at(name)("f", regularFile(), &alone);
      ASSERT_TRUE(want.ok()) << want.error().message();
      EXPECT_EQ(digests.Pair(name), want.value()) << name << " of " << length << " bytes";
    }
  }
}

TEST(ContentDigestsTest, ZerosAndErrors) {
  ContentDigests digests({"sha256", "cksum"});
  ASSERT_TRUE(digests.Start().ok());
  ASSERT_TRUE(digests.Update("ab").ok());
  // More than the 65536 zeros fed in one step, so the loop in UpdateZeros runs twice.
  ASSERT_TRUE(digests.UpdateZeros(100000).ok());
  ASSERT_TRUE(digests.Finish().ok());
  const std::string whole = std::string("ab") + std::string(100000, '\0');
  StringReader same(whole);
  ASSERT_TRUE(digests.ReadAll(same).ok());
  // A copy, because the Start below clears the string that Pair refers to.
  const std::string sha = digests.Pair("sha256digest");
  ASSERT_TRUE(digests.Start().ok());
  ASSERT_TRUE(digests.Update("ab").ok());
  ASSERT_TRUE(digests.UpdateZeros(100000).ok());
  ASSERT_TRUE(digests.Finish().ok());
  EXPECT_EQ(digests.Pair("sha256"), sha);

  // A read error is the error, as each evaluator would return it.
  ChoppyReader failing("hello world", 1, 4);
  // Four bytes are hashed before the failure; the reader's error must come back without a keyword
  // put before it.
  EXPECT_EQ(digests.ReadAll(failing).message(), Error::Errno(EIO).message());

  EXPECT_TRUE(ContentDigests({"size", "type", "xattr"}).empty());
  EXPECT_FALSE(ReadsContents("digest"));
  EXPECT_TRUE(ReadsContents("rmd160"));
}

}  // namespace
}  // namespace vellum
