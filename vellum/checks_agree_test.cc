// The directory check and the archive check side by side: one tree, made on
// disk and written as an archive from the same description, checked against
// the same manifest by both. They share their comparison rules, so they must
// find the same, but where an archive cannot hold what a file system does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/manifests.h"
#include "testing/running_user.h"
#include "vellum/check.h"
#include "vellum/io.h"
#include "vellum/manifest_compare.h"
#include "vellum/tar.h"
#include "vellum/walk.h"

namespace vellum {
namespace {

using Strings = std::vector<std::string>;

constexpr int64_t kSec = 1500000000;
constexpr long kNsec = 250000000;
constexpr char kAbcMD5[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// What the archive is read with: every keyword a row compares.
const Strings kArchiveKeywords = {"type",      "mode",         "uid",    "gid",   "uname",
                                  "gname",     "size",         "link",   "nlink", "tar_time",
                                  "md5digest", "sha256digest", "device", "xattr"};

// One object of the tree, owned by the running user, modified at kSec.nsec.
struct Object {
  std::string path;  // relative to the root; "" is the root
  char type;         // 'f' file, 'd' directory, 'l' symbolic link, 'c' or 'b' device
  std::string data;  // a file's contents, a link's target
  mode_t mode;
  long nsec = kNsec;
  bool member = true;        // false: a directory the archive only implies by the paths below it
  bool outsideName = false;  // a file with a second name outside the tree
  uint32_t devMajor = 0, devMinor = 0;                           // of a device
  std::vector<std::pair<std::string, std::string>> xattrs = {};  // user.* attributes
};

Object file(std::string path, std::string data, mode_t mode) {
  return {std::move(path), 'f', std::move(data), mode};
}
Object dir(std::string path, mode_t mode) { return {std::move(path), 'd', "", mode}; }
Object symlink(std::string path, std::string target) {
  return {std::move(path), 'l', std::move(target), 0777};
}
// A directory on disk that the archive holds no member for.
Object implied(std::string path, mode_t mode) {
  Object o = dir(std::move(path), mode);
  o.member = false;
  return o;
}
// A character ('c') or block ('b') device; making one takes root.
Object device(std::string path, char type, uint32_t devMajor, uint32_t devMinor) {
  Object o{std::move(path), type, "", 0600};
  o.devMajor = devMajor;
  o.devMinor = devMinor;
  return o;
}
Object withAttributes(Object o, std::vector<std::pair<std::string, std::string>> xattrs) {
  o.xattrs = std::move(xattrs);
  return o;
}
Object atWholeSecond(Object o) {
  o.nsec = 0;
  return o;
}
Object namedOutside(Object o) {
  o.outsideName = true;
  return o;
}

// The root and a, "abc"; a row's objects replace those of their path or are
// added after them, parents first.
std::vector<Object> treeWith(const std::vector<Object>& changes) {
  std::vector<Object> tree = {dir("", 0755), file("a", "abc", 0644)};
  for (const Object& o : changes) {
    auto old =
        std::find_if(tree.begin(), tree.end(), [&](const Object& t) { return t.path == o.path; });
    if (old != tree.end()) {
      *old = o;
    } else {
      tree.push_back(o);
    }
  }
  return tree;
}

// The only calls of the two checks, so that their keyword set (every keyword
// of every line for a null list) is made in one place each.
Validation runDirectoryCheck(const std::string& root, DirectoryHierarchy& manifest,
                             const Strings* keywords) {
  return Check(root, manifest, testing::KeywordsOrAll(keywords));
}
Validation runArchiveCheck(const TarManifest& archive, DirectoryHierarchy& manifest,
                           const Strings* keywords) {
  return TarCheck(archive, manifest, testing::KeywordsOrAll(keywords));
}
Validation runManifestComparison(DirectoryHierarchy& manifest, const DirectoryHierarchy& tree,
                                 const Strings* keywords) {
  return CompareManifests(manifest, tree, testing::KeywordsOrAll(keywords));
}

// The text of the manifest written from the tree at root, with the keywords
// a row compares.
std::string manifestOf(const std::string& root, bool named) {
  Strings keywords = {"type",  "mode", "uid",       "gid",          "size",   "link",
                      "nlink", "time", "md5digest", "sha256digest", "device", "xattr"};
  if (named) keywords.insert(keywords.end(), {"uname", "gname"});
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = Walk(root, {}, KeywordSet(keywords));
  if (!dh.ok()) return "# " + dh.error().message();
  StringWriter out;
  (void)dh.value()->WriteTo(out);
  return out.text;
}

// The differences as text: the failures, then what is missing and extra.
Strings outcome(const Validation& v) { return testing::OutcomeTexts(v); }

std::string userName() { return testing::RunningUserName(); }
std::string groupName() { return testing::RunningGroupName(); }
std::string expand(std::string text) { return testing::ExpandRunningUser(std::move(text)); }

Strings expand(Strings texts) {
  for (std::string& t : texts) t = expand(t);
  return texts;
}

// The objects made below tree, a second name of each outsideName file made
// in outside. Owners and times come last, since adding a name changes its
// directory's time; giving an object to one's own ids needs no privilege.
void makeOnDisk(const std::vector<Object>& objects, testing::FixtureTree& tree,
                testing::FixtureTree& outside) {
  for (const Object& o : objects) {
    if (o.path.empty()) {
      ASSERT_TRUE(tree.Mode("", o.mode));
    } else if (o.type == 'd') {
      ASSERT_TRUE(tree.Dir(o.path, o.mode));
    } else if (o.type == 'l') {
      ASSERT_TRUE(tree.Symlink(o.path, o.data));
    } else if (o.type == 'c' || o.type == 'b') {
      ASSERT_EQ(::mknod(tree.Path(o.path).c_str(), (o.type == 'c' ? S_IFCHR : S_IFBLK) | o.mode,
                        makedev(o.devMajor, o.devMinor)),
                0)
          << o.path << ": " << std::strerror(errno);
    } else {
      ASSERT_TRUE(tree.File(o.path, o.data, o.mode));
    }
    if (o.outsideName) {
      ASSERT_EQ(::link(tree.Path(o.path).c_str(), outside.Path("other").c_str()), 0);
    }
    for (const auto& [name, value] : o.xattrs) {
      ASSERT_EQ(::lsetxattr(tree.Path(o.path).c_str(), name.c_str(), value.data(), value.size(), 0),
                0)
          << o.path << ": " << std::strerror(errno);
    }
  }
  for (const Object& o : objects) {
    ASSERT_TRUE(tree.Owner(o.path, ::geteuid(), ::getegid()));
    ASSERT_TRUE(tree.Time(o.path, kSec, o.nsec));
  }
}

// The archive of objects, named as "bsdtar -cf - -C root ." names them:
// "./" first, a member per object but for implied directories.
std::string archiveOf(const std::vector<Object>& objects) {
  std::vector<testing::Member> members;
  for (const Object& o : objects) {
    if (!o.member) continue;
    testing::Member m;
    m.name = o.path.empty() ? "./" : "./" + o.path + (o.type == 'd' ? "/" : "");
    m.type = o.type == 'd'   ? '5'
             : o.type == 'l' ? '2'
             : o.type == 'c' ? '3'
             : o.type == 'b' ? '4'
                             : '0';
    m.devMajor = o.devMajor;
    m.devMinor = o.devMinor;
    m.xattrs = o.xattrs;
    (o.type == 'l' ? m.link : m.data) = o.data;
    m.mode = o.mode;
    m.uid = ::geteuid();
    m.gid = ::getegid();
    m.uname = userName();
    m.gname = groupName();
    m.mtimeSec = kSec;
    m.mtimeNsec = static_cast<int32_t>(o.nsec);
    members.push_back(std::move(m));
  }
  return testing::BuildArchive(members, testing::Format::Pax);
}

// One row of a table: a manifest checked by both checks against the tree of
// its changes.
struct Row {
  const char* what;
  std::string manifest;
  const Strings* keywords;     // null: every keyword of every line
  std::vector<Object> change;  // to the root holding a, "abc" (treeWith)
  Strings want;                // of both checks, unless archiveWants says otherwise
  std::optional<Strings> archiveWants = std::nullopt;  // what the archive cannot hold
  bool usesNames = false;  // $uname or $gname: the running user's must have names
  // What the comparison with a manifest of the tree finds, where that
  // manifest does not record what the manifest checks.
  std::optional<Strings> comparisonWants = std::nullopt;
};

void checkRows(const std::vector<Row>& rows) {
  const bool named = !userName().empty() && !groupName().empty();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.usesNames && !named) continue;  // the running user has no name to compare
    const std::vector<Object> objects = treeWith(row.change);
    testing::FixtureTree tree, outside;
    ASSERT_NO_FATAL_FAILURE(makeOnDisk(objects, tree, outside));
    const std::string bytes = archiveOf(objects);
    StringReader in(bytes);
    ErrorOr<std::unique_ptr<TarManifest>> archive =
        ReadTarManifest(in, KeywordSet(kArchiveKeywords));
    ASSERT_TRUE(archive.ok()) << archive.error().message();

    const std::string text = expand(row.manifest);
    std::unique_ptr<DirectoryHierarchy> manifest = testing::ParseText(text);
    EXPECT_EQ(outcome(runDirectoryCheck(tree.root(), *manifest, row.keywords)), expand(row.want))
        << "directory, manifest:\n"
        << text;
    manifest = testing::ParseText(text);
    EXPECT_EQ(outcome(runArchiveCheck(*archive.value(), *manifest, row.keywords)),
              expand(row.archiveWants.value_or(row.want)))
        << "archive, manifest:\n"
        << text;
    // The same manifest read as it is checked.
    StringReader lines(text);
    StreamedValidation streamed =
        TarCheckStream(*archive.value(), lines, testing::KeywordsOrAll(row.keywords));
    EXPECT_EQ(outcome(streamed.validation), expand(row.archiveWants.value_or(row.want)))
        << "archive, streamed manifest:\n"
        << text;
    // The tree's own manifest stands for the tree.
    const std::string treeText = manifestOf(tree.root(), named);
    std::unique_ptr<DirectoryHierarchy> treeManifest = testing::ParseText(treeText);
    manifest = testing::ParseText(text);
    EXPECT_EQ(outcome(runManifestComparison(*manifest, *treeManifest, row.keywords)),
              expand(row.comparisonWants.value_or(row.want)))
        << "comparison, manifest:\n"
        << text << "with:\n"
        << treeText;
  }
}

TEST(ChecksAgreeTest, DirectoryAndArchiveFindTheSame) {
  const Strings none = {};
  const Strings mode = {"mode"};
  const Strings md5 = {"md5"};
  const Strings tarTime = {"tar_time"};
  const Strings timeAndNlink = {"time", "nlink"};
  const std::string md5Upper = "900150983CD24FB0D6963F7D28E17F72";
  const std::vector<Row> rows = {
      {"every pair as found",
       ". type=dir mode=0755 uid=$uid gid=$gid\n"
       "    a type=file mode=0644 size=3 uid=$uid gid=$gid nlink=1 time=1500000000.250000000"
       " md5digest=" +
           std::string(kAbcMD5) + " sha256digest=" + kAbcSHA256 + "\n",
       nullptr,
       {},
       {}},
      {"values that differ",
       "a type=file mode=0644 size=3 uid=99999 gid=99999\n",
       nullptr,
       {file("a", "abcd", 0600)},
       {R"("a": keyword "mode": expected 0644; got 0600)",
        R"("a": keyword "size": expected 3; got 4)",
        R"("a": keyword "uid": expected 99999; got $uid)",
        R"("a": keyword "gid": expected 99999; got $gid)"}},
      {"type and link",
       "a type=link link=x\nl type=file link=b\n",
       nullptr,
       {symlink("l", "a")},
       {R"("a": keyword "type": expected link; got file)",
        R"("a": keyword "link": expected x; got )",
        R"("l": keyword "type": expected file; got link)",
        R"("l": keyword "link": expected b; got a)"},
       std::nullopt,
       false,
       // A file's line records no link.
       Strings{R"("a": keyword "type": expected link; got file)",
               R"("l": keyword "type": expected file; got link)",
               R"("l": keyword "link": expected b; got a)"}},
      {"pairs of the set, replaced by the line's",
       "/set type=file mode=0600 size=0\na size=3\nb\n",
       nullptr,
       {file("b", "", 0600)},
       {R"("a": keyword "mode": expected 0600; got 0644)"}},
      {"unset drops the keyword",
       "/set mode=0600\nb\n/unset mode\na\n",
       nullptr,
       {file("b", "", 0600)},
       {}},
      {"a /set adds to the pairs in force",
       "/set type=file uid=99999 mode=0600\n/set mode=0644\na\n",
       nullptr,
       {},
       {R"("a": keyword "uid": expected 99999; got $uid)"}},
      {"unset of one keyword keeps the others",
       "/set mode=0600 uid=99999 size=3\n/unset uid\na\n",
       nullptr,
       {},
       {R"("a": keyword "mode": expected 0600; got 0644)"}},
      {"unset all, and a bare unset, keep nothing",
       "/set mode=0600\n/unset all\na\n/set size=9\n/unset\n./a\n",
       nullptr,
       {},
       {}},
      {"the owner's last pair decides, either spelling",
       "/set uid=99999 gid=99999\na uname=$uname gname=$gname\n"
       "/set uname=nobody-here gname=nobody-here\n./a uid=$uid gid=$gid\n",
       nullptr,
       {},
       {},
       std::nullopt,
       true},
      {"the owner's deciding pair is reported",
       "/set uname=nobody-here\na uid=99999\n/set gid=99999\n./a gname=nobody-here\n",
       nullptr,
       {},
       {R"("a": keyword "uid": expected 99999; got $uid)",
        R"("a": keyword "uname": expected nobody-here; got $uname)",
        R"("a": keyword "gname": expected nobody-here; got $gname)"},
       std::nullopt,
       true},
      {"spellings of the same values",
       "a mode=644 size=03 time=1500000000.0 md5=" + md5Upper + "\nl link=x\\sy\n",
       nullptr,
       {atWholeSecond(file("a", "abc", 0644)), symlink("l", "x y")},
       {}},
      {"time in nanoseconds",
       "a time=1500000000.900000000\n",
       nullptr,
       {},
       {R"("a": keyword "time": expected 1500000000.900000000; got 1500000000.250000000)"},
       Strings{}},
      {"time in seconds",
       "a time=1500000001.250000000\n",
       nullptr,
       {},
       {R"("a": keyword "time": expected 1500000001.250000000; got 1500000000.250000000)"},
       Strings{
           R"("a": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)"}},
      {"tar_time listed: whole seconds", "a time=1500000000.900000000 size=0\n", &tarTime, {}, {}},
      {"tar_time listed: another second",
       "a time=1500000001.250000000\n",
       &tarTime,
       {},
       {R"("a": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)"}},
      {"time listed: compared at each one's precision",
       "a time=1500000001.250000000 nlink=2\n",
       &timeAndNlink,
       {},
       {R"("a": keyword "time": expected 1500000001.250000000; got 1500000000.250000000)",
        R"("a": keyword "nlink": expected 2; got 1)"},
       Strings{
           R"("a": keyword "tar_time": expected 1500000001.000000000; got 1500000000.000000000)",
           R"("a": keyword "nlink": expected 2; got 1)"}},
      {"the list limits the keywords",
       "a mode=0600 size=0 time=1.0\n",
       &mode,
       {},
       {R"("a": keyword "mode": expected 0600; got 0644)"}},
      {"an alias in the list selects its row",
       "a md5digest=00 size=0\n",
       &md5,
       {},
       {R"("a": keyword "md5digest": expected 00; got )" + std::string(kAbcMD5)}},
      {"an empty list compares nothing, but for existence",
       ". type=dir mode=0\n    a mode=0600 size=0\n    gone\n",
       &none,
       {},
       {"missing gone"}},
      {"a link count", "a nlink=2\n", nullptr, {}, {R"("a": keyword "nlink": expected 2; got 1)"}},
      {"a link count of zero is not recorded",
       ". type=dir nlink=0\n    a nlink=0\n    b nlink=00\n",
       nullptr,
       {namedOutside(file("b", "", 0644))},
       {}},
      {"a second name outside the tree is not in the archive",
       "a nlink=2\n",
       nullptr,
       {namedOutside(file("a", "abc", 0644))},
       {},
       Strings{R"("a": keyword "nlink": expected 2; got 1)"}},
      {"a directory's size and link count",
       ". type=dir size=1 nlink=99\n    a\nd type=dir mode=0750 size=1 nlink=99\n..\n",
       nullptr,
       {dir("d", 0750)},
       {}},
      {"an implied directory has no header",
       ". type=dir\n    a\ne type=dir mode=0750 uid=$uid\n    g\n..\n",
       nullptr,
       {implied("e", 0750), file("e/g", "", 0644)},
       {}},
      {"an implied directory: only its type is compared",
       ". type=dir\n    a\ne type=dir mode=0700 uid=99999\n    g\n..\n",
       nullptr,
       {implied("e", 0750), file("e/g", "", 0644)},
       {R"("e": keyword "mode": expected 0700; got 0750)",
        R"("e": keyword "uid": expected 99999; got $uid)"},
       Strings{}},
      {"an implied directory of another type",
       ". type=dir\n    a\n./e type=link\n./e/g\n",
       nullptr,
       {implied("e", 0750), file("e/g", "", 0644)},
       {R"("e": keyword "type": expected link; got dir)"}},
      {"an implied directory is never extra",
       ". type=dir\n    a\n./e/g\n",
       nullptr,
       {implied("e", 0750), file("e/g", "", 0644)},
       {"extra e"},
       Strings{}},
      {"missing and extra",
       ". type=dir\n    a\n    gone\nd type=dir\n..\nlost type=dir\n    f\n..\n",
       nullptr,
       {file("x", "", 0644), dir("d", 0755), file("d/y", "", 0644)},
       {"missing gone", "missing lost", "missing lost/f", "extra x", "extra d/y"}},
      {"optional",
       ". type=dir\n    a\n    gone optional size=1\nlost type=dir optional\n    f\n..\n",
       nullptr,
       {},
       {}},
      {"a directory without ignore",
       ". type=dir\n    a\nd type=dir\n    f size=0\n    nope\n..\n",
       nullptr,
       {dir("d", 0755), file("d/f", "abc", 0644), file("d/new", "", 0644)},
       {R"("d/f": keyword "size": expected 0; got 3)", "missing d/nope", "extra d/new"}},
      {"ignore",
       ". type=dir\n    a\nd type=dir ignore\n    f size=0\n    nope\n..\n",
       nullptr,
       {dir("d", 0755), file("d/f", "abc", 0644), file("d/new", "", 0644)},
       {}},
      {"an unknown keyword ends the check at the first line that carries it",
       ". type=dir\n    a size=1\n    gone bogus=1\n    a tags=x\n",
       nullptr,
       {},
       {R"("a": keyword "size": expected 1; got 3)",
        R"(error: Unknown keyword "bogus" for file "gone")"}},
      {"an unknown keyword where nothing is compared",
       ". type=dir\n    a nochange bogus\n",
       nullptr,
       {},
       {R"(error: Unknown keyword "bogus" for file "a")"}},
      {"an unknown keyword below an ignored directory",
       ". type=dir\n    a\nd type=dir ignore\n    f tags=x\n..\n",
       nullptr,
       {dir("d", 0755), file("d/f", "", 0644)},
       {R"(error: Unknown keyword "tags" for file "d/f")"}},
      {"nochange: existence and type",
       "a nochange mode=0 size=0 time=1.0 uid=1 md5=00\nb nochange type=link\ngone nochange\n",
       nullptr,
       {file("b", "", 0644)},
       {R"("b": keyword "type": expected link; got file)", "missing gone"}},
  };
  checkRows(rows);
}

// Device numbers, from st_rdev and from the header's major and minor, in
// each form a manifest may spell them.
TEST(ChecksAgreeTest, DeviceNumbers) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  const std::vector<Object> devices = {device("c", 'c', 1, 3), device("b", 'b', 7, 0),
                                       device("big", 'c', 259, 70000), device("tty", 'c', 4, 5)};
  const Strings device = {"device"};
  const std::vector<Row> rows = {
      {"every form as found",
       "a\nc type=char device=native,1,3\nb type=block device=1792\n"
       "big type=char device=0x11110370\ntty device=linux,4,5\n",
       nullptr,
       devices,
       {}},
      {"numbers that differ",
       "a\nc device=native,1,5\nb device=0x701\nbig device=70000\ntty device=linux,5,4\n",
       nullptr,
       devices,
       {R"("c": keyword "device": expected native,1,5; got native,1,3)",
        R"("b": keyword "device": expected 0x701; got native,7,0)",
        R"("big": keyword "device": expected 70000; got native,259,70000)",
        R"("tty": keyword "device": expected linux,5,4; got native,4,5)"}},
      {"a form that does not parse compares as text",
       "a\nc device=freebsd,1,3\nb\nbig\ntty\n",
       nullptr,
       devices,
       {R"("c": keyword "device": expected freebsd,1,3; got native,1,3)"}},
      {"a file has no device number",
       "a device=native,1,3\nc type=char\nb\nbig\ntty\n",
       &device,
       devices,
       {R"("a": keyword "device": expected native,1,3; got )"},
       std::nullopt,
       false,
       Strings{}},  // a file's line records no device
  };
  checkRows(rows);
}

