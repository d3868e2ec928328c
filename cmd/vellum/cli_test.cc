// Runs the built vellum binary and checks its exact output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cmd/vellum/options.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// Checks the command line from outside by running the binary and comparing its status, standard
// output and standard error, mostly through tables of arguments and expected text. The cases
// separate two kinds of failure: a wrong use of options gives status 2 and the usage text, while a
// run that cannot go on gives status 1 and a diagnostic. The listing tests cover the known
// keywords and those a manifest uses. One KeywordSet test calls CurrentKeywordSet in this process,
// since the order and repetition of the settled keywords are easiest to see there.
const std::string& kBinary = testing::VellumBinary();

// Unlike the helper of the archive tests, this one leaves input and environment to the caller's
// options.
ProcessResult vellum(std::vector<std::string> args, const ProcessOptions& options = {}) {
  return testing::RunVellum(std::move(args), options);
}

// Writes a file of text in dir and returns its path.
std::string writeFile(const testing::FixtureTree& dir, const std::string& name,
                      const std::string& text) {
  std::string path = dir.Path(name);
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // run opens the file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Everything after the first usage line, which names the binary and is added by the test. Options
// stand in byte order, capitals before small letters. A one-letter switch without a value has its
// help on the same line after a tab; the others have it on the next line after four spaces and a
// tab. Any change to an option's help text has to be made here too, because the comparison is
// exact.
const char kUsageBody[] =
    "  -K string\n"
    "    \tAdd the specified (delimited by comma or space) keywords to the current set of "
    "keywords\n"
    "  -N string\n"
    "    \tread user and group names from the master.passwd (or passwd) and group files in "
    "this directory, not from the system's databases\n"
    "  -T string\n"
    "    \tuse tar archive to create or validate a directory hierarchy spec (\"-\" indicates "
    "stdin)\n"
    "  -X string\n"
    "    \tleave out the objects that a pattern of this file matches (one fnmatch(3) pattern "
    "per line, as mtree(8) reads them)\n"
    "  -bsd-keywords\n"
    "    \tonly operate on keywords that are supported by upstream mtree(8)\n"
    "  -c\tcreate a directory hierarchy spec\n"
    "  -debug\n"
    "    \tset the environment variable DEBUG to 1 for the run\n"
    "  -e\tdo not report objects that the manifest does not list\n"
    "  -f string\n"
    "    \tdirectory hierarchy spec to validate; given twice, the second spec is checked "
    "against the first as if it described the tree\n"
    "  -k string\n"
    "    \tUse the specified (delimited by comma or space) keywords as the current set of "
    "keywords\n"
    "  -list-keywords\n"
    "    \tList the keywords available\n"
    "  -list-used\n"
    "    \tlist all the keywords found in a validation manifest\n"
    "  -p string\n"
    "    \troot path that the hierarchy spec is relative to\n"
    "  -result-format string\n"
    "    \toutput the validation results using the given format (bsd, json, ndjson, path) (default "
    "\"bsd\")\n"
    "  -version\n"
    "    \tdisplay the version of this tool\n"
    "  -x\tdo not enter directories on another file system than the root's\n";

// The rows also fix how arguments are read: "--nosuch=1" is reported as -nosuch, without the
// second dash or the value; a lone "-" counts as an argument, not an option; and after "--" even
// -p is one.
TEST(CommandLine, OptionErrorsPrintMessageAndUsageWithStatus2) {
  // Built at run time because the first line repeats the path by which the binary was started.
  const std::string usage = "Usage of " + kBinary + ":\n" + kUsageBody;
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" for -h/-help: the usage text alone
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-c", "--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"-c=maybe"}, "invalid boolean value \"maybe\" for -c: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=c"}, "bad flag syntax: -=c"},
      // An archive names the owners of its members itself.
      {{"-N", "/etc", "-c", "-T", "x.tar"},
       "-N cannot be used with -T: an archive carries its own names"},
      {{"-f", "spec", "-T", "-", "-N=/etc"},
       "-N cannot be used with -T: an archive carries its own names"},
      // No argument is left unused.
      {{"-c", "/etc"}, "unexpected argument: /etc"},
      {{"-f", "spec", "-e", "--", "-p", "x"}, "unexpected argument: -p"},
      {{"-c", "-", "x"}, "unexpected argument: -"},
      {{"-c", "-p", "/etc", "-T", "x.tar"}, "-p cannot be used with -T: the archive is the tree"},
      {{"-x", "-f", "spec", "-T", "-"},
       "-x cannot be used with -T: an archive holds no file systems"},
      // Two manifests: the second stands for the tree.
      {{"-f", "a", "-f", "b", "-f", "c"},
       "-f cannot be given more than twice: two manifests are compared"},
      {{"-f", "-", "-f", "-"}, "-f - cannot be given twice: standard input is read once"},
      {{"-f", "a", "-f", "b", "-c"},
       "-c cannot be used with two -f: the second manifest stands for the tree"},
      {{"-f", "a", "-list-used", "-f", "b"},
       "-list-used cannot be used with two -f: it lists one manifest's keywords"},
      {{"-f", "a", "-f", "b", "-p", "."},
       "-p cannot be used with two -f: the second manifest stands for the tree"},
      {{"-f", "a", "-f", "b", "-T", "x.tar"},
       "-T cannot be used with two -f: the second manifest stands for the tree"},
      {{"-f", "a", "-f", "b", "-x"},
       "-x cannot be used with two -f: the second manifest stands for the tree"},
      {{"-f", "a", "-f", "b", "-N", "/etc"},
       "-N cannot be used with two -f: the second manifest stands for the tree"},
  };
  for (const Case& c : cases) {
    ProcessResult r = vellum(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Usage goes to standard error even when it was asked for with -h, and the status is 2 there
    // as well.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message.empty() ? usage : c.message + "\n" + usage) << c.args[0];
  }
}

