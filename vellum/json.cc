/*
 * Turns a JSON value into text in three steps: repair strings and keys that are not valid UTF-8,
 * let nlohmann dump the result, then escape the HTML characters and the two separators in the
 * dumped text. The repair builds a copy of the whole tree, so DumpJSON first walks the value and
 * copies only when something in it is invalid.
 */
#include "vellum/json.h"

#include <string_view>

#include "vellum/utf8_internal.h"

namespace vellum {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // A width of 0 marks bytes that do not decode; otherwise the width is the length of the whole
    // sequence to step over.
    const size_t width = decodeRune(s.substr(i)).width;
    if (width == 0) return false;
    i += width;
  }
  return true;
}

// Every byte that is not part of a valid sequence becomes one U+FFFD, as a
// strict decoder sees it; the encoder's own replacement would fold a broken
// sequence into a single U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t width = decodeRune(s.substr(i)).width;
    // Advancing a single byte gives each broken byte its own mark: in E2 82 41, E2 and 82 become
    // two U+FFFD and the 41 ("A") is kept.
    if (width == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += s.substr(i, width);
      i += width;
    }
  }
  return out;
}

bool hasInvalidText(const OrderedJSON& j) {
  if (j.is_string()) return !isValidUTF8(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (!isValidUTF8(key) || hasInvalidText(value)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& value : j) {
      if (hasInvalidText(value)) return true;
    }
  }
  return false;
}

OrderedJSON withValidText(const OrderedJSON& j) {
  if (j.is_string()) return replaceInvalid(j.get_ref<const std::string&>());
  if (j.is_object()) {
    OrderedJSON out = OrderedJSON::object();
    for (const auto& [key, value] : j.items()) out[replaceInvalid(key)] = withValidText(value);
    return out;
  }
  if (j.is_array()) {
    OrderedJSON out = OrderedJSON::array();
    for (const auto& value : j) out.push_back(withValidText(value));
    return out;
  }
  return j;
}

// "<", ">", "&", U+2028 and U+2029 can only occur inside strings of the dumped
// text, so escaping them there is safe.
std::string escapeHTMLAndSeparators(std::string text) {
  // E2 is the first byte of both separators in UTF-8, so text with none of these four bytes is
  // returned as it is.
  if (text.find_first_of("<>&\xE2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 32);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Other characters that start with E2, such as
      // U+2027 (E2 80 A7), fail the test and are copied byte by byte. The size check keeps text[i
      // + 2] inside the string.
      out += "\\u0026";
    } else if (c == '\xE2' && text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpJSON(const OrderedJSON& j, int indent) {
  constexpr auto kReplace = OrderedJSON::error_handler_t::replace;
  std::string text = hasInvalidText(j) ? withValidText(j).dump(indent, ' ', false, kReplace)
                                       : j.dump(indent, ' ', false, kReplace);
  // Escaping must follow the dump: a backslash put into a string beforehand would itself be
  // escaped by the encoder.
  return escapeHTMLAndSeparators(std::move(text));
}

}  // namespace vellum
