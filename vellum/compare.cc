#include "vellum/compare.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vellum/keyword_table.h"
#include "vellum/keywords.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// A canonical keyword's kind of comparison; aliases and unknown names
// compare as text.
ComparisonKind kindOf(std::string_view canonical) {
  const KeywordRow* row = FindCanonicalKeyword(canonical);
  return row == nullptr ? ComparisonKind::kText : row->comparison;
}

// The digits of an unsigned number in base 8 or 10 without leading zeros
// ("0" for zero), or none when s is not such a number.
std::optional<std::string_view> digitsOf(std::string_view s, char maxDigit) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > maxDigit) return std::nullopt;
  const size_t first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
}

// A signed decimal number as sign and digits, "-0" being "0".
std::optional<std::string> signedDecimal(std::string_view s) {
  const bool negative = s.starts_with('-');
  std::optional<std::string_view> digits = digitsOf(negative ? s.substr(1) : s, '9');
  if (!digits) return std::nullopt;
  if (negative && *digits != "0") return "-" + std::string(*digits);
  return std::string(*digits);
}

// "seconds.nanoseconds" with both parts normalised; the part after the point
// is a count of nanoseconds, as mtree writes and reads it, and may be absent.
std::optional<std::string> timeOf(std::string_view s) {
  const size_t dot = s.find('.');
  std::optional<std::string> seconds = signedDecimal(s.substr(0, dot));
  if (!seconds) return std::nullopt;
  std::string_view fraction = dot == std::string_view::npos ? "0" : s.substr(dot + 1);
  if (fraction.empty()) fraction = "0";
  std::optional<std::string_view> nanos = digitsOf(fraction, '9');
  if (!nanos) return std::nullopt;
  return *seconds + "." + std::string(*nanos);
}

