// The checksum of the POSIX cksum utility.
#pragma once

#include <cstdint>
#include <string_view>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

struct CksumResult {
  uint32_t sum = 0;   // the complemented CRC (the register so far on error)
  int64_t count = 0;  // bytes read
  Error err;          // a read error other than the end of the data
};

// Reads r to its end and returns its POSIX cksum.
CksumResult cksum(Reader& r);

// The running CRC (before the length and the final complement) of data,
// continuing from crc: any split of a message fed piece by piece gives the
// register of the whole. Folds with carry-less multiplication where the CPU
// has it, else table-driven; cksumUpdateBitwise is the plain bit-by-bit
// definition. Safe to call from any thread.
uint32_t cksumUpdate(uint32_t crc, std::string_view data);
uint32_t cksumUpdateBitwise(uint32_t crc, std::string_view data);
// Feeds the length and the complement: the checksum of a message of
// length bytes whose running CRC is crc.
uint32_t cksumFinish(uint32_t crc, uint64_t length);

// Internal, for tests and benchmarks: the ways cksumUpdate can compute the
// register. It uses the fastest one the CPU supports, chosen once. They stay
// in this public header, beside the operation whose result each must match;
// the kernels themselves are in cksum_clmul_internal.h.
enum class CksumKernel {
  kTable,          // slicing-by-8 tables, any CPU; the reference of the others
  kPclmul,         // PCLMULQDQ on 128-bit lanes (with SSE4.1)
  kVpclmulAvx2,    // VPCLMULQDQ on 256-bit lanes
  kVpclmulAvx512,  // VPCLMULQDQ on 512-bit lanes (with AVX512BW)
};
bool cksumKernelSupported(CksumKernel kernel);
CksumKernel cksumKernelInUse();
const char* cksumKernelName(CksumKernel kernel);
// cksumUpdate computed with kernel, which must be supported.
uint32_t cksumUpdateWith(CksumKernel kernel, uint32_t crc, std::string_view data);

}  // namespace vellum
