// Runs the built tool on fixture trees: creation, validation, the reports in
// each format, and interoperation with the BSD mtree utility.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// Drives the built binary as a child process on trees made on disk, and compares its exit status,
// report and diagnostics with exact text. In most tests a manifest is made from a tree and saved
// in a second directory, the tree is changed or left alone, and the manifest is checked against
// it. SampleTree holds that state: create writes the spec file which validate reads, so create
// must run first. Tests that need root, user attributes or another program skip themselves where
// these are lacking.
const std::string& kBinary = testing::VellumBinary();

// The default options serve the runs that need no input, working directory or environment of their
// own.
ProcessResult vellum(std::vector<std::string> args, const ProcessOptions& options = {}) {
  return testing::RunVellum(std::move(args), options);
}

// A manifest's lines from the root's comment on, after the header comments.
std::string body(const std::string& manifest) {
  size_t pos = manifest.find("\n# .\n");
  // The match starts at the newline before the comment, so one is added to begin at "# .". Without
  // a match the whole text comes back, and a failed comparison then shows all of it.
  return pos == std::string::npos ? manifest : manifest.substr(pos + 1);
}

// Tries a real attribute, since support depends on the file system that holds the path. The probe
// is removed again, or it would turn up in the manifests made later.
bool userXattrsWork(const std::string& path) {
  if (setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0) return false;
  removexattr(path.c_str(), "user.probe");
  return true;
}

