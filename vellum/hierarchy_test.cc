/*
 * Pins down how entries and whole hierarchies turn into mtree text, and which keyword names are
 * collected from them. The first tests build entries by hand with makeEntry, so the line format
 * and WriteTo are checked apart from the parser. The later ones start from manifest text; the
 * round trips chain parse and write and compare the text or, through summary, the entries.
 */
#include "vellum/hierarchy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vellum/io.h"
#include "vellum/parse.h"

namespace vellum {
namespace {

using T = EntryType;

// Leaves Pos and Parent alone, so a test that writes a hierarchy sets Pos itself, through the
// pointer Append returns.
std::unique_ptr<Entry> makeEntry(T type, std::string name, std::vector<std::string> keywords = {},
                                 std::string raw = "") {
  auto e = std::make_unique<Entry>();
  e->Type = type;
  e->Name = std::move(name);
  e->Keywords = std::move(keywords);
  e->Raw = std::move(raw);
  return e;
}

// Where a line is put together from name and keywords, a space follows the name even if no keyword
// does. A comment with neither Raw nor name thus gives five blanks: four of indent and that one.
TEST(EntryString, Lines) {
  struct {
    std::unique_ptr<Entry> e;
    std::string want;
  } cases[] = {
      {makeEntry(T::SignatureType, "", {}, "#mtree"), "#mtree"},
      {makeEntry(T::RelativeType, "x", {"size=1"}, "  # raw wins"), "  # raw wins"},
      {makeEntry(T::RelativeType, "file", {"size=1", "mode=0644"}), "    file size=1 mode=0644"},
      {makeEntry(T::RelativeType, "file", {"size=1", "mode=0644", "type=dir"}),
       "file size=1 mode=0644 type=dir"},
      // Only the exact text type=dir moves a line to the first column.
      {makeEntry(T::RelativeType, "d", {"type.x=dir"}), "    d type.x=dir"},
      {makeEntry(T::RelativeType, "d", {"type=dirx"}), "    d type=dirx"},
      {makeEntry(T::RelativeType, "plain"), "    plain "},
      {makeEntry(T::FullType, "a/b"), "a/b "},
      {makeEntry(T::FullType, "a/b", {"type=file"}), "a/b type=file"},
      {makeEntry(T::SpecialType, "/unset"), "/unset "},
      {makeEntry(T::SpecialType, "/set", {"uid=0", "gid=0"}), "/set uid=0 gid=0"},
      {makeEntry(T::DotDotType, ".."), ".."},
      {makeEntry(T::DotDotType, "", {}, ".. # back"), ".. # back"},
      {makeEntry(T::BlankType, "ignored", {"ignored"}), ""},
      // Comments without Raw fall to the indented form.
      {makeEntry(T::CommentType, ""), "     "},
      {makeEntry(T::SignatureType, "n", {"k"}), "    n k"},
      // Names are written as stored.
      {makeEntry(T::RelativeType, "a\\040b", {"link=x y"}), "    a\\040b link=x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e->String(), c.want) << String(c.e->Type);
}

// Records each write; fails the one numbered failAt (1-based), if set.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(int failAt = 0) : failAt_(failAt) {}
  Error Write(std::string_view data) override {
    // The count goes up before the comparison, so the default failAt of 0 matches no write. A
    // failed write is counted in calls but leaves nothing in writes.
    if (++calls == failAt_) return Error::Sys("write", "/dev/full", ENOSPC);
    writes.emplace_back(data);
    return Error();
  }
  int calls = 0;
  std::vector<std::string> writes;

 private:
  int failAt_;
};

TEST(WriteTo, SortsByPosAndWritesOneLinePerWrite) {
  DirectoryHierarchy dh;
  const std::pair<int64_t, const char*> entries[] = {{2, "c"}, {0, "a"}, {1, "b"}};
  for (const auto& [pos, name] : entries) {
    dh.Append(makeEntry(T::RelativeType, name, {"size=1"}))->Pos = pos;
  }
  // Taken while "c" is still first. The sort moves the unique_ptrs, not the entries, so this
  // address must turn up again at index 2.
  Entry* c = dh.Entries[0].get();
  RecordingWriter w;
  auto [n, err] = dh.WriteTo(w);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(w.writes,
            (std::vector<std::string>{"    a size=1\n", "    b size=1\n", "    c size=1\n"}));
  // Each line is 13 bytes: 4 of indent, 1 of name, 1 space, 6 of "size=1" and the line feed.
  EXPECT_EQ(n, 3 * 13);
  ASSERT_EQ(dh.Entries.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(dh.Entries[i]->Pos, i);
  EXPECT_EQ(dh.Entries[2].get(), c);  // the same entry, moved in the list
}

TEST(WriteTo, EmptyHierarchyWritesNothing) {
  DirectoryHierarchy dh;
  RecordingWriter w;
  auto [n, err] = dh.WriteTo(w);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(w.calls, 0);
}

TEST(WriteTo, BlankAndSignatureLines) {
  DirectoryHierarchy dh;
  dh.Append(makeEntry(T::SignatureType, "", {}, "#mtree"))->Pos = 0;
  dh.Append(makeEntry(T::BlankType, ""))->Pos = 1;
  StringWriter w;
  auto [n, err] = dh.WriteTo(w);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(w.text, "#mtree\n\n");
  EXPECT_EQ(n, 8);
}

TEST(WriteTo, StopsAtTheFirstFailedWrite) {
  DirectoryHierarchy dh;
  const char* const names[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; ++i) dh.Append(makeEntry(T::RelativeType, names[i]))->Pos = i;
  RecordingWriter w(3);
  auto [n, err] = dh.WriteTo(w);
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
  EXPECT_EQ(err.code(), Error::Code::kSystem);
  // Only the two lines written before the failure count, 9 bytes each, so n is 18.
  EXPECT_EQ(n, static_cast<int64_t>(std::string("    one \n    two \n").size()));
  EXPECT_EQ(w.calls, 3);  // nothing after the failure
}

// In the first case "/set" gives type, uid and gid, then "." adds mode and "a" adds size; the
// repeated type is dropped. A name ends at its first dot or "=", so both xattr keywords count as
// xattr, and ".x=1" and "=2" share one empty name.
TEST(CollectUsedKeywords, Cases) {
  struct {
    std::string manifest;
    std::vector<std::string> want;
  } cases[] = {
      {"/set type=file uid=0 gid=0\n. type=dir mode=0755\n    a size=1 type=file\n",
       {"type", "uid", "gid", "mode", "size"}},
      {"f xattr.user.foo=YmFy xattr.user.bar=eA==\n", {"xattr"}},
      {"/unset uid\n# gid=0\n", {}},
      // Bare words by name, each once.
      {"f ignore nochange\ng size=1 ignore optional.x\n",
       {"ignore", "nochange", "size", "optional"}},
      {"a/b sha256=x\n    c .x=1 =2\n", {"sha256", ""}},
      {"# only comments\n#mtree\n\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    StringReader r(c.manifest);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = ParseSpec(r);
    ASSERT_TRUE(dh.ok());
    std::optional<std::vector<std::string>> got = CollectUsedKeywords(dh.value().get());
    ASSERT_TRUE(got.has_value()) << c.manifest;
    EXPECT_EQ(*got, c.want) << c.manifest;
  }
  // A null hierarchy gives nullopt, while one that uses no keywords gives an empty vector, as in
  // the cases above.
  EXPECT_FALSE(CollectUsedKeywords(nullptr).has_value());
}

// A failed parse marks the test failed but still returns an empty hierarchy, so that callers can
// dereference the result.
std::unique_ptr<DirectoryHierarchy> parse(std::string_view text) {
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = ParseSpec(r);
  EXPECT_TRUE(dh.ok()) << dh.error().message();
  return dh.ok() ? std::move(dh).value() : std::make_unique<DirectoryHierarchy>();
}

std::string write(DirectoryHierarchy& dh) {
  StringWriter w;
  auto [n, err] = dh.WriteTo(w);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(n, static_cast<int64_t>(w.text.size()));
  return w.text;
}

// Kind, name, keywords, Raw and the parent's position of every entry.
std::vector<std::string> summary(const DirectoryHierarchy& dh) {
  std::vector<std::string> out;
  for (const auto& e : dh.Entries) {
    std::string s = std::string(String(e->Type)) + " [" + e->Name + "] [" + e->Raw + "]";
    for (const std::string& kw : e->Keywords) s += " " + kw;
    // Two parses give entries at different addresses, so a parent is identified by its Pos, which
    // can be compared between them.
    s += " parent=" + (e->Parent ? std::to_string(e->Parent->Pos) : std::string("none"));
    out.push_back(s);
  }
  return out;
}

// Carriage returns go, a continued "/set" becomes one line, "./a//b" becomes "a/b", and a tab or
// no-break space after a name becomes one space. The line of blanks leaves nothing, but the empty
// line stays, and "last" gains a line feed.
TEST(RoundTrip, WrittenTextIsNormalised) {
  const std::string input =
      "#mtree v2.0\r\n"
      "  # indented comment \\\n"
      "   \t\n"
      "/set type=file \\\n"
      "  uid=0\n"
      ". type=dir\n"
      "  ./a//b   size=1\n"
      "file\tmode=0644\r\n"
      "sub\u00a0type=dir\n"
      "\n"
      "..  # up\n"
      "/unset\n"
      "last";
  auto dh = parse(input);
  EXPECT_EQ(write(*dh),
            "#mtree v2.0\n"
            "  # indented comment \\\n"
            "/set type=file uid=0\n"
            ". type=dir\n"
            "a/b size=1\n"
            "    file mode=0644\n"
            "sub type=dir\n"
            "\n"
            "..  # up\n"
            "/unset \n"
            "    last \n");
}

TEST(RoundTrip, ParseWriteParseKeepsTheEntries) {
  const std::string input =
      "#mtree v2.0\n"
      "# user: root\n"
      "\n"
      "/set type=file uid=0 gid=0 mode=0644 nlink=1\n"
      ". type=dir mode=0755 time=1700000000.000000000\n"
      "    README size=1024 sha256digest=00ff link=../x xattr.user.a=YQ== ignore\n"
      "    with\\040space size=0\n"
      "bin type=dir mode=0755\n"
      "    ls size=10 \\\n"
      "       mode=0755\n"
      "lib type.x=dir\n"
      "    libc.so type=link link=libc.so.6\n"
      "..\n"
      "..\n"
      "\tdeep/er/path type=dir\n"
      "    inside size=3\r\n"
      "/unset gid\n"
      "  # trailing comment\n"
      ".. extra words\n"
      "./norm//alised/ type=file\n"
      "a/.. x=1\n"
      "tail";
  auto first = parse(input);
  const std::string written = write(*first);
  auto second = parse(written);
  // The first text may differ from the input, so the input is not compared with it. What must hold
  // is that parsing it gives the same entries and parents, and that writing those again changes no
  // byte.
  EXPECT_EQ(summary(*second), summary(*first));
  EXPECT_EQ(write(*second), written);
}

}  // namespace
}  // namespace vellum