std::optional<std::string> decoded(std::string_view s) {
  ErrorOr<std::string> plain = Unvis(s);
  if (!plain.ok()) return std::nullopt;
  return std::move(plain).value();
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view typeName(std::string_view s) { return s == "device" ? "block" : s; }

// The set of names of a flags value; "none" and empty names stand for nothing.
std::vector<std::string_view> flagSet(std::string_view s) {
  std::vector<std::string_view> names;
  while (!s.empty()) {
    const size_t comma = std::min(s.find(','), s.size());
    std::string_view name = s.substr(0, comma);
    if (!name.empty() && name != "none") names.push_back(name);
    s.remove_prefix(std::min(comma + 1, s.size()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// An unsigned number in decimal, or in hexadecimal after "0x" or "0X".
std::optional<uint64_t> deviceField(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A device value as (major, minor): "native,M,m" and "linux,M,m" as
// written, a single number split as this system splits one (major(),
// minor()), which is what the BSD mtree utility writes for its host.
std::optional<std::pair<uint64_t, uint64_t>> deviceOf(std::string_view s) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) {
    const std::optional<uint64_t> n = deviceField(s);
    if (!n) return std::nullopt;
    return std::pair<uint64_t, uint64_t>(major(*n), minor(*n));
  }
  const std::string_view format = s.substr(0, comma);
  if (format != "native" && format != "linux") return std::nullopt;
  const std::string_view numbers = s.substr(comma + 1);
  const size_t second = numbers.find(',');
  if (second == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> majorPart = deviceField(numbers.substr(0, second));
  const std::optional<uint64_t> minorPart = deviceField(numbers.substr(second + 1));
  if (!majorPart || !minorPart) return std::nullopt;
  return std::pair(*majorPart, *minorPart);
}

// Both values parsed by parse and equal, or, when either does not parse,
// the texts equal.
template <typename Parse>
bool sameParsed(std::string_view a, std::string_view b, Parse parse) {
  auto x = parse(a);
  auto y = parse(b);
  if (!x || !y) return a == b;
  return *x == *y;
}

// SameValue for values that differ as texts.
bool sameMeaning(ComparisonKind kind, std::string_view expected, std::string_view got) {
  switch (kind) {
    case ComparisonKind::kDecimal:
      return sameParsed(expected, got, signedDecimal);
    case ComparisonKind::kOctal:
      return sameParsed(expected, got, [](std::string_view s) { return digitsOf(s, '7'); });
    case ComparisonKind::kTime:
      return sameParsed(expected, got, timeOf);
    case ComparisonKind::kName:
      return sameParsed(expected, got, decoded);
    case ComparisonKind::kHex:
      return equalIgnoringCase(expected, got);
    case ComparisonKind::kType:
      return typeName(expected) == typeName(got);
    case ComparisonKind::kFlags:
      return flagSet(expected) == flagSet(got);
    case ComparisonKind::kDevice:
      return sameParsed(expected, got, deviceOf);
    case ComparisonKind::kText:
      return false;
  }
  return false;
}

}  // namespace

bool SameValue(std::string_view keyword, std::string_view expected, std::string_view got) {
  return expected == got || sameMeaning(kindOf(keyword), expected, got);
}

namespace {

// The pair of attribute attr (encoded, as a manifest writes it) among the
// space-separated xattr pairs of found, or "" when the attribute is not there.
std::string_view attributePair(std::string_view found, std::string_view attr) {
  const std::optional<std::string> wanted = decoded(attr);
  for (size_t start = 0; start < found.size();) {
    const size_t end = std::min(found.find(' ', start), found.size());
    const std::string_view pair = found.substr(start, end - start);
    const KeyVal kv(pair);
    if (CanonicalKeyword(kv.Keyword()) == "xattr") {
      const std::string_view suffix = kv.KeywordSuffix();
      if (suffix == attr) return pair;
      if (wanted && decoded(suffix) == wanted) return pair;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

PairComparison ComparePair(std::string_view manifestPair, std::string_view found) {
  const KeyVal kv(manifestPair);
  // One lookup gives both the canonical name and its kind of comparison.
  const KeywordRow* row = FindKeyword(kv.Keyword());
  const std::string_view canonical = row == nullptr ? kv.Keyword() : row->canonical();
  if (canonical == "xattr" && !kv.KeywordSuffix().empty()) {
    // One attribute: it must be there, with the same value.
    const std::string_view pair = attributePair(found, kv.KeywordSuffix());
    const std::string got(KeyVal(pair).Value());
    return {!pair.empty() && kv.Value() == got, got, pair.empty()};
  }
  std::string got(KeyVal(found).Value());
  const std::string_view expected = kv.Value();
  const bool same =
      expected == got ||
      sameMeaning(row == nullptr ? ComparisonKind::kText : row->comparison, expected, got);
  return {same, std::move(got)};
}

std::vector<std::string_view> UnlistedAttributes(std::string_view found,
                                                 std::span<const std::string_view> listed) {
  std::vector<std::string_view> out;
  std::vector<std::optional<std::string>> names;  // listed, decoded when they decode
  names.reserve(listed.size());
  for (std::string_view name : listed) names.push_back(decoded(name));
  for (size_t start = 0; start < found.size();) {
    const size_t end = std::min(found.find(' ', start), found.size());
    const std::string_view pair = found.substr(start, end - start);
    start = end + 1;
    const KeyVal kv(pair);
    if (CanonicalKeyword(kv.Keyword()) != "xattr") continue;
    const std::string_view suffix = kv.KeywordSuffix();
    const std::optional<std::string> plain = decoded(suffix);
    bool isListed = false;
    for (size_t i = 0; i < listed.size() && !isListed; ++i)
      isListed = listed[i] == suffix || (plain && names[i] == plain);
    if (!isListed) out.push_back(pair);
  }
  std::sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
    return KeyVal(a).KeywordSuffix() < KeyVal(b).KeywordSuffix();
  });
  return out;
}

}  // namespace vellum
