// The register here is the plain shift register of the CRC definition: each
// byte is multiplied in by x^8 and then added into the low byte, so the
// register is the message polynomial mod P. The four zero bytes fed at the end
// turn it into the usual CRC (message times x^32 mod P).
#include "vellum/cksum.h"

#include <array>

namespace vellum {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

// kTables[j][v] = v(x) * x^(32 + 8j) mod P. kTables[0] is the classic
// byte-at-a-time table; the others reduce a byte that lies j bytes further up,
// so eight bytes are folded in with eight independent lookups.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t c = v << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][v] = c;
  }
  for (size_t j = 1; j < t.size(); ++j)
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t prev = t[j - 1][v];
      t[j][v] = (prev << 8) ^ t[0][prev >> 24];
    }
  return t;
}

constexpr Tables kTables = makeTables();

inline uint32_t feedByte(uint32_t crc, unsigned char b) {
  return (crc << 8) ^ kTables[0][crc >> 24] ^ b;
}

}  // namespace

uint32_t cksumUpdateBitwise(uint32_t crc, std::string_view data) {
  for (unsigned char b : data) {
    for (int bit = 0; bit < 8; ++bit) {
      bool out = crc & 0x80000000u;
      crc <<= 1;
      if (out) crc ^= kPoly;
    }
    crc ^= b;
  }
  return crc;
}

uint32_t cksumUpdate(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // crc * x^64 + b0 x^56 + ... + b3 x^32 + (b4..b7 as a 32-bit word).
  for (; n >= 8; p += 8, n -= 8) {
    crc = kTables[7][crc >> 24] ^ kTables[6][(crc >> 16) & 0xff] ^ kTables[5][(crc >> 8) & 0xff] ^
          kTables[4][crc & 0xff] ^ kTables[3][p[0]] ^ kTables[2][p[1]] ^ kTables[1][p[2]] ^
          kTables[0][p[3]] ^
          (uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | uint32_t{p[7]});
  }
  for (; n > 0; ++p, --n) crc = feedByte(crc, *p);
  return crc;
}

uint32_t cksumFinish(uint32_t crc, uint64_t length) {
  do {
    crc = feedByte(crc, static_cast<unsigned char>(length & 0xff));
    length >>= 8;
  } while (length != 0);
  for (int i = 0; i < 4; ++i) crc = feedByte(crc, 0);
  return ~crc;
}

CksumResult cksum(Reader& r) {
  uint32_t crc = 0;
  int64_t count = 0;
  Error err = ReadAll(r, [&](std::string_view chunk) {
    crc = cksumUpdate(crc, chunk);
    count += static_cast<int64_t>(chunk.size());
    return Error();
  });
  if (!err.ok()) return {~crc, count, std::move(err)};
  return {cksumFinish(crc, static_cast<uint64_t>(count)), count, Error()};
}

}  // namespace vellum