// An object's extended attributes are one set, when xattr is compared.
TEST(ChecksAgreeTest, AttributeSets) {
  testing::FixtureTree probe;
  ASSERT_TRUE(probe.File("f", "", 0644));
  if (::setxattr(probe.Path("f").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes under " << probe.root() << ": "
                 << std::strerror(errno);
  // A file system that labels every file (security.selinux) would add to
  // every set.
  char names[256];
  const ssize_t n = ::listxattr(probe.Path("f").c_str(), names, sizeof names);
  if (n != static_cast<ssize_t>(sizeof "user.probe"))
    GTEST_SKIP() << "the file system gives files attributes of its own";

  const std::vector<Object> x = {
      withAttributes(file("x", "", 0644), {{"user.a", "1"}, {"user.b", "2"}})};
  const Strings xattr = {"xattr"};
  const Strings mode = {"mode"};
  const std::vector<Row> rows = {
      {"the attributes as found", "a\nx xattr.user.b=Mg== xattrs.user.a=MQ==\n", nullptr, x, {}},
      {"an attribute added",
       "a\nx xattr.user.a=MQ==\n",
       nullptr,
       x,
       {R"("x": keyword "xattr": expected ; got xattr.user.b=Mg==)"}},
      {"an attribute removed",
       "a\nx xattr.user.a=MQ== xattr.user.b=Mg== xattr.user.c=Mw==\n",
       nullptr,
       x,
       {R"("x": keyword "xattr": expected xattr.user.c=Mw==; got )"}},
      {"a value changed",
       "a\nx xattr.user.a=Mg== xattr.user.b=Mg==\n",
       nullptr,
       x,
       {R"("x": keyword "xattr": expected Mg==; got MQ==)"}},
      {"the names compare decoded",
       "a\nx xattr.user\\056a=MQ== xattr.user.b=Mg==\n",
       nullptr,
       x,
       {}},
      // With xattr listed, a line without xattr pairs means no attributes.
      {"listed: no pair is no attribute",
       "x\na\n",
       &xattr,
       x,
       {R"("x": keyword "xattr": expected ; got xattr.user.a=MQ==)",
        R"("x": keyword "xattr": expected ; got xattr.user.b=Mg==)"}},
      // With every keyword of every line, only a line that lists attributes
      // has a set to compare.
      {"every keyword: no pair compares nothing", "a\nx\n", nullptr, x, {}},
      {"not listed: nothing compared", "a\nx xattr.user.a=MQ==\n", &mode, x, {}},
      {"nochange: nothing compared", "a\nx nochange xattr.user.c=Mw==\n", &xattr, x, {}},
  };
  checkRows(rows);
}

}  // namespace
}  // namespace vellum
