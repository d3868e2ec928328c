/*
 * Checks the cksum code against independent answers: fixed sums, the bit-by-bit register, and the
 * system's own utility. The bitwise routine is the common yardstick, first for the length step,
 * the default update and the folding constants, then for each kernel the CPU supports. Random
 * input comes from generators with fixed seeds, so a failure repeats on the next run. The last
 * tests go through the reader interface, with short reads, a failing reader and real files.
 */
#include "vellum/cksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "testing/fixture_tree.h"
#include "vellum/cksum_clmul_internal.h"

namespace vellum {
namespace {

// Draws ints and narrows them, since the standard does not allow uniform_int_distribution over
// char. Each call advances the caller's generator, so adding or reordering calls changes all later
// data in that test.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// A register of 0 stays 0 when zero bytes are fed, so the empty message gives the complement of 0,
// 4294967295. A single zero byte leaves the same register and differs only through its length.
TEST(CksumTest, KnownSums) {
  struct Case {
    std::string data;
    uint32_t sum;
  };
  const Case cases[] = {
      {"", 4294967295u},
      {"123456789", 930766865u},
      {"abc", 1219131554u},
      {std::string(1, '\0'), 4215202376u},
      {std::string(1000000, 'a'), 3401932319u},
  };
  for (const Case& c : cases) {
    StringReader r(c.data);
    CksumResult res = cksum(r);
    EXPECT_TRUE(res.err.ok()) << res.err.message();
    EXPECT_EQ(res.sum, c.sum) << c.data.size() << " bytes";
    EXPECT_EQ(res.count, static_cast<int64_t>(c.data.size()));
  }
}

// The length goes in least significant byte first, as few bytes as it needs
// but at least one, then four zero bytes.
TEST(CksumTest, FinishFeedsTheLengthThenFourZeros) {
  struct Case {
    uint64_t length;
    std::string fed;
  };
  const Case cases[] = {
      {0, std::string("\0", 1)},
      {1, "\x01"},
      {255, "\xff"},
      {256, std::string("\0\x01", 2)},
      {65536, std::string("\0\0\x01", 3)},
      {0x0102030405060708, "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {~uint64_t{0}, std::string(8, '\xff')},
  };
  // From register 0 a length of 0 feeds nothing but zeros and stays at 0 however many are fed. The
  // nonzero register makes a wrong number of zero bytes visible.
  for (uint32_t crc : {0u, 0xdeadbeefu}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      uint32_t want = ~cksumUpdateBitwise(crc, c.fed + std::string(4, '\0'));
      EXPECT_EQ(cksumFinish(crc, c.length), want);
    }
  }
}

TEST(CksumTest, UpdateMatchesTheBitwiseDefinition) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<uint32_t> anyCrc;
  for (int round = 0; round < 2000; ++round) {
    // Mostly short messages, where heads and tails around 16-byte blocks dominate, then 100 longer
    // rounds. The split may be 0 or len, so empty pieces are covered too.
    size_t len = std::uniform_int_distribution<size_t>(0, round < 1900 ? 40 : 5000)(rng);
    std::string data = randomBytes(rng, len);
    size_t split = std::uniform_int_distribution<size_t>(0, len)(rng);
    uint32_t crc = round % 2 ? anyCrc(rng) : 0;
    std::string_view whole(data);
    uint32_t want = cksumUpdateBitwise(crc, whole);
    ASSERT_EQ(cksumUpdate(crc, whole), want) << "len " << len;
    ASSERT_EQ(cksumUpdate(cksumUpdate(crc, whole.substr(0, split)), whole.substr(split)), want)
        << "len " << len << " split " << split;
  }
}

// The folding constants against the register's own arithmetic: feeding a zero
// byte multiplies by x^8, and mu is the quotient of x^64 by P.
TEST(CksumTest, FoldingConstants) {
  using namespace cksum_internal;
  // The bound 16 * 128 + 64 is the highest exponent in kFolds, the hi multiplier for 16 blocks.
  // Register 1 is the polynomial 1, so n / 8 zero bytes turn it into x^n mod P.
  for (unsigned n = 0; n <= 16 * 128 + 64; n += 8)
    ASSERT_EQ(xPowModP(n), cksumUpdateBitwise(1, std::string(n / 8, '\0'))) << n;
  // mu P, carried out bit by bit, must be x^64 plus a remainder below x^32.
  const uint64_t p = uint64_t{1} << 32 | kPoly;
  // The product needs more than 64 bits, so hi holds the part from x^64 up.
  uint64_t lo = 0, hi = 0;
  for (int i = 0; i < 64; ++i) {
    if (!((kMu >> i) & 1)) continue;
    lo ^= p << i;
    // For i = 32, p << 32 drops the top term and p >> 32 puts it in hi as 1. At i = 0 nothing
    // overflows, and a shift by 64 would be undefined.
    if (i > 0) hi ^= p >> (64 - i);
  }
  EXPECT_EQ(hi, 1u);
  EXPECT_EQ(lo >> 32, 0u);
}

class CksumKernelTest : public ::testing::TestWithParam<CksumKernel> {
 protected:
  // A skip in SetUp keeps the test body from running, which matters because cksumUpdateWith
  // requires a supported kernel.
  void SetUp() override {
    if (!cksumKernelSupported(GetParam()))
      GTEST_SKIP() << cksumKernelName(GetParam()) << " is not supported by this CPU";
  }
};

// Every length up to 4 KiB from every start offset modulo 64, from a zero and
// from a random register, against the table and the bit-by-bit definition.
TEST_P(CksumKernelTest, AgreesWithTheReferences) {
  std::mt19937 rng(20240602);
  const std::string buf = randomBytes(rng, 4096 + 64);
  std::uniform_int_distribution<uint32_t> anyCrc;
  for (size_t len = 0; len <= 4096; ++len) {
    // 37 is odd, so 64 successive lengths visit all 64 offsets: length 1 starts at 37, length 2 at
    // 10. The 64 spare bytes in buf keep substr from shortening the longest pieces.
    const std::string_view data = std::string_view(buf).substr((len * 37) % 64, len);
    const uint32_t crc = len % 2 ? anyCrc(rng) : 0;
    const uint32_t want = cksumUpdateBitwise(crc, data);
    ASSERT_EQ(cksumUpdateWith(CksumKernel::kTable, crc, data), want) << "len " << len;
    ASSERT_EQ(cksumUpdateWith(GetParam(), crc, data), want) << "len " << len;
  }
  for (size_t offset = 0; offset < 64; ++offset) {
    // These lengths sit on and beside the 64, 128 and 256 byte steps at which the kernels change
    // loops or hand over to a narrower one.
    for (size_t len : {16, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300, 1000, 4096}) {
      const std::string_view data = std::string_view(buf).substr(offset, len);
      ASSERT_EQ(cksumUpdateWith(GetParam(), 0, data), cksumUpdateWith(CksumKernel::kTable, 0, data))
          << "offset " << offset << " len " << len;
    }
  }
}

// Random pieces fed one after another give the register of one call.
TEST_P(CksumKernelTest, PiecesGiveTheWholeRegister) {
  std::mt19937 rng(20240603);
  for (int round = 0; round < 200; ++round) {
    const std::string data = randomBytes(rng, std::uniform_int_distribution<size_t>(0, 20000)(rng));
    const std::string_view whole(data);
    uint32_t crc = 0;
    for (size_t at = 0; at < whole.size();) {
      const size_t n = std::uniform_int_distribution<size_t>(1, round % 2 ? 40 : 5000)(rng);
      crc = cksumUpdateWith(GetParam(), crc, whole.substr(at, n));
      // at may pass the end: with 2 bytes left and n = 5, substr yields the 2 bytes and the loop
      // stops.
      at += n;
    }
    ASSERT_EQ(crc, cksumUpdateWith(CksumKernel::kTable, 0, whole)) << "len " << whole.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CksumKernelTest,
                         ::testing::Values(CksumKernel::kTable, CksumKernel::kPclmul,
                                           CksumKernel::kVpclmulAvx2, CksumKernel::kVpclmulAvx512),
                         [](const auto& info) {
                           std::string name = cksumKernelName(info.param);
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so hyphens have to go.
                           std::erase(name, '-');
                           return name;
                         });

// Gives its data a few bytes at a time, then fails or ends.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, bool failAtEnd) : data_(std::move(data)), fail_(failAtEnd) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return fail_ ? ErrorOr<size_t>(Error::Msg("boom")) : size_t{0};
    // At most 7 bytes a call, so with a larger buffer "123456789" arrives as 7 and then 2. The end
    // or the error comes only on a later call, once data_ is empty.
    size_t take = std::min({n, data_.size(), size_t{7}});
    data_.copy(buf, take);
    data_.erase(0, take);
    return take;
  }

