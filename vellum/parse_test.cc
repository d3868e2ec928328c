/*
 * Checks ParseSpec by turning the parsed hierarchy and a hand-written list of expected entries
 * into strings of one format and comparing the two lists. parse reads a text into a hierarchy,
 * describe flattens either side, and runCases joins them for tables of titled rows. Paths, length
 * limits, refusals and read errors are checked outside the tables, on Entry::Path or on the error
 * that ParseSpec returns. ChunkReader hands the parser its input in random pieces, or ends it with
 * an error, to exercise the line buffer more than the grammar.
 */
#include "vellum/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vellum/io.h"

namespace vellum {
namespace {

using T = EntryType;

// What one parsed entry should hold; parent is the Pos of the parent, -1 for none.
struct Want {
  T type;
  // Empty for signature, comment, blank and ".." lines, which the parser stores as raw text
  // without splitting off a name.
  std::string name;
  std::vector<std::string> keywords = {};
  // The whole line, indentation included, for signature, comment and ".." entries. File and
  // special entries keep their fields instead, so it stays empty for them.
  std::string raw = {};
  // Pos counts from 0 over the whole expected list, comments, blanks and special lines included,
  // so a row put in front of a directory shifts the numbers that refer to it. Entries other than
  // files get no parent, even inside a directory.
  int parent = -1;
};

// The brackets and the "|" make empty parts and stray spaces visible in a failure. A file a with
// size=1 inside entry 0 ends in "name=[a] keywords=[size=1] raw=[] parent=0".
std::string describe(T type, const std::string& name, const std::vector<std::string>& keywords,
                     const std::string& raw, int64_t parent) {
  std::string s(String(type));
  s += " name=[" + name + "] keywords=[";
  for (size_t i = 0; i < keywords.size(); ++i) s += (i > 0 ? "|" : "") + keywords[i];
  s += "] raw=[" + raw + "] parent=" + std::to_string(parent);
  return s;
}

// Besides flattening, this checks what the strings leave out, so a table row also fails when a
// position or a link is wrong. The checks are EXPECTs because a fatal ASSERT returns without a
// value and can't be used in a function that returns one.
std::vector<std::string> describe(const DirectoryHierarchy& dh) {
  std::vector<std::string> out;
  for (size_t i = 0; i < dh.Entries.size(); ++i) {
    const Entry& e = *dh.Entries[i];
    // Parents are compared by Pos, and the tables give them as indexes into the list; the two mean
    // the same only while this holds.
    EXPECT_EQ(e.Pos, static_cast<int64_t>(i)) << "Pos of entry " << i;
    EXPECT_TRUE(e.Children.empty() && e.Prev == nullptr && e.Next == nullptr && e.Set == nullptr)
        << "links the parser leaves empty, entry " << i;
    out.push_back(describe(e.Type, e.Name, e.Keywords, e.Raw, e.Parent ? e.Parent->Pos : -1));
  }
  return out;
}

// Goes through the same formatter as the parsed side, so a difference between the lists is one of
// content, not of layout.
std::vector<std::string> describe(const std::vector<Want>& want) {
  std::vector<std::string> out;
  for (const Want& w : want) out.push_back(describe(w.type, w.name, w.keywords, w.raw, w.parent));
  return out;
}

// On a failed parse this records the failure and returns an empty hierarchy, not null, so callers
// can dereference the result at once. A caller that indexes Entries still has to assert the size
// first.
std::unique_ptr<DirectoryHierarchy> parse(std::string_view text) {
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(r);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? std::move(got).value() : std::make_unique<DirectoryHierarchy>();
}

struct ParseCase {
  std::string title;
  std::string input;
  std::vector<Want> want;
};

void runCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // The rows share one EXPECT_EQ, so without the title in the trace a failure wouldn't tell
    // which row it belongs to. A failing row doesn't stop the ones after it.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(describe(*parse(c.input)), describe(c.want));
  }
}

