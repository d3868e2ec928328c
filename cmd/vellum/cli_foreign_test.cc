// Manifests in the forms other writers give them, against one fixture tree
// and an archive of it: "/set" lines that add up (FreeBSD's system
// manifests), "/unset" of one keyword and of all, the owner spelled both
// ways, bsdtar's nlink=0 for archive members, and an archive that implies a
// directory by its members below it. Each form validates clean; its twin,
// changed in one place, fails on the path of the change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/running_user.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::Member;
using testing::ProcessResult;
using testing::RunProcess;
using testing::RunVellum;

const std::string kMtree = testing::FindProgram("mtree");
const std::string kBsdtar = testing::FindProgram("bsdtar");

constexpr int64_t kSec = 1500000000;
constexpr long kNsec = 123456789;

std::string userName() { return testing::RunningUserName(); }
std::string groupName() { return testing::RunningGroupName(); }
std::string expand(std::string text) { return testing::ExpandRunningUser(std::move(text)); }

// The fixture: a, and d holding f; all the running user's.
void makeTree(FixtureTree& t) {
  ASSERT_TRUE(t.Mode("", 0755));
  ASSERT_TRUE(t.File("a", "hello\n", 0644));
  ASSERT_TRUE(t.Dir("d", 0755));
  ASSERT_TRUE(t.File("d/f", "inner\n", 0640));
}

// The fixed time on every object, directories last: a change shows only
// where it was made.
void stamp(FixtureTree& t) {
  for (const char* p : {"a", "d/f", "d", ""}) ASSERT_TRUE(t.Time(p, kSec, kNsec)) << p;
}

// The archive of the fixture as a writer given ".", "a" and "d/f" makes
// it: d has no member, the members below it imply it.
std::vector<Member> archiveMembers() {
  std::vector<Member> out = {testing::Dir("./", 0755), testing::File("./a", "hello\n", 0644),
                             testing::File("./d/f", "inner\n", 0640)};
  for (Member& m : out) {
    m.uid = ::geteuid();
    m.gid = ::getegid();
    m.uname = userName();
    m.gname = groupName();
    m.mtimeSec = kSec;
    m.mtimeNsec = kNsec;
  }
  return out;
}

// What one form is checked against, and where its manifest and files are.
struct Subject {
  FixtureTree tree;     // the fixture, or the archive's extraction
  FixtureTree scratch;  // the archive and the manifest
  std::vector<Member> members = archiveMembers();
  std::string archive() const { return scratch.Path("archive.tar"); }
  std::string manifest() const { return scratch.Path("manifest"); }
};

enum class Against { kDirectory, kArchive };

// Replaces the first from in text by to; fails the test if there is none.
void edit(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "no " << from << " in:\n" << text;
  text.replace(at, from.size(), to);
}

struct Form {
  const char* name;
  Against against;
  // The manifest: written by hand ($uid etc. expanded) or made by a peer.
  std::function<ProcessResult(const Subject&)> make;
  // The twin: one change to the manifest, the tree or the archive's members.
  std::function<void(std::string& manifest, Subject&)> twin;
  std::set<std::string> twinPaths;  // what the twin's report names
  std::vector<std::string> args = {};
  bool usesNames = false;   // the running user's names appear in the manifest
  bool mtreeReads = false;  // a directory form that mtree -f reads alike
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

ProcessResult written(const char* text) { return {0, expand(text), ""}; }
ProcessResult mtreeOf(const Subject& s, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {kMtree, "-c", "-p", s.tree.root()});
  return RunProcess(args);
}
ProcessResult bsdtarOf(const std::string& cwd, std::vector<std::string> source,
                       std::string options = "") {
  std::vector<std::string> argv = {kBsdtar, "--format=mtree"};
  if (!options.empty()) argv.insert(argv.end(), {"--options", options});
  argv.insert(argv.end(), {"-cf", "-"});
  argv.insert(argv.end(), source.begin(), source.end());
  return RunProcess(argv, {.input = "", .cwd = cwd, .env = {}});
}

