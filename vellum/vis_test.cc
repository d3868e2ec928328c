#include "vellum/vis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vellum {
namespace {

using namespace std::string_literals;

enum class Op { kVis, kUnvis };

struct Case {
  Op op;
  std::string input;
  std::string want;  // the result, or the error text when fails
  bool fails = false;
};

TEST(VisTest, EncodesAndDecodes) {
  const Case cases[] = {
      {Op::kVis, "hello world", "hello\\040world"},
      {Op::kVis, "a\tb", "a\\011b"},
      {Op::kVis, "a\nb\r", "a\\012b\\015"},
      {Op::kVis, "x#y*z?[a]", "x\\043y\\052z\\077\\133a]"},
      {Op::kVis, "back\\slash", "back\\\\slash"},
      {Op::kVis, "caf\xC3\xA9", "caf\\303\\251"},
      {Op::kVis, "\x7F", "\\177"},
      {Op::kVis, "\x01\x80\xFF", "\\001\\200\\377"},
      {Op::kVis, "", ""},
      {Op::kVis, "!\"$%&'()+,-./09:;<=>@AZ]^_`az{|}~", "!\"$%&'()+,-./09:;<=>@AZ]^_`az{|}~"},
      {Op::kVis, "a b\0c d"s, "a\\040b"},  // only up to the first NUL

      {Op::kUnvis, "\\040", " "},
      {Op::kUnvis, "a\\sb", "a b"},
      {Op::kUnvis, "\\M-a", "\xE1"},
      {Op::kUnvis, "\\M^A", "\x81"},
      {Op::kUnvis, "\\M^?", "\xFF"},
      {Op::kUnvis, "\\^?", "\x7F"},
      {Op::kUnvis, "\\^A\\^[", "\x01\x1B"},
      {Op::kUnvis, "\\E", "\x1B"},
      {Op::kUnvis, "x\\#y", "x#y"},
      {Op::kUnvis, "\\M-^", "\xDE"},
      {Op::kUnvis, "\\M-~", "\xFE"},
      {Op::kUnvis, "\\n\\r\\t\\v\\f\\b\\a\\\\", "\n\r\t\v\f\b\a\\"},
      {Op::kUnvis, "\\101B", "AB"},
      {Op::kUnvis, "\\1011", "A1"},  // three digits at most
      {Op::kUnvis, "\\12x\\3\\\\", "\nx\x03\\"},
      {Op::kUnvis, "\\7", "\x07"},
      {Op::kUnvis, "\\777", "\xFF"},  // kept to 8 bits
      {Op::kUnvis, "\\400", ""},      // wraps to NUL, which ends the result
      {Op::kUnvis, "a\\000b", "a"},
      {Op::kUnvis, "abc\\", "abc"},
      {Op::kUnvis, "\\M", ""},
      {Op::kUnvis, "x\\M-", "x"},
      {Op::kUnvis, "x\\^", "x"},
      {Op::kUnvis, "a\\$b", "ab"},
      {Op::kUnvis, "a\\\nb", "ab"},
      {Op::kUnvis, "plain]name", "plain]name"},
      {Op::kUnvis, "ab\0\\q"s, "ab"},  // nothing after the first NUL is read

      {Op::kUnvis, "\\q", "failed to decode: \"\\\\q\"", true},
      {Op::kUnvis, "ok\\8", "failed to decode: \"ok\\\\8\"", true},
      {Op::kUnvis, "\\Mx", "failed to decode: \"\\\\Mx\"", true},
      {Op::kUnvis, "\\\xE9", "failed to decode: \"\\\\\\xe9\"", true},
      // A bad escape after good ones: no partial result, and the whole input,
      // NUL and all, in the message.
      {Op::kUnvis, "\\040\\9\0z"s, "failed to decode: \"\\\\040\\\\9\\x00z\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.op == Op::kVis ? "Vis " : "Unvis ") + c.input);
    ErrorOr<std::string> got = c.op == Op::kVis ? Vis(c.input) : Unvis(c.input);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// The C-string routines agree with Vis and Unvis, report lengths that count
// decoded NULs, and terminate their output.
TEST(VisTest, StringRoutines) {
  char encoded[64];
  EXPECT_EQ(strvis(encoded, "a b\\#", kVisNameOptions), 12);
  EXPECT_STREQ(encoded, "a\\040b\\\\\\043");

  char decoded[64];
  EXPECT_EQ(strunvis(decoded, "a\\000b\\"), 3);
  EXPECT_EQ(std::string(decoded, 4), "a\0b\0"s);
  EXPECT_EQ(strunvis(decoded, "a\\q"), -1);
}

// What the decoder reports when the input ends after a prefix; it is always
// back in the start state afterwards.
TEST(VisTest, UnvisAtEndOfInput) {
  const struct {
    std::string prefix;
    int want;
    char slot;  // when want is UNVIS_VALID
  } cases[] = {
      {"", UNVIS_NOCHAR, 0},    {"a", UNVIS_NOCHAR, 0},     {"\\", UNVIS_SYNBAD, 0},
      {"\\M", UNVIS_SYNBAD, 0}, {"\\M-", UNVIS_SYNBAD, 0},  {"\\^", UNVIS_SYNBAD, 0},
      {"\\1", UNVIS_VALID, 1},  {"\\12", UNVIS_VALID, 012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    int state = 0;
    char slot = 0;
    for (char ch : c.prefix) unvis(&slot, static_cast<unsigned char>(ch), &state, 0);
    EXPECT_EQ(unvis(&slot, 0, &state, UNVIS_END), c.want);
    EXPECT_EQ(state, 0);
    if (c.want == UNVIS_VALID) {
      EXPECT_EQ(slot, c.slot);
    }
  }
}

// Without VIS_OCTAL, bytes with a meta or control form get it; without
// VIS_WHITE or VIS_GLOB those classes pass unchanged. Every option set decodes.
TEST(VisTest, OtherOptionSets) {
  struct OptionCase {
    int flags;
    std::string input;
    std::string want;
  } cases[] = {
      {VIS_WHITE | VIS_GLOB, "\x01\x7F\xE1\x81\xFF", "\\^A\\^?\\M-a\\M^A\\M^?"},
      {VIS_WHITE | VIS_GLOB, " #\xA0", "\\040\\043\\240"},
      {VIS_OCTAL, " \t\n#*?[", " \t\n#*?["},
      {VIS_OCTAL | VIS_WHITE, " #", "\\040#"},
      {VIS_OCTAL | VIS_GLOB, "\t*\x01", "\t\\052\\001"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.flags);
    char out[64];
    strvis(out, c.input.c_str(), c.flags);
    EXPECT_EQ(out, c.want);
  }

  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (int flags = 0; flags < 8; ++flags) {
    SCOPED_TRACE(flags);
    std::vector<char> encoded(4 * all.size() + 1);
    strvis(encoded.data(), all.c_str(), flags);
    std::vector<char> decoded(encoded.size());
    ASSERT_EQ(strunvis(decoded.data(), encoded.data()), static_cast<int>(all.size()));
    EXPECT_EQ(std::string(decoded.data()), all);
  }
}

// True when s uses only graphic bytes and every backslash starts "\\" or a
// three-digit octal escape, so no glob character or white space is left bare.
bool isCleanEncoding(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c < 0x21 || c > 0x7E || c == '#' || c == '*' || c == '?' || c == '[') return false;
    if (c != '\\') continue;
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      ++i;
      continue;
    }
    if (i + 3 >= s.size()) return false;
    for (size_t k = 1; k <= 3; ++k) {
      if (s[i + k] < '0' || s[i + k] > '7') return false;
    }
    i += 3;
  }
  return true;
}

TEST(VisTest, RandomNamesRoundTrip) {
  // Half the names come from bytes that interact with escapes.
  const std::string tricky =
      "\\0123789 #*?[]M^-$sE\n\t\x7F\x80\xFF"
      "a";
  std::mt19937 rng(20240601);
  for (int n = 0; n < 4000; ++n) {
    const size_t length = n % 100 == 0 ? rng() % 4096 : rng() % 48;
    const bool fromTricky = n % 2 == 0;
    std::string name;
    for (size_t i = 0; i < length; ++i) {
      name += fromTricky ? tricky[rng() % tricky.size()] : static_cast<char>(1 + rng() % 255);
    }
    ErrorOr<std::string> encoded = Vis(name);
    ASSERT_TRUE(encoded.ok());
    ASSERT_TRUE(isCleanEncoding(encoded.value())) << encoded.value();
    ErrorOr<std::string> decoded = Unvis(encoded.value());
    ASSERT_TRUE(decoded.ok()) << encoded.value();
    ASSERT_EQ(decoded.value(), name);
  }
}

}  // namespace
}  // namespace vellum