// The rows follow the order in which parseLine tries the kinds: "#mtree" after spaces and tabs,
// then "#", then an empty line, then "..", and last the lines that can be continued. So "# #mtree"
// is a comment, and a comment that ends in a backslash keeps it. An empty line makes a blank
// entry, while one of white space makes none.
TEST(ParseSpec, LineKinds) {
  // "/foo" shows the path of a name written from "/": cleaned with a "." in front it becomes
  // "foo", and since that has lost its slash, "./" is added. "/usr/bin" becomes "usr/bin" and
  // needs no prefix. "/set/" is no directive because the comparison is with the exact field
  // "/set".
  runCases({
      {"signature and root",
       "#mtree\n. type=dir\n",
       {{T::SignatureType, "", {}, "#mtree"}, {T::RelativeType, ".", {"type=dir"}}}},
      {"indented signature", "\t #mtree v2.0\n", {{T::SignatureType, "", {}, "\t #mtree v2.0"}}},
      {"indented comment keeps its indentation",
       "  # a comment \\\n",
       {{T::CommentType, "", {}, "  # a comment \\"}}},
      {"#mtree not at the start is a comment",
       "# #mtree\n",
       {{T::CommentType, "", {}, "# #mtree"}}},
      {"blank", "\n", {{T::BlankType, "", {}, ""}}},
      {"white space only is skipped",
       "a\n \t  \nb\n",
       {{T::RelativeType, "a", {}}, {T::RelativeType, "b", {}}}},
      {"special", "/set type=file uid=0\n", {{T::SpecialType, "/set", {"type=file", "uid=0"}}}},
      {"special without keywords", "/unset\n", {{T::SpecialType, "/unset", {}}}},
      {"special fields as written", "/set   a  a\n", {{T::SpecialType, "/set", {"a", "a"}}}},
      // Only "/set" and "/unset" are directives; other names are paths.
      {"a slash in the first column is a full entry", "/foo a\n", {{T::FullType, "./foo", {"a"}}}},
      {"indented slash is a full entry",
       "  /usr/bin type=file\n",
       {{T::FullType, "usr/bin", {"type=file"}}}},
      {"indented /set and /unset are special",
       "    /set type=file\n\t/unset uid\n",
       {{T::SpecialType, "/set", {"type=file"}}, {T::SpecialType, "/unset", {"uid"}}}},
      {"an indented name that only begins with /set is a full entry",
       "  /setx a=1\n  /set/ b=1\n",
       {{T::FullType, "./setx", {"a=1"}}, {T::FullType, "./set", {"b=1"}}}},
      {"dot-dot keeps its line",
       "d type=dir\n.. # back\n",
       {{T::RelativeType, "d", {"type=dir"}}, {T::DotDotType, "", {}, ".. # back"}}},
      {"indented dot-dot",
       "d type=dir\n \t..\n",
       {{T::RelativeType, "d", {"type=dir"}}, {T::DotDotType, "", {}, " \t.."}}},
      {"a # field ends the pairs",
       "    a size=1 # note mode=0644\n",
       {{T::RelativeType, "a", {"size=1"}}}},
      {"a field that begins with # does too",
       "a size=1 #mode=0644 uid=0\n",
       {{T::RelativeType, "a", {"size=1"}}}},
      {"a # inside a field is kept", "a x#y=1\n", {{T::RelativeType, "a", {"x#y=1"}}}},
      {"the pairs of a special line end at # too",
       "/set uid=0 # gid=0\n",
       {{T::SpecialType, "/set", {"uid=0"}}}},
      {"a name is kept although it begins with #", "\u00a0#x # y\n", {{T::RelativeType, "#x", {}}}},
      {"fields stay as written",
       "x size=1 size=2 bare =v .a=b\n",
       {{T::RelativeType, "x", {"size=1", "size=2", "bare", "=v", ".a=b"}}}},
      {"names are not decoded", "a\\040b\n", {{T::RelativeType, "a\\040b", {}}}},
      {"empty input", "", {}},
  });
}

// A name written with a "/" is full; cleaning keeps it one, "./" in front
// where the cleaned path has no "/" of its own.
TEST(ParseSpec, NameCleaning) {
  // Whether a name is full is decided on the field as written, before cleaning. "a/.." cleans to
  // "." and is stored as "./."; "a/../.." cleans to ".." and is stored as "./.."; "//" cleans to
  // "/", then to ".", and ends as "./." too. "../x" still has a slash after cleaning and gets no
  // prefix, and "..a" never had one.
  runCases({
      {"./a", "./a type=file\n", {{T::FullType, "./a", {"type=file"}}}},
      {"a/../b/", "a/../b/ type=file\n", {{T::FullType, "./b", {"type=file"}}}},
      {"a/", "a/\n", {{T::FullType, "./a", {}}}},
      {"./", "./ type=dir\n", {{T::FullType, "./.", {"type=dir"}}}},
      {"./.", "./.\n", {{T::FullType, "./.", {}}}},
      {"a/..", "a/..\n", {{T::FullType, "./.", {}}}},
      {"a/../..", "a/../..\n", {{T::FullType, "./..", {}}}},
      {"./a/b", "./a/b\n", {{T::FullType, "a/b", {}}}},
      {"a//b", "a//b\n", {{T::FullType, "a/b", {}}}},
      {"../x", "../x\n", {{T::FullType, "../x", {}}}},
      {"indented //", " //\n", {{T::FullType, "./.", {}}}},
      {"a plain name stays relative", "..a\n", {{T::RelativeType, "..a", {}}}},
  });
}

