// Internal to cksum.cc: the carry-less-multiply kernels of the cksum CRC and
// the constants they fold with.
//
// A 16-byte block, byte-reversed into a 128-bit lane, is the polynomial whose
// coefficient of x^127 is the first bit of the block. Moving such a value d
// blocks further on (multiplying it by x^(128d)) is done mod P half by half:
// hi * x^(128d+64) + lo * x^(128d), each multiplier reduced below x^32, so a
// 64x32-bit carry-less product keeps the sum below x^96, in one lane. The last
// lane left is reduced to 32 bits by two such halvings and a Barrett step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellum::cksum_internal {

constexpr uint32_t kPoly = 0x04C11DB7;  // P without its x^32 term

// x^n mod P.
constexpr uint32_t xPowModP(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

// floor(x^64 / P), a polynomial of degree 32.
constexpr uint64_t barrettMu() {
  // The first step of the long division leaves x^64 + P x^32 = kPoly x^32,
  // which fits in 64 bits; the rest goes bit by bit.
  uint64_t q = uint64_t{1} << 32;
  uint64_t rem = uint64_t{kPoly} << 32;
  for (int d = 63; d >= 32; --d) {
    if ((rem >> d) & 1) {
      q |= uint64_t{1} << (d - 32);
      rem ^= ((uint64_t{1} << 32) | kPoly) << (d - 32);
    }
  }
  return q;
}

// The multipliers that move a lane by d blocks: lo for its low half, hi for
// its high half. kFolds[0].hi is x^64 mod P, which the final reduction uses.
struct alignas(16) Fold {
  uint64_t lo, hi;
};
constexpr std::array<Fold, 17> makeFolds() {
  std::array<Fold, 17> f{};
  for (unsigned d = 0; d < f.size(); ++d) f[d] = {xPowModP(128 * d), xPowModP(128 * d + 64)};
  return f;
}
inline constexpr std::array<Fold, 17> kFolds = makeFolds();
inline constexpr uint64_t kMu = barrettMu();

// The kernels: the running register of n bytes at p continued from crc, as
// cksumUpdate defines it. n is a multiple of 16 and at least 16. Each needs the
// CPU features its name says; the caller checks them.
uint32_t foldPclmul(uint32_t crc, const unsigned char* p, size_t n);
uint32_t foldVpclmulAvx2(uint32_t crc, const unsigned char* p, size_t n);
uint32_t foldVpclmulAvx512(uint32_t crc, const unsigned char* p, size_t n);

}  // namespace vellum::cksum_internal
