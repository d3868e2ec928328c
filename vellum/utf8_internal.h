// Internal: strict UTF-8 decoding for the quoted-text form and the JSON
// writer. Overlong forms, surrogates and code points above U+10FFFF are
// invalid, as are truncated sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellum {

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes taken; 0 when s does not start with a valid sequence
};

// Decodes the character at the start of s (which must not be empty).
inline DecodedRune decodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t width;
  char32_t rune;
  // The range allowed for the second byte rules out overlong forms, surrogates
  // and values above U+10FFFF; every later byte is a plain continuation.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (size_t i = 1; i < width; ++i) {
    const unsigned char c = byte(i);
    if (c < low || c > high) return {0, 0};
    low = 0x80;
    high = 0xBF;
    rune = (rune << 6) | (c & 0x3F);
  }
  return {rune, width};
}

}  // namespace vellum