// Full entries keep their kind and path when written and read again.
TEST(ParseSpec, FullEntriesReadBackAsFull) {
  auto first = parse("./ type=dir\n./a type=file\na/.. type=dir\n./d/x\\#y type=file\n");
  StringWriter w;
  ASSERT_TRUE(first->WriteTo(w).second.ok());
  // Names are written as stored, so "./" and "a/.." both come out as "./.", and "./d/x\#y" loses
  // its "./" because another slash remains. Were "./a" written as "a", the second parse would make
  // it a relative entry.
  EXPECT_EQ(w.text, "./. type=dir\n./a type=file\n./. type=dir\nd/x\\#y type=file\n");
  auto second = parse(w.text);
  std::vector<std::string> paths;
  for (const auto& e : second->Entries) {
    EXPECT_EQ(e->Type, T::FullType) << e->Name;
    ErrorOr<std::string> p = e->Path();
    ASSERT_TRUE(p.ok()) << p.error().message();
    paths.push_back(p.value());
  }
  // Path drops the leading "./" and decodes the escape, so "d/x\#y" gives "d/x#y", while the
  // stored name keeps the backslash.
  EXPECT_EQ(paths, (std::vector<std::string>{".", "a", ".", "d/x#y"}));
}

// A carriage return belongs to the line end only when a line feed follows it, and then just one is
// dropped: "#c\r\r\n" leaves "#c\r", and "#a\r" at the end of the input stays whole. After the
// last line feed no bytes are left, which is the end of the input and not another blank line.
TEST(ParseSpec, LineEnds) {
  runCases({
      {"CRLF",
       "#c\r\nfoo size=1\r\n",
       {{T::CommentType, "", {}, "#c"}, {T::RelativeType, "foo", {"size=1"}}}},
      {"CR-LF blank line", "\r\n", {{T::BlankType, "", {}, ""}}},
      {"only one CR is part of the line end", "#c\r\r\n", {{T::CommentType, "", {}, "#c\r"}}},
      {"CR inside a line", "#a\rb\n", {{T::CommentType, "", {}, "#a\rb"}}},
      {"last line without line feed",
       "#a\nb",
       {{T::CommentType, "", {}, "#a"}, {T::RelativeType, "b", {}}}},
      {"CR of a last line without line feed", "#a\r", {{T::CommentType, "", {}, "#a\r"}}},
      {"final line feed starts no line",
       "\n\n",
       {{T::BlankType, "", {}, ""}, {T::BlankType, "", {}, ""}}},
  });
}

// Each round removes one backslash, appends the next physical line and looks at the end again. A
// line ending in two backslashes before "b" therefore keeps one, giving "a\b", and three at the
// end of the input vanish in three rounds that append nothing. The comment is cut after joining,
// so a "#" field on the first line also drops the pairs of the second.
TEST(ParseSpec, Continuation) {
  // A continued line swallows the next one before its kind is looked at: the ".." after "foo \"
  // becomes a keyword and closes nothing, so d stays open until the second "..". A logical line
  // that ends up empty makes no entry, not even a blank one.
  runCases({
      {"keywords on the next line",
       "foo size=1 \\\n   mode=0644\nbar\n",
       {{T::RelativeType, "foo", {"size=1", "mode=0644"}}, {T::RelativeType, "bar", {}}}},
      {"joined without a separator",
       "foo\\\nbar size=1\n",
       {{T::RelativeType, "foobar", {"size=1"}}}},
      {"special line",
       "/set type=file uid=0 \\\n    gid=0\n",
       {{T::SpecialType, "/set", {"type=file", "uid=0", "gid=0"}}}},
      {"over several lines", "a \\\nb \\\nc\n", {{T::RelativeType, "a", {"b", "c"}}}},
      {"the next line is taken whatever it is",
       "d type=dir\nfoo \\\n..\n..\n",
       {{T::RelativeType, "d", {"type=dir"}},
        {T::RelativeType, "foo", {".."}, "", 0},
        {T::DotDotType, "", {}, ".."}}},
      {"a # field ends the pairs of the logical line",
       "foo a=1 # \\\nb=1\nbar\n",
       {{T::RelativeType, "foo", {"a=1"}}, {T::RelativeType, "bar", {}}}},
      {"an indented /set that continuation completes",
       "  /se\\\nt type=dir\n",
       {{T::SpecialType, "/set", {"type=dir"}}}},
      {"a doubled backslash continues too", "f a\\\\\nb\n", {{T::RelativeType, "f", {"a\\b"}}}},
      {"continued with a CRLF line", "f \\\r\nx=1\r\n", {{T::RelativeType, "f", {"x=1"}}}},
      {"at the end backslashes just go", "f a\\\\\\", {{T::RelativeType, "f", {"a"}}}},
      {"only a backslash, then the end", "a\n\\", {{T::RelativeType, "a", {}}}},
      {"only a backslash, then an empty line", "\\\n\nb\n", {{T::RelativeType, "b", {}}}},
      {"only a backslash, then white space", "\\\n \t\n", {}},
      {"a comment is not continued",
       "# c \\\nfoo\n",
       {{T::CommentType, "", {}, "# c \\"}, {T::RelativeType, "foo", {}}}},
      {"a dot-dot line is not continued",
       ". type=dir\n.. \\\nfoo\n",
       {{T::RelativeType, ".", {"type=dir"}},
        {T::DotDotType, "", {}, ".. \\"},
        {T::RelativeType, "foo", {}}}},
      {"a first field ..\\ is no dot-dot", "..\\\nx\n", {{T::RelativeType, "..x", {}}}},
  });
}

