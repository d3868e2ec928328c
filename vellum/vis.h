// The visual encoding of file names in manifests (octal escapes for every
// non-graphic byte, white space and the glob characters "#*?[", a doubled
// backslash) and its decoding, which also accepts the letter, meta and
// control escapes that hand-written or foreign manifests use.
#pragma once

#include <string>
#include <string_view>

#include "vellum/error.h"

namespace vellum {

// Options of vis/strvis; only VIS_OCTAL | VIS_WHITE | VIS_GLOB is used.
inline constexpr int VIS_OCTAL = 0x01;
inline constexpr int VIS_WHITE = 0x02;
inline constexpr int VIS_GLOB = 0x04;
inline constexpr int kVisNameOptions = VIS_OCTAL | VIS_WHITE | VIS_GLOB;

// Results and the end flag of unvis.
inline constexpr int UNVIS_VALID = 1;      // the byte slot holds a finished byte
inline constexpr int UNVIS_VALIDPUSH = 2;  // finished byte; feed the character again
inline constexpr int UNVIS_NOCHAR = 3;     // a complete escape that stands for nothing
inline constexpr int UNVIS_SYNBAD = -1;    // a bad escape
inline constexpr int UNVIS_NEEDMORE = 0;   // go on with the next character
inline constexpr int UNVIS_END = 1;        // flag: the input has ended

// Encodes name (up to its first NUL). Fails with "failed to encode: %q" for a
// name of 2^28 bytes or more.
ErrorOr<std::string> Vis(std::string_view name);
// Decodes an encoded name (up to its first NUL; the result ends before the
// first decoded NUL). Fails with "failed to decode: %q" on a bad escape.
ErrorOr<std::string> Unvis(std::string_view encoded);

// True when encoded holds a NUL byte, or an escape that decodes to one: no
// file name can hold one, and Unvis would end the name there. A name that
// does not decode is not judged here.
bool NameHoldsNul(std::string_view encoded);

// Writes the encoding of byte c at dst and returns the position after it.
char* vis(char* dst, int c, int flags, int nextc);
// Encodes src up to its first NUL into dst (room for 4 bytes per source byte
// and a NUL) and returns the encoded length.
int strvis(char* dst, const char* src, int flags);
// Advances the decoder by character c (or finishes it with flag UNVIS_END);
// *cp is the byte slot, *astate the state (0 to start).
int unvis(char* cp, int c, int* astate, int flag);
// Decodes src up to its first NUL into dst (room for strlen(src) + 1 bytes);
// returns the decoded length, or -1 on a bad escape.
int strunvis(char* dst, const char* src);

}  // namespace vellum
