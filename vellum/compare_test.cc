/*
 * Checks the two comparison functions with tables of cases, one table and one loop for each
 * function. Each row holds the manifest's side, the found side and the expected outcome. SameValue
 * gets bare values with a canonical keyword; ComparePair gets whole pair texts, where the
 * manifest's keyword may be an alias. The loops use EXPECT, so a failing row is printed with its
 * inputs and the later rows still run.
 */
#include "vellum/compare.h"

#include <gtest/gtest.h>

namespace vellum {
namespace {

// Device rows with a single number rely on the system's own split. On Linux 0x801, which is 2049,
// gives major 8 and minor 1; 0X11110370 gives major 0x103 = 259 and minor 0x11170 = 70000.
TEST(SameValueTest, ComparesByKind) {
  struct Case {
    const char* keyword;
    // The manifest's side. In time values the fraction is read as an integer: .50000000 and
    // .050000000 are both 50000000 ns, but .5 is 5 ns and .500000000 is 500000000 ns.
    const char* expected;
    const char* got;
    // Text that does not parse can still be the same: 1x equals 1x, while an empty size does not
    // equal 0.
    bool same;
  } cases[] = {
      {"size", "12", "12", true},
      {"size", "012", "12", true},
      {"size", "12", "13", false},
      {"size", "", "0", false},
      {"size", "1x", "1x", true},  // no number: compared as text
      {"uid", "-0", "0", true},
      {"nlink", "18446744073709551616", "18446744073709551616", true},
      {"mode", "644", "0644", true},
      {"mode", "1777", "01777", true},
      {"mode", "0", "0", true},
      {"mode", "0755", "0644", false},
      {"mode", "rwxr-xr-x", "0755", false},
      {"time", "1747699200.0", "1747699200.000000000", true},
      {"time", "1747699200", "1747699200.000000000", true},
      // The digits after the point count nanoseconds.
      {"time", "1700000000.50000000", "1700000000.050000000", true},
      {"time", "1700000000.5", "1700000000.500000000", false},
      {"time", "1.000000001", "1.000000002", false},
      {"tar_time", "5.0", "5.000000000", true},
      {"link", "net\\s150.md", "net\\040150.md", true},
      {"link", "caf\\M-C\\M-)", "caf\\303\\251", true},
      {"link", "a\\#b", "a\\043b", true},
      {"link", "a", "b", false},
      {"link", "a\\q", "a\\q", true},  // does not decode: compared as text
      {"uname", "John\\sDoe", "John\\040Doe", true},
      {"gname", "wheel", "staff", false},
      {"sha256digest", "ABCDEF", "abcdef", true},
      {"md5digest", "abc", "abd", false},
      {"type", "block", "device", true},
      {"type", "device", "block", true},
      {"type", "char", "block", false},
      {"flags", "none", "", true},
      {"flags", "uchg,nodump", "nodump,uchg", true},
      {"flags", "nodump", "none", false},
      {"cksum", "0042", "42", true},
      {"xattr", "YQ==", "yq==", false},  // Base64 is case-sensitive
      // Device numbers as (major, minor), in the forms bsdtar and the BSD
      // mtree utility write; one number is split as this system splits one.
      {"device", "native,8,1", "native,8,1", true},
      {"device", "linux,8,1", "native,8,1", true},
      {"device", "0x801", "native,8,1", true},
      {"device", "2049", "native,8,1", true},
      {"device", "0X11110370", "native,259,70000", true},
      {"device", "native,0x8,01", "native,8,1", true},
      {"device", "0x802", "native,8,1", false},
      {"device", "native,8,2", "native,8,1", false},
      {"device", "native,1,8", "native,8,1", false},
      {"device", "linux,8", "native,8,1", false},
      // Forms that do not parse compare as text.
      {"device", "freebsd,8,1", "native,8,1", false},
      {"device", "freebsd,8,1", "freebsd,8,1", true},
      {"device", "native,8,1,0", "native,8,1", false},
      {"device", "native,-8,1", "native,8,1", false},
      {"device", "0x", "native,0,0", false},
      {"device", "", "native,0,0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameValue(c.keyword, c.expected, c.got), c.same)
        << c.keyword << ": " << c.expected << " / " << c.got;
  }
}

// Covers the lookup before the comparison: aliases, and one attribute picked out of several. \075
// is an escaped equals sign, so it belongs to the attribute's name and does not end it.
TEST(ComparePairTest, ReadsAliasesAndSingleAttributes) {
  struct Case {
    const char* pair;
    const char* found;
    // An empty link value equals nothing found, but an empty xattr value does not: a missing
    // attribute differs from an empty one.
    bool equal;
    // The value in the spelling of found, not the manifest's: mode=644 against mode=0644 gives
    // 0644.
    const char* got;
  } cases[] = {
      {"size=1", "size=1", true, "1"},
      {"size=1", "size=2", false, "2"},
      {"size=1", "", false, ""},
      {"link=", "", true, ""},  // nothing found, nothing expected
      {"mode=644", "mode=0644", true, "0644"},
      {"rmd160=ab", "ripemd160digest=AB", true, "AB"},
      {"sha1=ab", "sha1digest=cd", false, "cd"},
      {"xattrs.user.b=Mg==", "xattr.user.a=MQ== xattr.user.b=Mg==", true, "Mg=="},
      {"xattr.user.a=Mg==", "xattr.user.a=MQ== xattr.user.b=Mg==", false, "MQ=="},
      {"xattr.user=MQ==", "xattr.user.a=MQ==", false, ""},
      {"xattr.user.a=", "", false, ""},
      // Attribute names compare decoded.
      {"xattr.user.a\\sb=MQ==", "xattr.user.a\\040b=MQ==", true, "MQ=="},
      {"xattr.user.x\\075y=MQ==", "xattr.user.x\\075y=MQ==", true, "MQ=="},
  };
  for (const Case& c : cases) {
    PairComparison p = ComparePair(c.pair, c.found);
    EXPECT_EQ(p.equal, c.equal) << c.pair << " / " << c.found;
    EXPECT_EQ(p.got, c.got) << c.pair << " / " << c.found;
  }
}

}  // namespace
}  // namespace vellum
