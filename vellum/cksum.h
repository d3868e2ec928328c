// The checksum of the POSIX cksum utility.
#pragma once

#include <cstdint>
#include <string_view>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

struct CksumResult {
  uint32_t sum = 0;    // the complemented CRC (the register so far on error)
  int64_t count = 0;   // bytes read
  Error err;           // a read error other than the end of the data
};

// Reads r to its end and returns its POSIX cksum.
CksumResult cksum(Reader& r);

// The running CRC (before the length and the final complement) of data,
// continuing from crc. Table-driven; cksumUpdateBitwise is the plain bit-by-bit definition.
uint32_t cksumUpdate(uint32_t crc, std::string_view data);
uint32_t cksumUpdateBitwise(uint32_t crc, std::string_view data);
// Feeds the length and the complement: the checksum of a message of
// length bytes whose running CRC is crc.
uint32_t cksumFinish(uint32_t crc, uint64_t length);

}  // namespace vellum
