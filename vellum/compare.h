// Comparing a manifest's keyword values with the values found, by what they
// mean rather than how they are spelled, for both the directory and the
// archive check.
//
// Manifests written by other mtree tools spell the same value differently:
// mode=644 and mode=0644, time=1.0 and time=1.000000000, link=a\sb and
// link=a\040b, upper- and lower-case digests. Each keyword has a kind (its
// row's ComparisonKind in the keyword table), and two values that parse as
// that kind compare as what they stand for; a value that does not parse
// compares as text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

// True when expected (the manifest's value) and got (the value found) mean
// the same for the canonical keyword (CanonicalKeyword):
// - size, uid, gid, nlink, cksum: decimal numbers;
// - mode: an octal number;
// - time, tar_time: whole seconds and a count of nanoseconds, the digits
//   after the point ("1.5" is 1 s and 5 ns, ".0" is 0 ns);
// - link, uname, gname: the decoded texts (Unvis);
// - digests: hexadecimal, whatever the case;
// - type: "block" and "device" are one type;
// - flags: comma-separated sets of names, "none" being the empty set;
// - device: (major, minor), from "native,M,m", "linux,M,m" or one number
//   split by the system's major() and minor(); numbers decimal, or
//   hexadecimal after "0x".
// Every other keyword, and a value that does not parse as its kind,
// compares byte for byte.
bool SameValue(std::string_view keyword, std::string_view expected, std::string_view got);

// The outcome of comparing one manifest pair with what was found.
struct PairComparison {
  bool equal = false;
  std::string got;  // the value found for the pair, "" when none
  // An xattr.<name>= pair whose attribute the object does not have.
  bool absentAttribute = false;
};

// Compares the manifest pair manifestPair with found, the pair text that the
// evaluator of its canonical keyword gave ("" when nothing was found; for
// xattr all attributes' pairs, space-separated). The pair's keyword may be an
// alias (md5=, xattrs.); an xattr.<name>= pair is compared with the pair of
// that one attribute, the names compared decoded.
PairComparison ComparePair(std::string_view manifestPair, std::string_view found);

// The pairs of found (an object's xattr pairs, space-separated) whose
// attribute is none of listed (attribute names as a manifest writes them,
// the names compared decoded), in byte order of the names.
std::vector<std::string_view> UnlistedAttributes(std::string_view found,
                                                 std::span<const std::string_view> listed);

}  // namespace vellum
