#include "vellum/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixture_tree.h"
#include "testing/privileges.h"
#include "vellum/check.h"
#include "vellum/contents.h"
#include "vellum/creator.h"
#include "vellum/excludes.h"
#include "vellum/io.h"
#include "vellum/keywords.h"
#include "vellum/manifest_writer.h"
#include "vellum/parse.h"
#include "vellum/walk_internal.h"

namespace vellum {
namespace {

using testing::FixtureTree;

std::string manifestText(DirectoryHierarchy& dh) {
  StringWriter w;
  auto [written, err] = dh.WriteTo(w);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(written, static_cast<int64_t>(w.text.size()));
  return w.text;
}

// The manifest text after its header comments, which vary by user, machine
// and time.
std::string body(DirectoryHierarchy& dh) {
  std::string text = manifestText(dh);
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '#') pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

int64_t sizeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

const std::vector<std::string> kTypeOnly = {"type"};

TEST(Walk, WorkedExample) {
  if (!FixtureTree::CanChown()) GTEST_SKIP() << "setting owners 0 and 1000 needs root";
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("data", 0755));
  ASSERT_TRUE(tree.File("data/a", "abc", 0644));
  ASSERT_TRUE(tree.Dir("data/sub", 0755));
  ASSERT_TRUE(tree.File("data/sub/b", "", 0664));
  ASSERT_TRUE(tree.Owner("data", 0, 0));
  ASSERT_TRUE(tree.Owner("data/a", 0, 0));
  ASSERT_TRUE(tree.Owner("data/sub", 1000, 1000));
  ASSERT_TRUE(tree.Owner("data/sub/b", 1000, 1000));

  auto walked =
      Walk(tree.Path("data"), {}, KeywordSet({"size", "type", "uid", "gid", "mode", "nlink"}));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  DirectoryHierarchy& dh = *walked.value();
  ASSERT_EQ(dh.Entries.size(), 16u);

  const char* const kLabels[] = {
      "#          user: ", "#       machine: ", "#          tree: ", "#          date: "};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dh.Entries[i]->Type, EntryType::CommentType);
    EXPECT_EQ(dh.Entries[i]->Raw.rfind(kLabels[i], 0), 0u) << dh.Entries[i]->Raw;
  }
  EXPECT_EQ(dh.Entries[2]->Raw, "#          tree: " + tree.Path("data"));

  // Directory sizes depend on the file system, so they are read back.
  const std::string rootSize = std::to_string(sizeOf(tree.Path("data")));
  const std::string subSize = std::to_string(sizeOf(tree.Path("data/sub")));
  EXPECT_EQ(body(dh),
            "\n"
            "# .\n"
            "/set type=file nlink=1 mode=0664 uid=0 gid=0\n"
            ". size=" +
                rootSize +
                " type=dir mode=0755 nlink=3\n"
                "    a size=3 mode=0644\n"
                "\n"
                "# sub\n"
                "/set type=file nlink=1 mode=0664 uid=1000 gid=1000\n"
                "sub size=" +
                subSize +
                " type=dir mode=0755 nlink=2\n"
                "    b size=0\n"
                "..\n"
                "..\n");

  for (size_t i = 0; i < dh.Entries.size(); ++i) EXPECT_EQ(dh.Entries[i]->Pos, int64_t(i));
  auto at = [&dh](int i) { return dh.Entries[i].get(); };
  struct Links {
    int entry, parent, set, prev;  // -1: none
  } const kLinks[] = {{7, -1, 6, -1}, {8, 7, 6, -1}, {12, 7, 11, 7}, {13, 12, 11, 8}};
  auto ptr = [&at](int i) { return i < 0 ? nullptr : at(i); };
  for (const Links& l : kLinks) {
    EXPECT_EQ(at(l.entry)->Parent, ptr(l.parent)) << l.entry;
    EXPECT_EQ(at(l.entry)->Set, ptr(l.set)) << l.entry;
    EXPECT_EQ(at(l.entry)->Prev, ptr(l.prev)) << l.entry;
  }
  EXPECT_EQ(at(7)->Next, at(12));
  EXPECT_EQ(at(8)->Next, at(13));
}

// Inside a directory: non-directories, then directories, each group in byte
// order; a symbolic link to a directory is listed, not entered.
TEST(Walk, TraversalOrder) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("b", "", 0664));
  ASSERT_TRUE(tree.File("a", "", 0664));
  ASSERT_TRUE(tree.HardLink("a2", "a"));
  ASSERT_TRUE(tree.File("alpha", "", 0664));
  ASSERT_TRUE(tree.File("Zeta", "", 0664));
  ASSERT_TRUE(tree.Fifo("p", 0664));
  ASSERT_TRUE(tree.Socket("s", 0664));
  ASSERT_TRUE(tree.Dir("d", 0755));
  ASSERT_TRUE(tree.File("d/g", "", 0664));
  ASSERT_TRUE(tree.Dir("c", 0755));
  ASSERT_TRUE(tree.Dir("c/x", 0755));
  ASSERT_TRUE(tree.File("c/x/f", "", 0664));
  ASSERT_TRUE(tree.Symlink("ln", "c"));

  auto walked = Walk(tree.root(), {}, KeywordSet({"type", "nlink", "sha256"}));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  const std::string e3b =
      "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(body(*walked.value()),
            "\n"
            "# .\n"
            "/set type=file nlink=1\n"
            ". type=dir nlink=4\n"
            "    Zeta " +
                e3b +
                "\n"
                "    a nlink=2 " +
                e3b +
                "\n"
                "    a2 nlink=2 " +
                e3b +
                "\n"
                "    alpha " +
                e3b +
                "\n"
                "    b " +
                e3b +
                "\n"
                "    ln type=link\n"
                "    p type=fifo\n"
                "    s type=socket\n"
                "\n"
                "# c\n"
                "c type=dir nlink=3\n"
                "\n"
                "# c/x\n"
                "x type=dir nlink=2\n"
                "    f " +
                e3b +
                "\n"
                "..\n"
                "..\n"
                "\n"
                "# d\n"
                "d type=dir nlink=2\n"
                "    g " +
                e3b +
                "\n"
                "..\n"
                "..\n");
}

