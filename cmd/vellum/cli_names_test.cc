// Runs the built tool on names that a manifest must encode, in trees and in
// archives, and on manifests whose names would lead out of the validated
// root.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::Member;
using testing::ProcessResult;
using testing::RunVellum;

constexpr int64_t kSec = 1500000000;
constexpr long kNsec = 987654321;

std::vector<std::string> allHardNames() {
  std::vector<std::string> names = testing::HardNames();
  for (std::string& n : testing::GlobNames()) names.push_back(std::move(n));
  return names;
}

// Every line but a comment holds printable ASCII only, so that each name and
// value is one token whatever bytes it stands for.
::testing::AssertionResult encodedThroughout(const std::string& manifest) {
  size_t start = 0;
  while (start < manifest.size()) {
    size_t end = manifest.find('\n', start);
    if (end == std::string::npos) end = manifest.size();
    std::string_view line(manifest.data() + start, end - start);
    if (!line.starts_with('#')) {
      for (unsigned char c : line) {
        if (c < 0x20 || c > 0x7e) {
          return ::testing::AssertionFailure() << "raw byte " << int(c) << " in line: " << line;
        }
      }
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// files/NAME, dirs/NAME/NAME and links/to-I pointing at NAME, for each hard
// name, with fixed modes and times.
void makeHardNamesTree(FixtureTree& t) {
  const std::vector<std::string> names = allHardNames();
  for (const char* d : {"files", "dirs", "links"}) EXPECT_TRUE(t.Dir(d, 0755));
  std::vector<std::string> objects;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const std::string link = "links/to-" + std::to_string(i);
    EXPECT_TRUE(t.File("files/" + n, n, 0644));
    EXPECT_TRUE(t.Dir("dirs/" + n, 0750));
    EXPECT_TRUE(t.File("dirs/" + n + "/" + n, "", 0600));
    EXPECT_TRUE(t.Symlink(link, n));
    objects.insert(objects.end(), {"files/" + n, "dirs/" + n + "/" + n, "dirs/" + n, link});
  }
  objects.insert(objects.end(), {"files", "dirs", "links", ""});
  for (const std::string& p : objects) EXPECT_TRUE(t.Time(p, kSec, kNsec)) << p;
  EXPECT_TRUE(t.Mode("", 0755));
}

bool userXattrsWork(const std::string& path) {
  if (setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0) return false;
  removexattr(path.c_str(), "user.probe");
  return true;
}

TEST(HardNames, RoundTripThroughADirectory) {
  FixtureTree tree, scratch;
  makeHardNamesTree(tree);
  const std::string manifestPath = scratch.Path("manifest");
  for (const std::vector<std::string>& keywords :
       {std::vector<std::string>{}, std::vector<std::string>{"-K", "sha256,uname,gname"}}) {
    std::vector<std::string> args = {"-c", "-p", tree.root()};
    args.insert(args.end(), keywords.begin(), keywords.end());
    ProcessResult made = RunVellum(args);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(encodedThroughout(made.out));
    testing::WriteFile(manifestPath, made.out);
    ProcessResult r = RunVellum({"-f", manifestPath, "-p", tree.root()});
    EXPECT_EQ(r.status, 0) << made.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(HardNames, ExtendedAttributeNamesRoundTrip) {
  FixtureTree tree, scratch;
  makeHardNamesTree(tree);
  if (!userXattrsWork(tree.Path("files"))) GTEST_SKIP() << "no user xattrs on this file system";
  // "=" ends a keyword's name, and the blank, "#" and 0xFF need encoding.
  const std::string name = "user.a b=c\t#\xff";
  const std::string file = tree.Path("files/sp ace");
  const std::string dir = tree.Path("dirs/br[k");
  ASSERT_EQ(setxattr(file.c_str(), name.c_str(), "v\n", 2, 0), 0);
  ASSERT_EQ(setxattr(dir.c_str(), name.c_str(), "", 0, 0), 0);

  ProcessResult made = RunVellum({"-c", "-p", tree.root(), "-K", "sha256,xattr"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(encodedThroughout(made.out));
  const std::string manifestPath = scratch.Path("manifest");
  testing::WriteFile(manifestPath, made.out);
  ProcessResult r = RunVellum({"-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(r.status, 0) << made.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The attribute of the hard name is the one compared.
  ASSERT_EQ(setxattr(file.c_str(), name.c_str(), "w\n", 2, 0), 0);
  r = RunVellum({"-f", manifestPath, "-p", tree.root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"files/sp ace\": keyword \"xattr\": expected dgo=; got dwo=\n");
  EXPECT_EQ(r.err, "");
}

// Each line of an ndjson report parsed alone, by Python's json module and,
// where it is installed, by jq: "KIND PATH" per line, or the error.
std::string parsedLines(const std::string& ndjson) {
  const std::string python =
      "import json, sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "    o = json.loads(line)\n"
      "    print(o['kind'], o['path'])\n";
  testing::ProcessResult py = testing::RunProcess({"/usr/bin/env", "python3", "-c", python},
                                                  {.input = ndjson, .cwd = "", .env = {}});
  if (py.status != 0) return "python3: " + py.err;
  if (testing::RunProcess({"/bin/sh", "-c", "command -v jq"}).status == 0) {
    testing::ProcessResult jq =
        testing::RunProcess({"/usr/bin/env", "jq", "-rR", "fromjson | \"\\(.kind) \\(.path)\""},
                            {.input = ndjson, .cwd = "", .env = {}});
    if (jq.status != 0 || jq.out != py.out) return "jq: " + jq.out + jq.err;
  }
  return py.out;
}

// A name holding a line feed cannot forge a line of any report: failures
// quote it (bsd), or encode it as manifests do (path, ndjson), JSON escapes
// it, and the extra and missing lines encode it in every format.
TEST(HardNames, NoNameForgesAReportLine) {
  FixtureTree tree, scratch;
  ASSERT_TRUE(tree.File("innocent\nshadow", "", 0644));
  ASSERT_TRUE(tree.File("x\ny extra", "", 0644));
  const std::string manifest = scratch.Path("manifest");
  testing::WriteFile(manifest,
                     ". type=dir\n"
                     "    innocent\\012shadow size=1\n"
                     "    m\\nn size=0\n"
                     "..\n");
  const std::string lists = "x\\012y\\040extra extra\nm\\012n missing\n";
  struct {
    const char* format;
    std::string out;
  } cases[] = {
      {"bsd", "\"innocent\\nshadow\": keyword \"size\": expected 1; got 0\n" + lists},
      {"path", "innocent\\012shadow\n" + lists},
      // The JSON object (with the missing and extra entries), then the lines.
      {"json",
       "{\"failures\":[{\"path\":\"innocent\\nshadow\",\"keyword\":\"size\",\"expected\":\"1\","
       "\"got\":\"0\"}],\"missing\":["},
      {"ndjson",
       R"({"path":"innocent\\012shadow","kind":"changed","keyword":"size","expected":"1",)"
       R"("got":"0"})"
       "\n"
       R"({"path":"x\\012y\\040extra","kind":"extra"})"
       "\n"
       R"({"path":"m\\012n","kind":"missing"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ProcessResult r =
        RunVellum({"-f", manifest, "-p", tree.root(), "-k", "size", "-result-format", c.format});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    if (std::string_view(c.format) == "json") {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
      EXPECT_TRUE(r.out.ends_with("}\n" + lists)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (std::string_view(c.format) == "ndjson") {
      EXPECT_EQ(parsedLines(r.out),
                "changed innocent\\012shadow\nextra x\\012y\\040extra\nmissing m\\012n\n");
    }
  }
}

// Account names that need encoding as much as file names do.
const std::string kHardAccounts[] = {"sp ace", "t\tab", "l\nf", "#hash", "ff\xff", "a b\t#\xff\nc"};

std::vector<Member> hardNamesArchive() {
  const std::vector<std::string> names = allHardNames();
  std::vector<Member> members = {testing::Dir("./"), testing::Dir("./files/"),
                                 testing::Dir("./dirs/"), testing::Dir("./links/")};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const std::string index = std::to_string(i);
    members.insert(members.end(),
                   {testing::File("./files/" + n, n), testing::Dir("./dirs/" + n + "/"),
                    testing::File("./dirs/" + n + "/" + n, "", 0600),
                    testing::Linked('2', "./links/to-" + index, n),
                    testing::Linked('1', "./links/hard-" + index, "./files/" + n)});
  }
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].uname = kHardAccounts[i % std::size(kHardAccounts)];
    members[i].gname = kHardAccounts[(i + 1) % std::size(kHardAccounts)];
    members[i].mtimeNsec = kNsec;
  }
  return members;
}

TEST(HardNames, RoundTripThroughAnArchive) {
  FixtureTree work;
  std::vector<Member> members = hardNamesArchive();
  const std::string archive = work.Path("a.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(archive, members, testing::Format::Pax).ok());
  ProcessResult made = RunVellum({"-c", "-T", archive, "-K", "sha256,uname,gname"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(encodedThroughout(made.out));
  const std::string manifestPath = work.Path("manifest");
  testing::WriteFile(manifestPath, made.out);
  ProcessResult r = RunVellum({"-f", manifestPath, "-T", archive});
  EXPECT_EQ(r.status, 0) << made.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A different owner name on one member is the one difference; the values
  // are written encoded.
  Member& changed = members[6];
  ASSERT_EQ(changed.name, "./dirs/sp ace/sp ace");
  ASSERT_EQ(changed.uname, "sp ace");
  changed.uname = "sp\tace";
  const std::string other = work.Path("b.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(other, members, testing::Format::Pax).ok());
  r = RunVellum({"-f", manifestPath, "-T", other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\"dirs/sp ace/sp ace\": keyword \"uname\": expected sp\\040ace; got sp\\011ace\n");
  EXPECT_EQ(r.err, "");
}

// Watches a directory for any object in it being opened or read, except the
// one named allowed.
class OpenWatch {
 public:
  OpenWatch(const std::string& dir, std::string allowed) : allowed_(std::move(allowed)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The names opened or read since the last call ("." for the directory
  // itself).
  std::vector<std::string> touched() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len > 0 ? std::string(e->name) : ".";
        if (name != allowed_) names.push_back(name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
  std::string allowed_;
};

// The validated root R sits in a directory that also holds outside and x. A
// manifest that lists R exactly, with one size wrong so that the differences
// found before a refusal show; each case adds or changes what leads out.
TEST(ManifestNames, NeverLeaveTheRoot) {
  const std::string kPasswd = "inside\n";
  const std::string kPasswdSha256 =
      "7b2441693c861bf6969869d8b6f45f098bc8ef07b78ca043a1cb663159aabb10";
  const std::string relative =
      "#mtree\n"
      ". type=dir\n"
      "    a type=file size=1\n"
      "etc type=dir\n"
      "    passwd type=file size=7\n"
      "..\n"
      "d type=dir\n"
      "    x type=file size=1\n"
      "..\n";
  const std::string sizeOfA = "\"a\": keyword \"size\": expected 1; got 2\n";
  struct Case {
    const char* what;
    std::string manifest;
    bool linkD;  // d replaced by a symbolic link to R's parent
    std::string out;
    std::string diagnostic;
  } cases[] = {
      {"relative entry named ..",
       relative + "\\056\\056 type=dir\n    outside type=file size=1\n..\n", false, sizeOfA,
       "bad name \"..\": it leaves the root"},
      {"relative name holding a slash", relative + "d\\057x type=file size=1\n", false, sizeOfA,
       "bad name \"d/x\": it leaves the root"},
      {"full path climbing out", relative + "a/../../outside type=file size=1\n", false, sizeOfA,
       "bad name \"../outside\": it leaves the root"},
      {"full path from /",
       "#mtree\n"
       ". type=dir\n"
       "./a type=file size=1\n"
       "/etc type=dir\n"
       "/etc/passwd type=file size=7 sha256digest=" +
           kPasswdSha256 +
           "\n"
           "/etc/shadow type=file\n"
           "./d type=dir\n"
           "./d/x type=file size=1\n",
       false, sizeOfA + "etc/shadow missing\n", ""},
      {"listed directory replaced by a symbolic link", relative, true,
       sizeOfA + "\"d\": keyword \"type\": expected dir; got link\nd/x missing\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureTree parent, scratch;
    ASSERT_TRUE(parent.File("outside", "secret", 0644));
    ASSERT_TRUE(parent.File("x", "x", 0644));
    ASSERT_TRUE(parent.Dir("R", 0755));
    ASSERT_TRUE(parent.File("R/a", "aa", 0644));
    ASSERT_TRUE(parent.Dir("R/etc", 0755));
    ASSERT_TRUE(parent.File("R/etc/passwd", kPasswd, 0644));
    if (c.linkD) {
      ASSERT_TRUE(parent.Symlink("R/d", ".."));
    } else {
      ASSERT_TRUE(parent.Dir("R/d", 0755));
      ASSERT_TRUE(parent.File("R/d/x", "x", 0644));
    }
    const std::string manifestPath = scratch.Path("manifest");
    testing::WriteFile(manifestPath, c.manifest);
    OpenWatch watch(parent.root(), "R");
    ASSERT_TRUE(watch.ok());

    ProcessResult r = RunVellum({"-f", manifestPath, "-p", parent.Path("R")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.diagnostic.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(testing::DiagnosticMessage(r.err), c.diagnostic);
    }
    EXPECT_EQ(watch.touched(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vellum::cli