TEST(ParseSpec, WhiteSpace) {
  // Indentation before "#" is limited to spaces and tabs, so a no-break space in front of "#x"
  // makes it a name; the field splitter then drops that space. The literals with control
  // characters are split before "b" because a hex escape in C++ would take that letter as another
  // digit. A lone \xc2 before a space is half a character and stays in the name.
  runCases({
      {"vertical tab and form feed", "a\vb\fc\n", {{T::RelativeType, "a", {"b", "c"}}}},
      {"no-break and ideographic space", "a\u00a0b\u3000c\n", {{T::RelativeType, "a", {"b", "c"}}}},
      {"a no-break space is not indentation", "\u00a0#x y\n", {{T::RelativeType, "#x", {"y"}}}},
      {"a line of Unicode spaces is skipped", "\u2003\u00a0\n", {}},
      {"control characters that are not white space",
       "a\x1c\x1d\x1e\x1f"
       "b\n",
       {{T::RelativeType,
         "a\x1c\x1d\x1e\x1f"
         "b",
         {}}}},
      {"invalid UTF-8 is not white space",
       "a\xc2 \xa0\xe2\x80\n",
       {{T::RelativeType, "a\xc2", {"\xa0\xe2\x80"}}}},
  });
}

TEST(ParseSpec, EveryUnicodeWhiteSpaceSplits) {
  // These are the 25 code points that have the Unicode White_Space property.
  const std::string spaces[] = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string& sp : spaces) {
    if (sp == "\n") continue;  // ends the line instead
    // The second copy sits at the end of the line to show that trailing white space adds no empty
    // field. For "\r" that copy is removed as part of the line end, and the first one still has to
    // split the fields.
    auto dh = parse("a" + sp + "b" + sp + "\n");
    ASSERT_EQ(dh->Entries.size(), 1u);
    EXPECT_EQ(dh->Entries[0]->Name, "a") << "white space " << testing::PrintToString(sp);
    EXPECT_EQ(dh->Entries[0]->Keywords, std::vector<std::string>{"b"});
  }
  // Neighbours of white-space characters that are not white space themselves.
  const std::string others[] = {"\u0084", "\u00a1", "\u1681", "\u167f", "\u200b",  "\u2027",
                                "\u202a", "\u202e", "\u2030", "\u205e", "\u2060",  "\u3001",
                                "\u2fff", "\u180e", "\ufeff", "\xc2",   "\xe2\x80"};
  // "\xc2" and "\xe2\x80" are the first bytes of U+00A0 and U+2000 without the last one, so
  // matching on a prefix would fail here. U+200B, U+180E and U+FEFF are invisible but don't have
  // the White_Space property.
  for (const std::string& o : others) {
    auto dh = parse("a" + o + "b\n");
    ASSERT_EQ(dh->Entries.size(), 1u);
    EXPECT_EQ(dh->Entries[0]->Name, "a" + o + "b") << testing::PrintToString(o);
  }
}