const Form kForms[] = {
    // FreeBSD's BSD.usr.dist: a later "/set" names the owner and keeps
    // type=dir in force, so that d still opens a directory.
    {"FreeBsdSetAddsAKeyword",
     Against::kDirectory,
     [](const Subject&) {
       return written(
           "#mtree\n"
           "/set type=dir mode=0755\n"
           ".\n"
           "    a type=file mode=0644 size=6\n"
           "    /set uname=$uname\n"
           "    d\n"
           "        f type=file mode=0640 size=6\n"
           "    ..\n"
           "..\n");
     },
     [](std::string&, Subject& s) { ASSERT_TRUE(s.tree.Mode("d", 0700)); },
     {"d"},
     {},
     true,
     true},
    // The twin unsets mode in its place: the uid of the "/set" stays.
    {"UnsetOneKeyword",
     Against::kDirectory,
     [](const Subject&) {
       return written(
           "#mtree\n"
           "/set type=file mode=0640 uid=99999\n"
           ". type=dir mode=0755 uid=$uid\n"
           "    a mode=0644 uid=$uid\n"
           "    /unset uid\n"
           "    d type=dir mode=0755\n"
           "        f\n"
           "    ..\n"
           "..\n");
     },
     [](std::string& m, Subject&) { edit(m, "/unset uid", "/unset mode"); },
     {"d", "d/f"},
     {},
     false,
     true},
    {"UnsetAll",
     Against::kDirectory,
     [](const Subject&) {
       return written(
           "#mtree\n"
           "/set type=file mode=0600 uid=99999\n"
           ". type=dir mode=0755 uid=$uid\n"
           "/unset all\n"
           "    a type=file mode=0644\n"
           "    d type=dir mode=0755\n"
           "        f type=file mode=0640\n"
           "    ..\n"
           "..\n");
     },
     [](std::string& m, Subject&) { edit(m, "/unset all", "/unset mode"); },
     {"a", "d", "d/f"},
     {},
     false,
     true},
    // The last of uid and uname decides the owner, and of gid and gname
    // the group; the twin leaves a's owner to the uid of the "/set".
    {"OwnerSpelledBothWays",
     Against::kDirectory,
     [](const Subject&) {
       return written(
           "#mtree\n"
           "/set type=file uid=99999 gid=99999 mode=0644\n"
           ". type=dir mode=0755 uname=$uname gname=$gname\n"
           "    a uname=$uname gname=$gname\n"
           "    /set uname=$uname gname=$gname\n"
           "    d type=dir mode=0755 uid=$uid gid=$gid\n"
           "        f mode=0640\n"
           "    ..\n"
           "..\n");
     },
     [](std::string& m, Subject&) { edit(m, expand("    a uname=$uname"), "    a"); },
     {"a"},
     {},
     true,
     true},
    {"MtreeCreate",
     Against::kDirectory,
     [](const Subject& s) { return mtreeOf(s); },
     [](std::string&, Subject& s) { ASSERT_TRUE(s.tree.Mode("a", 0600)); },
     {"a"}},
    {"Bsdtar",
     Against::kDirectory,
     [](const Subject& s) { return bsdtarOf(s.tree.root(), {"."}); },
     [](std::string&, Subject& s) { ASSERT_TRUE(s.tree.Mode("d/f", 0600)); },
     {"d/f"}},
    // One "/set" up front; the lines state what differs from it.
    {"BsdtarUseSet",
     Against::kDirectory,
     [](const Subject& s) { return bsdtarOf(s.tree.root(), {"."}, "mtree:use-set"); },
     [](std::string&, Subject& s) { testing::WriteFile(s.tree.Path("d/f"), "longer\n"); },
     {"d/f"}},
    // bsdtar records nlink=0 for archive members, and no line for d.
    {"BsdtarOfTheArchive",
     Against::kArchive,
     [](const Subject& s) { return bsdtarOf(s.scratch.root(), {"@archive.tar"}); },
     [](std::string& m, Subject&) { edit(m, "./a nlink=0", "./a nlink=2"); },
     {"a"}},
    // An implied directory is never extra; what it holds is.
    {"BsdtarUseSetOfTheArchive",
     Against::kArchive,
     [](const Subject& s) { return bsdtarOf(s.scratch.root(), {"@archive.tar"}, "mtree:use-set"); },
     [](std::string&, Subject& s) { s.members.push_back(testing::File("./x/y", "")); },
     {"x/y"}},
    // A directory manifest of the extraction: d records a mode, owner and
    // time the archive lacks, so only its type is compared.
    {"MtreeOfTheExtraction",
     Against::kArchive,
     [](const Subject& s) { return mtreeOf(s); },
     [](std::string&, Subject& s) {
       std::erase_if(s.members, [](auto& m) { return m.name == "./d/f"; });
     },
     {"d", "d/f"}},
    {"VellumOfTheExtraction",
     Against::kArchive,
     [](const Subject& s) {
       return RunVellum({"-c", "-p", s.tree.root()});
     },
     [](std::string&, Subject& s) { s.members[1].mode = 0600; },
     {"a"}},
    // With -k, the time pairs listed are compared at the archive's
    // precision, as without it.
    {"MtreeOfTheExtractionTimeListed",
     Against::kArchive,
     [](const Subject& s) { return mtreeOf(s); },
     [](std::string&, Subject& s) { s.members[1].mtimeSec = kSec + 1; },
     {"a"},
     {"-k", "time,nlink"}},
};