// Roots of every kind; a symbolic link at the root is not followed.
TEST(Walk, RootKinds) {
  struct Case {
    const char* name;
    std::function<::testing::AssertionResult(FixtureTree&)> make;  // makes "r"
    std::vector<std::string> keywords;
    std::string expected;
  } const cases[] = {
      {"empty directory",
       [](FixtureTree& t) { return t.Dir("r", 0750); },
       {"type", "mode"},
       "\n# .\n/set type=file mode=0664\n. type=dir mode=0750\n..\n"},
      {"regular file",
       [](FixtureTree& t) {
         auto made = t.File("r", "abc", 0600);
         return made ? t.Time("r", 1700000000, 123) : made;
       },
       {"size", "type", "mode", "link", "time"},
       "    r size=3 type=file mode=0600 time=1700000000.000000123\n"},
      // Each content keyword reads the file from its start.
      {"contents read afresh",
       [](FixtureTree& t) { return t.File("r", "abc", 0644); },
       {"sha256", "md5", "cksum"},
       "    r sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
       " md5digest=900150983cd24fb0d6963f7d28e17f72 cksum=1219131554\n"},
      {"symbolic link to a directory",
       [](FixtureTree& t) {
         auto made = t.Dir("d", 0755);
         return made ? t.Symlink("r", "d") : made;
       },
       {"size", "type", "link", "sha256"},
       "    r size=1 type=link link=d\n"},
      {"dangling symbolic link",
       [](FixtureTree& t) { return t.Symlink("r", "../no/where"); },
       {"type", "link"},
       "    r type=link link=../no/where\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    ASSERT_TRUE(c.make(tree));
    auto walked = Walk(tree.Path("r"), {}, KeywordSet(c.keywords));
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    EXPECT_EQ(body(*walked.value()), c.expected);
  }
}

// The error of a walk that fails, with the fixture's path shown as %root.
std::string walkError(const FixtureTree& tree, const std::string& root,
                      const std::vector<std::string>& keywords) {
  auto walked = Walk(root, {}, KeywordSet(keywords));
  if (walked.ok()) return "(no error)";
  std::string text = walked.error().message();
  for (size_t at; (at = text.find(tree.root())) != std::string::npos;) {
    text.replace(at, tree.root().size(), "%root");
  }
  return text;
}

TEST(Walk, Failures) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("f", "", 0644));
  EXPECT_EQ(walkError(tree, tree.Path("gone"), kTypeOnly),
            "lstat %root/gone: No such file or directory");
  // Reported at the root's own line, naming the root exactly as given.
  EXPECT_EQ(walkError(tree, tree.root() + "/", {"size", "tags"}),
            "Unknown keyword \"tags\" for file \"%root/\"");
  // Before any line reaches the sink, the header comments too.
  StringWriter text;
  ManifestWriter lines(text);
  EXPECT_EQ(WalkTo(tree.root(), {}, KeywordSet({"size", "bogus"}), lines).message(),
            "Unknown keyword \"bogus\" for file \"" + tree.root() + "\"");
  EXPECT_EQ(text.text, "");
}

// Names are encoded in the entries; comments show the path as it is.
TEST(Walk, NamesEncodedCommentsPlain) {
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("my dir*\xc3\xa9", 0755));
  ASSERT_TRUE(tree.File("my dir*\xc3\xa9/x y?", "", 0664));
  ASSERT_TRUE(tree.File("back\\slash", "", 0664));
  auto walked = Walk(tree.root(), {}, KeywordSet(kTypeOnly));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(body(*walked.value()),
            "\n"
            "# .\n"
            "/set type=file\n"
            ". type=dir\n"
            "    back\\\\slash \n"
            "\n"
            "# my dir*\xc3\xa9\n"
            "my\\040dir\\052\\303\\251 type=dir\n"
            "    x\\040y\\077 \n"
            "..\n"
            "..\n");
}

// A comment is one line that any mtree reader takes alone: a line break is
// escaped, a backslash that would end the line (and continue it in
// libarchive's reader) is written \134, and a text past the line limit is
// cut.
TEST(Walk, CommentTextStaysOneLine) {
  const std::string longest(kMaxCommentText, 'n');
  struct {
    std::string text, want;
  } cases[] = {
      {"a\nb\rc", "a\\012b\\015c"},
      {"e\\", "e\\134"},
      {"e\\\\", "e\\\\134"},
      {"x\\y/", "x\\y/"},
      {"\\", "\\134"},
      {"", ""},
      {longest + "tail", longest},
      {longest.substr(1) + "\n", longest.substr(1) + "\\012"},
      {longest.substr(1) + "\\\\", longest.substr(1) + "\\134"},
  };
  for (const auto& c : cases) {
    const std::string got = oneLineComment(c.text);
    EXPECT_TRUE(got == c.want) << c.text.substr(0, 20) << " gives " << got.substr(0, 20)
                               << "... of " << got.size() << " bytes";
    const std::string line = "#          tree: " + got + "\n";
    EXPECT_LE(line.size(), kMaxLineLength);
  }
}

