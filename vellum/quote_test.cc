#include "vellum/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vellum {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, Escapes) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text ~/x", R"("plain text ~/x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x1f"s, R"("\x00\x01\x1b\x1f")"},
      {"\x7F", R"("\u007f")"},
      // Printable characters beyond ASCII pass unchanged, combining marks too.
      {"caf\xC3\xA9 \xE6\x97\xA5 e\xCC\x81 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 e\xCC\x81 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a valid U+FFFD is printable
      // Other spaces, controls, format, private-use and unassigned characters.
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      // Bytes that are not valid UTF-8 are escaped one by one, and decoding
      // resumes at the next byte.
      {"\xFF\xFE", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong
      {"\xF0\x80\x80\xAF", R"("\xf0\x80\x80\xaf")"},  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\x80\xC3\xA9", "\"\\x80\xC3\xA9\""},  // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << "input " << c.input;
  }
}

}  // namespace
}  // namespace vellum
