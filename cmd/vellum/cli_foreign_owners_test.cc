// Manifests in the forms other systems write them, validated by the built
// tool against one fixture tree: each form must pass, and a twin with one
// value changed must fail on the right path, with the check going on.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::FixtureTree;
using testing::ProcessResult;

// A manifest form and its twin.
struct Form {
  const char* what;
  std::vector<std::string> args;  // beside -f and -p
  std::string manifest;           // passes
  std::string twin;               // fails with out
  std::string out;
};

void checkForms(const FixtureTree& tree, const std::vector<Form>& forms) {
  FixtureTree specDir;
  const std::string spec = specDir.Path("spec");
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    for (bool twin : {false, true}) {
      std::ofstream(spec, std::ios::binary | std::ios::trunc) << (twin ? f.twin : f.manifest);
      std::vector<std::string> args = {"-f", spec, "-p", tree.root()};
      args.insert(args.end(), f.args.begin(), f.args.end());
      const ProcessResult r = testing::RunVellum(args);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, twin ? 1 : 0) << (twin ? f.twin : f.manifest);
      EXPECT_EQ(r.out, twin ? f.out : "") << (twin ? f.twin : f.manifest);
    }
  }
}

// device written as bsdtar (native), as Linux tools may (linux), and as the
// BSD mtree utility (one number, hexadecimal; or decimal).
TEST(ForeignForms, DeviceNumbers) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("dev", 0755));
  ASSERT_EQ(::mknod(tree.Path("dev/sda1").c_str(), S_IFBLK | 0660, makedev(8, 1)), 0);
  ASSERT_EQ(::mknod(tree.Path("dev/tty").c_str(), S_IFCHR | 0666, makedev(4, 5)), 0);
  const std::vector<Form> forms = {
      {"native, bsdtar's form",
       {},
       "#mtree\n./dev type=dir\n./dev/sda1 type=block device=native,8,1\n"
       "./dev/tty type=char device=native,4,5\n",
       "#mtree\n./dev type=dir\n./dev/sda1 type=block device=native,8,2\n"
       "./dev/tty type=char device=native,4,5\n",
       "\"dev/sda1\": keyword \"device\": expected native,8,2; got native,8,1\n"},
      {"linux",
       {},
       "#mtree\n./dev/sda1 device=linux,8,1\n./dev/tty device=linux,4,5\n",
       "#mtree\n./dev/sda1 device=linux,8,1\n./dev/tty device=linux,5,4\n",
       "\"dev/tty\": keyword \"device\": expected linux,5,4; got native,4,5\n"},
      {"one number, the BSD mtree utility's form",
       {},
       "/set type=file\n. type=dir\ndev type=dir\n    sda1 type=block device=0x801\n"
       "    tty type=char device=1029\n..\n..\n",
       "/set type=file\n. type=dir\ndev type=dir\n    sda1 type=block device=0x802\n"
       "    tty type=char device=1029\n..\n..\n",
       "\"dev/sda1\": keyword \"device\": expected 0x802; got native,8,1\n"},
  };
  checkForms(tree, forms);
}

// The names of another system's owners, from its account files (-N): a
// FreeBSD manifest's "wheel" on a host that has no such group.
TEST(ForeignForms, OwnersFromAccountFiles) {
  FixtureTree tree;
  ASSERT_TRUE(tree.Mode("", 0755));
  ASSERT_TRUE(tree.File("f", "", 0644));
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  FixtureTree bsd, linux;
  ASSERT_TRUE(
      bsd.File("master.passwd", "charlie:*:" + uid + ":" + gid + "::0:0:C:/:/bin/sh\n", 0600));
  ASSERT_TRUE(bsd.File("group", "wheel:*:" + gid + ":charlie\n", 0644));
  ASSERT_TRUE(linux.File("passwd", "tux:x:" + uid + ":" + gid + ":T:/:/bin/sh\n", 0644));
  ASSERT_TRUE(linux.File("group", "penguins:x:" + gid + ":\n", 0644));
  const std::vector<Form> forms = {
      {"FreeBSD's /set, with master.passwd",
       {"-N", bsd.root()},
       "/set type=file uname=charlie gname=wheel mode=0644\n. type=dir mode=0755\n    f\n..\n",
       "/set type=file uname=charlie gname=wheel mode=0644\n. type=dir mode=0755\n"
       "    f gname=operator\n..\n",
       "\"f\": keyword \"gname\": expected operator; got wheel\n"},
      {"passwd when there is no master.passwd",
       {"-N=" + linux.root()},
       "#mtree\n. uname=tux gname=penguins\n./f uname=tux gname=penguins\n",
       "#mtree\n. uname=tux gname=penguins\n./f uname=charlie gname=penguins\n",
       "\"f\": keyword \"uname\": expected charlie; got tux\n"},
  };
  checkForms(tree, forms);
}