// A line break in a directory's name would split its comment.
TEST(Walk, LineBreakInDirectoryName) {
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("a\nb", 0755));
  ASSERT_TRUE(tree.Dir("a\nb/c\rd", 0755));
  ASSERT_TRUE(tree.File("a\nb/c\rd/f", "", 0664));
  auto walked = Walk(tree.root(), {}, KeywordSet(kTypeOnly));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  DirectoryHierarchy& dh = *walked.value();
  const std::string text = body(dh);
  EXPECT_EQ(text,
            "\n"
            "# .\n"
            "/set type=file\n"
            ". type=dir\n"
            "\n"
            "# a\\012b\n"
            "a\\012b type=dir\n"
            "\n"
            "# a\\012b/c\\015d\n"
            "c\\015d type=dir\n"
            "    f \n"
            "..\n"
            "..\n"
            "..\n");

  const std::string whole = manifestText(dh);
  StringReader r(whole);
  auto parsed = ParseSpec(r);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed.value()->Entries.size(), dh.Entries.size());
  for (size_t i = 0; i < dh.Entries.size(); ++i) {
    EXPECT_EQ(parsed.value()->Entries[i]->Type, dh.Entries[i]->Type) << i;
  }
}

// A "/set" line comes with each change of owner that the keyword list
// names, and stays in force after the directory that added it ends. It holds
// only keywords of the list: a manifest claims no value it did not measure.
TEST(Walk, SetLines) {
  if (!FixtureTree::CanChown()) GTEST_SKIP() << "setting owners 0 and 1000 needs root";
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("r", 0755));
  ASSERT_TRUE(tree.Dir("r/a", 0755));
  ASSERT_TRUE(tree.File("r/a/f", "", 0664));
  ASSERT_TRUE(tree.Dir("r/b", 0755));
  ASSERT_TRUE(tree.Dir("r/c", 0700));
  for (const char* p : {"r", "r/c"}) ASSERT_TRUE(tree.Owner(p, 0, 0));
  for (const char* p : {"r/a", "r/a/f"}) ASSERT_TRUE(tree.Owner(p, 1000, 1000));
  ASSERT_TRUE(tree.Owner("r/b", 1000, 0));

  struct Case {
    std::vector<std::string> keywords;
    std::string expected;
  } const cases[] = {
      {{"type", "uid", "gid", "mode"},
       "\n# .\n/set type=file mode=0664 uid=0 gid=0\n. type=dir mode=0755\n"
       "\n# a\n/set type=file mode=0664 uid=1000 gid=1000\na type=dir mode=0755\n    f \n..\n"
       "\n# b\n/set type=file mode=0664 uid=1000 gid=0\nb type=dir mode=0755\n..\n"
       "\n# c\n/set type=file mode=0664 uid=0 gid=0\nc type=dir mode=0700\n..\n"
       "..\n"},
      // Only the group changes from a to b, and the list does not name it.
      {{"type", "uid"},
       "\n# .\n/set type=file uid=0\n. type=dir\n"
       "\n# a\n/set type=file uid=1000\na type=dir\n    f \n..\n"
       "\n# b\nb type=dir\n..\n"
       "\n# c\n/set type=file uid=0\nc type=dir\n..\n"
       "..\n"},
      // Without uid and gid in the list one "/set" serves the whole tree.
      {{"type", "mode"},
       "\n# .\n/set type=file mode=0664\n. type=dir mode=0755\n"
       "\n# a\na type=dir mode=0755\n    f \n..\n"
       "\n# b\nb type=dir mode=0755\n..\n"
       "\n# c\nc type=dir mode=0700\n..\n"
       "..\n"},
      // A "/set" of nothing is not written.
      {{"link"},
       "\n# .\n    . \n\n# a\n    a \n    f \n..\n\n# b\n    b \n..\n\n# c\n    c \n..\n..\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keywords.size());
    auto walked = Walk(tree.Path("r"), {}, KeywordSet(c.keywords));
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    EXPECT_EQ(body(*walked.value()), c.expected);
  }
}

TEST(Walk, Excludes) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("keep", "", 0664));
  ASSERT_TRUE(tree.File("skip", "", 0664));
  ASSERT_TRUE(tree.Dir("skipdir", 0755));
  ASSERT_TRUE(tree.File("skipdir/inner", "", 0664));
  ASSERT_TRUE(tree.Dir("skipdir/deeper", 0755));
  ASSERT_TRUE(tree.Dir("z", 0755));
  ASSERT_TRUE(tree.File("z/skip", "", 0664));
  ASSERT_TRUE(tree.File("z/zz", "", 0664));

  std::vector<std::string> offered;
  std::vector<ExcludeFunc> excludes = {
      [&offered](std::string_view path, const struct stat&) {
        offered.emplace_back(path);
        return false;
      },
      [](std::string_view path, const struct stat& st) {
        return path.ends_with("/skip") && S_ISREG(st.st_mode);
      },
      [](std::string_view path, const struct stat& st) {
        return path.ends_with("/skipdir") && S_ISDIR(st.st_mode);
      },
  };
  // The root is offered as given; the paths below it are joined and cleaned.
  const std::string& r = tree.root();
  auto walked = Walk(r + "//./", excludes, KeywordSet(kTypeOnly));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(body(*walked.value()),
            "\n# .\n/set type=file\n. type=dir\n    keep \n"
            "\n# z\nz type=dir\n    zz \n..\n"
            "..\n");
  EXPECT_EQ(offered, (std::vector<std::string>{r + "//./", r + "/keep", r + "/skip", r + "/skipdir",
                                               r + "/z", r + "/z/skip", r + "/z/zz"}));
}

