// The cksum CRC folded with carry-less multiplication; see cksum_clmul_internal.h for
// the arithmetic. Every function carries its own target attribute, so the
// rest of the build keeps the baseline instruction set and cksum.cc picks a
// kernel at run time.
#include "vellum/cksum_clmul_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define VELLUM_CLMUL_SSE __attribute__((target("pclmul,sse4.1")))
#define VELLUM_CLMUL_AVX2 __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
#define VELLUM_CLMUL_AVX512 \
  __attribute__((target("pclmul,sse4.1,avx2,avx512f,avx512bw,vpclmulqdq")))
#define VELLUM_INLINE inline __attribute__((always_inline))

namespace vellum::cksum_internal {
namespace {

VELLUM_CLMUL_SSE VELLUM_INLINE __m128i foldConstant(unsigned blocks) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(&kFolds[blocks]));
}

// Reverses the bytes of each 128-bit lane, so that the first byte in memory
// becomes the high end of the polynomial.
VELLUM_CLMUL_SSE VELLUM_INLINE __m128i byteSwapMask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

VELLUM_CLMUL_SSE VELLUM_INLINE __m128i load128(const unsigned char* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwapMask());
}

// x * x^(128 blocks) mod P, below x^96; k is foldConstant(blocks).
VELLUM_CLMUL_SSE VELLUM_INLINE __m128i fold128(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The register crc sits above the whole message: crc x^(8n) is
// (crc x^128 mod P) x^(8n - 128), which goes into the first block.
VELLUM_CLMUL_SSE VELLUM_INLINE __m128i startValue(uint32_t crc) {
  return _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crc)), foldConstant(1), 0x00);
}

// v mod P.
VELLUM_CLMUL_SSE VELLUM_INLINE uint32_t reduce128(__m128i v) {
  const __m128i x64 = _mm_set_epi64x(0, static_cast<long long>(kFolds[0].hi));
  // hi x^64 + lo == hi (x^64 mod P) + lo: below x^96, then below x^64.
  v = _mm_xor_si128(_mm_clmulepi64_si128(v, x64, 0x01), _mm_move_epi64(v));
  v = _mm_xor_si128(_mm_clmulepi64_si128(v, x64, 0x01), _mm_move_epi64(v));
  // Barrett: the quotient of v by P is the top half of (v / x^32) mu.
  const __m128i k = _mm_set_epi64x(static_cast<long long>(uint64_t{1} << 32 | kPoly),
                                   static_cast<long long>(kMu));
  __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(v, 32), k, 0x00), 32);
  v = _mm_xor_si128(v, _mm_clmulepi64_si128(q, k, 0x10));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Folds the remaining whole blocks into x one at a time and reduces.
VELLUM_CLMUL_SSE VELLUM_INLINE uint32_t finish128(__m128i x, const unsigned char* p, size_t n) {
  const __m128i k1 = foldConstant(1);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold128(x, k1), load128(p));
  return reduce128(x);
}

}  // namespace

VELLUM_CLMUL_SSE uint32_t foldPclmul(uint32_t crc, const unsigned char* p, size_t n) {
  __m128i x = _mm_xor_si128(load128(p), startValue(crc));
  if (n >= 128) {
    // Eight lanes in flight hide the multiplier's latency. Named, not an
    // array, so that they stay in registers.
    __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48), x4 = load128(p + 64),
            x5 = load128(p + 80), x6 = load128(p + 96), x7 = load128(p + 112);
    p += 128;
    n -= 128;
    const __m128i k8 = foldConstant(8);
    for (; n >= 128; p += 128, n -= 128) {
      x = _mm_xor_si128(fold128(x, k8), load128(p));
      x1 = _mm_xor_si128(fold128(x1, k8), load128(p + 16));
      x2 = _mm_xor_si128(fold128(x2, k8), load128(p + 32));
      x3 = _mm_xor_si128(fold128(x3, k8), load128(p + 48));
      x4 = _mm_xor_si128(fold128(x4, k8), load128(p + 64));
      x5 = _mm_xor_si128(fold128(x5, k8), load128(p + 80));
      x6 = _mm_xor_si128(fold128(x6, k8), load128(p + 96));
      x7 = _mm_xor_si128(fold128(x7, k8), load128(p + 112));
    }
    x = _mm_xor_si128(
        _mm_xor_si128(_mm_xor_si128(fold128(x, foldConstant(7)), fold128(x1, foldConstant(6))),
                      _mm_xor_si128(fold128(x2, foldConstant(5)), fold128(x3, foldConstant(4)))),
        _mm_xor_si128(_mm_xor_si128(fold128(x4, foldConstant(3)), fold128(x5, foldConstant(2))),
                      _mm_xor_si128(fold128(x6, foldConstant(1)), x7)));
    return finish128(x, p, n);
  }
  return finish128(x, p + 16, n - 16);
}

