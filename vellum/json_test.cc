#include "vellum/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vellum {
namespace {

TEST(JSONTest, EscapesStrings) {
  const struct {
    std::string text;
    std::string want;  // the text as a compact JSON string
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Other characters beyond ASCII, U+2027 and U+202A among them, stay raw.
      {"caf\xC3\xA9 \xE2\x80\xA7\xE2\x80\xAA", "\"caf\xC3\xA9 \xE2\x80\xA7\xE2\x80\xAA\""},
      {"q\"b\\\n\x01", R"("q\"b\\\n\u0001")"},
      // Every byte outside valid UTF-8 becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82"
       "A",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"end\xE2\x80", "\"end\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJSON(OrderedJSON(c.text)), c.want) << c.text;
  }
}

// Keys and nested values get the same treatment, in member order.
TEST(JSONTest, CompactAndIndented) {
  OrderedJSON j = OrderedJSON::object();
  j["z<"] = OrderedJSON::array({"x&y", 1, true, nullptr});
  j["bad\xC3"] = OrderedJSON::object({{"k", "\xFF"}});
  j["empty"] = OrderedJSON::array();

  EXPECT_EQ(DumpJSON(j),
            "{\"z\\u003c\":[\"x\\u0026y\",1,true,null],"
            "\"bad\xEF\xBF\xBD\":{\"k\":\"\xEF\xBF\xBD\"},\"empty\":[]}");
  EXPECT_EQ(DumpJSON(j, 2),
            "{\n"
            "  \"z\\u003c\": [\n"
            "    \"x\\u0026y\",\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"bad\xEF\xBF\xBD\": {\n"
            "    \"k\": \"\xEF\xBF\xBD\"\n"
            "  },\n"
            "  \"empty\": []\n"
            "}");
}

}  // namespace
}  // namespace vellum
