/*
 * Turns byte strings into text fit for messages, in two forms. Both copy plain ASCII through and
 * take the rest through decodeRune and isPrintable, so they agree on which characters beyond ASCII
 * pass unchanged. Quote escapes by character, EscapeUnprintable by byte in octal. In both, a byte
 * that does not decode is escaped alone and decoding resumes at the next one.
 */
#include "vellum/quote.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "vellum/utf8_internal.h"

namespace vellum {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols, and the ASCII space; other
// spaces, controls, format characters and unassigned code points are not.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // u_charType gives one general category and U_MASK makes it a bit to test against the set.
  // U+00A0 is a space separator, which is not in the set, so it counts as unprintable.
  return (U_MASK(u_charType(static_cast<UChar32>(r))) & kPrintable) != 0;
}

// ASCII bytes that stand for themselves inside the quotes.
constexpr std::array<bool, 256> kPlainASCII = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The length of the run of plain ASCII bytes at the start of s.
size_t plainRun(std::string_view s) {
  const bool* plain = kPlainASCII.data();
  size_t n = 0;
  while (n < s.size() && plain[static_cast<unsigned char>(s[n])]) ++n;
  return n;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  // Writes the highest digit first, padded with zeros: 0xA0 with 4 digits uses shifts 12, 8, 4 and
  // 0 and gives 00a0. shift must be signed, as the loop ends when it drops below zero.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = plainRun(s.substr(i));
    out.append(s.substr(i, run));
    i += run;
    // The run may have reached the end, and nothing is left to decode then.
    if (i == s.size()) break;

    const DecodedRune d = decodeRune(s.substr(i));
    if (d.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // An ASCII character that ended the run always needs an escape. Without the 0x80 test, the
    // quote and the backslash would pass as printable and break the quoting.
    if (d.rune >= 0x80 && isPrintable(d.rune)) {
      out.append(s.substr(i, d.width));
    } else {
      appendEscaped(out, d.rune);
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  if (std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  // Three digits for each byte: 0x0A gives \012 and 0xC2 gives \302. The unsigned parameter keeps
  // the shift of a high byte from working on a negative value.
  const auto octal = [&out](unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
  };
  for (size_t i = 0; i < s.size();) {
    if (plain(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.width > 0 && d.rune >= 0x80 && isPrintable(d.rune)) {
      out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    // Escapes all bytes of the character, or one byte when the width is 0, so that i always moves
    // on. U+00A0, the bytes C2 A0, becomes \302\240.
    for (size_t end = i + std::max<size_t>(d.width, 1); i < end; ++i)
      octal(static_cast<unsigned char>(s[i]));
  }
  return out;
}

}  // namespace vellum
