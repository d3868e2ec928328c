#include "vellum/vis.h"

#include <array>
#include <cstddef>

#include "vellum/quote.h"

namespace vellum {
namespace {

// Names this long or longer are refused; no real name comes near it, and it
// keeps an encoding (up to four bytes per byte) within 1 GiB.
constexpr size_t kMaxVisLength = size_t{1} << 28;

// Bytes are classified as in the POSIX locale, whatever the user's locale.
constexpr bool isGraphic(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
constexpr bool isGlob(unsigned char c) { return c == '#' || c == '*' || c == '?' || c == '['; }
constexpr bool isWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }

constexpr bool mustEscape(unsigned char c, int flags) {
  if (isGlob(c)) return (flags & VIS_GLOB) != 0;
  if (isGraphic(c)) return false;
  if (isWhite(c)) return (flags & VIS_WHITE) != 0;
  return true;
}

char* octalEscape(char* dst, unsigned char c) {
  *dst++ = '\\';
  *dst++ = static_cast<char>('0' + (c >> 6));
  *dst++ = static_cast<char>('0' + ((c >> 3) & 7));
  *dst++ = static_cast<char>('0' + (c & 7));
  return dst;
}

// \M-x, \M^x and \^x, the escapes used without VIS_OCTAL. Bytes that none of
// them covers without writing white space (space, the glob characters, 0xA0)
// still get an octal escape.
char* metaEscape(char* dst, unsigned char c) {
  const bool meta = (c & 0x80) != 0;
  const unsigned char low = c & 0x7F;
  const bool control = low < 0x20 || low == 0x7F;
  if (!control && !(meta && isGraphic(low))) return octalEscape(dst, c);
  *dst++ = '\\';
  if (meta) *dst++ = 'M';
  if (control) {
    *dst++ = '^';
    *dst++ = low == 0x7F ? '?' : static_cast<char>(low + '@');
  } else {
    *dst++ = '-';
    *dst++ = static_cast<char>(low);
  }
  return dst;
}

// Encoded width of every byte under kVisNameOptions: 1, 2 (the backslash) or 4.
constexpr std::array<unsigned char, 256> kNameWidth = [] {
  std::array<unsigned char, 256> width{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    width[b] = mustEscape(b, kVisNameOptions) ? 4 : b == '\\' ? 2 : 1;
  }
  return width;
}();

}  // namespace

char* vis(char* dst, int c, int flags, int /*nextc*/) {
  const auto b = static_cast<unsigned char>(c);
  if (mustEscape(b, flags)) {
    return (flags & VIS_OCTAL) != 0 ? octalEscape(dst, b) : metaEscape(dst, b);
  }
  *dst++ = static_cast<char>(b);
  if (b == '\\') *dst++ = '\\';
  return dst;
}

int strvis(char* dst, const char* src, int flags) {
  char* const start = dst;
  for (; *src != '\0'; ++src) {
    dst = vis(dst, static_cast<unsigned char>(src[0]), flags, static_cast<unsigned char>(src[1]));
  }
  *dst = '\0';
  return static_cast<int>(dst - start);
}

ErrorOr<std::string> Vis(std::string_view name) {
  if (name.size() >= kMaxVisLength) return Error::Msg("failed to encode: " + Quote(name));
  name = name.substr(0, name.find('\0'));

  // Size the result exactly first, so a name costs one allocation and a name
  // without escapes is a plain copy.
  size_t length = 0;
  for (unsigned char c : name) length += kNameWidth[c];
  if (length == name.size()) return std::string(name);

  std::string out(length, '\0');
  char* dst = out.data();
  for (unsigned char c : name) {
    switch (kNameWidth[c]) {
      case 1:
        *dst++ = static_cast<char>(c);
        break;
      case 2:
        *dst++ = '\\';
        *dst++ = '\\';
        break;
      default:
        dst = octalEscape(dst, c);
    }
  }
  return out;
}

}  // namespace vellum
