// The register here is the plain shift register of the CRC definition: each
// byte is multiplied in by x^8 and then added into the low byte, so the
// register is the message polynomial mod P. The four zero bytes fed at the end
// turn it into the usual CRC (message times x^32 mod P).
#include "vellum/cksum.h"

#include <array>

#include "vellum/cksum_clmul_internal.h"

namespace vellum {
namespace {

using cksum_internal::kPoly;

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

uint32_t cksumUpdateTable(uint32_t crc, std::string_view data) {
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

namespace {

using Fold = uint32_t (*)(uint32_t, const unsigned char*, size_t);

Fold foldOf(CksumKernel kernel) {
  switch (kernel) {
#if defined(__x86_64__)
    case CksumKernel::kPclmul:
      return cksum_internal::foldPclmul;
    case CksumKernel::kVpclmulAvx2:
      return cksum_internal::foldVpclmulAvx2;
    case CksumKernel::kVpclmulAvx512:
      return cksum_internal::foldVpclmulAvx512;
#endif
    default:
      return nullptr;
  }
}

// Below this the table is about as fast as starting a fold and reducing it
// (measured with bench/cksum_bench).
constexpr size_t kFoldMin = 32;

uint32_t updateWith(Fold fold, uint32_t crc, std::string_view data) {
  if (fold == nullptr || data.size() < kFoldMin) return cksumUpdateTable(crc, data);
  const size_t whole = data.size() & ~size_t{15};
  crc = fold(crc, reinterpret_cast<const unsigned char*>(data.data()), whole);
  return cksumUpdateTable(crc, data.substr(whole));
}

CksumKernel fastestKernel() {
  for (CksumKernel k :
       {CksumKernel::kVpclmulAvx512, CksumKernel::kVpclmulAvx2, CksumKernel::kPclmul})
    if (cksumKernelSupported(k)) return k;
  return CksumKernel::kTable;
}

}  // namespace

bool cksumKernelSupported(CksumKernel kernel) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  switch (kernel) {
    case CksumKernel::kTable:
      return true;
    case CksumKernel::kPclmul:
      return pclmul;
    case CksumKernel::kVpclmulAvx2:
      return pclmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    case CksumKernel::kVpclmulAvx512:
      return pclmul && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("vpclmulqdq");
  }
  return false;
#else
  return kernel == CksumKernel::kTable;
#endif
}

CksumKernel cksumKernelInUse() {
  static const CksumKernel kernel = fastestKernel();
  return kernel;
}

const char* cksumKernelName(CksumKernel kernel) {
  switch (kernel) {
    case CksumKernel::kTable:
      return "table";
    case CksumKernel::kPclmul:
      return "pclmul";
    case CksumKernel::kVpclmulAvx2:
      return "vpclmul-avx2";
    case CksumKernel::kVpclmulAvx512:
      return "vpclmul-avx512";
  }
  return "?";
}

uint32_t cksumUpdateWith(CksumKernel kernel, uint32_t crc, std::string_view data) {
  return updateWith(foldOf(kernel), crc, data);
}

uint32_t cksumUpdate(uint32_t crc, std::string_view data) {
  static const Fold fold = foldOf(cksumKernelInUse());
  return updateWith(fold, crc, data);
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