// In the first row "." is entry 0 and b is entry 2, so c has parent 2; the ".." is entry 4 and
// goes back to the parent of b, which gives d parent 0. A full entry takes the open directory as
// its parent but never becomes it: z after "x/y type=dir" has parent 0, not 1. A "types" pair
// doesn't count as a type, while "type.x" does, because the keyword ends at the dot.
TEST(ParseSpec, DirectoryStructure) {
  runCases({
      {"relative directories",
       ". type=dir\n    a type=file\nb type=dir\n    c type=file\n..\n    d type=file\n",
       {{T::RelativeType, ".", {"type=dir"}},
        {T::RelativeType, "a", {"type=file"}, "", 0},
        {T::RelativeType, "b", {"type=dir"}, "", 0},
        {T::RelativeType, "c", {"type=file"}, "", 2},
        {T::DotDotType, "", {}, ".."},
        {T::RelativeType, "d", {"type=file"}, "", 0}}},
      {"a full directory is not the current directory",
       "a type=dir\nx/y type=dir\n    z type=file\n./b type=dir\nc\n",
       {{T::RelativeType, "a", {"type=dir"}},
        {T::FullType, "x/y", {"type=dir"}, "", 0},
        {T::RelativeType, "z", {"type=file"}, "", 0},
        {T::FullType, "./b", {"type=dir"}, "", 0},
        {T::RelativeType, "c", {}, "", 0}}},
      {"what full entries list after a directory stays in it",
       ". type=dir\n./d type=dir\n./d/f type=file\n./e type=file\n",
       {{T::RelativeType, ".", {"type=dir"}},
        {T::FullType, "./d", {"type=dir"}, "", 0},
        {T::FullType, "d/f", {"type=file"}, "", 0},
        {T::FullType, "./e", {"type=file"}, "", 0}}},
      {"a line after the root's dot-dot is at the top again",
       ". type=dir\na type=dir\n..\n..\nb\n",
       {{T::RelativeType, ".", {"type=dir"}},
        {T::RelativeType, "a", {"type=dir"}, "", 0},
        {T::DotDotType, "", {}, ".."},
        {T::DotDotType, "", {}, ".."},
        {T::RelativeType, "b", {}}}},
      {"a directory's parent is the directory before it",
       "a type=dir\nb type=dir\nc\n..\nd\n",
       {{T::RelativeType, "a", {"type=dir"}},
        {T::RelativeType, "b", {"type=dir"}, "", 0},
        {T::RelativeType, "c", {}, "", 1},
        {T::DotDotType, "", {}, ".."},
        {T::RelativeType, "d", {}, "", 0}}},
      {"a keyword suffix still makes a directory",
       "a type.x=dir\nb\n",
       {{T::RelativeType, "a", {"type.x=dir"}}, {T::RelativeType, "b", {}, "", 0}}},
      {"other values of type do not",
       "a type=dirx types=dir type=Dir xtype=dir\nb\n",
       {{T::RelativeType, "a", {"type=dirx", "types=dir", "type=Dir", "xtype=dir"}},
        {T::RelativeType, "b", {}}}},
      // The first type pair is the one the checks compare.
      {"the first type pair decides",
       "a type=dir type=file\nb type=file type=dir\nc\n",
       {{T::RelativeType, "a", {"type=dir", "type=file"}},
        {T::RelativeType, "b", {"type=file", "type=dir"}, "", 0},
        {T::RelativeType, "c", {}, "", 0}}},
      {"a commented-out type=dir does not make a directory",
       "a # type=dir\nb\n",
       {{T::RelativeType, "a", {}}, {T::RelativeType, "b", {}}}},
      {"skipped lines change nothing",
       "a type=dir\n   \n\\\n\nb\n",
       {{T::RelativeType, "a", {"type=dir"}}, {T::RelativeType, "b", {}, "", 0}}},
      {"special and comment lines have no parent",
       "a type=dir\n/set uid=0\n# c\n\nb\n",
       {{T::RelativeType, "a", {"type=dir"}},
        {T::SpecialType, "/set", {"uid=0"}},
        {T::CommentType, "", {}, "# c"},
        {T::BlankType, "", {}, ""},
        {T::RelativeType, "b", {}, "", 0}}},
  });
}

// Whether an entry without a type pair of its own is a directory is up to
// the "/set" lines in force.
TEST(ParseSpec, SetInForceOpensDirectories) {
  // In the first row the "/set" is entry 0, a is entry 1 and opens a directory through it, and so
  // b has parent 1. No ".." follows, as input that ends with directories open is no error. In
  // "/set # type=dir" the comment is dropped before the line is applied, so no type comes into
  // force.
  runCases({
      {"type=dir in force",
       "/set type=dir\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}, "", 1}}},
      {"an entry's own type wins",
       "/set type=dir\na type=file\nb type=link\nc type.x=file\nd\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::RelativeType, "a", {"type=file"}},
        {T::RelativeType, "b", {"type=link"}},
        {T::RelativeType, "c", {"type.x=file"}},
        {T::RelativeType, "d", {}}}},
      {"and opens a directory under type=file in force",
       "/set type=file\na type=dir\nb\n",
       {{T::SpecialType, "/set", {"type=file"}},
        {T::RelativeType, "a", {"type=dir"}},
        {T::RelativeType, "b", {}, "", 1}}},
      // "/set" lines add up, as the checks read them.
      {"a /set without type keeps the type in force",
       "/set type=dir\n/set uid=0\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/set", {"uid=0"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}, "", 2}}},
      {"a later /set type replaces it",
       "/set type=dir\n/set type=file uid=0\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/set", {"type=file", "uid=0"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}}}},
      {"/unset type clears it",
       "/set type=dir\n/unset uid type\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/unset", {"uid", "type"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}}}},
      {"/unset all clears it",
       "/set type=dir\n/unset all\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/unset", {"all"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}}}},
      {"/unset of another keyword keeps it",
       "/set type=dir\n/unset uid\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/unset", {"uid"}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}, "", 2}}},
      {"a bare /unset clears it",
       "/set type=dir\n/unset\na\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::SpecialType, "/unset", {}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}}}},
      {"other lines do not set it",
       "/other type=dir\n/set # type=dir\na\nb\n",
       {{T::FullType, "./other", {"type=dir"}},
        {T::SpecialType, "/set", {}},
        {T::RelativeType, "a", {}},
        {T::RelativeType, "b", {}}}},
      {"full entries do not open directories under it",
       "/set type=dir\n./a\nb\n",
       {{T::SpecialType, "/set", {"type=dir"}},
        {T::FullType, "./a", {}},
        {T::RelativeType, "b", {}}}},
  });
}

