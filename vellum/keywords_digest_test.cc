// The content keywords: cksum and the digests, through KeywordFuncs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vellum/keywords.h"

namespace vellum {
namespace {

// The size stays 3 whatever the reader holds, a million bytes or none. The expected cksum values
// cover the length as well as the bytes, so they match only if the evaluator counts what it reads
// instead of trusting the size.
FileMeta regularFile() { return FileMetaFromHeader("f", 0100644, 3, 0, 0, ArchiveHeader{}); }

// The lookup uses at(), so a keyword missing from the table throws and fails the test. The caller
// keeps ownership of r.
ErrorOr<std::string> evalOn(const std::string& keyword, const FileMeta& m, Reader& r) {
  return KeywordFuncs().at(keyword)("f", m, &r);
}

// The expected texts are the value part alone: lower-case hex for digests, decimal for cksum. The
// name must be the canonical keyword, as it is both matched and used as the expected prefix.
struct DigestCase {
  const char* name;
  const char* abc;      // of "abc"
  const char* million;  // of 1,000,000 times "a", or null
};

const DigestCase kDigests[] = {
    {"md5digest", "900150983cd24fb0d6963f7d28e17f72", "7707d6ae4e027c70eea2a935c2296f21"},
    {"sha1digest", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256digest", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384digest",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c8"
     "25a7",
     nullptr},
    {"sha512digest",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     nullptr},
    {"ripemd160digest", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc",
     "52783243c1697bdbe16d37f97f68f08325dc1528"},
    {"cksum", "1219131554", "3401932319"},
};

// Every name of a row, aliases included, gives the row's canonical pair.
TEST(DigestTest, KnownValuesUnderEveryAlias) {
  const std::string million(1000000, 'a');  // longer than one read buffer
  std::set<std::string_view> seen;
  for (const auto& [name, f] : KeywordFuncs()) {
    std::string_view canonical = CanonicalKeyword(name);
    for (const DigestCase& c : kDigests) {
      // Evaluators of other keywords match no row and are never called. Aliases share a row: md5
      // and md5digest both reach md5digest.
      if (canonical != c.name) continue;
      SCOPED_TRACE(name);
      seen.insert(c.name);
      StringReader abc("abc");
      ErrorOr<std::string> got = f("f", regularFile(), &abc);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), std::string(c.name) + "=" + c.abc);
      if (!c.million) continue;
      // The first reader is used up by now, so the second input needs its own.
      StringReader r(million);
      got = f("f", regularFile(), &r);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), std::string(c.name) + "=" + c.million);
    }
  }
  // Without this count, a row that no evaluator maps to would be skipped silently. The set counts
  // aliases once, so the total is one per row.
  EXPECT_EQ(seen.size(), std::size(kDigests));
}

TEST(DigestTest, EmptyFile) {
  struct Case {
    const char* keyword;
    const char* want;
  };
  const Case cases[] = {
      {"cksum", "cksum=4294967295"},
      {"md5", "md5digest=d41d8cd98f00b204e9800998ecf8427e"},
      {"sha256", "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    StringReader r("");
    ErrorOr<std::string> got = evalOn(c.keyword, regularFile(), r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// Gives some bytes, then fails.
class FailingReader : public Reader {
 public:
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // The first call delivers three bytes, so the failure arrives when the checksum is already
    // under way and a partial result must not be returned.
    if (calls_++ == 0 && n >= 3) {
      buf[0] = 'a', buf[1] = 'b', buf[2] = 'c';
      return size_t{3};
    }
    return Error::Sys("read", "/x", EIO);
  }

 private:
  int calls_ = 0;
};

class UntouchableReader : public Reader {
 public:
  ErrorOr<size_t> Read(char*, size_t) override {
    ADD_FAILURE() << "the reader of a file that is not regular was read";
    // Reporting end of file lets an evaluator that does read finish, so the recorded failure shows
    // up instead of a hang.
    return size_t{0};
  }
};

const char* const kContentKeywords[] = {"cksum",  "md5",    "md5digest", "sha1",           "sha256",
                                        "sha384", "sha512", "rmd160",    "ripemd160digest"};

TEST(DigestTest, ReadErrorIsReturnedWithEmptyText) {
  for (const char* keyword : kContentKeywords) {
    SCOPED_TRACE(keyword);
    FailingReader r;
    ErrorOr<std::string> got = evalOn(keyword, regularFile(), r);
    ASSERT_FALSE(got.ok());
    // The path is the reader's "/x", not the evaluated "f", which shows that the reader's error is
    // passed on unchanged.
    EXPECT_EQ(got.error().message(), "read /x: Input/output error");
  }
}

ArchiveHeader withType(char typeflag) {
  ArchiveHeader h;
  h.typeflag = typeflag;
  return h;
}

TEST(DigestTest, NotRegularGivesNothingAndLeavesTheReader) {
  // Both sources of the file type are covered: the directory and the socket get theirs from the
  // mode bits, the others from the typeflag alone.
  const FileMeta others[] = {
      FileMetaFromHeader("d", 040755, 0, 0, 0, ArchiveHeader{}),
      FileMetaFromHeader("l", 0777, 0, 0, 0, withType('2')),
      FileMetaFromHeader("c", 0644, 0, 0, 0, withType('3')),
      FileMetaFromHeader("b", 0644, 0, 0, 0, withType('4')),
      FileMetaFromHeader("p", 0644, 0, 0, 0, withType('6')),
      FileMetaFromHeader("s", 0140755, 0, 0, 0, ArchiveHeader{}),
  };
  for (const FileMeta& m : others) {
    for (const char* keyword : kContentKeywords) {
      SCOPED_TRACE(m.name + " " + keyword);
      UntouchableReader r;
      ErrorOr<std::string> got = evalOn(keyword, m, r);
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Empty text with an ok result means that the keyword does not apply, which is distinct from
      // an error.
      EXPECT_EQ(got.value(), "");
    }
  }
}

}  // namespace
}  // namespace vellum