TEST(CommandLine, VersionWinsOverEverythingElse) {
  // The format xml alone would end a run with status 1, as a later test shows, so this also proves
  // that the version is printed before the format is checked.
  ProcessResult r = vellum({"-list-keywords", "-result-format", "xml", "--version=true", "-c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBinary + " :: 0.3.0~dev\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, ListKeywordsGivesAllNamesWithTheirMarks) {
  // The invalid format is ignored here too: listing the keywords comes before that check.
  ProcessResult r = vellum({"-list-keywords", "-result-format", "xml"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(r.out.rfind("Available keywords:\n", 0), 0u) << r.out;
  // A multiset leaves the order of the lines open but still catches a name printed twice, which a
  // plain set would hide.
  std::multiset<std::string> lines;
  std::string rest = r.out.substr(std::string("Available keywords:\n").size());
  // Takes the text up to each newline and then erases it together with that newline, so pos is set
  // afresh on every round. Whatever remains is a last line without a newline, which the check
  // after the loop rejects.
  for (size_t pos; (pos = rest.find('\n')) != std::string::npos; rest.erase(0, pos + 1)) {
    lines.insert(rest.substr(0, pos));
  }
  EXPECT_EQ(rest, "");
  std::multiset<std::string> want;
  // The same eight names are what CurrentKeywordSet gives for a directory when neither -k nor -K
  // is used.
  for (const char* name : {"size", "type", "uid", "gid", "mode", "link", "nlink", "time"}) {
    want.insert(std::string(" ") + name + " (default)");
  }
  for (const char* name : {"tar_time", "xattr", "xattrs"}) {
    want.insert(std::string(" ") + name + " (not upstream)");
  }
  for (const char* name :
       {"uname", "gname", "flags", "device", "cksum", "md5", "md5digest", "rmd160", "rmd160digest",
        "ripemd160digest", "sha1", "sha1digest", "sha256", "sha256digest", "sha384", "sha384digest",
        "sha512", "sha512digest"}) {
    want.insert(std::string(" ") + name);
  }
  EXPECT_EQ(lines, want);
  // 8 default names, 3 that are not upstream and 18 unmarked ones.
  EXPECT_EQ(lines.size(), 29u);
}

// The options in these rows are well formed, so the status is 1 and no usage text follows. Format
// names are case-sensitive, as the JSON row shows, and -list-used without -f fails on the absent
// manifest before x.tar matters.
TEST(CommandLine, DiagnosticsEndTheRunWithStatus1) {
  // A fresh directory, so the paths ending in /absent name nothing.
  testing::FixtureTree dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "neither validating or creating a manifest. Please provide additional arguments"},
      {{"-p", "."},
       "neither validating or creating a manifest. Please provide additional arguments"},
      {{"-c", "-result-format", "xml"}, "invalid output format: xml"},
      {{"-result-format", "JSON", "-list-used"}, "invalid output format: JSON"},
      {{"-list-used"}, "no specification provided. please provide a validation manifest"},
      {{"-list-used", "-c", "-T", "x.tar"},
       "no specification provided. please provide a validation manifest"},
      {{"-f", dir.root() + "/absent"}, "open " + dir.root() + "/absent: No such file or directory"},
      {{"-f", dir.root() + "/absent", "-list-used"},
       "open " + dir.root() + "/absent: No such file or directory"},
      // Neither master.passwd nor passwd.
      {{"-c", "-N", dir.root() + "/absent"},
       "open " + dir.root() + "/absent/passwd: No such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = vellum(c.args);
    // Failures are labelled by message because the first row has no arguments, and args[0] would
    // read past the end of an empty vector.
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(r.err), c.message);
  }
}

// Each keyword is listed once, in order of first appearance, with those of "/set" lines included:
// type comes from "/set" and is not repeated for the root. xattr.user.x is shortened to xattr. The
// path format gives the same text as the default one. Together with -c the list is empty, which
// JSON shows as null.
TEST(CommandLine, ListUsedInTextAndJsonForms) {
  testing::FixtureTree dir;
  std::string spec = writeFile(dir, "spec",
                               "#mtree\n"
                               "/set type=file uid=0 gid=0 flags=none\n"
                               ". type=dir mode=0755\n"
                               "    a size=1 xattr.user.x=eA== ignore\n"
                               "/unset uid\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-list-used", "-f", spec},
       "Keywords used in [" + spec +
           "]:\n type\n uid\n gid\n flags\n mode\n size\n"
           " xattr\n ignore\n"},
      {{"-list-used", "-f", spec, "-result-format", "path"},
       "Keywords used in [" + spec +
           "]:\n type\n uid\n gid\n flags\n mode\n size\n"
           " xattr\n ignore\n"},
      {{"-list-used", "-f", spec, "-result-format", "json"},
       "{\n  \"" + spec +
           "\": [\n    \"type\",\n    \"uid\",\n    \"gid\",\n    \"flags\",\n    \"mode\",\n"
           "    \"size\",\n    \"xattr\",\n    \"ignore\"\n  ]\n}\n"},
      {{"-list-used", "-f", spec, "-c"}, "Keywords used in [" + spec + "]:\n"},
      {{"-list-used", "-f", spec, "-c", "-result-format", "json"},
       "{\n  \"" + spec + "\": null\n}\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = vellum(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A manifest that was read but names no keyword gives an empty array, unlike the null seen with
  // -c.
  std::string comments = writeFile(dir, "comments", "# only a comment\n");
  ProcessResult r = vellum({"-list-used", "-f", comments, "-result-format", "json"});
  EXPECT_EQ(r.out, "{\n  \"" + comments + "\": []\n}\n");
}

TEST(CommandLine, ListUsedEscapesJsonNames) {
  testing::FixtureTree dir;
  std::string spec = writeFile(dir, "a<b>&c", ". type=dir\n");
  ProcessResult r = vellum({"-list-used", "-f", spec, "-result-format", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"" + dir.root() + "/a\\u003cb\\u003e\\u0026c\": [\n    \"type\"\n  ]\n}\n");
}

// A -k list replaces the defaults and gets type in front if it lacks it, so "," gives type alone.
// Its repeats stay: "size,,size" becomes type, size, size. Names from -K are added only if not yet
// present, so "sha256,size,sha256" adds one sha256 to the defaults. With an archive, the defaults
// have no nlink and carry tar_time in place of time.
TEST(KeywordSet, SplitsAndSettlesTheCurrentSet) {
  struct Case {
    // Values for -k, -K and -T. An empty string stands for an option that was not given.
    std::string k, K, T;
    // When true, keywords that are not upstream are dropped with a notice each. For an archive
    // this removes tar_time, and no time keyword takes its place.
    bool bsd;
    std::vector<std::string> want;
    std::string notices;
  } cases[] = {
      {"size", "", "", false, {"type", "size"}, ""},
      {"size,type", "", "", false, {"size", "type"}, ""},
      {"size,,size", "", "", false, {"type", "size", "size"}, ""},
      {",", "", "", false, {"type"}, ""},
      {" size \t mode ,", "", "", false, {"type", "size", "mode"}, ""},
      {"", "", "", false, {"size", "type", "uid", "gid", "mode", "link", "nlink", "time"}, ""},
      {"",
       "sha256,size,sha256",
       "a.tar",
       false,
       {"size", "type", "uid", "gid", "mode", "link", "tar_time", "sha256"},
       ""},
      {"",
       "xattr",
       "",
       true,
       {"size", "type", "uid", "gid", "mode", "link", "nlink", "time"},
       "INFO: ignoring \"xattr\" as it is not an upstream keyword\n"},
      {"",
       "",
       "-",
       true,
       {"size", "type", "uid", "gid", "mode", "link"},
       "INFO: ignoring \"tar_time\" as it is not an upstream keyword\n"},
      {"Size,type", "", "", false, {"Size", "type"}, ""},
  };
  for (const Case& c : cases) {
    Options o;
    o.useKeywords = c.k;
    o.addKeywords = c.K;
    o.tarFile = c.T;
    o.bsdKeywords = c.bsd;
    // Declared inside the loop so that notices of one case cannot carry over into the next.
    std::string notices;
    EXPECT_EQ(CurrentKeywordSet(o, &notices), c.want) << c.k << "|" << c.K;
    EXPECT_EQ(notices, c.notices);
  }
}

TEST(KeywordSet, BsdNoticesGoToStderrWithoutAStamp) {
  testing::FixtureTree dir;
  ProcessResult r = vellum({"-bsd-keywords", "-K", "xattr", "-k", "size", "-c", "-p", dir.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the raw text, not the result of DiagnosticMessage, so anything printed ahead of INFO
  // would fail the test. The status stays 0, because dropping a keyword is no error.
  EXPECT_EQ(r.err, "INFO: ignoring \"xattr\" as it is not an upstream keyword\n");
}

}  // namespace
}  // namespace vellum::cli
