// Runs the built tool to validate trees and archives against manifests:
// the exact report of each kind of change, partial manifests, and the
// manifest forms that other mtree tools write.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::Member;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunVellum;

constexpr int64_t kSec = 1600000000;
constexpr long kNsec = 123456789;
constexpr char kHelloSHA256[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr char kHELLOSHA256[] = "3b09aeb6f5f5336beb205d7f720371bc927cd46c21922e334d47ba264acb5ba4";
constexpr char kOtherSHA256[] = "7e4fa2eb8c7ac089739d5defc4489fad68a100d92082ca35c6b40a4524821f87";

// Writes text to a file of the directory dir and returns its path.
std::string save(const FixtureTree& dir, const std::string& name, const std::string& text) {
  testing::WriteFile(dir.Path(name), text);
  return dir.Path(name);
}

// The tree every change starts from: f, g, l -> f, d/h; every time fixed.
void sampleTree(FixtureTree& t) {
  EXPECT_TRUE(t.File("f", "hello\n", 0644));
  EXPECT_TRUE(t.File("g", "other\n", 0644));
  EXPECT_TRUE(t.Symlink("l", "f"));
  EXPECT_TRUE(t.Dir("d", 0755));
  EXPECT_TRUE(t.File("d/h", "x", 0600));
  EXPECT_TRUE(t.Mode("", 0755));
}

// Stamps every object left in the tree with the fixed time, directories
// last, so that only the change itself shows.
void stamp(FixtureTree& t) {
  for (const char* p : {"f", "g", "l", "new", "d/h", "d", ""}) {
    struct stat st;
    if (lstat(t.Path(p).c_str(), &st) == 0) {
      EXPECT_TRUE(t.Time(p, kSec, kNsec)) << p;
    }
  }
}

struct DirectoryChange {
  const char* name;
  std::function<void(FixtureTree&)> apply;
  std::string report;
  bool needsRoot = false;
  // What comparing the manifest with one of the changed tree reports, where
  // the new manifest does not record what the old one does.
  std::optional<std::string> comparison = std::nullopt;
};

// Each change made to a fresh tree after its manifest (with digests and
// owner names) was taken, and the exact report of the validation.
TEST(DirectoryChanges, EachIsReportedExactly) {
  const std::string f = "\"f\": keyword ";
  const DirectoryChange changes[] = {
      {"unchanged", [](FixtureTree&) {}, ""},
      {"contents changed, same size and time",
       [](FixtureTree& t) { std::ofstream(t.Path("f")) << "HELLO\n"; },
       f + "\"sha256digest\": expected " + kHelloSHA256 + "; got " + kHELLOSHA256 + "\n"},
      {"chmod", [](FixtureTree& t) { EXPECT_TRUE(t.Mode("f", 0600)); },
       f + "\"mode\": expected 0644; got 0600\n"},
      // The names, which come after the ids, decide the owner and the group.
      {"chown", [](FixtureTree& t) { EXPECT_TRUE(t.Owner("f", 1, 1)); },
       f + "\"uname\": expected root; got daemon\n" + f + "\"gname\": expected root; got daemon\n",
       true},
      {"file deleted", [](FixtureTree& t) { EXPECT_EQ(unlink(t.Path("f").c_str()), 0); },
       "f missing\n"},
      {"directory deleted",
       [](FixtureTree& t) {
         EXPECT_EQ(unlink(t.Path("d/h").c_str()), 0);
         EXPECT_EQ(rmdir(t.Path("d").c_str()), 0);
       },
       "d missing\nd/h missing\n"},
      {"file, directory and FIFO added",
       [](FixtureTree& t) {
         EXPECT_TRUE(t.File("new", "", 0644));
         EXPECT_TRUE(t.Dir("newd", 0755));
         EXPECT_TRUE(t.File("newd/inner", "", 0644));
         EXPECT_TRUE(t.Fifo("d/p", 0644));
       },
       "new extra\nnewd extra\nd/p extra\n"},
      {"file replaced by a symlink",
       [](FixtureTree& t) {
         EXPECT_EQ(unlink(t.Path("g").c_str()), 0);
         EXPECT_TRUE(t.Symlink("g", "f"));
       },
       "\"g\": keyword \"type\": expected file; got link\n"
       "\"g\": keyword \"mode\": expected 0644; got 0777\n"
       "\"g\": keyword \"size\": expected 6; got 1\n"
       "\"g\": keyword \"sha256digest\": expected " +
           std::string(kOtherSHA256) + "; got \n",
       false,
       // A link's line records no digest.
       "\"g\": keyword \"type\": expected file; got link\n"
       "\"g\": keyword \"mode\": expected 0644; got 0777\n"
       "\"g\": keyword \"size\": expected 6; got 1\n"},
      {"symlink retargeted",
       [](FixtureTree& t) {
         EXPECT_EQ(unlink(t.Path("l").c_str()), 0);
         EXPECT_TRUE(t.Symlink("l", "g"));
       },
       "\"l\": keyword \"link\": expected f; got g\n"},
  };
  const bool root = geteuid() == 0;
  for (const DirectoryChange& c : changes) {
    if (c.needsRoot && !root) continue;
    FixtureTree t, work;
    sampleTree(t);
    stamp(t);
    ProcessResult created = RunVellum({"-c", "-p", t.root(), "-K", "sha256,uname,gname"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string spec = save(work, "spec", created.out);
    c.apply(t);
    stamp(t);
    ProcessResult r = RunVellum({"-f", spec, "-p", t.root()});
    EXPECT_EQ(r.out, c.report) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, c.report.empty() ? 0 : 1) << c.name;

    // The manifest of the changed tree stands for the tree.
    ProcessResult now = RunVellum({"-c", "-p", t.root(), "-K", "sha256,uname,gname"});
    ASSERT_EQ(now.status, 0) << now.err;
    const std::string nowSpec = save(work, "now", now.out);
    const std::string want = c.comparison.value_or(c.report);
    r = RunVellum({"-f", spec, "-f", nowSpec});
    EXPECT_EQ(r.out, want) << c.name << ", compared with:\n" << now.out;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, want.empty() ? 0 : 1) << c.name;
  }
}

std::vector<Member> sampleMembers() {
  using testing::Dir;
  using testing::File;
  using testing::Linked;
  return {Dir("./"),   File("./f", "hello\n"),  File("./g", "other\n"), Linked('2', "./l", "f"),
          Dir("./d/"), File("./d/h", "x", 0600)};
}

Member* named(std::vector<Member>& members, const std::string& name) {
  for (Member& m : members)
    if (m.name == name) return &m;
  ADD_FAILURE() << "no member " << name;
  static Member none;
  return &none;
}

void drop(std::vector<Member>& members, const std::string& name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
}

struct ArchiveChange {
  const char* name;
  std::function<void(std::vector<Member>&)> apply;
  std::string report;
};

// The same changes made to the members of an archive.
TEST(ArchiveChanges, EachIsReportedExactly) {
  const std::string f = "\"f\": keyword ";
  const ArchiveChange changes[] = {
      {"unchanged", [](std::vector<Member>&) {}, ""},
      {"contents changed, same size and time",
       [](std::vector<Member>& m) { named(m, "./f")->data = "HELLO\n"; },
       f + "\"sha256digest\": expected " + kHelloSHA256 + "; got " + kHELLOSHA256 + "\n"},
      {"chmod", [](std::vector<Member>& m) { named(m, "./f")->mode = 0600; },
       f + "\"mode\": expected 0644; got 0600\n"},
      {"chown",
       [](std::vector<Member>& m) {
         Member* x = named(m, "./f");
         x->uid = 7;
         x->uname = "someone else";
         x->gname = "";
       },
       f + "\"uname\": expected user; got someone\\040else\n" + f +
           "\"gname\": expected group; got \n"},
      {"file deleted", [](std::vector<Member>& m) { drop(m, "./f"); }, "f missing\n"},
      {"directory deleted",
       [](std::vector<Member>& m) {
         drop(m, "./d/");
         drop(m, "./d/h");
       },
       "d missing\nd/h missing\n"},
      {"file, directory and FIFO added",
       [](std::vector<Member>& m) {
         m.push_back(testing::File("./new", ""));
         m.push_back(testing::Dir("./newd/"));
         m.push_back(testing::File("./newd/inner", ""));
         Member fifo = testing::File("./d/p", "");
         fifo.type = '6';
         m.push_back(fifo);
       },
       "new extra\nd/p extra\nnewd/inner extra\nnewd extra\n"},
      {"file replaced by a symlink",
       [](std::vector<Member>& m) { *named(m, "./g") = testing::Linked('2', "./g", "f"); },
       "\"g\": keyword \"type\": expected file; got link\n"
       "\"g\": keyword \"mode\": expected 0644; got 0777\n"
       "\"g\": keyword \"size\": expected 6; got 1\n"
       "\"g\": keyword \"sha256digest\": expected " +
           std::string(kOtherSHA256) + "; got \n"},
      {"symlink retargeted", [](std::vector<Member>& m) { named(m, "./l")->link = "g"; },
       "\"l\": keyword \"link\": expected f; got g\n"},
  };
  for (const ArchiveChange& c : changes) {
    FixtureTree work;
    std::vector<Member> members = sampleMembers();
    const std::string before = work.Path("before.tar");
    ASSERT_TRUE(testing::WriteArchiveFile(before, members, testing::Format::Pax).ok());
    ProcessResult created = RunVellum({"-c", "-T", before, "-K", "sha256,uname,gname"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string spec = save(work, "spec", created.out);
    c.apply(members);
    const std::string after = work.Path("after.tar");
    ASSERT_TRUE(testing::WriteArchiveFile(after, members, testing::Format::Pax).ok());
    ProcessResult r = RunVellum({"-f", spec, "-T", after});
    EXPECT_EQ(r.out, c.report) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, c.report.empty() ? 0 : 1) << c.name;
  }
}

// Two manifests, either one on standard input: the report formats and -e
// apply as to a tree; -X patterns that cannot be read end the run.
TEST(TwoManifests, ReportedAsATreeWouldBe) {
  FixtureTree work;
  const std::string before = ". type=dir\n    f type=file size=6\n    gone type=file\n..\n";
  const std::string after = "./f type=file size=7\n./new type=file\n";
  const std::string a = save(work, "a", before), b = save(work, "b", after);
  const ProcessOptions none = {.input = "", .cwd = "", .env = {}};
  const struct {
    std::vector<std::string> args;
    ProcessOptions options;
    std::string out;
  } cases[] = {
      {{"-f", a, "-f", b},
       none,
       "\"f\": keyword \"size\": expected 6; got 7\nnew extra\ngone missing\n"},
      {{"-f", "-", "-f", b, "-e"},
       {.input = before, .cwd = "", .env = {}},
       "\"f\": keyword \"size\": expected 6; got 7\ngone missing\n"},
      {{"-f", a, "-f", "-", "-result-format", "ndjson"},
       {.input = after, .cwd = "", .env = {}},
       R"({"path":"f","kind":"changed","keyword":"size","expected":"6","got":"7"})"
       "\n"
       R"({"path":"new","kind":"extra"})"
       "\n"
       R"({"path":"gone","kind":"missing"})"
       "\n"},
      {{"-f", a, "-f", a}, none, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunVellum(c.args, c.options);
    EXPECT_EQ(r.out, c.out) << c.args[1] << c.args[3];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
  }
  ProcessResult r = RunVellum({"-f", a, "-f", b, "-X", work.Path("absent")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::DiagnosticMessage(r.err),
            "open " + work.Path("absent") + ": No such file or directory");
  EXPECT_EQ(r.status, 1);
}

// A manifest that lists part of a tree, as BSD's "special" does: what it
// does not list is extra, unless -e says it need not be. A directory's
// extras come in byte order of their names.
TEST(PartialManifests, ExtraUnlessTold) {
  FixtureTree t, work;
  sampleTree(t);
  const std::string spec = save(work, "spec", ". type=dir\n    f type=file size=6\n");
  ProcessResult r = RunVellum({"-f", spec, "-p", t.root()});
  EXPECT_EQ(r.out, "d extra\ng extra\nl extra\n");
  EXPECT_EQ(r.status, 1);
  r = RunVellum({"-f", spec, "-p", t.root(), "-e"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);

  std::vector<Member> members = sampleMembers();
  const std::string archive = work.Path("a.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(archive, members).ok());
  r = RunVellum({"-f", spec, "-T", archive});
  EXPECT_EQ(r.out, "g extra\nl extra\nd/h extra\nd extra\n");
  EXPECT_EQ(r.status, 1);
  r = RunVellum({"-f", spec, "-T", archive, "-e"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A keyword that any line names joins the list for every line: tar_time
// named last, even across a continued line, has the first line's time
// compared in whole seconds. A manifest that names none is read only once,
// and its times are compared in full.
TEST(StreamedManifests, KeywordsNamedLateApplyToEveryLine) {
  FixtureTree t, work;
  EXPECT_TRUE(t.File("f", "", 0644));
  EXPECT_TRUE(t.File("g", "", 0644));
  EXPECT_TRUE(t.Time("f", kSec, kNsec));
  EXPECT_TRUE(t.Time("g", kSec, kNsec));
  const std::string first = ". type=dir\n    f time=1600000000.000000000\n";
  // Comment lines after first up to where the text head then ends at the
  // first MiB, where the manifest's first read ends.
  const auto upToMiB = [&](const std::string& head) {
    std::string pad;
    const size_t want = (size_t{1} << 20) - first.size() - head.size();
    while (pad.size() < want) {
      const size_t line = std::min<size_t>(1000, want - pad.size());
      pad += line == 1 ? "\n" : "#" + std::string(line - 2, 'x') + "\n";
    }
    return first + pad + head;
  };
  struct Row {
    const char* name;
    std::string manifest;
    std::string out;
  } rows[] = {
      {"tar_time", first + "    g tar_time=1600000000.000000000\n", ""},
      {"tar_time continued", first + "    g tar_\\\ntime=1600000000.000000000\n", ""},
      {"tar_time across reads", upToMiB("    g tar_") + "time=1600000000.000000000\n", ""},
      {"continued across reads", upToMiB("    g tar_\\") + "\ntime=1600000000.000000000\n", ""},
      {"no tar_time", first + "    g size=0\n",
       "\"f\": keyword \"time\": expected 1600000000.000000000; got 1600000000.123456789\n"},
  };
  for (const Row& row : rows) {
    ProcessResult r = RunVellum({"-f", save(work, "spec", row.manifest), "-p", t.root()});
    EXPECT_EQ(r.out + r.err, row.out) << row.name;
    EXPECT_EQ(r.status, row.out.empty() ? 0 : 1) << row.name;
  }
}

// An unknown keyword, in -k or -K or in a manifest, ends a run before any
// work: nothing on standard output, and the message names where it was
// found: the root of the run, or the first line of the manifest that
// carries it. The same on one CPU and on all.
TEST(UnknownKeywords, EndTheRunBeforeAnyWork) {
  FixtureTree t, work;
  sampleTree(t);
  const std::string archive = work.Path("a.tar");
  ASSERT_TRUE(testing::WriteArchiveFile(archive, sampleMembers()).ok());
  const std::string spec = save(work, "spec", ". type=dir\n    f type=file size=6\n");
  // d differs, but a later line, d/h, names bogus: nothing is checked.
  const std::string bogusText =
      ". type=dir\n    f type=file size=6\nd type=dir mode=0700\n    h type=file bogus=1\n..\n";
  const std::string bogus = save(work, "bogus", bogusText);
  const std::string atRoot = "for file \"" + t.root() + "\"";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string input = "";
  } rows[] = {
      {"create, -k", {"-c", "-p", t.root(), "-k", "size,bogus"}, "\"bogus\" " + atRoot},
      {"create, -K", {"-c", "-p", t.root(), "-K", "bogus"}, "\"bogus\" " + atRoot},
      {"validate, -k", {"-f", spec, "-p", t.root(), "-k", "sha265"}, "\"sha265\" " + atRoot},
      {"validate, -K", {"-f", spec, "-p", t.root(), "-K", "sha265"}, "\"sha265\" " + atRoot},
      {"validate, -K, no -p", {"-f", spec, "-K", "tags"}, R"("tags" for file ".")"},
      {"manifest", {"-f", bogus, "-p", t.root()}, R"("bogus" for file "d/h")"},
      {"manifest, -k", {"-f", bogus, "-p", t.root(), "-k", "mode"}, R"("bogus" for file "d/h")"},
      {"manifest, -K tar_time",
       {"-f", bogus, "-p", t.root(), "-K", "tar_time"},
       R"("bogus" for file "d/h")"},
      {"manifest from a pipe",
       {"-f", "/dev/stdin", "-p", t.root()},
       R"("bogus" for file "d/h")",
       bogusText},
      {"archive, create", {"-c", "-T", archive, "-k", "size,bogus"}, R"("bogus" for file ".")"},
      {"archive, validate, -k",
       {"-f", spec, "-T", archive, "-k", "sha265"},
       R"("sha265" for file ".")"},
      {"archive, manifest", {"-f", bogus, "-T", archive}, R"("bogus" for file "d/h")"},
  };
  const bool taskset = access("/usr/bin/taskset", X_OK) == 0;
  for (const Row& row : rows) {
    for (bool oneCpu : {false, true}) {
      if (oneCpu && !taskset) continue;
      SCOPED_TRACE(std::string(row.name) + (oneCpu ? ", one CPU" : ""));
      std::vector<std::string> argv = row.args;
      argv.insert(argv.begin(), testing::VellumBinary());
      if (oneCpu) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", "0"});
      ProcessResult r = testing::RunProcess(argv, {.input = row.input, .cwd = t.root(), .env = {}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(testing::DiagnosticMessage(r.err), "Unknown keyword " + row.message);
    }
  }
  // The names a check passes over are known: an unchanged tree passes.
  ProcessResult r = RunVellum({"-f", spec, "-p", t.root(), "-e", "-k", "size,optional"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
}

std::string groupOf(gid_t gid) {
  const struct group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

// Manifests in the forms other mtree tools write, each validating the tree
// it describes: no output, status 0. Every row but the first is partial and
// runs with -e.
TEST(ForeignManifests, ReadAsTheyMeanThem) {
  FixtureTree t;
  EXPECT_TRUE(t.File("a b", "x", 0644));
  EXPECT_TRUE(t.File("h#x", "", 0644));
  EXPECT_TRUE(t.File("\xff", "", 0644));
  EXPECT_TRUE(t.File("\xfe", "", 0644));
  EXPECT_TRUE(t.File("\x01", "", 0644));
  EXPECT_TRUE(t.Symlink("ln", "a b"));
  EXPECT_TRUE(t.Dir("d", 01777));
  EXPECT_TRUE(t.Dir("d/sub", 0755));
  EXPECT_TRUE(t.Mode("", 0755));
  EXPECT_TRUE(t.Time("a b", 1700000000, 0));
  EXPECT_TRUE(t.Time("h#x", 1700000000, 500));
  EXPECT_TRUE(t.Time("", 1700000000, 500000000));
  struct stat st;
  ASSERT_EQ(lstat(t.root().c_str(), &st), 0);
  const std::string gname = groupOf(st.st_gid);

  struct Row {
    const char* name;
    std::string manifest;
  } rows[] = {
      {"every name and its escapes",
       "#mtree\n. type=dir mode=0755\n    a\\sb type=file size=1\n    h\\#x type=file\n"
       "    \\M^? type=file\n    \\M-~ type=file\n    \\^A type=file\n"
       "    ln type=link link=a\\040b\nd type=dir\nsub type=dir\n..\n..\n"},
      // BSD.root.dist: directories typed by the "/set" in force only.
      {"/set-typed nesting",
       "/set type=dir\n. mode=0755\nd mode=01777\nsub mode=0755\n..\n..\n..\n"},
      // mtree -C, bsdtar: a full path never changes the directory in force.
      {"full paths",
       ". type=dir mode=755\n./d type=dir mode=1777\n./d/sub type=dir\n    a\\sb type=file\n"},
      {"indented /set", "    /set type=file mode=0644\n. type=dir mode=0755\n    a\\sb size=1\n"},
      {"trailing comments", ". type=dir mode=0755 # the root\n    a\\040b size=1 # a file\n"},
      {"ignore, optional, nochange",
       ". type=dir\n    gone optional size=1\n    a\\sb nochange size=99 mode=0\n"
       "d type=dir ignore\n    nothing size=5\n..\n"},
      {"gname and flags", ". type=dir gname=" + gname + " flags=none\n    a\\sb flags=none\n"},
      {"mode and time spellings",
       ". type=dir mode=755 time=1700000000.500000000\n    a\\sb mode=644 time=1700000000.0\n"
       "    h\\043x time=1700000000.500\n"},
  };
  FixtureTree work;
  bool first = true;
  for (const Row& row : rows) {
    const std::string spec = save(work, "spec", row.manifest);
    std::vector<std::string> args = {"-f", spec, "-p", t.root()};
    if (!first) args.push_back("-e");
    first = false;
    ProcessResult r = RunVellum(args);
    EXPECT_EQ(r.out + r.err, "") << row.name;
    EXPECT_EQ(r.status, 0) << row.name;
  }
}

}  // namespace
}  // namespace vellum::cli