// Patterns as an excludes file gives them: a name pattern, a path pattern
// (matched against "./" and the path) and a folder, which takes its subtree.
TEST(Walk, ExcludePatterns) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("a.o", "", 0664));
  ASSERT_TRUE(tree.File("keep", "", 0664));
  ASSERT_TRUE(tree.Dir("cache", 0755));
  ASSERT_TRUE(tree.File("cache/inner", "", 0664));
  ASSERT_TRUE(tree.Dir("d", 0755));
  ASSERT_TRUE(tree.File("d/b.o", "", 0664));
  ASSERT_TRUE(tree.File("d/keep", "", 0664));
  ASSERT_TRUE(tree.File("d/gone", "", 0664));
  ASSERT_TRUE(tree.File("gone", "", 0664));  // the path pattern names d/gone only
  const ExcludePatterns patterns = ExcludePatterns::Parse("*.o\n./d/gone# a comment\ncache\n");
  for (size_t workers : {1, 4}) {
    auto walked =
        Walk(tree.root(), {}, KeywordSet(kTypeOnly), {.workers = workers, .excludes = &patterns});
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    EXPECT_EQ(body(*walked.value()),
              "\n# .\n/set type=file\n. type=dir\n    gone \n    keep \n"
              "\n# d\nd type=dir\n    keep \n..\n"
              "..\n");
  }
}

