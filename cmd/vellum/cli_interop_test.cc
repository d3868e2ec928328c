// Interoperation with the programs users would otherwise pick, run as black
// boxes: the BSD mtree utility (Debian mtree-netbsd) and bsdtar's mtree
// writer (libarchive-tools). Their manifests validate a tree with vellum,
// vellum's validate it with mtree, and a change to a tree is seen alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/subprocess.h"
#include "testing/tool.h"
#include "vellum/vis.h"

namespace vellum::cli {
namespace {

using testing::FindProgram;
using testing::FixtureTree;
using testing::ProcessResult;
using testing::RunProcess;
using testing::RunVellum;

const std::string kMtree = FindProgram("mtree");
const std::string kBsdtar = FindProgram("bsdtar");
constexpr const char* kNoMtree = "the BSD mtree utility (Debian mtree-netbsd) is not installed";
constexpr const char* kNoBsdtar = "bsdtar (Debian libarchive-tools) is not installed";

// Both peers print nanoseconds without leading zeros (500 ns as ".500"), so
// the times here carry nine significant digits.
constexpr int64_t kSec = 1000000000;
constexpr long kNsec = 123456789;

// The sample tree's objects, each directory after its contents.
const char* const kSampleObjects[] = {"a",      "d/f", "d/hard", "link", "fifo",
                                      "sp ace", "d",   "empty",  ""};

// Sets the fixed time on every sample object still there: adding or removing
// a name changes its directory's time, and a change should show only where
// it was made.
void stamp(FixtureTree& t) {
  struct stat st;
  for (const char* p : kSampleObjects) {
    if (::lstat(t.Path(p).c_str(), &st) == 0) {
      EXPECT_TRUE(t.Time(p, kSec, kNsec)) << p;
    }
  }
}

// Files with contents, a subdirectory, an empty directory, a symbolic link,
// a FIFO, a name with a space and a hard link (a and d/hard).
void makeSampleTree(FixtureTree& t) {
  EXPECT_TRUE(t.Mode("", 0755));
  EXPECT_TRUE(t.File("a", "hello", 0644));
  EXPECT_TRUE(t.Dir("d", 0755));
  EXPECT_TRUE(t.File("d/f", "inner data", 0640));
  EXPECT_TRUE(t.HardLink("d/hard", "a"));
  EXPECT_TRUE(t.Dir("empty", 0700));
  EXPECT_TRUE(t.Symlink("link", "a"));
  EXPECT_TRUE(t.Fifo("fifo", 0620));
  EXPECT_TRUE(t.File("sp ace", "x y", 0600));
  stamp(t);
}

// Go's %q text at the start of q back to its bytes, for the escapes the
// reports use; *rest gets what follows the closing quote.
std::string unquote(std::string_view q, std::string_view* rest) {
  std::string out;
  size_t i = 1;
  for (; i < q.size() && q[i] != '"'; ++i) {
    if (q[i] != '\\' || i + 1 == q.size()) {
      out += q[i];
      continue;
    }
    switch (char c = q[++i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;  // \\ and \"
    }
  }
  *rest = q.substr(std::min(i + 1, q.size()));
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// The paths a vellum report names: `"PATH": keyword ...`, `PATH extra` and
// `PATH missing` (PATH encoded as in manifests). A line of another shape is
// kept whole, so that it shows.
std::set<std::string> vellumPaths(const std::string& report) {
  std::set<std::string> paths;
  const auto decoded = [](std::string_view encoded) {
    ErrorOr<std::string> plain = Unvis(encoded);
    return plain.ok() ? plain.value() : "undecodable: " + std::string(encoded);
  };
  for (std::string_view line : lines(report)) {
    std::string_view rest;
    if (line.starts_with('"')) {
      std::string path = unquote(line, &rest);
      paths.insert(rest.starts_with(": keyword ") ? path : std::string(line));
    } else if (line.ends_with(" extra")) {
      paths.emplace(decoded(line.substr(0, line.size() - 6)));
    } else if (line.ends_with(" missing")) {
      paths.emplace(decoded(line.substr(0, line.size() - 8)));
    } else {
      paths.emplace(line);
    }
  }
  return paths;
}

// The paths an `mtree -f` report names: "PATH:" and padding before the first
// difference, each further one on a tab-indented line, "extra: PATH" and
// "missing: ./PATH", names as they are.
std::set<std::string> mtreePaths(const std::string& report) {
  std::set<std::string> paths;
  for (std::string_view line : lines(report)) {
    if (line.starts_with('\t')) continue;
    if (line.starts_with("extra: ")) {
      paths.emplace(line.substr(7));
    } else if (line.starts_with("missing: ./")) {
      paths.emplace(line.substr(11));
    } else {
      size_t colon = line.find_first_of(":");
      while (colon != std::string_view::npos && colon + 1 < line.size() && line[colon + 1] != ' ' &&
             line[colon + 1] != '\t') {
        colon = line.find(':', colon + 1);
      }
      paths.emplace(line.substr(0, colon));
    }
  }
  return paths;
}

// One way a peer writes the sample tree's manifest.
struct PeerManifest {
  const char* name;
  bool bsdtar;  // else the BSD mtree utility
  std::function<ProcessResult(const std::string& root)> make;
};

const std::string kDigests = "cksum,md5,rmd160,sha1,sha256,sha384,sha512";

const PeerManifest kPeerManifests[] = {
    {"MtreeTree", false,
     [](const std::string& root) {
       return RunProcess({kMtree, "-c", "-p", root});
     }},
    {"MtreeSha256", false,
     [](const std::string& root) {
       return RunProcess({kMtree, "-c", "-K", "sha256", "-p", root});
     }},
    {"MtreeFullPaths", false,
     [](const std::string& root) {
       ProcessResult tree = RunProcess({kMtree, "-c", "-p", root});
       EXPECT_EQ(tree.status, 0) << tree.err;
       return RunProcess({kMtree, "-C"}, {.input = tree.out, .cwd = "", .env = {}});
     }},
    {"MtreeFullPathsDigestsAndNames", false,
     [](const std::string& root) {
       const std::string keywords = kDigests + ",uname,gname";
       ProcessResult tree = RunProcess({kMtree, "-c", "-K", keywords, "-p", root});
       EXPECT_EQ(tree.status, 0) << tree.err;
       return RunProcess({kMtree, "-C", "-K", keywords}, {.input = tree.out, .cwd = "", .env = {}});
     }},
    {"Bsdtar", true,
     [](const std::string& root) {
       return RunProcess({kBsdtar, "--format=mtree", "-cf", "-", "."},
                         {.input = "", .cwd = root, .env = {}});
     }},
    {"BsdtarSetIndentDigests", true,
     [](const std::string& root) {
       std::string options = "mtree:use-set,mtree:indent";
       for (std::string_view d : {"cksum", "md5", "rmd160", "sha1", "sha256", "sha384", "sha512"}) {
         options.append(",mtree:").append(d);
       }
       return RunProcess({kBsdtar, "--format=mtree", "--options", options, "-cf", "-", "."},
                         {.input = "", .cwd = root, .env = {}});
     }},
};

void PrintTo(const PeerManifest& peer, std::ostream* os) { *os << peer.name; }

class PeerManifestValidates : public ::testing::TestWithParam<PeerManifest> {};

TEST_P(PeerManifestValidates, TheTreeItDescribes) {
  const PeerManifest& peer = GetParam();
  if (peer.bsdtar ? kBsdtar.empty() : kMtree.empty()) {
    GTEST_SKIP() << (peer.bsdtar ? kNoBsdtar : kNoMtree);
  }
  FixtureTree tree, scratch;
  makeSampleTree(tree);
  ProcessResult made = peer.make(tree.root());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string manifestPath = scratch.Path("manifest");
  testing::WriteFile(manifestPath, made.out);
  ProcessResult r = RunVellum({"-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(r.status, 0) << made.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerManifestValidates, ::testing::ValuesIn(kPeerManifests),
                         [](const auto& info) { return std::string(info.param.name); });

// A change made after `mtree -c -K sha256` names the same paths in the
// reports of `mtree -f` and of vellum. vellum exits 1 on any difference;
// mtree -f exits 0 when objects are only missing or extra.
TEST(SameChange, IsSeenAlikeByMtreeAndVellum) {
  if (kMtree.empty()) GTEST_SKIP() << kNoMtree;
  struct Case {
    const char* what;
    std::function<void(FixtureTree&)> change;
    std::set<std::string> paths;
    bool mtreeFails = true;
  } cases[] = {
      {"nothing", [](FixtureTree&) {}, {}, false},
      {"contents of the same size and time",
       [](FixtureTree& t) { testing::WriteFile(t.Path("d/f"), "INNER DATA"); },
       {"d/f"}},
      // a and d/hard are one file.
      {"mode", [](FixtureTree& t) { ASSERT_TRUE(t.Mode("a", 0600)); }, {"a", "d/hard"}},
      {"file deleted",
       [](FixtureTree& t) { ASSERT_EQ(unlink(t.Path("sp ace").c_str()), 0); },
       {"sp ace"},
       false},
      // With d/hard gone, a has one link left.
      {"directory deleted",
       [](FixtureTree& t) { std::filesystem::remove_all(t.Path("d")); },
       {"a", "d", "d/f", "d/hard"}},
      // An extra directory is one path, whatever it holds.
      {"file, directory and FIFO added",
       [](FixtureTree& t) {
         ASSERT_TRUE(t.File("new", "", 0644));
         ASSERT_TRUE(t.Dir("d/newd", 0755));
         ASSERT_TRUE(t.File("d/newd/inner", "", 0644));
         ASSERT_TRUE(t.Fifo("empty/pipe", 0600));
       },
       {"new", "d/newd", "empty/pipe"},
       false},
      {"file replaced by a symbolic link",
       [](FixtureTree& t) {
         ASSERT_EQ(unlink(t.Path("sp ace").c_str()), 0);
         ASSERT_TRUE(t.Symlink("sp ace", "a"));
       },
       {"sp ace"}},
      {"symbolic link retargeted",
       [](FixtureTree& t) {
         ASSERT_EQ(unlink(t.Path("link").c_str()), 0);
         ASSERT_TRUE(t.Symlink("link", "d/f"));
       },
       {"link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureTree tree, scratch;
    makeSampleTree(tree);
    ProcessResult made = RunProcess({kMtree, "-c", "-K", "sha256", "-p", tree.root()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string manifestPath = scratch.Path("manifest");
    testing::WriteFile(manifestPath, made.out);
    c.change(tree);
    stamp(tree);

    ProcessResult theirs = RunProcess({kMtree, "-f", manifestPath, "-p", tree.root()});
    ProcessResult ours = RunVellum({"-f", manifestPath, "-p", tree.root()});
    EXPECT_EQ(mtreePaths(theirs.out), c.paths) << theirs.out;
    EXPECT_EQ(vellumPaths(ours.out), c.paths) << ours.out;
    EXPECT_EQ(theirs.err, "");
    EXPECT_EQ(ours.err, "");
    EXPECT_EQ(theirs.status != 0, c.mtreeFails) << theirs.status;
    EXPECT_EQ(ours.status, c.paths.empty() ? 0 : 1);
  }
}

// vellum's manifest of a tree of hard names, in file names, a directory's
// name and symbolic link targets, validates that tree with `mtree -f`.
TEST(VellumManifest, ValidatesHardNamesWithMtree) {
  if (kMtree.empty()) GTEST_SKIP() << kNoMtree;
  FixtureTree tree, scratch;
  const std::vector<std::string> names = testing::HardNames();
  std::vector<std::string> objects;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(tree.File(names[i], "data", 0644));
    std::string link = "to-" + std::to_string(i);
    ASSERT_TRUE(tree.Symlink(link, names[i]));
    objects.insert(objects.end(), {names[i], link});
  }
  const std::string dir = "d\t#\xff \n";
  ASSERT_TRUE(tree.Dir(dir, 0755));
  ASSERT_TRUE(tree.File(dir + "/x y", "", 0600));
  objects.insert(objects.end(), {dir + "/x y", dir, ""});
  for (const std::string& p : objects) ASSERT_TRUE(tree.Time(p, kSec, kNsec));
  ASSERT_TRUE(tree.Mode("", 0755));

  ProcessResult made = RunVellum({"-c", "-p", tree.root()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string manifestPath = scratch.Path("manifest");
  testing::WriteFile(manifestPath, made.out);
  ProcessResult r = RunProcess({kMtree, "-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(r.status, 0) << made.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // mtree compares the targets it read.
  ASSERT_EQ(unlink(tree.Path("to-0").c_str()), 0);
  ASSERT_TRUE(tree.Symlink("to-0", "elsewhere"));
  ASSERT_TRUE(tree.Time("to-0", kSec, kNsec));
  ASSERT_TRUE(tree.Time("", kSec, kNsec));
  r = RunProcess({kMtree, "-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(mtreePaths(r.out), std::set<std::string>{"to-0"}) << r.out;
}

// Device numbers as both peers write them (the BSD mtree utility one
// hexadecimal number, bsdtar native,MAJOR,MINOR) validate the devices they
// describe, and a device made anew with another number shows in each.
TEST(PeerDevices, ValidateAndAChangeShows) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  if (kMtree.empty()) GTEST_SKIP() << kNoMtree;
  if (kBsdtar.empty()) GTEST_SKIP() << kNoBsdtar;
  FixtureTree tree, scratch;
  ASSERT_TRUE(tree.Dir("dev", 0755));
  ASSERT_EQ(::mknod(tree.Path("dev/sda1").c_str(), S_IFBLK | 0660, makedev(8, 1)), 0);
  ASSERT_EQ(::mknod(tree.Path("dev/tty").c_str(), S_IFCHR | 0666, makedev(4, 5)), 0);
  ASSERT_EQ(::mknod(tree.Path("dev/big").c_str(), S_IFCHR | 0600, makedev(259, 70000)), 0);
  const std::vector<std::vector<std::string>> peers = {
      {kMtree, "-c", "-k", "type,device", "-p", tree.root()},
      {kBsdtar, "--format=mtree", "--options", "!all,type,device", "-cf", "-", "-C", tree.root(),
       "."},
  };
  std::vector<std::string> manifests;
  for (const std::vector<std::string>& peer : peers) {
    SCOPED_TRACE(peer[0]);
    ProcessResult made = RunProcess(peer);
    ASSERT_EQ(made.status, 0) << made.err;
    manifests.push_back(scratch.Path("m" + std::to_string(manifests.size())));
    testing::WriteFile(manifests.back(), made.out);
    ProcessResult r = RunVellum({"-f", manifests.back(), "-p", tree.root()});
    EXPECT_EQ(r.status, 0) << made.out << r.out;
    EXPECT_EQ(r.out + r.err, "");
  }
  ASSERT_EQ(unlink(tree.Path("dev/sda1").c_str()), 0);
  ASSERT_EQ(::mknod(tree.Path("dev/sda1").c_str(), S_IFBLK | 0660, makedev(8, 2)), 0);
  for (const std::string& manifest : manifests) {
    ProcessResult r = RunVellum({"-f", manifest, "-p", tree.root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vellumPaths(r.out), std::set<std::string>{"dev/sda1"}) << r.out;
    EXPECT_NE(r.out.find("; got native,8,2\n"), std::string::npos) << r.out;
  }
  // vellum's own form, read by the BSD mtree utility.
  ProcessResult ours = RunVellum({"-c", "-k", "type,device", "-p", tree.root()});
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_NE(ours.out.find(" device=native,259,70000\n"), std::string::npos) << ours.out;
  testing::WriteFile(manifests[0], ours.out);
  ProcessResult theirs = RunProcess({kMtree, "-f", manifests[0], "-p", tree.root()});
  EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;
}

// Names from another system's account files (-N) agree with the BSD mtree
// utility's -N, both ways.
TEST(PeerAccountFiles, NamesAgreeWithMtree) {
  if (kMtree.empty()) GTEST_SKIP() << kNoMtree;
  FixtureTree tree, accounts, scratch;
  makeSampleTree(tree);
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  testing::WriteFile(accounts.Path("master.passwd"),
                     "charlie:*:" + uid + ":" + gid + "::0:0:Charlie:/home/c:/bin/sh\n");
  testing::WriteFile(accounts.Path("group"), "wheel:*:" + gid + ":charlie\n");
  const std::string manifest = scratch.Path("manifest");

  ProcessResult ours =
      RunVellum({"-c", "-k", "type,uname,gname", "-N", accounts.root(), "-p", tree.root()});
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_NE(ours.out.find("uname=charlie gname=wheel"), std::string::npos) << ours.out;
  testing::WriteFile(manifest, ours.out);
  ProcessResult r = RunProcess({kMtree, "-f", manifest, "-p", tree.root(), "-N", accounts.root()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  ProcessResult theirs = RunProcess(
      {kMtree, "-c", "-k", "type,uname,gname", "-N", accounts.root(), "-p", tree.root()});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  testing::WriteFile(manifest, theirs.out);
  // With -N its "/set" lines carry uid=0 gid=0 whoever owns the tree, and
  // the lines the names: the names alone are compared.
  r = RunVellum({"-f", manifest, "-p", tree.root(), "-N", accounts.root(), "-k", "uname,gname"});
  EXPECT_EQ(r.status, 0) << theirs.out << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// A folder whose name ends in a backslash: its comment line ends in \134,
// not in a backslash that libarchive's reader would join the next line onto,
// losing the folder. vellum reads the manifest back, and `bsdtar -tf` lists
// the folder with what it holds.
TEST(VellumManifest, AFolderEndingInABackslashReadsBack) {
  FixtureTree tree, scratch;
  ASSERT_TRUE(tree.Dir("e\\", 0755));
  ASSERT_TRUE(tree.File("e\\/f", "x", 0644));
  ASSERT_TRUE(tree.Dir("z", 0755));
  ASSERT_TRUE(tree.File("z/h", "", 0644));
  ProcessResult made = RunVellum({"-c", "-p", tree.root(), "-k", "type,sha256"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\n# e\\134\ne\\\\ type=dir\n"), std::string::npos) << made.out;
  const std::string manifestPath = scratch.Path("manifest");
  testing::WriteFile(manifestPath, made.out);
  ProcessResult r = RunVellum({"-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(r.status, 0) << made.out;
  EXPECT_EQ(r.out + r.err, "");

  if (kBsdtar.empty()) GTEST_SKIP() << kNoBsdtar;
  ProcessResult listed = RunProcess({kBsdtar, "-tf", manifestPath});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // bsdtar lists a backslash as two.
  EXPECT_EQ(listed.out, ".\ne\\\\\ne\\\\/f\nz\nz/h\n");
}

}  // namespace
}  // namespace vellum::cli