// The paths a report names: "PATH": keyword ..., PATH missing, PATH extra;
// another line is kept whole, so that it shows.
std::set<std::string> reportedPaths(const std::string& report) {
  std::set<std::string> paths;
  for (size_t start = 0; start < report.size();) {
    const size_t end = report.find('\n', start);
    const std::string line = report.substr(start, end - start);
    start = end == std::string::npos ? report.size() : end + 1;
    if (line.starts_with('"')) {
      paths.insert(line.substr(1, line.find('"', 1) - 1));
    } else if (line.ends_with(" missing")) {
      paths.insert(line.substr(0, line.size() - 8));
    } else if (line.ends_with(" extra")) {
      paths.insert(line.substr(0, line.size() - 6));
    } else {
      paths.insert(line);
    }
  }
  return paths;
}

class ForeignManifest : public ::testing::TestWithParam<Form> {};

TEST_P(ForeignManifest, ValidatesCleanAndItsTwinFailsWhereChanged) {
  const Form& form = GetParam();
  if (form.usesNames && (userName().empty() || groupName().empty()))
    GTEST_SKIP() << "the running user has no name";
  const std::string name = form.name;
  if (kMtree.empty() && (name.starts_with("Mtree") || form.mtreeReads))
    GTEST_SKIP() << "the BSD mtree utility (Debian mtree-netbsd) is not installed";
  if (kBsdtar.empty() && name.starts_with("Bsdtar"))
    GTEST_SKIP() << "bsdtar (Debian libarchive-tools) is not installed";

  Subject s;
  ASSERT_NO_FATAL_FAILURE(makeTree(s.tree));
  ASSERT_NO_FATAL_FAILURE(stamp(s.tree));
  ASSERT_TRUE(testing::WriteArchiveFile(s.archive(), s.members, testing::Format::Pax).ok());
  ProcessResult made = form.make(s);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string manifest = made.out;

  const auto validate = [&] {
    testing::WriteFile(s.manifest(), manifest);
    std::vector<std::string> args = {"-f", s.manifest()};
    if (form.against == Against::kDirectory) {
      args.insert(args.end(), {"-p", s.tree.root()});
    } else {
      args.insert(args.end(), {"-T", s.archive()});
    }
    args.insert(args.end(), form.args.begin(), form.args.end());
    return RunVellum(args);
  };
  const auto mtreeReport = [&] {
    return RunProcess({kMtree, "-f", s.manifest(), "-p", s.tree.root()});
  };

  ProcessResult r = validate();
  EXPECT_EQ(r.out, "") << manifest;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  if (form.mtreeReads) {
    ProcessResult theirs = mtreeReport();
    EXPECT_EQ(theirs.out + theirs.err, "") << "mtree reads it otherwise";
    EXPECT_EQ(theirs.status, 0);
  }

  ASSERT_NO_FATAL_FAILURE(form.twin(manifest, s));
  ASSERT_NO_FATAL_FAILURE(stamp(s.tree));
  ASSERT_TRUE(testing::WriteArchiveFile(s.archive(), s.members, testing::Format::Pax).ok());
  r = validate();
  EXPECT_EQ(reportedPaths(r.out), form.twinPaths) << r.out << "manifest:\n" << manifest;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  if (form.mtreeReads) {
    ProcessResult theirs = mtreeReport();
    EXPECT_NE(theirs.status, 0) << "mtree finds no difference in the twin:\n" << manifest;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ForeignManifest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// The "/unset" that ends a set before an implied directory is spelled
// "/unset all": libarchive's reader takes a bare one for nothing, and gives
// d the mode of the set before it.
TEST(ArchiveManifest, UnsetAllIsReadByLibarchive) {
  if (kBsdtar.empty()) GTEST_SKIP() << "bsdtar (Debian libarchive-tools) is not installed";
  FixtureTree work;
  const std::string archive = work.Path("a.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(
                  archive, {testing::Dir("./"), testing::File("./d/f", "x"), testing::Dir("./e/")})
                  .ok());
  // Without tar_time, which libarchive does not know.
  ProcessResult made = RunVellum({"-c", "-T", archive, "-k", "type,mode"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NE(made.out.find("\n/unset all\nd type=dir\n"), std::string::npos) << made.out;
  testing::WriteFile(work.Path("manifest"), made.out);
  ProcessResult listed = RunProcess({kBsdtar, "-tvf", work.Path("manifest")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  bool sawD = false;
  for (size_t start = 0; start < listed.out.size();) {
    const size_t end = listed.out.find('\n', start);
    const std::string line = listed.out.substr(start, end - start);
    start = end == std::string::npos ? listed.out.size() : end + 1;
    if (!line.ends_with(" d")) continue;
    sawD = true;
    EXPECT_TRUE(line.starts_with("d--------- ")) << line;
  }
  EXPECT_TRUE(sawD) << listed.out;
}

}  // namespace
}  // namespace vellum::cli