// An owner id that no account names gives no pair in creation (as bsdtar
// and the BSD mtree utility leave it out), and the empty name in a check.
TEST(ForeignForms, OwnersWithoutNames) {
  if (!FixtureTree::CanChown()) GTEST_SKIP() << "giving a file away needs root";
  uid_t uid = 4242;
  while (::getpwuid(uid) != nullptr) ++uid;
  gid_t gid = 4242;
  while (::getgrgid(gid) != nullptr) ++gid;
  const std::string ids = "uid=" + std::to_string(uid) + " gid=" + std::to_string(gid);
  FixtureTree tree;
  ASSERT_TRUE(tree.File("f", "", 0644));
  ASSERT_TRUE(tree.File("g", "", 0644));
  ASSERT_TRUE(tree.Owner("f", uid, gid));
  FixtureTree accounts;
  ASSERT_TRUE(accounts.File(
      "passwd", "root:x:0:0::/:/bin/sh\nalice:x:" + std::to_string(uid) + ":0::/:/bin/sh\n", 0644));
  ASSERT_TRUE(accounts.File("group", "root:x:0:\nstaff:x:" + std::to_string(gid) + ":\n", 0644));

  // vellum's own manifest leaves the pairs out too.
  const ProcessResult created = testing::RunVellum({"-c", "-p", tree.root(), "-k", "uname,gname"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("\n    f \n"), std::string::npos) << created.out;

  const std::vector<Form> forms = {
      {"without -N: bsdtar's manifest, the names left out",
       {},
       "#mtree\n./f type=file " + ids + "\n./g type=file uname=root gname=root\n",
       "#mtree\n./f type=file " + ids + " uname=root\n./g type=file uname=root gname=root size=1\n",
       "\"f\": keyword \"uname\": expected root; got \n"
       "\"g\": keyword \"size\": expected 1; got 0\n"},
      {"with -N: the names of the files",
       {"-N", accounts.root()},
       "#mtree\n./f uname=alice gname=staff\n./g uname=root gname=root\n",
       "#mtree\n./f uname=alice gname=wheel\n./g uname=root gname=root\n",
       "\"f\": keyword \"gname\": expected wheel; got staff\n"},
  };
  checkForms(tree, forms);
}

// With xattr compared, an object's attributes are a set: one the manifest
// does not list, or lists but the object lacks, is a difference.
TEST(ForeignForms, AttributesAddedAndRemoved) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("x", "", 0644));
  ASSERT_TRUE(tree.File("y", "", 0644));
  if (::setxattr(tree.Path("x").c_str(), "user.a", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes under " << tree.root() << ": "
                 << std::strerror(errno);
  char names[256];
  if (::listxattr(tree.Path("y").c_str(), names, sizeof names) != 0)
    GTEST_SKIP() << "the file system gives files attributes of its own";
  const std::vector<Form> forms = {
      {"an attribute the manifest does not list",
       {"-K", "xattr"},
       "x type=file xattr.user.a=MQ==\ny type=file\n",
       "x type=file\ny type=file\n",
       "\"x\": keyword \"xattr\": expected ; got xattr.user.a=MQ==\n"},
      {"an attribute the object lacks",
       {},
       "x xattr.user.a=MQ==\ny\n",
       "x xattr.user.a=MQ== xattr.security.capability=AQAAAgAgAAAAAAAAAAAAAAAAAAA=\ny\n",
       "\"x\": keyword \"xattr\": expected "
       "xattr.security.capability=AQAAAgAgAAAAAAAAAAAAAAAAAAA=; got \n"},
      {"a manifest that lists attributes compares every line's",
       {},
       "x xattr.user.a=MQ==\ny\n",
       "x\ny xattr.user.a=MQ==\n",
       "\"x\": keyword \"xattr\": expected ; got xattr.user.a=MQ==\n"
       "\"y\": keyword \"xattr\": expected xattr.user.a=MQ==; got \n"},
  };
  checkForms(tree, forms);
}

}  // namespace
}  // namespace vellum::cli
