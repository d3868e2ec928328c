/*
 * Holds the white-space functions to their table from both sides. Accepted sequences must be
 * measured whole at the front and at the back of a text and be trimmed there, while near misses
 * must measure 0 and survive trimming. Both tests run byte strings through SpaceWidthAt,
 * TrailingSpaceWidth and TrimSpace and share no state.
 */
#include "vellum/space.h"

#include <gtest/gtest.h>

#include <string>

namespace vellum {
namespace {

// Every white-space character, alone, at the start and at the end of a text.
TEST(SpaceTest, EveryWhiteSpaceCharacter) {
  const char* const spaces[] = {" ",
                                "\t",
                                "\n",
                                "\v",
                                "\f",
                                "\r",
                                "\xc2\x85",
                                "\xc2\xa0",
                                "\xe1\x9a\x80",
                                "\xe2\x80\x80",
                                "\xe2\x80\x81",
                                "\xe2\x80\x82",
                                "\xe2\x80\x83",
                                "\xe2\x80\x84",
                                "\xe2\x80\x85",
                                "\xe2\x80\x86",
                                "\xe2\x80\x87",
                                "\xe2\x80\x88",
                                "\xe2\x80\x89",
                                "\xe2\x80\x8a",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xe2\x80\xaf",
                                "\xe2\x81\x9f",
                                "\xe3\x80\x80"};
  for (const char* sp : spaces) {
    const std::string s = sp;
    // The x must not be counted: for U+3000 the width is 3 of the 4 bytes.
    EXPECT_EQ(SpaceWidthAt(s + "x", 0), s.size()) << s;
    EXPECT_EQ(TrailingSpaceWidth("x" + s), s.size()) << s;
    // The sequence between a and b stays, since trimming stops at the first other character.
    EXPECT_EQ(TrimSpace(s + "a" + s + "b" + s), "a" + s + "b") << s;
  }
}

TEST(SpaceTest, OtherBytesAreNotSpace) {
  // Neighbours of the spaces, a cut sequence, and bytes that are not UTF-8.
  for (const char* s : {"x", "\xc2\x86", "\xe2\x80\x8b", "\xe2\x80", "\xc2", "\xe3\x80\x81", "\xa0",
                        "\x85", "\xff"}) {
    // "\xe2\x80" starts with a possible lead byte but has two bytes left, so it is refused before
    // a third is read.
    EXPECT_EQ(SpaceWidthAt(s, 0), 0u) << s;
    // A lone 0xA0 or 0x85 ends a real space only after 0xC2.
    EXPECT_EQ(TrailingSpaceWidth(s), 0u) << s;
    EXPECT_EQ(TrimSpace(s), s);
  }
}

}  // namespace
}  // namespace vellum