// A tree holding every kind of object a user can make, with fixed metadata;
// devices only when running as root.
struct SampleTree {
  // Failures here use EXPECT because the ASSERT macros contain a plain return, which a constructor
  // does not allow.
  SampleTree() {
    EXPECT_TRUE(tree.Dir("d", 0755));
    EXPECT_TRUE(tree.File("file", "hello", 0644));
    EXPECT_TRUE(tree.File("d/inner", "", 0600));
    // A second name for the inode of "file": a later change to the mode, owner or attributes of
    // "file" shows on d/hard too, so tests expect two report lines for one change.
    EXPECT_TRUE(tree.HardLink("d/hard", "file"));
    EXPECT_TRUE(tree.Symlink("link", "file"));
    EXPECT_TRUE(tree.Fifo("fifo", 0640));
    EXPECT_TRUE(tree.Socket("sock", 0755));
    EXPECT_TRUE(tree.Mode("", 0755));
    // Stamping waits until the last object exists, because making an entry updates its directory's
    // time. d/hard is not in the list: it gets its time through "file". The empty name is the
    // root.
    std::vector<std::string> stamped = {"file", "d/inner", "link", "fifo", "sock", "d", ""};
    if (geteuid() == 0) {
      EXPECT_EQ(mknod(tree.Path("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
      EXPECT_EQ(mknod(tree.Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
      stamped.insert(stamped.begin(), {"chr", "blk"});
    }
    // The 500 nanoseconds check the padding of the fraction: the manifest must show
    // 1000000000.000000500, with nine digits.
    for (const std::string& p : stamped) EXPECT_TRUE(tree.Time(p, 1000000000, 500));
  }

  // The manifest of the tree, also saved as spec.
  std::string create(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-c", "-p", tree.root()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = vellum(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The temporary stream closes at the end of this statement, so the whole manifest is on disk
    // before a validation reads it. A second create overwrites the first one's spec.
    std::ofstream(spec) << r.out;
    return r.out;
  }

  // Returns the result without judging it, unlike create, as many callers expect status 1.
  ProcessResult validate(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-f", spec, "-p", tree.root()};
    args.insert(args.end(), extra.begin(), extra.end());
    return vellum(args);
  }

  FixtureTree tree;
  // The spec lives outside the tree, where validation would report it as an extra object.
  FixtureTree specDir;
  // Must stay below specDir: members are initialized in order of declaration, and this one asks
  // specDir for its path.
  std::string spec = specDir.Path("spec");
};

// Each TEST_F gets a new object and so a new tree, and may change it freely.
class Tree : public ::testing::Test, public SampleTree {};

TEST_F(Tree, UnchangedTreeValidatesCleanly) {
  // The sets also cover the spelling of the list: names divided by commas or by spaces, and
  // digests as "md5" or as "md5digest".
  const std::vector<std::vector<std::string>> keywordSets = {
      {},
      {"-K", "cksum,md5,sha1,sha256,sha384,sha512,rmd160,uname"},
      {"-k", "size md5digest sha1digest sha256digest sha384digest sha512digest ripemd160digest"},
  };
  for (const auto& keywords : keywordSets) {
    std::string manifest = create(keywords);
    // An empty manifest could validate cleanly too, so this makes sure that the walk went below
    // the root.
    EXPECT_NE(manifest.find("\n# d\n"), std::string::npos) << manifest;
    ProcessResult r = validate();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Without uid and gid in the list no line names an owner, whoever runs it.
TEST_F(Tree, ManifestListsEveryObjectInOrder) {
  // SampleTree makes the devices only as root, so their lines are expected only then. They sort
  // before fifo.
  const std::string devices = geteuid() != 0
                                  ? ""
                                  : "    blk type=block mode=0600 time=1000000000.000000500\n"
                                    "    chr type=char mode=0600 time=1000000000.000000500\n";
  // "/set" gives the defaults type=file and mode=0664, so plain files leave out their type but
  // still state a mode of 0644 or 0600. The entries of the root that are not directories come
  // first, which puts d after sock.
  EXPECT_EQ(body(create({"-k", "type,mode,link,time"})),
            "# .\n"
            "/set type=file mode=0664\n"
            ". type=dir mode=0755 time=1000000000.000000500\n" +
                devices +
                "    fifo type=fifo mode=0640 time=1000000000.000000500\n"
                "    file mode=0644 time=1000000000.000000500\n"
                "    link type=link mode=0777 link=file time=1000000000.000000500\n"
                "    sock type=socket mode=0755 time=1000000000.000000500\n"
                "\n"
                "# d\n"
                "d type=dir mode=0755 time=1000000000.000000500\n"
                "    hard mode=0644 time=1000000000.000000500\n"
                "    inner mode=0600 time=1000000000.000000500\n"
                "..\n"
                "..\n");
}

// One property changed at a time, reported in each format.
TEST(DirectoryReports, EachChangeIsReportedInEveryFormat) {
  struct Case {
    const char* what;
    std::vector<std::string> keywords;
    // Runs between creation and validation, on a tree of its own, so each case starts from the
    // unchanged sample.
    std::function<void(FixtureTree&)> change;
    // The whole expected standard output in each format. The path format prints a line for each
    // failed keyword, not for each object, so a change of both size and digest names d/inner
    // twice.
    std::string bsd, path, json;
  } cases[] = {
      {"contents",
       {"-k", "size,sha256"},
       [](FixtureTree& t) { std::ofstream(t.Path("d/inner")) << "x"; },
       "\"d/inner\": keyword \"size\": expected 0; got 1\n"
       "\"d/inner\": keyword \"sha256digest\": expected "
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855; got "
       "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n",
       "d/inner\nd/inner\n",
       "{\"failures\":[{\"path\":\"d/inner\",\"keyword\":\"size\",\"expected\":\"0\",\"got\":"
       "\"1\"},{\"path\":\"d/inner\",\"keyword\":\"sha256digest\",\"expected\":"
       "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"got\":"
       "\"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\"}]}\n"},
      {"mode",
       {},
       [](FixtureTree& t) { ASSERT_TRUE(t.Mode("fifo", 0600)); },
       "\"fifo\": keyword \"mode\": expected 0640; got 0600\n",
       "fifo\n",
       "{\"failures\":[{\"path\":\"fifo\",\"keyword\":\"mode\",\"expected\":\"0640\",\"got\":"
       "\"0600\"}]}\n"},
      {"time",
       {},
       [](FixtureTree& t) { ASSERT_TRUE(t.Time("link", 2000000000, 0)); },
       "\"link\": keyword \"time\": expected 1000000000.000000500; got 2000000000.000000000\n",
       "link\n",
       "{\"failures\":[{\"path\":\"link\",\"keyword\":\"time\",\"expected\":"
       "\"1000000000.000000500\",\"got\":\"2000000000.000000000\"}]}\n"},
      {"link",
       {"-k", "link"},
       [](FixtureTree& t) {
         // symlink does not replace an existing name, so the old link has to go first.
         unlink(t.Path("link").c_str());
         ASSERT_TRUE(t.Symlink("link", "d/inner"));
       },
       "\"link\": keyword \"link\": expected file; got d/inner\n",
       "link\n",
       "{\"failures\":[{\"path\":\"link\",\"keyword\":\"link\",\"expected\":\"file\",\"got\":"
       "\"d/inner\"}]}\n"},
      {"type",
       {"-k", "type"},
       [](FixtureTree& t) {
         // The new file has the socket's name and mode. Its time differs, but with -k type nothing
         // else is compared.
         unlink(t.Path("sock").c_str());
         ASSERT_TRUE(t.File("sock", "", 0755));
       },
       "\"sock\": keyword \"type\": expected socket; got file\n",
       "sock\n",
       "{\"failures\":[{\"path\":\"sock\",\"keyword\":\"type\",\"expected\":\"socket\",\"got\":"
       "\"file\"}]}\n"},
      {"nlink",
       {"-k", "nlink"},
       [](FixtureTree& t) {
         // Replacing one of the two names changes both counts: "file" keeps its inode with one
         // name left, and d/hard becomes a new inode with one name. Hence two lines of "expected
         // 2; got 1".
         unlink(t.Path("d/hard").c_str());
         ASSERT_TRUE(t.File("d/hard", "", 0644));
       },
       "\"file\": keyword \"nlink\": expected 2; got 1\n"
       "\"d/hard\": keyword \"nlink\": expected 2; got 1\n",
       "file\nd/hard\n",
       "{\"failures\":[{\"path\":\"file\",\"keyword\":\"nlink\",\"expected\":\"2\",\"got\":\"1\"},"
       "{\"path\":\"d/hard\",\"keyword\":\"nlink\",\"expected\":\"2\",\"got\":\"1\"}]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleTree sample;
    sample.create(c.keywords);
    c.change(sample.tree);
    const std::pair<const char*, std::string> formats[] = {
        {"bsd", c.bsd}, {"path", c.path}, {"json", c.json}};
    for (const auto& [format, want] : formats) {
      // Validation gets the case's own keyword list again, which keeps side effects out of the
      // report: writing to d/inner also moves its time, but that case lists only size and sha256.
      // The cases with an empty list make changes that touch a single keyword.
      std::vector<std::string> args = c.keywords;
      args.insert(args.end(), {"-result-format", format});
      ProcessResult r = sample.validate(args);
      EXPECT_EQ(r.status, 1) << format;
      EXPECT_EQ(r.out, want) << format;
      EXPECT_EQ(r.err, "") << format;
    }
  }
}

TEST_F(Tree, OwnerChangeIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ASSERT_TRUE(tree.Owner("file", 0, 0));
  create({"-k", "uid,gid,uname"});
  // The owner belongs to the inode, so this one call gives a line for "file" and one for d/hard.
  // The names in the report need uid 0 to be root and uid 1 to be daemon on the system.
  ASSERT_TRUE(tree.Owner("file", 1, 0));
  ProcessResult r = validate({"-k", "uid,gid,uname"});
  EXPECT_EQ(r.status, 1);
  // The line's uname, after the uid of the "/set", decides the owner.
  EXPECT_EQ(r.out,
            "\"file\": keyword \"uname\": expected root; got daemon\n"
            "\"d/hard\": keyword \"uname\": expected root; got daemon\n");
}

// A manifest records only what its keyword list measured: with -k sha256 no
// line names an owner, so a tree of two owners validates unchanged.
TEST(DirectoryRuns, DigestsAloneRoundTripOnATreeOfTwoOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to two owners needs root";
  FixtureTree tree, specDir;
  ASSERT_TRUE(tree.File("a", "abc", 0644));
  ASSERT_TRUE(tree.Dir("www", 0755));
  ASSERT_TRUE(tree.File("www/index.html", "<p>", 0644));
  ASSERT_TRUE(tree.Dir("www/img", 0755));
  // z sorts after www and belongs to root again, so a walk that records owners goes from 0 to 1000
  // and back to 0, and has to write a second "/set" for the return.
  ASSERT_TRUE(tree.Dir("z", 0755));
  ASSERT_TRUE(tree.Owner("", 0, 0));
  ASSERT_TRUE(tree.Owner("a", 0, 0));
  ASSERT_TRUE(tree.Owner("z", 0, 0));
  for (const char* p : {"www", "www/index.html", "www/img"}) ASSERT_TRUE(tree.Owner(p, 1000, 1000));
  ProcessResult made = vellum({"-c", "-k", "sha256", "-p", tree.root()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.find("uid="), std::string::npos) << made.out;
  EXPECT_EQ(made.out.find("gid="), std::string::npos) << made.out;
  const std::string spec = specDir.Path("spec");
  std::ofstream(spec) << made.out;
  // Checks the same spec with the default keywords and with the list it was made with; neither may
  // bring up an owner that the manifest does not record.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"-k", "sha256"}}) {
    std::vector<std::string> args = {"-f", spec, "-p", tree.root()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = vellum(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  // With uid listed, each change of owner brings its "/set", and the
  // manifest still validates.
  made = vellum({"-c", "-k", "sha256,uid", "-p", tree.root()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\n# www\n/set type=file uid=1000\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("\n# z\n/set type=file uid=0\n"), std::string::npos) << made.out;
  std::ofstream(spec) << made.out;
  ProcessResult r = vellum({"-f", spec, "-p", tree.root()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// -N names the owners from account files in creation too.
TEST(DirectoryRuns, AccountFilesNameTheOwners) {
  FixtureTree tree, accounts;
  ASSERT_TRUE(tree.File("f", "", 0644));
  // The entries carry the ids of the running process, which owns the file it makes, so the lookup
  // finds them whichever user runs the test.
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  // The BSD master.passwd layout has ten fields, against the seven of passwd: class, change and
  // expire stand between the gid and the comment field, here as "::0:0:".
  ASSERT_TRUE(
      accounts.File("master.passwd", "charlie:*:" + uid + ":" + gid + "::0:0::/:/bin/sh\n", 0600));
  ASSERT_TRUE(accounts.File("group", "wheel:*:" + gid + ":\n", 0644));
  ProcessResult made =
      vellum({"-c", "-k", "uname,gname", "-N", accounts.root(), "-p", tree.root()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(body(made.out),
            "# .\n/set type=file\n. type=dir uname=charlie gname=wheel\n"
            "    f uname=charlie gname=wheel\n..\n");
}

TEST_F(Tree, ExtendedAttributesRoundTripAndChangesAreReported) {
  if (!userXattrsWork(tree.Path("file"))) GTEST_SKIP() << "no user xattrs on this file system";
  ASSERT_EQ(setxattr(tree.Path("file").c_str(), "user.a", "1", 1, 0), 0);
  ASSERT_EQ(setxattr(tree.Path("file").c_str(), "user.b", "2", 1, 0), 0);
  std::string manifest = create({"-k", "xattr"});
  // Values are written in base64: the single bytes "1", "2" and "3" become MQ==, Mg== and Mw==.
  // The search text also fixes the order, user.a before user.b.
  EXPECT_NE(manifest.find("xattr.user.a=MQ== xattr.user.b=Mg=="), std::string::npos) << manifest;
  ProcessResult r = validate({"-k", "xattr"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only user.b changes, so the unchanged user.a must stay out of the report.
  ASSERT_EQ(setxattr(tree.Path("file").c_str(), "user.b", "3", 1, 0), 0);
  r = validate({"-k", "xattr"});
  EXPECT_EQ(r.status, 1);
  // The hard link shares the file's attributes; the symbolic link has its
  // own (none), not its target's.
  EXPECT_EQ(r.out,
            "\"file\": keyword \"xattr\": expected Mg==; got Mw==\n"
            "\"d/hard\": keyword \"xattr\": expected Mg==; got Mw==\n");
}

TEST_F(Tree, MissingFileIsReportedAndTheCheckGoesOn) {
  create();
  ASSERT_EQ(unlink(tree.Path("d/inner").c_str()), 0);
  // Removing d/inner updated the time of d. Setting it back leaves the missing file as the only
  // difference there.
  ASSERT_TRUE(tree.Time("d", 1000000000, 500));
  // A second change, elsewhere in the tree, shows that a missing file does not end the comparison.
  // It appears under both names of the inode.
  ASSERT_TRUE(tree.Mode("file", 0600));
  ProcessResult r = validate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\"file\": keyword \"mode\": expected 0644; got 0600\n"
            "\"d/hard\": keyword \"mode\": expected 0644; got 0600\n"
            "d/inner missing\n");
  EXPECT_EQ(r.err, "");
}

// Runs the tool as an ordinary user: as root through setpriv as nobody,
// since root reads files without read permission.
ProcessResult asOrdinaryUser(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  if (geteuid() == 0) {
    // Goes in front of the binary, so setpriv gets its own options first and then runs the rest as
    // its command. Clearing the groups matters as well, since root's supplementary groups could
    // still give access.
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return RunProcess(args);
}

TEST_F(Tree, UnreadableFileStillValidatesItsMetadata) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as root without setpriv to drop the privilege";
  }
  // The ordinary user has to enter this directory to read the spec.
  ASSERT_TRUE(specDir.Mode("", 0755));
  // Set before create, so the manifest records the mode 0 and the later validation finds no
  // difference.
  ASSERT_TRUE(tree.Mode("d/inner", 0));
  create({"-k", "size,mode"});
  // Size and mode come from the file's metadata, which needs no read permission on the file, so
  // this run succeeds where the digest run below must fail.
  ProcessResult ok = asOrdinaryUser({"-f", spec, "-p", tree.root(), "-k", "size,mode"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");
  ProcessResult r = asOrdinaryUser({"-c", "-p", tree.root(), "-k", "sha256"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(r.err),
            "open " + tree.Path("d/inner") + ": Permission denied");
}

TEST(DirectoryRuns, RootPathDefaultsAndErrors) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("f", "abc", 0644));
  // -c alone describes the working directory.
  ProcessResult here = vellum({"-c", "-k", "size"}, {.input = "", .cwd = tree.root(), .env = {}});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_NE(here.out.find("#          tree: " + tree.root() + "\n"), std::string::npos) << here.out;
  EXPECT_NE(here.out.find("    f size=3\n"), std::string::npos) << here.out;

  ProcessResult missing = vellum({"-c", "-p", tree.Path("absent")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(testing::DiagnosticMessage(missing.err),
            "lstat " + tree.Path("absent") + ": No such file or directory");

  // -f without -p validates the working directory (where the manifest
  // itself is an object that the manifest does not list).
  std::ofstream(tree.Path("spec")) << here.out;
  // The manifest was made before the spec file was put into the tree, so it lists f alone and the
  // check reports the spec as extra.
  ProcessResult check =
      vellum({"-f", "spec", "-k", "size"}, {.input = "", .cwd = tree.root(), .env = {}});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_EQ(check.out, "spec extra\n");
  // With -e the extra object no longer counts: the same tree now gives status 0.
  check = vellum({"-f", "spec", "-k", "size", "-e"}, {.input = "", .cwd = tree.root(), .env = {}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A root given with -p that is a symbolic link is the link itself, in
// validation as in creation: never followed. So is a root that is a file.
TEST(DirectoryRuns, ARootThatIsNoDirectoryIsTheObjectItself) {
  FixtureTree tree, scratch;
  ASSERT_TRUE(tree.Dir("real", 0755));
  ASSERT_TRUE(tree.File("real/f", "abc", 0644));
  ASSERT_TRUE(tree.Symlink("ln", "real"));
  const std::string spec = scratch.Path("spec");
  struct Case {
    const char* what;
    // describe is the root the manifest is made from, validate the root it is checked against, and
    // out the expected report. An empty out also means that status 0 is expected.
    std::string describe, validate, out;
  } cases[] = {
      {"the link's own manifest", tree.Path("ln"), tree.Path("ln"), ""},
      {"the manifest of the link's target", tree.Path("real"), tree.Path("ln"),
       "\".\": keyword \"type\": expected dir; got link\nf missing\n"},
      {"a file's own manifest", tree.Path("real/f"), tree.Path("real/f"), ""},
      {"a file for a directory", tree.Path("real"), tree.Path("real/f"),
       "\".\": keyword \"type\": expected dir; got file\nf missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With type and link listed, a link and its target give different manifests. A root that is
    // not a directory is not entered, so the f recorded for "real" is reported missing besides the
    // wrong type.
    ProcessResult made = vellum({"-c", "-k", "type,link,sha256", "-p", c.describe});
    ASSERT_EQ(made.status, 0) << made.err;
    std::ofstream(spec) << made.out;
    ProcessResult r = vellum({"-f", spec, "-p", c.validate});
    EXPECT_EQ(r.out, c.out) << made.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
  }
}

TEST(DirectoryRuns, WriteFailureOfTheManifestIsReported) {
  FixtureTree tree;
  // /dev/full opens normally but fails each write with ENOSPC. The shell is there for the
  // redirection, and the single quotes keep a path with spaces in one piece.
  ProcessResult r =
      RunProcess({"/bin/sh", "-c", "'" + kBinary + "' -c -p '" + tree.root() + "' > /dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(r.err), "write standard output: No space left on device");
}

// Manifests travel both ways between vellum and the BSD mtree utility, for
// the keywords both know, devices included. That utility prints nanoseconds
// without leading zeros, so times here carry nine significant digits.
TEST_F(Tree, InteroperatesWithTheBsdMtreeUtility) {
  const std::string mtree = "/usr/bin/mtree";
  if (access(mtree.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the BSD mtree utility (Debian package mtree-netbsd) is not installed";
  }
  for (const char* p : {"file", "d/inner", "link", "fifo", "sock", "chr", "blk", "d", ""}) {
    // chr and blk exist only when the tests run as root; names that are not there are skipped.
    if (access(tree.Path(p).c_str(), F_OK) == 0 || std::string(p) == "link") {
      ASSERT_TRUE(tree.Time(p, 1000000000, 123456789));
    }
  }
  // Owners are left out of the list, and so is each keyword that only one of the two tools might
  // know.
  const std::string shared =
      "type,size,mode,link,nlink,time,device,md5digest,sha1digest,sha256digest";
  create({"-k", shared});
  // First direction: the other utility checks the manifest that vellum has just written.
  ProcessResult theirs = RunProcess({mtree, "-f", spec, "-p", tree.root()});
  EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;

  ProcessResult made = RunProcess({mtree, "-c", "-p", tree.root(), "-k", shared});
  ASSERT_EQ(made.status, 0) << made.err;
  // Second direction: its manifest replaces the spec, so the validate calls from here on read the
  // other utility's output.
  std::ofstream(spec) << made.out;
  ProcessResult ours = validate();
  EXPECT_EQ(ours.status, 0) << ours.out << ours.err;
  EXPECT_EQ(ours.out + ours.err, "");

  // And a change shows on both sides.
  std::ofstream(tree.Path("file")) << "changed";
  // The spec is still the other utility's, so this is vellum finding a change against a foreign
  // manifest.
  EXPECT_EQ(validate().status, 1);
  // Records the tree with its changed contents, so that only the next write differs from the spec.
  // "changed" has 7 bytes and "again" 5, so size differs as well as the digests.
  ASSERT_EQ(create({"-k", shared}).empty(), false);
  std::ofstream(tree.Path("file")) << "again";
  EXPECT_NE(RunProcess({mtree, "-f", spec, "-p", tree.root()}).status, 0);
}

}  // namespace
}  // namespace vellum::cli
