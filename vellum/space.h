// White space as manifests, keyword pairs and keyword lists see it: the
// ASCII space, tab, line feed, vertical tab, form feed and carriage return,
// and every other character with the Unicode White_Space property, in UTF-8.
// A byte that is not valid UTF-8 is not white space.
//
// Each such character is a fixed byte sequence that starts with a lead byte,
// and a lead byte never occurs inside another valid character, so a
// character can be recognised wherever its sequence starts, and by its last
// bytes where it ends.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vellum {

// Not for callers: the table and decoder behind the inline tests below,
// which must be visible where those are inlined, so they stay in this header.
namespace space_internal {

enum ByteClass : unsigned char { kNotSpace, kAsciiSpace, kMaybeSpace };

inline constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> cls{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
    cls[static_cast<unsigned char>(c)] = kAsciiSpace;
  for (unsigned char lead : {0xC2, 0xE1, 0xE2, 0xE3}) cls[lead] = kMaybeSpace;
  return cls;
}();

// The width of the multi-byte white-space character at p, or 0: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline size_t multiByteSpaceWidth(const unsigned char* p, size_t left) {
  if (left < 2) return 0;
  switch (p[0]) {
    case 0xC2:
      return p[1] == 0x85 || p[1] == 0xA0 ? 2 : 0;
    case 0xE1:
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (p[1] == 0x80) {
        const unsigned char c = p[2];
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace space_internal

// False when byte c cannot start a white-space character: the quick test
// for the bytes of a field.
inline bool MaybeSpace(unsigned char c) {
  return space_internal::kByteClass[c] != space_internal::kNotSpace;
}

// The width in bytes of the white-space character that starts at p
// (p < end), or 0 when none does.
inline size_t SpaceWidth(const unsigned char* p, const unsigned char* end) {
  switch (space_internal::kByteClass[*p]) {
    case space_internal::kNotSpace:
      return 0;
    case space_internal::kAsciiSpace:
      return 1;
    default:
      return space_internal::multiByteSpaceWidth(p, static_cast<size_t>(end - p));
  }
}

// The same for the character that starts at s[i] (i < s.size()).
inline size_t SpaceWidthAt(std::string_view s, size_t i) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  return SpaceWidth(begin + i, begin + s.size());
}

// The width of the white-space character that ends s, or 0.
inline size_t TrailingSpaceWidth(std::string_view s) {
  if (s.empty()) return 0;
  if (space_internal::kByteClass[static_cast<unsigned char>(s.back())] ==
      space_internal::kAsciiSpace)
    return 1;
  for (size_t width : {size_t{2}, size_t{3}}) {
    if (s.size() >= width && SpaceWidthAt(s, s.size() - width) == width) return width;
  }
  return 0;
}

// s without white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = SpaceWidthAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (size_t n = TrailingSpaceWidth(s)) s.remove_suffix(n);
  return s;
}

}  // namespace vellum