// A base-system manifest in the style of NetBSD's BSD.root.dist: bare names
// nested by the "/set" in force, indented "/set" lines, comment fields.
TEST(ParseSpec, BaseSystemManifest) {
  // MAKEDEV needs no ".." because the "/set type=file" inside dev covers it, while pts opens a
  // directory by its own type. The "/set type=dir" before the end of dev matters to the lines
  // after it: a ".." doesn't restore earlier pairs, so without it etc would be a file. After
  // "/unset type" in var, run and lock depend on their own pairs.
  auto dh = parse(
      "#\t$NetBSD: BSD.root.dist $\n"
      "\n"
      "/set type=dir uname=root gname=wheel mode=0755\n"
      ".\n"
      "altroot\n"
      "..\n"
      "dev  # device nodes\n"
      "    /set type=file mode=0555\n"
      "    MAKEDEV\n"
      "    MAKEDEV.local mode=0644\n"
      "    pts type=dir\n"
      "    ..\n"
      "    /set type=dir mode=0755\n"
      "..\n"
      "etc\n"
      "    mtree\n"
      "    ..\n"
      "    rc.d mode=0755\n"
      "    ..\n"
      "..\n"
      "var\n"
      "    /unset type\n"
      "    run type=dir\n"
      "    ..\n"
      "    lock type=file\n"
      "..\n"
      "..\n"
      "usr\n");
  std::vector<std::string> paths;
  for (const auto& e : dh->Entries) {
    // Special, comment, blank and ".." entries name no file, so they have no path to collect.
    if (e->Type != T::RelativeType && e->Type != T::FullType) continue;
    EXPECT_EQ(e->Type, T::RelativeType) << e->Name;
    ErrorOr<std::string> p = e->Path();
    ASSERT_TRUE(p.ok()) << p.error().message();
    paths.push_back(p.value());
  }
  // The last ".." closes ".", so usr has no parent, yet its path looks like that of altroot, which
  // has one: "." adds nothing to a path. A missing or extra ".." inside dev or var would show up
  // as a wrong prefix here.
  EXPECT_EQ(paths, (std::vector<std::string>{".", "altroot", "dev", "dev/MAKEDEV",
                                             "dev/MAKEDEV.local", "dev/pts", "etc", "etc/mtree",
                                             "etc/rc.d", "var", "var/run", "var/lock", "usr"}));
}

TEST(ParseSpec, PathsFollowTheDirectories) {
  auto dh = parse(
      ". type=dir\n    a type=file\nb type=dir\n    c type=file\n..\n    d type=file\n"
      "x/y type=dir\n    z type=file\n");
  std::vector<std::string> paths;
  for (const auto& e : dh->Entries) {
    if (e->Type != T::RelativeType && e->Type != T::FullType) continue;
    ErrorOr<std::string> p = e->Path();
    ASSERT_TRUE(p.ok()) << p.error().message();
    paths.push_back(p.value());
  }
  // z follows "x/y type=dir" but isn't inside it, since a full entry opens no directory; its path
  // is "z", under ".".
  EXPECT_EQ(paths, (std::vector<std::string>{".", "a", "b", "b/c", "d", "x/y", "z"}));
}

// A comment line of exactly n bytes before its line end.
std::string commentOf(size_t n) { return "#" + std::string(n - 1, 'x'); }