namespace {

VELLUM_CLMUL_AVX2 VELLUM_INLINE __m256i load256(const unsigned char* p) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                             _mm256_broadcastsi128_si256(byteSwapMask()));
}

VELLUM_CLMUL_AVX2 VELLUM_INLINE __m256i fold256(__m256i x, unsigned blocks) {
  const __m256i k = _mm256_broadcastsi128_si256(foldConstant(blocks));
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

}  // namespace

VELLUM_CLMUL_AVX2 uint32_t foldVpclmulAvx2(uint32_t crc, const unsigned char* p, size_t n) {
  if (n < 128) return foldPclmul(crc, p, n);
  // Four lanes of two blocks each, 128 bytes a round.
  __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(startValue(crc))),
          y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
  p += 128;
  n -= 128;
  for (; n >= 128; p += 128, n -= 128) {
    y0 = _mm256_xor_si256(fold256(y0, 8), load256(p));
    y1 = _mm256_xor_si256(fold256(y1, 8), load256(p + 32));
    y2 = _mm256_xor_si256(fold256(y2, 8), load256(p + 64));
    y3 = _mm256_xor_si256(fold256(y3, 8), load256(p + 96));
  }
  __m256i y = _mm256_xor_si256(_mm256_xor_si256(fold256(y0, 6), fold256(y1, 4)),
                               _mm256_xor_si256(fold256(y2, 2), y3));
  for (; n >= 32; p += 32, n -= 32) y = _mm256_xor_si256(fold256(y, 2), load256(p));
  const __m128i x = _mm_xor_si128(fold128(_mm256_castsi256_si128(y), foldConstant(1)),
                                  _mm256_extracti128_si256(y, 1));
  return finish128(x, p, n);
}

namespace {

// GCC 12's plain broadcast and extract intrinsics start from an undefined
// register and warn that it may be used; the zero-masked forms do not.
VELLUM_CLMUL_AVX512 VELLUM_INLINE __m512i broadcast512(__m128i x) {
  return _mm512_maskz_broadcast_i32x4(0xffff, x);
}

template <int Lane>
VELLUM_CLMUL_AVX512 VELLUM_INLINE __m128i lane512(__m512i z) {
  return _mm512_maskz_extracti32x4_epi32(0xf, z, Lane);
}

VELLUM_CLMUL_AVX512 VELLUM_INLINE __m512i load512(const unsigned char* p) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), broadcast512(byteSwapMask()));
}

// fold(x) ^ y in one three-way exclusive or.
VELLUM_CLMUL_AVX512 VELLUM_INLINE __m512i fold512Xor(__m512i x, unsigned blocks, __m512i y) {
  const __m512i k = broadcast512(foldConstant(blocks));
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), y, 0x96);
}

}  // namespace

VELLUM_CLMUL_AVX512 uint32_t foldVpclmulAvx512(uint32_t crc, const unsigned char* p, size_t n) {
  if (n < 256) return foldPclmul(crc, p, n);
  // Four lanes of four blocks each, 256 bytes a round.
  __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(startValue(crc))),
          z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; p += 256, n -= 256) {
    z0 = fold512Xor(z0, 16, load512(p));
    z1 = fold512Xor(z1, 16, load512(p + 64));
    z2 = fold512Xor(z2, 16, load512(p + 128));
    z3 = fold512Xor(z3, 16, load512(p + 192));
  }
  __m512i z = fold512Xor(z0, 12, fold512Xor(z1, 8, fold512Xor(z2, 4, z3)));
  for (; n >= 64; p += 64, n -= 64) z = fold512Xor(z, 4, load512(p));
  const __m128i k1 = foldConstant(1), k2 = foldConstant(2), k3 = foldConstant(3);
  const __m128i x =
      _mm_xor_si128(_mm_xor_si128(fold128(lane512<0>(z), k3), fold128(lane512<1>(z), k2)),
                    _mm_xor_si128(fold128(lane512<2>(z), k1), lane512<3>(z)));
  return finish128(x, p, n);
}

}  // namespace vellum::cksum_internal

#endif  // __x86_64__
