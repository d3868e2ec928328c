#include <cstring>

#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// States of the decoder; kGround is 0, the start state callers pass in.
enum State { kGround = 0, kEscape, kMeta, kMetaDash, kControl, kOctal2, kOctal3 };

constexpr bool isOctal(unsigned char c) { return c >= '0' && c <= '7'; }

// Ends an escape: the slot holds a finished byte.
int finish(char* cp, unsigned char byte, int* astate) {
  *cp = static_cast<char>(byte);
  *astate = kGround;
  return UNVIS_VALID;
}

int bad(int* astate) {
  *astate = kGround;
  return UNVIS_SYNBAD;
}

int afterBackslash(char* cp, unsigned char c, int* astate) {
  if (isOctal(c)) {
    *cp = static_cast<char>(c - '0');
    *astate = kOctal2;
    return UNVIS_NEEDMORE;
  }
  switch (c) {
    case 'M':
      *cp = static_cast<char>(0x80);
      *astate = kMeta;
      return UNVIS_NEEDMORE;
    case '^':
      *astate = kControl;
      return UNVIS_NEEDMORE;
    case '\\':
      return finish(cp, '\\', astate);
    case 'n':
      return finish(cp, '\n', astate);
    case 'r':
      return finish(cp, '\r', astate);
    case 't':
      return finish(cp, '\t', astate);
    case 'v':
      return finish(cp, '\v', astate);
    case 'f':
      return finish(cp, '\f', astate);
    case 'b':
      return finish(cp, '\b', astate);
    case 'a':
      return finish(cp, '\a', astate);
    case 's':
      return finish(cp, ' ', astate);
    case 'E':
      return finish(cp, 0x1B, astate);
    case '#':  // NetBSD's mtree writes "#" so, where a bare one would start a comment
      return finish(cp, '#', astate);
    case '\n':
    case '$':
      *astate = kGround;
      return UNVIS_NOCHAR;
    default:
      return bad(astate);
  }
}

// Adds an octal digit, or ends the escape at any other character, which the
// caller then feeds again.
int octalDigit(char* cp, unsigned char c, int* astate, int next) {
  if (!isOctal(c)) {
    *astate = kGround;
    return UNVIS_VALIDPUSH;
  }
  *cp = static_cast<char>((static_cast<unsigned char>(*cp) << 3) + (c - '0'));
  *astate = next;
  return next == kGround ? UNVIS_VALID : UNVIS_NEEDMORE;
}

int endOfInput(int* astate) {
  switch (*astate) {
    case kGround:
      return UNVIS_NOCHAR;
    case kOctal2:
    case kOctal3:
      *astate = kGround;
      return UNVIS_VALID;
    default:  // a lone backslash, \M, \M- or \^
      return bad(astate);
  }
}

// Decodes [src, end) into dst, which has room for end - src bytes; returns
// the decoded length, or -1 on a bad escape. An incomplete escape at the very
// end is dropped.
long decode(char* dst, const char* src, const char* end) {
  char* out = dst;
  int state = kGround;
  char slot = 0;
  while (src < end) {
    if (state == kGround) {
      // Copy the run up to the next escape in one go.
      const void* escape = std::memchr(src, '\\', static_cast<size_t>(end - src));
      const char* stop = escape != nullptr ? static_cast<const char*>(escape) : end;
      std::memcpy(out, src, static_cast<size_t>(stop - src));
      out += stop - src;
      src = stop;
      if (src == end) break;
    }
    switch (unvis(&slot, static_cast<unsigned char>(*src), &state, 0)) {
      case UNVIS_VALID:
        *out++ = slot;
        ++src;
        break;
      case UNVIS_VALIDPUSH:
        *out++ = slot;
        break;
      case UNVIS_NEEDMORE:
      case UNVIS_NOCHAR:
        ++src;
        break;
      default:
        return -1;
    }
  }
  if (unvis(&slot, 0, &state, UNVIS_END) == UNVIS_VALID) *out++ = slot;
  return out - dst;
}

}  // namespace

int unvis(char* cp, int c, int* astate, int flag) {
  if ((flag & UNVIS_END) != 0) return endOfInput(astate);
  const auto ch = static_cast<unsigned char>(c);
  switch (*astate) {
    case kGround:
      if (ch == '\\') {
        *cp = 0;
        *astate = kEscape;
        return UNVIS_NEEDMORE;
      }
      *cp = static_cast<char>(ch);
      return UNVIS_VALID;
    case kEscape:
      return afterBackslash(cp, ch, astate);
    case kMeta:
      if (ch == '-' || ch == '^') {
        *astate = ch == '-' ? kMetaDash : kControl;
        return UNVIS_NEEDMORE;
      }
      return bad(astate);
    case kMetaDash:
      return finish(cp, static_cast<unsigned char>(*cp) | ch, astate);
    case kControl:
      return finish(cp, static_cast<unsigned char>(*cp) | (ch == '?' ? 0x7F : ch & 0x1F), astate);
    case kOctal2:
      return octalDigit(cp, ch, astate, kOctal3);
    case kOctal3:
      return octalDigit(cp, ch, astate, kGround);
    default:  // not a state this decoder left behind
      return bad(astate);
  }
}

int strunvis(char* dst, const char* src) {
  const long length = decode(dst, src, src + std::strlen(src));
  if (length < 0) return -1;
  dst[length] = '\0';
  return static_cast<int>(length);
}

ErrorOr<std::string> Unvis(std::string_view encoded) {
  const std::string_view text = encoded.substr(0, encoded.find('\0'));
  if (text.find('\\') == std::string_view::npos) return std::string(text);

  std::string out(text.size(), '\0');
  const long length = decode(out.data(), text.data(), text.data() + text.size());
  if (length < 0) return Error::Msg("failed to decode: " + Quote(encoded));
  out.resize(static_cast<size_t>(length));
  // A decoded NUL ends the name.
  if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

bool NameHoldsNul(std::string_view encoded) {
  if (encoded.find('\0') != std::string_view::npos) return true;
  if (encoded.find('\\') == std::string_view::npos) return false;
  std::string out(encoded.size(), '\0');
  const long length = decode(out.data(), encoded.data(), encoded.data() + encoded.size());
  return length > 0 && std::memchr(out.data(), '\0', static_cast<size_t>(length)) != nullptr;
}

}  // namespace vellum