TEST(ParseSpec, LineLengthLimit) {
  constexpr size_t kMax = kMaxLineLength;
  // The limit counts the line end: kMax - 1 bytes and "\n" make exactly kMax and pass, and "\r\n"
  // leaves room for kMax - 2. A last line without an end may use the whole limit. With 200000
  // bytes too many the line exceeds even the fully grown buffer, kMax plus 64 KiB, so it is
  // refused before its line feed has been read.
  struct {
    size_t length;  // of the line without its line end
    std::string end;
    bool ok;
  } cases[] = {
      {kMax - 1, "\n", true},       {kMax, "\n", false}, {kMax - 2, "\r\n", true},
      {kMax - 1, "\r\n", false},    {kMax, "", true},    {kMax + 1, "", false},
      {kMax + 200000, "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes and " << testing::PrintToString(c.end));
    const std::string line = commentOf(c.length);
    // A line without a line end is the last one.
    const std::string text = "#first\n" + line + c.end + (c.end.empty() ? "" : "after\n");
    StringReader r(text);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(r);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      const auto& entries = got.value()->Entries;
      // The third entry is "after", which shows that reading goes on correctly behind a line of
      // the greatest length.
      ASSERT_EQ(entries.size(), c.end.empty() ? 2u : 3u);
      EXPECT_EQ(entries[1]->Raw, line);
    } else {
      // The refused line isn't counted yet when the message is made, so the reader adds one to the
      // single line it has given. 16777216 is 16 << 20.
      EXPECT_EQ(got.error().message(), "line 2: line too long (more than 16777216 bytes)");
    }
  }
}

TEST(ParseSpec, ContinuationLinesHaveTheLimitToo) {
  // The second line is one byte over the limit once its line feed is counted. The error comes from
  // the line reader and so names the physical line, 2, whereas a bad name is reported at the line
  // where the logical line starts.
  const std::string text = "foo \\\n" + std::string(kMaxLineLength, 'a') + "\n";
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "line 2: line too long (more than 16777216 bytes)");
}

TEST(ParseSpec, LogicalLinesMayExceedTheLimit) {
  std::string text = "f";
  // The first line takes kMaxLineLength - 5 bytes with its line feed and the second one less, so
  // both pass, although joined they reach almost twice the limit. The joined text is held in a
  // string of its own, not in the reader's buffer.
  for (int i = 0; i < 2; ++i) text += " " + std::string(kMaxLineLength - 10, 'k') + " \\\n";
  // The added line feed makes an empty line, which ends the continuation of the second line.
  auto dh = parse(text + "\n");
  ASSERT_EQ(dh->Entries.size(), 1u);
  EXPECT_EQ(dh->Entries[0]->Keywords.size(), 2u);
}

// What no writer of a tree means is refused with the line it is on, by
// ParseSpec and by the scan for the keywords used alike: a ".." with no
// directory open, and a name that holds a NUL byte or an escape of one
// (no file name can; decoded, "top\000junk" would end as "top").
TEST(ParseSpec, RefusesWhatNoTreeHolds) {
  struct {
    const char* what;
    // A std::string, since one text contains a NUL byte and is built with its length of 11; taken
    // as a C string it would end after "a".
    std::string text;
    std::string error;
  } cases[] = {
      {"dot-dot first", "#mtree\n..\n", R"(line 2: ".." past the root)"},
      {"dot-dot after the root's", ". type=dir\n    a\nd type=dir\n..\n..\n   ..\n",
       R"(line 6: ".." past the root)"},
      {"dot-dot after a full directory, which opens none", ". type=dir\n./d type=dir\n..\n..\n",
       R"(line 4: ".." past the root)"},
      {"dot-dot after a file", "a type=file\n..\n", R"(line 2: ".." past the root)"},
      {"dot-dot counted after a continued line", "d \\\n type=dir\n..\n..\n",
       R"(line 4: ".." past the root)"},
      {"escaped NUL", ". type=dir\n    top\\000junk size=1\n",
       R"(line 2: bad name "top\\000junk": it holds a NUL byte)"},
      {"control escape of NUL", "a\\^@b\n", R"(line 1: bad name "a\\^@b": it holds a NUL byte)"},
      {"NUL byte", std::string("a\0b size=1\n", 11),
       R"(line 1: bad name "a\x00b": it holds a NUL byte)"},
      {"NUL in a full path", "#\n\n./d/\\0 type=file\n",
       R"(line 3: bad name "./d/\\0": it holds a NUL byte)"},
      {"the line a continued name starts on", "\nx\\\n\\000 size=1\n",
       R"(line 2: bad name "x\\000": it holds a NUL byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringReader whole(c.text);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(whole);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    StringReader scanned(c.text);
    // This scan makes no entries and follows the structure by its count of open directories alone,
    // so the count has to go up and down exactly as in a full parse.
    ErrorOr<std::vector<std::string>> used = UsedKeywords(scanned);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error().message(), c.error);
  }
  // Escapes that only look like it, and a NUL in a value, are no NUL names.
  auto dh = parse(". type=dir\n    a\\1001 link=x\\000\n    b\\\\000\n..\n");
  // "\100" is octal for "@", so the first name reads "a@1", and "\\000" is an escaped backslash
  // followed by three plain zeros. Values aren't checked for NUL, which lets link=x\000 through.
  // The entries are the directory, two files and the "..".
  ASSERT_EQ(dh->Entries.size(), 4u);
}