// Runs body in a child process of its own mount namespace (a user namespace
// too when not root), with a tmpfs mounted at mountPoint; the text body
// gives, or "" when mounting is not permitted there.
std::string inMountNamespace(const std::string& mountPoint,
                             const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
    if (::unshare(flags) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0)
      ::_exit(1);
    const std::string text = body();
    (void)!::write(ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// A directory on another file system is written, as an empty one, and not
// entered.
TEST(Walk, OneFileSystem) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("a", "", 0664));
  ASSERT_TRUE(tree.Dir("m", 0755));
  ASSERT_TRUE(tree.Dir("z", 0755));
  ASSERT_TRUE(tree.File("z/f", "", 0664));
  const std::string text = inMountNamespace(tree.Path("m"), [&] {
    std::string out;
    for (const bool one : {true, false}) {
      for (size_t workers : {1, 4}) {
        if (::mkdir((tree.Path("m") + "/inside").c_str(), 0755) != 0 && errno != EEXIST)
          return std::string();
        auto walked = Walk(tree.root(), {}, KeywordSet(kTypeOnly),
                           {.workers = workers, .oneFileSystem = one});
        out += walked.ok() ? body(*walked.value()) : walked.error().message();
        out += "--\n";
      }
    }
    return out;
  });
  if (text.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::string kept =
      "\n# .\n/set type=file\n. type=dir\n    a \n"
      "\n# m\nm type=dir\n..\n"
      "\n# z\nz type=dir\n    f \n..\n"
      "..\n--\n";
  const std::string entered =
      "\n# .\n/set type=file\n. type=dir\n    a \n"
      "\n# m\nm type=dir\n\n# m/inside\ninside type=dir\n..\n..\n"
      "\n# z\nz type=dir\n    f \n..\n"
      "..\n--\n";
  EXPECT_EQ(text, kept + kept + entered + entered);
}

// Far below the root the walk no longer holds every directory open; the
// lines must not change there.
TEST(Walk, DeepTree) {
  constexpr int kDepth = 100;
  FixtureTree tree;
  std::string rel = "d";
  ASSERT_TRUE(tree.Dir(rel, 0755));
  for (int i = 1; i < kDepth; ++i) {
    rel += "/d";
    ASSERT_TRUE(tree.Dir(rel, 0755));
  }
  ASSERT_TRUE(tree.File(rel + "/f", "abc", 0664));
  ASSERT_TRUE(tree.Symlink(rel + "/l", "f"));

  auto walked = Walk(tree.root(), {}, KeywordSet({"type", "size", "link"}));
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  const std::string text = body(*walked.value());
  const std::string bottom = "\n# " + rel +
                             "\nd type=dir size=" + std::to_string(sizeOf(tree.Path(rel))) +
                             "\n    f size=3\n    l type=link size=1 link=f\n..\n";
  EXPECT_NE(text.find(bottom), std::string::npos) << text.substr(text.size() - 300);
  std::string closing;
  for (int i = 0; i <= kDepth; ++i) closing += "..\n";
  EXPECT_TRUE(text.ends_with("\n" + closing)) << text.substr(text.size() - 300);
}

// Every keyword there is, so that each evaluator runs on each object.
std::vector<std::string> allKeywords() {
  std::vector<std::string> names;
  for (const auto& [name, func] : KeywordFuncs()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// A tree of every kind of object, with hard names, contents of a few sizes
// and extended attributes where the file system keeps them.
void fillMixedTree(FixtureTree& tree) {
  ASSERT_TRUE(tree.Dir("d", 0755));
  ASSERT_TRUE(tree.Dir("d/e", 0700));
  ASSERT_TRUE(tree.File("d/e/big", std::string(3 << 20, 'x') + "end", 0644));
  ASSERT_TRUE(tree.File("d/small", "small", 0600));
  ASSERT_TRUE(tree.File("d/empty", "", 0644));
  ASSERT_TRUE(tree.HardLink("d/e/hard", "d/small"));
  ASSERT_TRUE(tree.HardLink("top-hard", "d/small"));
  ASSERT_TRUE(tree.Symlink("link", "d/small"));
  ASSERT_TRUE(tree.Symlink("d/dirlink", "e"));
  ASSERT_TRUE(tree.Fifo("fifo", 0640));
  ASSERT_TRUE(tree.Socket("sock", 0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(tree.Path("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(tree.Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  }
  if (::setxattr(tree.Path("d/small").c_str(), "user.note", "a=b", 3, 0) == 0) {
    ASSERT_EQ(::lsetxattr(tree.Path("d").c_str(), "user.dir", "", 0, 0), 0);
  }
  for (const char* p : {"d/e/big", "d/small", "d/empty", "link", "fifo", "sock", "d/e", "d", ""})
    ASSERT_TRUE(tree.Time(p, 1000000000, 123456789));
}

// 10,000 files in 100 directories, two levels deep, each of its own contents.
void fillWideTree(FixtureTree& tree) {
  for (int d = 0; d < 10; ++d) {
    const std::string top = "t" + std::to_string(d);
    ASSERT_TRUE(tree.Dir(top, 0755));
    for (int s = 0; s < 10; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      ASSERT_TRUE(tree.Dir(dir, 0755));
      for (int f = 0; f < 100; ++f) {
        const int n = (d * 10 + s) * 100 + f;
        ASSERT_TRUE(
            tree.File(dir + "/f" + std::to_string(f), std::string(n % 97, 'a' + n % 26), 0644));
      }
    }
  }
}

// Small directories, as a system's tree has them: 40 nested levels, each
// of a few files, a link and a folder of two files beside the next level.
void fillSmallDirectoriesTree(FixtureTree& tree) {
  std::string dir;
  for (int level = 0; level < 40; ++level) {
    dir += "l" + std::to_string(level) + "/";
    ASSERT_TRUE(tree.Dir(dir, 0755));
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(tree.File(dir + name, name, 0644));
    ASSERT_TRUE(tree.Symlink(dir + "link", "a"));
    ASSERT_TRUE(tree.Dir(dir + "docs", 0755));
    ASSERT_TRUE(tree.File(dir + "docs/readme", "r", 0644));
    ASSERT_TRUE(tree.File(dir + "docs/copying", "c", 0644));
  }
}

// The manifest as WalkTo streams it to a writer.
std::string streamed(const std::string& root, const std::vector<std::string>& keywords,
                     size_t workers) {
  StringWriter text;
  ManifestWriter lines(text);
  Error err = WalkTo(root, {}, KeywordSet(keywords), lines, {.workers = workers});
  EXPECT_TRUE(err.ok()) << err.message();
  size_t pos = 0;  // after the header comments, which hold the time
  while (pos < text.text.size() && text.text[pos] == '#') pos = text.text.find('\n', pos) + 1;
  return text.text.substr(pos);
}

std::string walked(const std::string& root, const std::vector<std::string>& keywords,
                   size_t workers) {
  auto dh = Walk(root, {}, KeywordSet(keywords), {.workers = workers});
  if (!dh.ok()) return "error: " + dh.error().message();
  return body(*dh.value());
}

// One worker does everything on the calling thread, in order: the reference
// that every other number of workers, and the streamed form, must match.
TEST(WalkEngine, SerialParallelAndStreamedManifestsAreTheSame) {
  FixtureTree mixed, wide, small;
  fillMixedTree(mixed);
  fillWideTree(wide);
  fillSmallDirectoriesTree(small);
  const std::vector<std::vector<std::string>> keywordSets = {
      DefaultKeywords, allKeywords(), {"sha256", "md5", "cksum", "sha512digest", "size"}};
  for (const FixtureTree* tree : {&mixed, &wide, &small}) {
    for (const auto& keywords : keywordSets) {
      const std::string serial = walked(tree->root(), keywords, 1);
      ASSERT_EQ(serial.find("error: "), std::string::npos) << serial;
      ASSERT_NE(serial.find("\n..\n"), std::string::npos);
      EXPECT_EQ(streamed(tree->root(), keywords, 1), serial);
      for (size_t workers : {2, 7, 32}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_EQ(walked(tree->root(), keywords, workers), serial);
        EXPECT_EQ(streamed(tree->root(), keywords, workers), serial);
      }
    }
  }
}

// The links of a walked manifest are those a parsed one has.
TEST(WalkEngine, WalkedHierarchyIsLinkedLikeAParsedOne) {
  FixtureTree tree;
  fillMixedTree(tree);
  auto dh = Walk(tree.root(), {}, KeywordSet(DefaultKeywords), {.workers = 4});
  ASSERT_TRUE(dh.ok()) << dh.error().message();
  const std::string manifest = manifestText(*dh.value());
  StringReader text(manifest);
  auto parsed = ParseSpec(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const auto& a = dh.value()->Entries;
  const auto& b = parsed.value()->Entries;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    EXPECT_EQ(a[i]->String(), b[i]->String()) << i;
  }
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->Pos, static_cast<int64_t>(i));
    if (a[i]->Type != EntryType::RelativeType) continue;
    ErrorOr<std::string> pa = a[i]->Path(), pb = b[i]->Path();
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_EQ(pa.value(), pb.value());
    EXPECT_NE(a[i]->Set, nullptr) << pa.value();
  }
}

// Accumulates a hash of the text written, and keeps its end, so that
// manifests of hundreds of megabytes can be compared.
class DigestWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    if (data.starts_with("#  ")) return Error();  // a header comment: it holds the time
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211u;
    tail.append(data);
    if (tail.size() > 1 << 16) tail.erase(0, tail.size() - (1 << 15));
    return Error();
  }
  uint64_t hash = 14695981039346656037u;
  std::string tail;
};

// Makes levels nested directories named name below root through
// descriptors, since their paths are longer than any path call takes, and a
// file and a symbolic link in the bottom one.
void makeDeepTree(const std::string& root, const std::string& name, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i << ": " << strerror(errno);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "abc", 3), 3);
  ::close(f);
  ASSERT_EQ(::symlinkat("f", fd, "l"), 0);
  ::close(fd);
}

// Removes what FixtureTree, which works by path, could not.
void removeDeep(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(WalkEngine, TreesDeeperThanAnyPathAreWalked) {
  struct Case {
    std::string name;
    int levels;
  };
  const std::vector<Case> cases = {{"d", 10000}, {std::string(255, 'n'), 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels");
    FixtureTree tree;
    makeDeepTree(tree.root(), c.name, c.levels);
    uint64_t serialHash = 0;
    for (size_t workers : {1, 8}) {
      DigestWriter text;
      ManifestWriter lines(text);
      Error err = WalkTo(tree.Path(c.name), {}, KeywordSet({"type", "size", "link", "sha256"}),
                         lines, {.workers = workers});
      ASSERT_TRUE(err.ok()) << err.message();
      std::string closing;
      for (int i = 0; i < c.levels; ++i) closing += "..\n";
      const std::string bottom =
          "    f size=3 "
          "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
          "    l type=link size=1 link=f\n" +
          closing;
      EXPECT_TRUE(text.tail.ends_with(bottom)) << text.tail.substr(text.tail.size() - 200);
      if (workers == 1) serialHash = text.hash;
      EXPECT_EQ(text.hash, serialHash);
    }
    removeDeep(tree.Path(c.name));
  }
}

// What the walker writes of a tree whose paths pass 64 KiB (10,000 levels
// of 8-byte names: the comment of the bottom directory is 90 KB long) reads
// back, and the tree validates against it. The manifest (450 MB of
// comments) goes through a pipe, never whole into memory; extras are not
// looked for, their bookkeeping of so deep a tree is not what is tested.
TEST(WalkEngine, ADeepTreeReadsBack) {
  constexpr int kLevels = 10000;
  const std::string name = "level-08";
  FixtureTree tree;
  makeDeepTree(tree.root(), name, kLevels);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Error walked;
  std::thread writer([&] {
    {
      FdWriter out(ends[1], "pipe", 1 << 20);
      ManifestWriter lines(out);
      walked = WalkTo(tree.Path(name), {}, KeywordSet({"type", "size", "link"}), lines);
      if (walked.ok()) walked = out.Flush();
    }
    ::close(ends[1]);
  });
  FdReader in(ends[0], "pipe");
  StreamedValidation v =
      CheckStream(tree.Path(name), in, KeywordSet::All(), {.reportExtra = false});
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(walked.ok()) << walked.message();
  EXPECT_TRUE(v.validation.err.ok()) << v.validation.err.message();
  EXPECT_EQ(v.validation.result.Failures().size(), 0u);
  EXPECT_EQ(v.validation.result.Missing().size(), 0u);
  EXPECT_EQ(v.validation.result.Extra().size(), 0u);
  removeDeep(tree.Path(name));
}

// Removes the object "gone" from every directory as soon as it is listed,
// before it is examined.
void removeGone(int dirFd) {
  (void)::unlinkat(dirFd, "gone", 0);
  (void)::unlinkat(dirFd, "gone", AT_REMOVEDIR);
}

class WalkHooks : public ::testing::Test {
 protected:
  void TearDown() override { walkTestHooks = {}; }
};

TEST_F(WalkHooks, AnObjectGoneBeforeItsLstatIsLeftOut) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("a", "", 0644));
  ASSERT_TRUE(tree.File("gone", "", 0644));
  ASSERT_TRUE(tree.Dir("d", 0755));
  ASSERT_TRUE(tree.Dir("d/gone", 0755));
  ASSERT_TRUE(tree.File("d/z", "", 0644));
  walkTestHooks.listed = removeGone;
  for (size_t workers : {1, 4}) {
    const std::string text = walked(tree.root(), {"type"}, workers);
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;
    EXPECT_NE(text.find("    a \n"), std::string::npos) << text;
    EXPECT_NE(text.find("    z \n"), std::string::npos) << text;
    ASSERT_TRUE(tree.File("gone", "", 0644));
    ASSERT_TRUE(tree.Dir("d/gone", 0755));
  }
}

// What the test hooks do to an object of a known name once its directory
// was examined: the walk meets the change at the object's evaluation.
void swapObjects(int dirFd) {
  if (::unlinkat(dirFd, "link", 0) == 0) {  // a link that becomes a file
    const int fd = ::openat(dirFd, "link", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
  }
  if (::unlinkat(dirFd, "file", 0) == 0) (void)::symlinkat("elsewhere", dirFd, "file");
  if (::unlinkat(dirFd, "fifo", 0) == 0) (void)::mkfifoat(dirFd, "fifo", 0644);
  if (::unlinkat(dirFd, "todir", 0) == 0) (void)::mkdirat(dirFd, "todir", 0755);
  (void)::unlinkat(dirFd, "vanished", 0);
}

struct WalkRun {
  std::string manifest;               // after the header comments
  std::vector<std::string> warnings;  // "path: message", %root for the fixture
  std::string err;
};

WalkRun walkWithWarnings(const FixtureTree& tree, const std::vector<std::string>& keywords,
                         size_t workers) {
  WalkRun run;
  const auto shown = [&](std::string text) {
    for (size_t at; (at = text.find(tree.root())) != std::string::npos;)
      text.replace(at, tree.root().size(), "%root");
    return text;
  };
  WalkOptions options{.workers = workers};
  options.warn = [&](const Warning& w) {
    run.warnings.push_back(w.Path + ": " + shown(w.Message));
  };
  auto dh = Walk(tree.root(), {}, KeywordSet(keywords), options);
  if (!dh.ok()) {
    run.err = dh.error().message();
  } else {
    run.manifest = body(*dh.value());
  }
  return run;
}

// Keeps the run of one worker as serial; a run of more workers must write
// the manifest it wrote.
void expectSerialManifest(const WalkRun& run, size_t workers, WalkRun& serial) {
  if (workers == 1) {
    serial = run;
  } else {
    EXPECT_EQ(run.manifest, serial.manifest);
  }
}

// An object that cannot be read, or changes under the walk, is told as a
// warning in its place; the walk goes on, and writes what it could get of
// it. One that vanishes is left out without a word. Run as an ordinary
// user, with one worker and with many, which must agree.
TEST_F(WalkHooks, PerObjectFaultsAreWarnedAndTheWalkGoesOn) {
  struct Case {
    const char* name;
    std::function<void(FixtureTree&)> make;  // the fault below "m"
    std::vector<std::string> keywords;
    std::vector<std::string> warnings;
    std::vector<std::string> lines;  // in the manifest, among others
    std::string absent;              // not in the manifest
  };
  const std::string kAbc =
      "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::vector<Case> cases = {
      {"an unreadable file",
       [](FixtureTree& t) { ASSERT_TRUE(t.File("m/locked", "abc", 0)); },
       {"type", "size", "sha256"},
       {"m/locked: open %root/m/locked: Permission denied"},
       {"    locked size=3\n"},
       "locked size=3 sha"},
      {"an unreadable folder",
       [](FixtureTree& t) {
         ASSERT_TRUE(t.Dir("m/locked", 0755));
         ASSERT_TRUE(t.File("m/locked/inside", "abc", 0644));
         ASSERT_TRUE(t.Mode("m/locked", 0));
       },
       {"type", "mode"},
       {"m/locked: open %root/m/locked: Permission denied"},
       {"\n# m/locked\nlocked type=dir mode=0\n..\n"},
       "inside"},
      {"a link swapped for a file",
       [](FixtureTree& t) { ASSERT_TRUE(t.Symlink("m/link", "abc")); },
       {"type", "link"},
       {"m/link: readlink %root/m/link: Invalid argument"},
       {"    link \n"},  // a file now, as the "/set" has it
       "link type=link"},
      {"a file swapped for a link",
       [](FixtureTree& t) { ASSERT_TRUE(t.File("m/file", "abc", 0644)); },
       {"type", "size", "sha256"},
       {"m/file: %root/m/file: file changed as we read it"},
       {"    file type=link size=9\n"},
       "file size=3"},
      {"a file swapped for a FIFO",
       [](FixtureTree& t) { ASSERT_TRUE(t.File("m/fifo", "abc", 0644)); },
       {"type", "size", "sha256"},
       {"m/fifo: %root/m/fifo: file changed as we read it"},
       {"    fifo type=fifo size=0\n"},
       "fifo size=3"},
      // A line of type dir would open a directory: the file's line stays.
      {"a file swapped for a folder",
       [](FixtureTree& t) { ASSERT_TRUE(t.File("m/todir", "abc", 0644)); },
       {"type", "size", "sha256"},
       {"m/todir: %root/m/todir: file changed as we read it"},
       {"    todir size=3\n"},
       "# m/todir"},
      {"a vanished file",
       [](FixtureTree& t) { ASSERT_TRUE(t.File("m/vanished", "abc", 0644)); },
       {"type", "size", "sha256"},
       {},
       {},
       "vanished"},
  };
  walkTestHooks.examined = swapObjects;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    ASSERT_TRUE(tree.Mode("", 0777));
    ASSERT_TRUE(tree.File("a", "abc", 0644));
    ASSERT_TRUE(tree.Dir("m", 0777));  // the ordinary user changes what is in it
    c.make(tree);
    ASSERT_TRUE(tree.Dir("z", 0755));
    ASSERT_TRUE(tree.File("z/last", "abc", 0644));
    testing::AsOrdinaryUser([&] {
      WalkRun serial;
      for (size_t workers : {1, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        // The hooks change the tree: set it up again after the first walk.
        if (workers != 1 && c.warnings != std::vector<std::string>{
                                              "m/locked: open %root/m/locked: Permission denied"}) {
          ASSERT_EQ(std::system(("rm -rf '" + tree.Path("m") + "'/*").c_str()), 0);
          c.make(tree);
        }
        WalkRun run = walkWithWarnings(tree, c.keywords, workers);
        ASSERT_EQ(run.err, "");
        EXPECT_EQ(run.warnings, c.warnings);
        for (const std::string& line : c.lines)
          EXPECT_NE(run.manifest.find(line), std::string::npos) << line << "\n" << run.manifest;
        EXPECT_EQ(run.manifest.find(c.absent), std::string::npos) << run.manifest;
        // Complete apart from the object.
        EXPECT_NE(run.manifest.find("\n    a "), std::string::npos) << run.manifest;
        EXPECT_NE(run.manifest.find("\n# z\n"), std::string::npos) << run.manifest;
        EXPECT_NE(run.manifest.find("\n    last "), std::string::npos) << run.manifest;
        expectSerialManifest(run, workers, serial);
      }
    });
  }
}

// What the test hooks do to the directories of known names below one just
// examined, before they are listed: one gains a folder with a file, one
// goes, one becomes a file.
void changeDirectories(int dirFd) {
  if (::mkdirat(dirFd, "grows/sub", 0755) == 0) {
    const int fd = ::openat(dirFd, "grows/sub/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
  }
  (void)::unlinkat(dirFd, "shrinks", AT_REMOVEDIR);
  if (::unlinkat(dirFd, "turns", AT_REMOVEDIR) == 0) {
    const int fd = ::openat(dirFd, "turns", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// Directories with no subdirectories when their parent was examined, that
// change before they are listed, are written as a walk entering each of
// them writes them, with one worker or many.
TEST_F(WalkHooks, DirectoriesChangedAfterTheirParentWasExamined) {
  walkTestHooks.examined = changeDirectories;
  WalkRun serial;
  for (size_t workers : {1, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    FixtureTree tree;
    for (const char* dir : {"grows", "shrinks", "turns", "z"}) ASSERT_TRUE(tree.Dir(dir, 0755));
    ASSERT_TRUE(tree.File("grows/a", "", 0644));
    ASSERT_TRUE(tree.File("z/last", "", 0644));
    WalkRun run = walkWithWarnings(tree, {"type", "mode", "uid", "gid"}, workers);
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(run.warnings, std::vector<std::string>{"turns: open %root/turns: Not a directory"});
    EXPECT_NE(run.manifest.find("\n# grows/sub\nsub type=dir mode=0755\n    f mode=0644\n..\n..\n"),
              std::string::npos)
        << run.manifest;
    EXPECT_EQ(run.manifest.find("shrinks"), std::string::npos) << run.manifest;
    EXPECT_NE(run.manifest.find("\n    turns mode=0644\n"), std::string::npos) << run.manifest;
    expectSerialManifest(run, workers, serial);
  }
}

// A file that grows while it is read never gets a size and a digest of
// different bytes: each line is of one moment, or has no digest.
TEST(Walk, AGrowingFileGetsNoLineOfTwoMoments) {
  FixtureTree tree;
  ASSERT_TRUE(tree.File("log", std::string(4 << 20, 'x'), 0644));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    const int fd = ::open(tree.Path("log").c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      (void)::write(fd, "0123456789abcdef", 16);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(fd);
  });
  for (int i = 0; i < 20; ++i) {
    WalkRun run = walkWithWarnings(tree, {"size", "sha256"}, 1 + i % 2);
    ASSERT_EQ(run.err, "");
    const std::regex line(R"(    log size=(\d+)(?: sha256digest=([0-9a-f]+))?\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.manifest, m, line)) << run.manifest;
    if (!m[2].matched) {
      EXPECT_EQ(run.warnings,
                std::vector<std::string>{"log: %root/log: file changed as we read it"});
      continue;
    }
    // The bytes of that size, which the file still begins with.
    const size_t size = std::stoul(m[1]);
    ContentDigests d({"sha256"});
    ASSERT_TRUE(d.Start().ok());
    std::string prefix = ReadWholeFile(tree.Path("log")).value().substr(0, size);
    ASSERT_EQ(prefix.size(), size);
    ASSERT_TRUE(d.Update(prefix).ok());
    ASSERT_TRUE(d.Finish().ok());
    EXPECT_EQ("sha256digest=" + m[2].str(), d.Pair("sha256"));
  }
  stop = true;
  writer.join();
}

// Restores the working directory and the time zone when a test ends.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    if (const char* tz = std::getenv("TZ")) tz_ = tz;
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    if (tz_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", tz_.c_str(), 1);
    }
    ::tzset();
  }

  static std::string treeLine(std::string_view root) {
    for (const auto& e : signatureEntries(root)) {
      if (e->Raw.rfind("#          tree: ", 0) == 0) return e->Raw.substr(17);
    }
    return "(no tree line)";
  }

 private:
  std::string cwd_;
  std::string tz_;
};

TEST_F(SignatureTest, Tree) {
  FixtureTree tree;
  ASSERT_TRUE(tree.Dir("work", 0755));
  ASSERT_EQ(::chdir(tree.Path("work").c_str()), 0);
  struct Case {
    std::string root, tree;
  } const cases[] = {
      {".", tree.Path("work")},
      {"./", tree.Path("work")},
      {"a/..", tree.Path("work")},
      {"..", tree.root()},
      {"../src", "../src"},
      {"/srv//data/", "/srv/data"},
      {"<user specified tar archive>", "<user specified tar archive>"},
      {"odd\nname\r", "odd\\012name\\015"},
  };
  for (const Case& c : cases) EXPECT_EQ(treeLine(c.root), c.tree) << c.root;
}

TEST_F(SignatureTest, Lines) {
  ::setenv("TZ", "XYZ-5:30", 1);  // far from UTC, so that local time shows
  ::tzset();
  const std::time_t before = std::time(nullptr);
  auto entries = signatureEntries("/srv");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e->Type, EntryType::CommentType);
    EXPECT_TRUE(e->Name.empty() && e->Keywords.empty() && e->Parent == nullptr);
  }

  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(entries[0]->Raw, std::string("#          user: ") + pw->pw_name);
  EXPECT_EQ(entries[1]->Raw, std::string("#       machine: ") + host);
  EXPECT_EQ(entries[2]->Raw, "#          tree: /srv");

  static const std::regex date(
      "#          date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([1-9][0-9]?) "
      "([0-9]{2}):([0-9]{2}):([0-9]{2}) ([0-9]{4})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(entries[3]->Raw, m, date)) << entries[3]->Raw;
  // The fields read back as local time must give the current time.
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string days = "SunMonTueWedThuFriSat";
  struct tm tm = {};
  tm.tm_mon = static_cast<int>(months.find(m[2].str()) / 3);
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  tm.tm_year = std::stoi(m[7].str()) - 1900;
  tm.tm_isdst = -1;
  const std::time_t shown = std::mktime(&tm);
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);
  EXPECT_EQ(tm.tm_wday, static_cast<int>(days.find(m[1].str()) / 3));
}

// A user id without an account loses only the user line.
TEST_F(SignatureTest, UnknownUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as a user without an account needs root";
  const uid_t unknown = 54321;
  if (::getpwuid(unknown) != nullptr) GTEST_SKIP() << "uid 54321 has an account here";
  EXPECT_EXIT(
      {
        if (::setuid(unknown) != 0) ::_exit(2);
        auto entries = signatureEntries("/srv");
        bool machineFirst =
            entries.size() == 3 && entries[0]->Raw.rfind("#       machine: ", 0) == 0;
        ::_exit(machineFirst ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellum
