/*
 * Pins down, byte for byte, the text that FormatReport and WriteEntryLines make of a Result. The
 * tests fill small Results through the Add calls and compare the output with literals, so order,
 * escaping and line ends count as much as the values. Entries are local objects joined by raw
 * pointers: their links must be set before they are added, because the path and the JSON text are
 * made during that call.
 */
#include "vellum/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellum {
namespace {

TEST(ReportTest, KnowsExactlyFourFormats) {
  // One failure is on record, so an empty report below can only come from the unknown name, not
  // from an empty result.
  Result r;
  (void)r.AddFailure({"a", "size", "0", "1"});
  for (const char* name : {"bsd", "json", "ndjson", "path"})
    EXPECT_TRUE(IsReportFormat(name)) << name;
  // Names match exactly: neither another case ("BSD") nor a near name ("jsonl") is taken.
  for (const char* name : {"BSD", "", "xml", "jsonl"}) {
    EXPECT_FALSE(IsReportFormat(name)) << name;
    EXPECT_EQ(FormatReport(name, r), "") << name;
  }
}

// No name or value can break a line: bsd quotes the path and the keyword
// and escapes the unprintable bytes of values (printable text, UTF-8 and
// the manifest's own escapes stay); path writes names encoded.
TEST(ReportTest, FormatsEachFailureInOrder) {
  Result r;
  // The second failure has an empty Got, so its bsd line ends in "got " with the space. The third
  // gives its length, 2, because a string made from the bare literal would stop at the NUL.
  for (const Failure& f :
       std::vector<Failure>{{"etc/a b", "size", "0", "12"},
                            {"q\"\n", "link", "x", ""},
                            {"v", "size", std::string("6\0", 2), "\x1b[2J\r\xff\xc2\x85"},
                            {"w", "link", "caf\xc3\xa9\\040x", "a b"}})
    EXPECT_TRUE(r.AddFailure(f).ok());
  // The bsd and path formats tell of failures alone: this entry is both extra and missing, yet it
  // must show up in neither text.
  Entry ignored;
  ignored.Name = "ignored";
  EXPECT_TRUE(r.AddExtra(ignored).ok());
  EXPECT_TRUE(r.AddMissing(ignored).ok());
  // The same newline in a path comes out as \n in bsd, which quotes, and as \012 in path, which
  // encodes. Bytes c2 85 are valid UTF-8 but a control character, so they are escaped as \302\205,
  // while the printable c3 a9 stays.
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"bsd",
       "\"etc/a b\": keyword \"size\": expected 0; got 12\n"
       "\"q\\\"\\n\": keyword \"link\": expected x; got \n"
       "\"v\": keyword \"size\": expected 6\\000; got \\033[2J\\015\\377\\302\\205\n"
       "\"w\": keyword \"link\": expected caf\xc3\xa9\\040x; got a b\n"},
      {"path", "etc/a\\040b\nq\"\\012\nv\nw\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatReport(c.format, r), c.want) << c.format;
}

// The extra and missing lines name each entry by its path, encoded.
TEST(ReportTest, EntryLinesAreEncoded) {
  // Names are held encoded, so "a\\012b" is a backslash and three digits, not a newline. "b\\q" is
  // no valid escape, which makes the path of bad fail.
  Entry dir, file, bad;
  dir.Name = "a\\012b";
  file.Name = "in\\040x";
  file.Parent = &dir;
  bad.Name = "b\\q";
  Result r;
  for (const Entry* e : {&dir, &file}) EXPECT_TRUE(r.AddExtra(*e).ok());
  // Adding bad succeeds, since its path error is stored with the record and comes out only when
  // the lines are written. It stands between file and dir to show that the lines before it are
  // written and dir's missing line is not.
  for (const Entry* e : {&file, &bad, &dir}) EXPECT_TRUE(r.AddMissing(*e).ok());
  StringWriter out;
  EXPECT_EQ(WriteEntryLines(r, false, out).message(), R"(failed to decode: "b\\q")");
  EXPECT_EQ(out.text,
            "a\\012b extra\na\\012b/in\\040x extra\n"
            "a\\012b/in\\040x missing\n");
}

// One object per line, the warnings among the changes where they were met;
// paths encoded as names, so that every byte survives.
TEST(ReportTest, NDJSONInterleavesWarningsAndEncodesPaths) {
  Result r;
  // The last member of each warning, 0, 2 and 3, agrees with the number of failures added before
  // it.
  const Failure failures[] = {
      {"a b", "size", "0", "12"}, {".", "mode", "0755", "0700"}, {"c", "uid", "1", "0"}};
  (void)r.AddWarning({"locked", "open tree/locked: Permission denied", 0});
  (void)r.AddFailure(failures[0]);
  (void)r.AddFailure(failures[1]);
  (void)r.AddWarning({"d/\xff\n", "tree/d/\xff\n: file changed as we read it", 2});
  (void)r.AddFailure(failures[2]);
  (void)r.AddWarning({"z", "open tree/z: Permission denied", 3});
  EXPECT_EQ(FormatReport("ndjson", r),
            R"({"path":"locked","kind":"warning","message":"open tree/locked: Permission denied"})"
            "\n"
            R"({"path":"a\\040b","kind":"changed","keyword":"size","expected":"0","got":"12"})"
            "\n"
            R"({"path":".","kind":"changed","keyword":"mode","expected":"0755","got":"0700"})"
            "\n"
            R"({"path":"d/\\377\\012","kind":"warning","message":"tree/d/)"
            "\xEF\xBF\xBD"  // the message is text: a byte that is no UTF-8 is replaced
            R"(\n: file changed as we read it"})"
            "\n"
            R"({"path":"c","kind":"changed","keyword":"uid","expected":"1","got":"0"})"
            "\n"
            R"({"path":"z","kind":"warning","message":"open tree/z: Permission denied"})"
            "\n");
  // With nothing to tell there is no output at all, not even a newline.
  EXPECT_EQ(FormatReport("ndjson", Result()), "");

  Entry dir, file;
  dir.Name = "a\\012b";
  file.Name = "in\\040x";
  file.Parent = &dir;
  Result entries;
  for (const Entry* e : {&dir, &file}) EXPECT_TRUE(entries.AddMissing(*e).ok());
  StringWriter out;
  // With true, each entry becomes a JSON object instead of a plain line. The backslash of an
  // encoded name is then doubled, as JSON requires.
  EXPECT_TRUE(WriteEntryLines(entries, true, out).ok());
  EXPECT_EQ(out.text, R"({"path":"a\\012b","kind":"missing"})"
                      "\n"
                      R"({"path":"a\\012b/in\\040x","kind":"missing"})"
                      "\n");
}

// Without missing or extra entries the object has no "missing" or "extra" key, whereas "failures"
// is written even when empty, as the linked entries test shows.
TEST(ReportTest, JSONOfFailuresOnly) {
  Result r;
  (void)r.AddFailure({"a", "size", "0", "12"});
  (void)r.AddFailure({"b", "uid", "1", "0"});
  EXPECT_EQ(FormatReport("json", r),
            R"({"failures":[{"path":"a","keyword":"size","expected":"0","got":"12"},)"
            R"({"path":"b","keyword":"uid","expected":"1","got":"0"}]})"
            "\n");
}

TEST(ReportTest, JSONEscapesMarkupAndInvalidText) {
  Result r;
  (void)r.AddFailure({"<a>&\xff", "size", "0", "1"});
  EXPECT_EQ(FormatReport("json", r),
            "{\"failures\":[{\"path\":\"\\u003ca\\u003e\\u0026\xEF\xBF\xBD\","
            "\"keyword\":\"size\",\"expected\":\"0\",\"got\":\"1\"}]}\n");
}

// The JSON text of e with every link and Children null.
std::string unlinked(int pos, std::string_view raw, std::string_view name,
                     std::string_view keywords, int type) {
  // The arguments go in without escaping, so they must already be valid JSON text; keywords brings
  // its own quotes, as in "uid=0".
  return R"({"Parent":null,"Children":null,"Prev":null,"Next":null,"Set":null,"Pos":)" +
         std::to_string(pos) + R"(,"Raw":")" + std::string(raw) + R"(","Name":")" +
         std::string(name) + R"(","Keywords":[)" + std::string(keywords) + R"(],"Type":)" +
         std::to_string(type) + "}";
}