// Hands out the text in chunks of random size, and then, if set, an error.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, unsigned seed, size_t maxChunk, Error fail = Error())
      : text_(std::move(text)), rng_(seed), maxChunk_(maxChunk), fail_(std::move(fail)) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // The error comes only once the text has been handed out, in place of the 0 that means the end
    // of the input.
    if (pos_ == text_.size()) {
      if (!fail_.ok()) return fail_;
      return size_t{0};
    }
    // The leading 1 keeps the count above zero while text remains, as a read of 0 bytes would end
    // the parse early. With maxChunk_ 3 the random part gives 1 to 3.
    size_t take = std::min({n, text_.size() - pos_, 1 + rng_() % maxChunk_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  // Seeded by the caller, so a given text, seed and sequence of reads is cut at the same places on
  // each run.
  std::mt19937 rng_;
  size_t maxChunk_;
  Error fail_;
};

// A varied manifest of about size bytes, with long lines here and there.
std::string variedManifest(size_t size) {
  // The loop below refers to some of these by index, so a new line belongs at the end. "x/y\"
  // joins with the next line to "x/yz", a full name that opens nothing despite type=dir. The long
  // line fills 65536 bytes with its line feed, and the longer one exceeds the reader's first
  // buffer of 256 KiB and makes it grow.
  const std::string lines[] = {
      "#mtree v2.0\n",
      "  # indented comment\n",
      "\n",
      ". type=dir mode=0755\n",
      "    file size=12 mode=0644 sha256digest=" + std::string(64, 'e') + "\r\n",
      "sub type=dir\n",
      "/set type=file uid=0 \\\n    gid=0\n",
      "..\n",
      "   \t \n",
      "x/y\\\nz type=dir\n",
      "long " + std::string(65530, 'L') + "\n",
      "longer " + std::string(300000, 'L') + "\n",
      "nbsp\u00a0kw=1\n",
  };
  // Lines 3 and 5 open a directory, 7 closes one: only an open one.
  std::string text;
  std::mt19937 rng(99);
  int open = 0;
  // Whole lines are added, so the text may run past size by up to the longest of them, about
  // 300000 bytes. The fixed seed gives the same text for the same size.
  while (text.size() < size) {
    const size_t i = rng() % std::size(lines);
    // Another line is drawn instead, because a ".." with nothing open would make the parse fail.
    if (i == 7 && open == 0) continue;
    open += i == 3 || i == 5 ? 1 : i == 7 ? -1 : 0;
    text += lines[i];
  }
  return text;
}

TEST(ParseSpec, ChunkedReadsGiveTheSameEntries) {
  const std::string text = variedManifest(3 << 20);
  const std::vector<std::string> want = describe(*parse(text));
  // The largest chunks can fill the room the reader offers, while the smaller ones leave lines in
  // pieces, so a line has to be put together over several reads and scanning resumed where it
  // stopped.
  for (size_t maxChunk : {size_t{1} << 20, size_t{65537}, size_t{4093}}) {
    ChunkReader r(text, 5, maxChunk);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared with == so that a mismatch reports the chunk limit and not two lists holding lines
    // of up to 300000 bytes.
    EXPECT_TRUE(describe(*got.value()) == want) << "chunks up to " << maxChunk;
  }
  // Pieces of 1 to 3 bytes can separate "\r" from "\n", a backslash from its line feed and the two
  // bytes of the no-break space. The cut at 300000 may fall inside a line, which is harmless as
  // both sides parse the same cut text.
  ChunkReader bytewise(text.substr(0, 300000), 5, 3);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(bytewise);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(describe(*got.value()), describe(*parse(text.substr(0, 300000))));
}

TEST(ParseSpec, ReadErrorIsReturnedUnchanged) {
  const Error fail = Error::Sys("read", "/srv/spec", EIO);
  // Fails after whole lines, in the middle of a line, and in a continuation.
  const std::vector<std::string> texts = {"#mtree\n. type=dir\n", "#mtree\n. type", "foo \\\n",
                                          variedManifest(500000)};
  for (const std::string& text : texts) {
    // The unfinished ". type" must not be taken for a last line: the reader accepts a line without
    // a line feed only after a read of 0 bytes, and here an error comes instead. For "foo \" the
    // error arises while the continuation asks for its next line.
    ChunkReader r(text, 1, 777, fail);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> got = ParseSpec(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), Error::Code::kSystem);
    // No "line N:" is put in front, unlike the errors the parser makes itself, so a caller can
    // tell a failed read from a bad manifest by code and text.
    EXPECT_EQ(got.error().message(), "read /srv/spec: Input/output error");
  }
}

}  // namespace
}  // namespace vellum