 private:
  std::string data_;
  bool fail_;
};

TEST(CksumTest, ShortReadsAndReadErrors) {
  TrickleReader ok("123456789", false);
  CksumResult res = cksum(ok);
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(res.sum, 930766865u);

  TrickleReader failing("123456789", true);
  res = cksum(failing);
  EXPECT_EQ(res.err.message(), "boom");
  // The bytes read before the failure still count.
  EXPECT_EQ(res.count, 9);
}

class SystemCksumTest : public ::testing::Test {
 protected:
  // tree_ must stay declared before dir_, whose initializer reads it.
  testing::FixtureTree tree_;
  const std::string dir_ = tree_.root();
};

TEST_F(SystemCksumTest, AgreesWithTheCksumUtility) {
  if (::access("/usr/bin/cksum", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/cksum";
  std::mt19937 rng(7);
  for (size_t size : {0, 1, 15, 16, 64, 255, 256, 4096 + 17, 65536, 70001, (1 << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string path = dir_ + "/f" + std::to_string(size);
    const std::string data = randomBytes(rng, size);
    {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
      // Closing flushes the buffered bytes, which must reach the file before the utility reads it.
      ASSERT_EQ(std::fclose(f), 0);
    }
    // Reading from standard input leaves the file name out of the output, so just the sum and the
    // count are parsed.
    FILE* p = ::popen(("/usr/bin/cksum < '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned long long theirSum = 0, theirCount = 0;
    int fields = std::fscanf(p, "%llu %llu", &theirSum, &theirCount);
    ASSERT_EQ(::pclose(p), 0);
    ASSERT_EQ(fields, 2);

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FdReader r(fd, path);
    CksumResult ours = cksum(r);
    ::close(fd);
    ASSERT_TRUE(ours.err.ok()) << ours.err.message();
    EXPECT_EQ(ours.sum, theirSum);
    EXPECT_EQ(static_cast<unsigned long long>(ours.count), theirCount);
  }
}

}  // namespace
}  // namespace vellum