Entry entry(int64_t pos, std::string raw, std::string name, std::vector<std::string> keywords,
            EntryType type) {
  Entry e;
  e.Pos = pos;
  e.Raw = std::move(raw);
  e.Name = std::move(name);
  e.Keywords = std::move(keywords);
  e.Type = type;
  return e;
}

TEST(ReportTest, JSONOfLinkedEntriesStaysFinite) {
  // An archive directory d with one file x: d lists x, x names d as parent.
  Entry set = entry(1, "", "/set", {"uid=0"}, EntryType::SpecialType);
  Entry rootComment = entry(2, "# .", "", {}, EntryType::CommentType);
  Entry root = entry(3, "", ".", {"type=dir"}, EntryType::RelativeType);
  Entry dComment = entry(5, "# d", "", {}, EntryType::CommentType);
  Entry d = entry(6, "", "d", {"type=dir"}, EntryType::RelativeType);
  Entry x = entry(7, "", "x", {"size=1"}, EntryType::RelativeType);
  // These links of root must not show in the output: root is reached only as the parent of d, and
  // a linked entry is written with its own links null.
  root.Prev = &rootComment;
  root.Children = {&x, &d};
  d.Parent = &root;
  d.Children = {&x};
  d.Prev = &dComment;
  d.Set = &set;
  x.Parent = &d;
  x.Set = &set;
  // A manifest entry that the archive lacks.
  Entry manifestRoot = entry(1, "", ".", {"type=dir"}, EntryType::RelativeType);
  Entry missing = entry(2, "", "zz", {}, EntryType::RelativeType);
  missing.Parent = &manifestRoot;

  Result r;
  // The entries go in as missing, x, d, and the report puts "missing" before "extra", with x
  // before d as they were added.
  EXPECT_TRUE(r.AddMissing(missing).ok());
  EXPECT_TRUE(r.AddExtra(x).ok());
  EXPECT_TRUE(r.AddExtra(d).ok());
  const std::string set1 = unlinked(1, "", "/set", R"("uid=0")", 3);
  // Only the direct links of a reported entry are followed, which breaks the cycle between d and
  // x: x shows d as its Parent with null Children, and d shows x among its Children with a null
  // Parent.
  const std::string want =
      R"({"failures":[],"missing":[)"
      R"({"Parent":{"Parent":null,"Children":null,"Prev":null,"Next":null,"Set":null,)"
      R"("Pos":1,"Raw":"","Name":".","Keywords":["type=dir"],"Type":4},)"
      R"("Children":null,"Prev":null,"Next":null,"Set":null,"Pos":2,"Raw":"","Name":"zz",)"
      R"("Keywords":[],"Type":4}],"extra":[)"
      R"({"Parent":)" +
      unlinked(6, "", "d", R"("type=dir")", 4) + R"(,"Children":null,"Prev":null,"Next":null,)" +
      R"("Set":)" + set1 + R"(,"Pos":7,"Raw":"","Name":"x","Keywords":["size=1"],"Type":4},)" +
      R"({"Parent":)" + unlinked(3, "", ".", R"("type=dir")", 4) + R"(,"Children":[)" +
      unlinked(7, "", "x", R"("size=1")", 4) + R"(],"Prev":)" + unlinked(5, "# d", "", "", 2) +
      R"(,"Next":null,"Set":)" + set1 +
      R"(,"Pos":6,"Raw":"","Name":"d","Keywords":["type=dir"],"Type":4}]})" + "\n";
  EXPECT_EQ(FormatReport("json", r), want);
}

}  // namespace
}  // namespace vellum
