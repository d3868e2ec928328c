/*
 * Checks that tar archives become exact mtree manifests, and that broken ones become exact errors.
 * Archives are built in memory and go down two paths: through a Streamer, which passes the bytes
 * on to its caller while it builds the tree, and through ReadTarManifest, which reads the input
 * itself. For the first path, stream() runs the needed order of calls (Read until 0 or a failure,
 * Close, Hierarchy) and keeps the outcome in a Streamed, whose text without signature comments is
 * compared whole. Several tests run both paths and expect equal text. The fixture points TMPDIR at
 * a fresh directory for each test, so a temporary file left behind fails it.
 */
#include "vellum/tar.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "vellum/check.h"
#include "vellum/cksum.h"
#include "vellum/excludes.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"

namespace vellum {
namespace {

using testing::Dir;
using testing::File;
using ::testing::HasSubstr;
using testing::Linked;
using ::testing::MatchesRegex;
using testing::Member;
using testing::Owned;

// Hands out its data in pieces of at most chunk bytes, as a pipe or a slow
// file would, and counts what was taken. With failsAtEnd, the first read
// after the data fails; later ones report the end.
class ChunkReader : public Reader {
 public:
  // A chunk of 0 would make the first Read return 0, which callers take for the end of the input,
  // so chunk must be positive.
  ChunkReader(std::string data, size_t chunk, bool failsAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), failsAtEnd_(failsAtEnd) {}
  // Keeps to the Reader contract the tests rely on: a positive count for data, 0 for the end, an
  // Error for a failure. With 1300 bytes, a chunk of 100 and a large buffer it gives thirteen
  // reads of 100 bytes, then the failure if one was asked for, then 0.
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // The failure waits until the last byte is out. With empty data that is true at once, so the
    // very first read fails.
    if (failsAtEnd_ && taken == data_.size()) {
      // Cleared before returning, so the next call falls through to the copy below, which then
      // takes 0 bytes and so reports a plain end.
      failsAtEnd_ = false;
      return Error::Msg("input broke");
    }
    // The third bound keeps the copy inside data_ and becomes 0 once all of it is taken, which
    // doubles as the end mark.
    const size_t take = std::min({n, chunk_, data_.size() - taken});
    std::copy_n(data_.data() + taken, take, buf);
    taken += take;
    return take;
  }
  // Public so that a test can see how far into the input the code under test has read.
  size_t taken = 0;
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t chunk_;
  bool failsAtEnd_;
};

// What the tool's sequence gives: read to the end, Close, Hierarchy.
struct Streamed {
  // Held by pointer because the streamer reads from this very object: the ChunkReader keeps its
  // address when the Streamed is moved.
  std::unique_ptr<ChunkReader> input;
  std::unique_ptr<Streamer> streamer;  // keeps the tree behind dh alive
  // A default Error counts as success and has an empty message, so error() gives "" for a run in
  // which nothing failed.
  Error readErr;
  Error hierarchyErr;
  // Borrowed from the streamer, and null when Hierarchy failed.
  DirectoryHierarchy* dh = nullptr;
  size_t reads = 0;

  // The text WriteTo gives, less the signature comments at its top.
  std::string manifest() const {
    // A failed run also gives the empty text, and so does a tree with everything excluded. Tests
    // therefore check error() before they compare manifests.
    if (dh == nullptr) return "";
    StringWriter w;
    dh->WriteTo(w);
    // Each leading comment entry is written as one line, so one newline is skipped per entry. The
    // blank line that follows the signature is not a comment entry and ends the loop, which is why
    // expected manifests begin with "\n# .".
    size_t start = 0;
    for (size_t i = 0; i < dh->Entries.size() && dh->Entries[i]->Type == EntryType::CommentType;
         ++i)
      start = w.text.find('\n', start) + 1;
    return w.text.substr(start);
  }
  // The error the caller meets first.
  std::string error() const { return !readErr.ok() ? readErr.message() : hierarchyErr.message(); }
};

// The input comes in pieces of chunk bytes and is read through a caller's
// buffer of buffer bytes, which is what libarchive's reads get.
Streamed stream(std::string archive, const std::vector<std::string>& keywords,
                size_t chunk = 1 << 16, size_t buffer = 1 << 16, size_t maxReads = SIZE_MAX,
                const ExcludePatterns* excludes = nullptr) {
  // Every test that streams an archive goes through here unless it has to look at single reads, so
  // the order of calls is kept in one place.
  Streamed run;
  run.input = std::make_unique<ChunkReader>(std::move(archive), chunk);
  run.streamer = NewTarStreamer(*run.input, KeywordSet(keywords), {.excludes = excludes});
  // The bytes passed through are overwritten by each read and not looked at;
  // ReadFillsTheCallersBufferBeforeHandingItOver compares them with the input.
  std::vector<char> buf(buffer);
  // A small maxReads leaves the archive half read on purpose, so that Close meets a streamer that
  // is still at work. SIZE_MAX amounts to no limit.
  while (run.reads < maxReads) {
    // Counted before the call, so the read that fails or returns 0 is in the number too.
    ++run.reads;
    ErrorOr<size_t> n = run.streamer->Read(buf.data(), buf.size());
    if (!n.ok()) {
      // A failed read ends only the loop. Close and Hierarchy still run, so that a test can check
      // that Hierarchy reports the failure as well.
      run.readErr = n.error();
      break;
    }
    if (n.value() == 0) break;
  }
  // Close must succeed even when the archive was broken: the archive's error belongs to Read and
  // Hierarchy. This is an EXPECT because ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(run.streamer->Close().ok());
  ErrorOr<DirectoryHierarchy*> dh = run.streamer->Hierarchy();
  if (dh.ok()) {
    run.dh = dh.value();
  } else {
    run.hierarchyErr = dh.error();
  }
  return run;
}

// The pair expected for a time of whole seconds. The default is the time that built members carry
// when a test sets none, and raw headers are given the same number so that this text fits them
// too.
std::string tarTime(int64_t sec = 1500000000) {
  return "tar_time=" + std::to_string(sec) + ".000000000";
}

// Computes the digest with OpenSSL directly, so expected values don't depend on the digest code
// under test.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // EVP_Digest returns 1 on success and sets len to the digest's real length, 32 bytes for
  // SHA-256, which is less than the buffer holds.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* digits = "0123456789abcdef";
    // High half first: the byte 0xba gives 0xba >> 4 = 11, "b", then 0xba & 15 = 10, "a". The
    // array is unsigned, so the shift cannot bring in sign bits.
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// The caller buffers the chunk-size cases run with: the usual one, and
// small ones, so that libarchive also meets reads that end inside a block
// or a header.
constexpr size_t kCallerBuffers[] = {1 << 16, 4096, 512};

// Each test gets a temporary directory of its own as TMPDIR and checks that
// nothing was written to it.
class TarStreamer : public ::testing::Test {
 protected:
  // Makes the directory, then the hidden scratch directory inside it, and changes the environment
  // last.
  void SetUp() override {
    // The pointer refers to the environment itself and may go stale once setenv runs, so the value
    // is copied and its first character read before that.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    // Keeps an unset TMPDIR apart from an empty one, since oldTmp_ is empty in both cases and
    // TearDown restores them differently.
    hadTmp_ = old != nullptr;
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp requires the six X's to be the last
    // characters of the path.
    std::string tmpl = (hadTmp_ && *old ? oldTmp_ : std::string("/tmp")) + "/tar_test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real path only after this call, and
    // tmp_ is taken from it afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // The tests' own files; hidden names are not counted as left behind.
    scratch_ = tmp_ + "/.scratch";
    ASSERT_EQ(mkdir(scratch_.c_str(), 0700), 0);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // Counted before the directory is removed, or there would be nothing left to find.
    EXPECT_EQ(payloadsLeft(), 0) << "files left in " << tmp_;
    std::string cmd = "rm -rf '" + tmp_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The tests of one run share a process, so the variable goes back to its former state, unset
    // included, before the next SetUp reads it.
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // Counts the entries of tmp_ whose names don't start with a dot, which leaves out ".", ".." and
  // the scratch directory. A directory that can't be opened counts as 0.
  int payloadsLeft() const {
    int n = 0;
    if (DIR* d = opendir(tmp_.c_str())) {
      while (dirent* de = readdir(d)) n += de->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

  std::string tmp_;
  std::string scratch_;

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};

// The expected texts show the layout rules. Within a directory the non-directories come before the
// subdirectories and the latest member comes first, so a, b, c are written c, b, a, while
// subdirectories keep the archive's order. A /set line holds until the next one: after root (uid
// 1000) and a (uid 0), directory b needs a new set for 1000 although root had the same.
TEST_F(TarStreamer, WritesTheManifestOfAnArchive) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<std::string> keywords;
    // The whole text below the signature, so stray blanks count: an entry whose pairs are all
    // covered by the set is its name and one space, as in "    f ".
    std::string manifest;
  };
  // Two numbers worth knowing: the cksum of an empty member is 4294967295, the complement of a
  // zero CRC in 32 bits, and a file with two hard links has nlink=3 on all three entries.
  const Case cases[] = {
      {"a set from the root's header; etc needs no new one",
       {Dir("./"), Dir("./etc/"), File("./etc/hosts", "127.0.0.1 x\n"), File("./README", "hello")},
       DefaultTarKeywords,
       "\n# .\n/set type=file mode=0664 uid=1000 gid=1000\n"
       ". type=dir mode=0755 " +
           tarTime() +
           "\n"
           "    README size=5 mode=0644 " +
           tarTime() +
           "\n"
           "\n# etc\netc type=dir mode=0755 " +
           tarTime() +
           "\n"
           "    hosts size=12 mode=0644 " +
           tarTime() +
           "\n"
           "# etc\n..\n# .\n..\n"},
      {"a directory no header named ends the set; the next header starts one",
       {Dir("./"), File("./d/f", "x"), Dir("./e/"), File("./e/g", "yy")},
       {"size", "type", "uid", "gid", "mode"},
       "\n# .\n/set type=file mode=0664 uid=1000 gid=1000\n. type=dir mode=0755\n"
       "\n# d\n/unset all\nd type=dir\n    f size=1 type=file uid=1000 gid=1000 mode=0644\n# "
       "d\n..\n"
       "\n# e\n/set type=file mode=0664 uid=1000 gid=1000\ne type=dir mode=0755\n"
       "    g size=2 mode=0644\n# e\n..\n# .\n..\n"},
      {"a set stays in force after its directory ends",
       {Dir("./"), Owned(Dir("./a/"), 0), Dir("./b/")},
       {"type", "uid"},
       "\n# .\n/set type=file uid=1000\n. type=dir\n"
       "\n# a\n/set type=file uid=0\na type=dir\n# a\n..\n"
       "\n# b\n/set type=file uid=1000\nb type=dir\n# b\n..\n# .\n..\n"},
      {"members under one directory only: the root carries type=dir alone",
       {Dir("./d/"), File("./d/f", "x")},
       {"type", "uid", "gid"},
       "\n# .\n. type=dir\n\n# d\n/set type=file uid=1000 gid=1000\nd type=dir\n"
       "    f \n# d\n..\n# .\n..\n"},
      {"without uid and gid every directory header starts a set",
       {Dir("./"), Dir("./d/")},
       {"type", "mode"},
       "\n# .\n/set type=file mode=0664\n. type=dir mode=0755\n"
       "\n# d\n/set type=file mode=0664\nd type=dir mode=0755\n# d\n..\n# .\n..\n"},
      {"a header without flags has the set's flags=none; an entry the set says all of writes "
       "nothing",
       {Dir("./"), File("./f", "abc")},
       {"flags", "type", "uid"},
       "\n# .\n/set type=file flags=none uid=1000\n. type=dir\n    f \n# .\n..\n"},
      {"no link for files and directories, and the set's flags: the entries write nothing",
       {Dir("./d/"), File("./d/f", "abc")},
       {"link", "flags"},
       "\n# .\n. type=dir\n\n# d\n/set flags=none\n    d \n    f \n# d\n..\n# .\n..\n"},
      {"time becomes tar_time; directories have no size",
       {Dir("./d/"), File("./d/f", "abc")},
       {"size", "type", "time"},
       "\n# .\n. type=dir\n\n# d\n/set type=file\nd type=dir " + tarTime() +
           "\n"
           "    f size=3 " +
           tarTime() + "\n# d\n..\n# .\n..\n"},
      {"time and tar_time give one tar_time pair",
       {File("./f", "abc")},
       {"time", "tar_time"},
       "\n# .\n. type=dir\n    f " + tarTime() + "\n# .\n..\n"},
      {"hard links take their target's pairs and, with nlink, the count",
       {File("./a", "abc"), Linked('1', "./b", "./a"), Linked('1', "./c", "./a")},
       {"size", "type", "link", "nlink"},
       "\n# .\n. type=dir\n    c size=3 type=file nlink=3\n    b size=3 type=file nlink=3\n"
       "    a size=3 type=file nlink=3\n# .\n..\n"},
      {"without nlink no entry counts links",
       {File("./a", "abc"), Linked('1', "./b", "./a")},
       {"size", "type", "link"},
       "\n# .\n. type=dir\n    b size=3 type=file\n    a size=3 type=file\n# .\n..\n"},

      {"symbolic links: size is the target's length",
       {Linked('2', "./s", "a/b")},
       {"size", "type", "link"},
       "\n# .\n. type=dir\n    s size=3 type=link link=a/b\n# .\n..\n"},
      {"content keywords read each member afresh for every evaluator",
       {File("./f", "abc"), Dir("./d/"), File("./e", "")},
       {"cksum", "sha256", "md5", "type"},
       "\n# .\n. type=dir\n    e cksum=4294967295 "
       "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
       "md5digest=d41d8cd98f00b204e9800998ecf8427e type=file\n"
       "    f cksum=1219131554 "
       "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
       "md5digest=900150983cd24fb0d6963f7d28e17f72 type=file\n"
       "\n# d\n/set type=file\nd type=dir\n# d\n..\n# .\n..\n"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all the cases share the same assertions.
    SCOPED_TRACE(c.what);
    Streamed run = stream(testing::BuildArchive(c.members), c.keywords);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), c.manifest);
  }
}

// One list of members in three formats, each plain and gzipped, must give the same text six times
// over. No header names ./etc, so the directory made up for it has to agree as well.
TEST_F(TarStreamer, ReadsEveryTarFormAndCompression) {
  const std::vector<Member> members = {Dir("./"), File("./etc/hosts", "127.0.0.1 x\n"),
                                       Linked('2', "./l", "etc/hosts")};
  const std::string want = stream(testing::BuildArchive(members), DefaultTarKeywords).manifest();
  ASSERT_THAT(want, HasSubstr("hosts size=12"));
  for (auto format : {testing::Format::Ustar, testing::Format::Gnu, testing::Format::Pax}) {
    for (auto compression : {testing::Compression::None, testing::Compression::Gzip}) {
      Streamed run =
          stream(testing::BuildArchive(members, format, compression), DefaultTarKeywords);
      ASSERT_EQ(run.error(), "");
      EXPECT_EQ(run.manifest(), want);
    }
  }
}

TEST_F(TarStreamer, EmptyArchiveGivesSignatureAndRoot) {
  // Two blocks of 512 zero bytes are tar's end mark, so this is a valid archive without members,
  // unlike an empty input.
  Streamed run = stream(std::string(1024, '\0'), DefaultTarKeywords);
  ASSERT_EQ(run.error(), "");
  EXPECT_EQ(run.manifest(), "\n# .\n. type=dir\n# .\n..\n");
  ASSERT_GE(run.dh->Entries.size(), 2u);
  bool tree = false;
  for (size_t i = 0; i < run.dh->Entries.size(); ++i) {
    const Entry& e = *run.dh->Entries[i];
    if (e.Type != EntryType::CommentType) break;
    // The signature's entries number themselves from 0, so position and index must agree.
    EXPECT_EQ(e.Pos, static_cast<int64_t>(i));
    // Compared with its exact padding. The result is accumulated because the line may stand
    // anywhere among the comments.
    tree = tree || e.Raw == "#" + std::string(10, ' ') + "tree: <user specified tar archive>";
  }
  EXPECT_TRUE(tree);
}

TEST_F(TarStreamer, NanosecondsAreDroppedAndXattrsComeOncePerName) {
  Member m = File("./f", "abc");
  // These nanoseconds must not show: the expected tar_time still ends in nine zeros.
  m.mtimeNsec = 123456789;
  m.xattrs = {{"user.a", "hi"}, {"user.empty", ""}};
  // libarchive's PAX writer records each attribute under LIBARCHIVE.xattr and
  // SCHILY.xattr, as bsdtar does.
  const std::string doubled = testing::BuildArchive({m}, testing::Format::Pax);
  // Shows that the archive really holds both spellings. Without that, one pair per name would
  // prove nothing about doubled attributes.
  ASSERT_THAT(doubled, HasSubstr("LIBARCHIVE.xattr.user.a"));
  ASSERT_THAT(doubled, HasSubstr("SCHILY.xattr.user.a"));
  testing::RawHeader file;
  file.name = "./f";
  file.size = 3;
  file.mtime = 1500000000;
  // Built by hand to have the one spelling only: a PAX header, the member's own header after it,
  // the data filled up to a block, then the two end blocks.
  const std::string schilyOnly =
      testing::RawPaxHeader({{"SCHILY.xattr.user.a", "hi"}, {"SCHILY.xattr.user.empty", ""}}) +
      testing::RawUstarHeader(file) + testing::PadToBlock("abc") + std::string(1024, '\0');
  for (const std::string& archive : {doubled, schilyOnly}) {
    Streamed run = stream(archive, {"xattr", "time"});
    ASSERT_EQ(run.error(), "");
    // Values are written in base64: "hi" becomes aGk=, and an empty value leaves nothing after the
    // equals sign.
    EXPECT_EQ(run.manifest(), "\n# .\n. type=dir\n    f xattr.user.a=aGk= xattr.user.empty= " +
                                  tarTime() + "\n# .\n..\n");
  }
}

// Names and flags come from the header as written, each pair one token; a
// header without user or group names gives neither pair.
TEST_F(TarStreamer, NamesAndFlagsOfTheHeader) {
  // A symbolic link with blanks in its target and user name. A blank is written as \040, its octal
  // code, so that it can't split the pair into two tokens.
  testing::RawHeader named;
  named.name = "./s";
  named.typeflag = '2';
  named.linkname = "a b";
  named.uname = "u v";
  named.gname = "wheel";
  testing::RawHeader bare;
  bare.name = "./f";
  // A PAX header applies to the member right after it, so nodump belongs to ./f and the link
  // before it gets flags=none.
  const std::string archive = testing::RawUstarHeader(named) +
                              testing::RawPaxHeader({{"SCHILY.fflags", "nodump"}}) +
                              testing::RawUstarHeader(bare) + std::string(1024, '\0');
  Streamed run = stream(archive, {"link", "uname", "gname", "flags"});
  ASSERT_EQ(run.error(), "");
  EXPECT_EQ(run.manifest(),
            "\n# .\n. type=dir\n    f flags=nodump\n"
            "    s link=a\\040b uname=u\\040v gname=wheel flags=none\n# .\n..\n");
}

// Hard links are matched to their targets by the names as the archive
// spells them, not by the encoded link pair.
TEST_F(TarStreamer, HardLinksToNamesThatNeedEncoding) {
  const std::string archive =
      testing::BuildArchive({File("./a b", "abc"), Linked('1', "./c", "./a b")});
  ::testing::internal::CaptureStderr();
  // The target is written as a\040b, while the link names "./a b". If the encoded form were used
  // for the lookup, the link would miss its target and the size and count of 2 would be lost.
  Streamed run = stream(archive, {"size", "link", "nlink"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(run.error(), "");
  // The right manifest is not enough: nothing may be logged on the way to it.
  EXPECT_EQ(log, "");
  EXPECT_EQ(run.manifest(),
            "\n# .\n. type=dir\n    c size=3 nlink=2\n    a\\040b size=3 nlink=2\n"
            "# .\n..\n");
}

// A device's number comes from the header's major and minor, in every form
// of header; other members have none.
TEST_F(TarStreamer, DevicesCarryTheHeadersNumbers) {
  Member fifo = File("./p", "");
  // Typeflag '6' is a FIFO. It is here, with the plain file, to show that members which aren't
  // devices get no device pair.
  fifo.type = '6';
  // 259 needs more than 8 bits and 70000 more than 16, so a number squeezed into narrow fields on
  // its way would come out different.
  const std::vector<Member> members = {
      testing::Device('3', "./tty", 4, 5), testing::Device('4', "./sda1", 8, 1),
      testing::Device('3', "./big", 259, 70000), fifo, File("./f", "")};
  for (auto format : {testing::Format::Ustar, testing::Format::Gnu, testing::Format::Pax}) {
    Streamed run = stream(testing::BuildArchive(members, format), {"type", "device"});
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(),
              "\n# .\n. type=dir\n    f type=file\n    p type=fifo\n"
              "    big type=char device=native,259,70000\n"
              "    sda1 type=block device=native,8,1\n"
              "    tty type=char device=native,4,5\n# .\n..\n");
  }
}

TEST_F(TarStreamer, TheTypeFlagWinsOverAContradictingMode) {
  // libarchive keeps one file type per member, so a directory mode with type
  // '2' arrives as a symbolic link only.
  testing::RawHeader h;
  h.name = "./weird";
  // 040000 is the directory bit and 0755 the permissions. The manifest shows only the permissions,
  // with the type taken from the typeflag.
  h.mode = 040755;
  h.typeflag = '2';
  h.linkname = "t";
  Streamed run = stream(testing::RawUstarHeader(h) + std::string(1024, '\0'), {"type", "mode"});
  ASSERT_EQ(run.error(), "");
  EXPECT_EQ(run.manifest(), "\n# .\n. type=dir\n    weird type=link mode=0755\n# .\n..\n");

  // A hard link whose mode tells a directory is of its target's type: no
  // directory is opened for it.
  testing::RawHeader file;
  file.name = "./a";
  file.size = 3;
  testing::RawHeader link;
  link.name = "./b";
  // The same contradiction on a hard link: directory bits in the mode, but typeflag '1'. The entry
  // must say type=file and size=3, both from ./a, and no "# b" section may appear.
  link.mode = 040644;
  link.typeflag = '1';
  link.linkname = "./a";
  const std::string archive = testing::RawUstarHeader(file) + testing::PadToBlock("abc") +
                              testing::RawUstarHeader(link) + std::string(1024, '\0');
  run = stream(archive, {"type", "size", "link"});
  ASSERT_EQ(run.error(), "");
  EXPECT_EQ(run.manifest(),
            "\n# .\n. type=dir\n    b type=file size=3\n    a type=file size=3\n# .\n..\n");
}

TEST_F(TarStreamer, NamesAreDataNotPaths) {
  // A file and a symbolic link that exist on disk under the members' names:
  // the values must come from the archive.
  const std::string real = scratch_ + "/real";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the file is complete on disk before the archive is read.
  std::ofstream(real) << "disk contents";
  // The link on disk points elsewhere than the archived one, so a readlink on the name would show
  // up as a wrong link pair.
  ASSERT_EQ(symlink("disk-target", (scratch_ + "/reallink").c_str()), 0);
  // Most systems have a real file of this name, with another owner and other contents than the
  // member.
  Member passwd = File("/etc/passwd", "abc");
  passwd.uname = "archiver";
  const std::vector<Member> members = {passwd, File(real, "abc"),
                                       Linked('2', scratch_ + "/reallink", "archive-target"),
                                       File("../../x", "abc")};
  // Each of these keywords could also be answered by looking at the disk, and would then give
  // other values.
  Streamed run = stream(testing::BuildArchive(members), {"uname", "link", "sha256", "xattr"});
  ASSERT_EQ(run.error(), "");
  const std::string abc =
      "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The scratch path differs from run to run and appears in the directory lines, so single lines
  // are checked here, not the whole text.
  const std::string m = run.manifest();
  EXPECT_THAT(m, HasSubstr("    passwd uname=archiver " + abc + "\n"));
  EXPECT_THAT(m, HasSubstr("    real uname=user " + abc + "\n"));
  EXPECT_THAT(m, HasSubstr("    reallink uname=user link=archive-target\n"));
  // The path of ../../x keeps its two levels, and the name of a ".." directory is written as
  // \056\056, the octal code of a dot twice, so that it can't be read as the ".." line that closes
  // a directory.
  EXPECT_THAT(m, HasSubstr("\n# ../..\n\\056\\056 type=dir\n"));
  EXPECT_THAT(m, HasSubstr("    x uname=user " + abc + "\n"));
}

// Runs each broken input with each caller buffer size, because the place where a read ends must
// not change which error comes out.
TEST_F(TarStreamer, ABrokenArchiveIsNeverASuccess) {
  const std::string archive = testing::BuildArchive({File("./a", "hello"), File("./b", "hello")});
  // The cut points below are byte offsets into this layout, so the test stops here if the builder
  // ever lays the archive out differently.
  ASSERT_EQ(archive.size(), 3072u);  // a: 0-1023, b: 1024-2047, end blocks
  // A fixed seed gives the same bytes in each run, so the large input can't turn into something
  // recognizable by chance on one run.
  std::mt19937 rng(7);
  std::string random(1 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> keywords;
    size_t chunk;
    std::string error;
  };
  // Where the cuts fall: 300 is inside a's header, 1324 = 1024 + 300 is inside b's header, 1538 =
  // 1536 + 2 is two bytes into b's data, and 2148 = 2048 + 100 is inside the first end block. The
  // damage is at 1024 + 148, the first digit of b's checksum field, where "9" is not an octal
  // digit.
  const Case cases[] = {
      {"not an archive, small",
       std::string(1000, 'x'),
       {"cksum"},
       1 << 16,
       "Unrecognized archive format"},
      {"not an archive, large", random, {"cksum"}, 1 << 16, "Unrecognized archive format"},
      {"cut inside the first header",
       archive.substr(0, 300),
       {"size"},
       1 << 16,
       "Unrecognized archive format"},
      {"cut inside the second header",
       archive.substr(0, 1324),
       {"size"},
       100,
       "Truncated tar archive"},
      // The data is read whether or not a keyword needs it.
      {"cut inside a member, data not asked for",
       archive.substr(0, 1538),
       {"size"},
       1 << 16,
       "Truncated tar archive"},
      {"cut inside a member, data copied",
       archive.substr(0, 1538),
       {"cksum"},
       512,
       "Truncated tar archive"},
      {"cut inside the end blocks",
       archive.substr(0, 2148),
       {"size"},
       1 << 16,
       "Truncated tar archive"},
      {"a damaged checksum",
       archive.substr(0, 1024 + 148) + "9" + archive.substr(1024 + 149),
       {"size"},
       1 << 16,
       "Damaged tar archive after member \"./a\" at byte 1024"},
  };
  for (const Case& c : cases) {
    for (size_t buffer : kCallerBuffers) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(buffer));
      Streamed run = stream(c.input, c.keywords, c.chunk, buffer);
      EXPECT_EQ(run.error(), c.error);
      // Hierarchy reports it too, even after Read did.
      EXPECT_EQ(run.hierarchyErr.message(), c.error);
      // Checked after each run, so a leftover is reported with the case that caused it; TearDown
      // sees only the sum.
      EXPECT_EQ(payloadsLeft(), 0);
    }
  }
}

TEST_F(TarStreamer, AnArchiveMayEndAtAMemberBoundary) {
  const std::string archive = testing::BuildArchive({File("./a", "hello"), File("./b", "hello")});
  // 2048 ends right after b's data with no end block, 2560 has one of the two, and the full size
  // has both. All three are complete archives, while the cut at 2148 in the test above is not.
  for (size_t end : {size_t{2048}, size_t{2560}, archive.size()}) {
    Streamed run = stream(archive.substr(0, end), {"size"});
    ASSERT_EQ(run.error(), "") << end;
    EXPECT_EQ(run.manifest(), "\n# .\n. type=dir\n    b size=5\n    a size=5\n# .\n..\n") << end;
  }
}

TEST_F(TarStreamer, ReadingStopsAtTheEndOfTheArchive) {
  const std::string archive = testing::BuildArchive({File("./a", "hello")});
  // Four MiB that are not tar follow the end blocks. Reading on would cost time at best, and could
  // meet the z's as a damaged header.
  Streamed run = stream(archive + std::string(4 << 20, 'z'), {"size"}, 1 << 16);
  ASSERT_EQ(run.error(), "");
  // The 2048-byte archive fits in the first 65536-byte chunk. As the input is taken in whole
  // chunks here, fewer than 3 << 16 bytes means at most one chunk beyond it.
  EXPECT_LT(run.input->taken, 3u << 16) << "the input after the end-of-archive chunk was read";
}

TEST_F(TarStreamer, CloseCutsReadingShortWithoutAnError) {
  std::vector<Member> members;
  for (int i = 0; i < 300; ++i) members.push_back(File("./f" + std::to_string(i), "x"));
  // The final 1 allows a single read of 64 KiB. A member takes 1024 bytes (header and one data
  // block), so about 64 of the 300 pass through before Close.
  Streamed run = stream(testing::BuildArchive(members), {"size", "cksum"}, 1 << 16, 1 << 16, 1);
  ASSERT_EQ(run.error(), "");
  const std::string m = run.manifest();
  // What was read before Close is kept in the tree: f0 has its full entry, and the absent f299
  // shows that the rest was not read after all.
  EXPECT_THAT(m, HasSubstr("    f0 size=1 cksum="));
  EXPECT_THAT(m, ::testing::Not(HasSubstr("f299")));
}

TEST_F(TarStreamer, StreamsALargeMemberThroughSmallReads) {
  std::mt19937 rng(11);
  std::string data(6 << 20, '\0');
  // Random bytes hardly compress, so the gzip stream stays about as large as the data and really
  // needs many small reads.
  for (char& c : data) c = static_cast<char>(rng());
  const std::string path = scratch_ + "/big.tar.gz";
  ASSERT_TRUE(testing::WriteArchiveFile(path, {File("./big", data)}, testing::Format::Pax,
                                        testing::Compression::Gzip)
                  .ok());
  std::ifstream in(path, std::ios::binary);
  // Read back whole from the scratch directory, whose hidden name keeps the file out of the
  // leftover count.
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string want = "\n# .\n. type=dir\n    big size=" + std::to_string(data.size()) +
                           " sha256digest=" + sha256Hex(data) + "\n# .\n..\n";
  for (size_t buffer : kCallerBuffers) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    // Pieces of 4096 bytes on the input side are combined with each caller buffer, so both sides
    // of the streamer work in steps far smaller than the member.
    Streamed run = stream(archive, {"size", "sha256"}, 4096, buffer);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), want);
  }
}

TEST_F(TarStreamer, SparseMembersExpandTheirHoles) {
  // Each case lists the stored regions as offset and length; everything else up to size is a hole.
  // In the third, 294912 + 5120 = 300032, so the data reaches the very end, while the first two
  // end in a hole.
  struct Case {
    const char* what;
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> regions;
  };
  // Regions in whole blocks, as file systems report them; larger holes than
  // one write of zeros.
  const Case cases[] = {
      {"holes in the middle and at the end", 1 << 20, {{0, 4096}, {200704, 8192}, {614400, 512}}},
      {"data only at the start", 1 << 20, {{0, 1536}}},
      {"a hole at the start only", 300032, {{294912, 5120}}},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data(static_cast<size_t>(c.size), '\0');
    // Setting the lowest bit keeps a data byte from being 0, so data written at a wrong offset
    // changes the digests and can't pass for part of a hole.
    for (const auto& [offset, length] : c.regions)
      for (int64_t i = 0; i < length; ++i) data[offset + i] = static_cast<char>(rng() | 1);
    Member m = File("./s", data);
    m.sparse = c.regions;
    const std::string archive = testing::BuildArchive({m}, testing::Format::Pax);
    // Shows that the builder did store the member sparsely. In the first case 12800 bytes of data
    // stand for 1048576, far below the quarter allowed here.
    ASSERT_LT(archive.size(), data.size() / 4) << "the holes were stored";
    StringReader whole(data);
    // The expected sum is taken over the expanded bytes, holes included as zeros, because that is
    // what the manifest has to describe.
    const CksumResult sum = cksum(whole);
    Streamed run = stream(archive, {"size", "cksum", "sha256"});
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), "\n# .\n. type=dir\n    s size=" + std::to_string(c.size) +
                                  " cksum=" + std::to_string(sum.sum) +
                                  " sha256digest=" + sha256Hex(data) + "\n# .\n..\n");
  }
}

// The input comes in pieces of 100 bytes, yet the counts follow the caller's buffer: 3072 bytes
// arrive in one Read made up of thirty pieces of 100 and one of 72.
TEST_F(TarStreamer, ReadFillsTheCallersBufferBeforeHandingItOver) {
  const std::string archive = testing::BuildArchive({File("./a", "hello"), File("./b", "hello")});
  ASSERT_EQ(archive.size(), 3072u);
  struct Case {
    const char* what;
    std::string input;
    bool failsAtEnd;
    size_t buffer;
    // In the failing case the first read returns the 1300 bytes gathered before the failure, which
    // is held back for the next call. An error returned at once would lose those bytes for the
    // caller.
    std::vector<size_t> counts;  // what the reads return, in order
    std::string error;           // what the next read fails with, if anything; the end follows
  };
  const Case cases[] = {
      {"the input ends inside the buffer", archive, false, 1 << 16, {3072, 0}, ""},
      {"every buffer filled to the end", archive, false, 1024, {1024, 1024, 1024, 0}, ""},
      {"the input fails inside the buffer",
       archive.substr(0, 1300),
       true,
       1 << 16,
       {1300},
       "input broke"},
      {"the input fails at once", "", true, 1 << 16, {}, "input broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the streamer that reads from it, so it is destroyed after it.
    ChunkReader input(c.input, 100, c.failsAtEnd);
    std::unique_ptr<Streamer> streamer = NewTarStreamer(input, KeywordSet({"size"}));
    std::vector<char> buf(c.buffer);
    std::string passed;
    for (size_t want : c.counts) {
      ErrorOr<size_t> n = streamer->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(n.value(), want);
      // Collects what the caller was given; together the reads must give back the input byte for
      // byte.
      passed.append(buf.data(), n.value());
    }
    EXPECT_EQ(passed, c.input) << "the bytes before the failure or the end go first";
    if (!c.error.empty()) {
      // The counts above stop short of the failure, so this is the read that has to report it.
      ErrorOr<size_t> n = streamer->Read(buf.data(), buf.size());
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), c.error);
      // The failure came in its turn, once; the input's end follows.
      n = streamer->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(n.value(), 0u);
    }
    EXPECT_TRUE(streamer->Close().ok());
  }
}

// The manifest text of m below its signature comments.
std::string body(const TarManifest& m) {
  // Does for ReadTarManifest's result what Streamed::manifest does for a streamed tree, and
  // returns text of the same form, so that one expected string serves both.
  StringWriter w;
  auto [written, err] = m.WriteTo(w);
  EXPECT_TRUE(err.ok()) << err.message();
  // The count WriteTo returns must be the number of bytes the writer got.
  EXPECT_EQ(written, static_cast<int64_t>(w.text.size()));
  // The first newline of the match ends the last signature line. Starting one after it keeps the
  // blank line, so the result begins with "\n# .". If there is no root section, the whole text is
  // returned.
  const size_t start = w.text.find("\n\n# .\n");
  return start == std::string::npos ? w.text : w.text.substr(start + 1);
}

// The archives of real tools that used to come out wrong, read directly and
// through a streamer: the same exact manifest both ways, and a manifest that
// validates the archive it came from.
TEST_F(TarStreamer, RealArchiveCases) {
  // Sun's sparse form: the data and hole offsets in SUN.holesdata.
  const std::string sunData = std::string(4096, 'A') + std::string(4096, 'B');
  // The header's size is the 8192 bytes stored in the archive, not the size of the file.
  testing::RawHeader sun;
  sun.name = "./s";
  sun.typeflag = 'S';
  sun.size = 8192;
  sun.mtime = 1500000000;
  // The offsets alternate between data and hole: data from 0, a hole from 8192, and the end at
  // 1048576, which is also the real size. The size pair in the manifest must be the real one.
  const std::string sunArchive = testing::RawPaxHeader({{"SUN.holesdata", " 0 8192 1048576"},
                                                        {"SCHILY.realsize", "1048576"},
                                                        {"size", "8192"}}) +
                                 testing::RawUstarHeader(sun) + testing::PadToBlock(sunData) +
                                 std::string(1024, '\0');
  // The file as extracted: 8192 stored bytes and 1040384 zeros.
  std::string sunWhole = sunData + std::string(1048576 - sunData.size(), '\0');
  // GNU sparse 1.0 with an empty map: a member all hole.
  testing::RawHeader hole;
  // The path in the header is a placeholder. The member's name is the ./h of GNU.sparse.name, and
  // its size the 3000000 of GNU.sparse.realsize.
  hole.name = "./GNUSparseFile.0/h";
  hole.size = 512;
  hole.mtime = 1500000000;
  // The single stored block is the map itself, "0\n" for no data regions, which is why the
  // header's size is 512. Taken as contents, it would give a wrong digest.
  const std::string holeArchive = testing::RawPaxHeader({{"GNU.sparse.major", "1"},
                                                         {"GNU.sparse.minor", "0"},
                                                         {"GNU.sparse.name", "./h"},
                                                         {"GNU.sparse.realsize", "3000000"}}) +
                                  testing::RawUstarHeader(hole) + testing::PadToBlock("0\n") +
                                  std::string(1024, '\0');
  testing::RawHeader v7;
  v7.name = "old";
  v7.size = 3;
  v7.uid = 7;
  v7.mtime = 1500000000;
  const std::string v7Archive =
      testing::RawV7Header(v7) + testing::PadToBlock("abc") + std::string(1024, '\0');

  const std::string abc =
      "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> keywords;
    std::string manifest;
  };
  // Rules behind the texts: a path stored again keeps its first place but takes the last member's
  // values (6 bytes for "three!"); a link to itself adds no second name, so there is no nlink
  // pair; a/../../y reduces to ../y, so it joins ../x under one ".." and no directory "a" appears;
  // and a directory may take the place of a file.
  const Case cases[] = {
      {"an appended copy stands for its path",
       testing::BuildArchive({File("./a", "one"), File("./b", "x"), File("./a", "three!")}),
       {"size"},
       "\n# .\n. type=dir\n    b size=1\n    a size=6\n# .\n..\n"},
      {"a name listed twice by GNU tar: a hard link to itself",
       testing::BuildArchive({File("./f", "abc"), Linked('1', "./f", "./f")}, testing::Format::Gnu),
       {"size", "nlink", "sha256", "link"},
       "\n# .\n. type=dir\n    f size=3 " + abc + "\n# .\n..\n"},
      {"names that climb are names",
       testing::BuildArchive({File("../x", "abc"), File("a/../../y", "")}),
       {"size"},
       "\n# .\n. type=dir\n\n# ..\n\\056\\056 type=dir\n    y size=0\n    x size=3\n"
       "# ..\n..\n# .\n..\n"},
      {"a file, then a directory of its name",
       testing::BuildArchive({File("./a", "abc"), Dir("./a/"), File("./a/b", "x")}),
       {"type", "size"},
       "\n# .\n. type=dir\n\n# a\n/set type=file\na type=dir\n    b size=1\n# a\n..\n# .\n..\n"},
      {"Sun's sparse holes and data, with contents",
       sunArchive,
       {"size", "sha256"},
       "\n# .\n. type=dir\n    s size=1048576 sha256digest=" + sha256Hex(sunWhole) + "\n# .\n..\n"},
      {"Sun's sparse holes and data, without contents", sunArchive, DefaultTarKeywords,
       "\n# .\n. type=dir\n    s size=1048576 type=file uid=0 gid=0 mode=0644 " + tarTime() +
           "\n# .\n..\n"},
      {"a member all hole",
       holeArchive,
       {"size", "sha256"},
       "\n# .\n. type=dir\n    h size=3000000 sha256digest=" +
           sha256Hex(std::string(3000000, '\0')) + "\n# .\n..\n"},
      {"a v7 header names no user or group",
       v7Archive,
       {"size", "uid", "uname", "gname"},
       "\n# .\n. type=dir\n    old size=3 uid=7\n# .\n..\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringReader in(c.archive);
    ErrorOr<std::unique_ptr<TarManifest>> direct = ReadTarManifest(in, KeywordSet(c.keywords));
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    EXPECT_EQ(body(*direct.value()), c.manifest);
    Streamed run = stream(c.archive, c.keywords);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), c.manifest);

    StringWriter made;
    // Written again with its signature, since the text as a user would save it is what ParseSpec
    // has to accept.
    ASSERT_TRUE(direct.value()->WriteTo(made).second.ok());
    StringReader text(made.text);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> spec = ParseSpec(text);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    // The manifest is checked against the reading it was made from, so a value that changes when
    // written and parsed shows up as a failure here.
    Validation v = TarCheck(*direct.value(), *spec.value(), KeywordSet(c.keywords));
    EXPECT_TRUE(v.err.ok()) << v.err.message();
    EXPECT_TRUE(v.result.Failures().empty() && v.result.Missing().empty() &&
                v.result.Extra().empty())
        << made.text;
  }
}

// Excluded members are left out, with everything below an excluded
// directory, whether or not the archive has a member for the directory; a
// hard link to an excluded member still takes its values and counts it.
TEST_F(TarStreamer, ExcludedMembersAreLeftOut) {
  // The members sit at the edges of the patterns: *.o also has to match below ./src; ./src/gen has
  // no member of its own but must take gen/g.c with it; and genx only begins with the same
  // letters, so it stays.
  const std::string archive = testing::BuildArchive({
      File("./keep", "k"),
      File("./x.o", "o"),
      Dir("./src"),
      File("./src/main.c", "m"),
      File("./src/y.o", "o"),
      File("./src/gen/g.c", "g"),
      File("./src/genx", "x"),
      Dir("./tmp"),
      File("./tmp/t", "tt"),
      File("./tmp/deep/d", "d"),
      Linked('1', "./link", "./tmp/t"),
  });
  const std::vector<std::string> keywords = {"type", "size", "nlink"};
  // In the first manifest, link has size=2 and nlink=2 from ./tmp/t, whose own entry is left out.
  // A lone "." excludes the root, and with it everything.
  struct Case {
    const char* patterns;
    std::string manifest;
  } cases[] = {
      {"*.o\n./src/gen\ntmp\n",
       "\n# .\n. type=dir\n    link type=file size=2 nlink=2\n    keep type=file size=1\n"
       "\n# src\n/set type=file\nsrc type=dir\n    genx size=1\n    main.c size=1\n# src\n..\n"
       "# .\n..\n"},
      // The signature alone, as mtree writes it.
      {".\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns);
    const ExcludePatterns patterns = ExcludePatterns::Parse(c.patterns);
    StringReader in(archive);
    ErrorOr<std::unique_ptr<TarManifest>> direct =
        ReadTarManifest(in, KeywordSet(keywords), {.excludes = &patterns});
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    StringWriter w;
    ASSERT_TRUE(direct.value()->WriteTo(w).second.ok());
    // Drops the leading lines that start with "#". body() can't serve here, because it looks for
    // the root section, which is missing when the root is excluded.
    size_t start = 0;
    while (w.text.compare(start, 1, "#") == 0) start = w.text.find('\n', start) + 1;
    EXPECT_EQ(w.text.substr(start), c.manifest);

    Streamed run = stream(archive, keywords, 1 << 16, 1 << 16, SIZE_MAX, &patterns);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), c.manifest);
    // An empty manifest has no entries to check the archive against.
    if (c.manifest.empty()) continue;

    // The manifest validates the archive, whether the check excludes too or
    // only the reading did.
    StringReader text(w.text);
    ErrorOr<std::unique_ptr<DirectoryHierarchy>> spec = ParseSpec(text);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    // The direct reading has left the excluded members out already, so the check must come out the
    // same with the patterns and without. The cast gives both list elements one type, which the
    // loop needs.
    for (const ExcludePatterns* checkExcludes : {&patterns, (const ExcludePatterns*)nullptr}) {
      Validation v = TarCheck(*direct.value(), *spec.value(), KeywordSet(keywords),
                              {.excludes = checkExcludes});
      EXPECT_TRUE(v.err.ok()) << v.err.message();
      EXPECT_TRUE(v.result.Failures().empty() && v.result.Missing().empty() &&
                  v.result.Extra().empty())
          << w.text;
    }
  }
}

// What fails a reading leaves no manifest, read directly or streamed.
TEST_F(TarStreamer, MembersThatFailTheReading) {
  struct Case {
    std::vector<Member> members;
    std::string error;
  };
  // In the last case d/f makes d a directory without a header for it, and the file d then comes
  // too late. The opposite order, a file and then a directory of its name, is accepted in
  // RealArchiveCases.
  const Case cases[] = {
      {{Linked('1', "./b", "./missing")},
       R"(hard link "./b": target "./missing" is not in the archive)"},
      {{Dir("./d/"), Linked('1', "./l", "./d")}, R"(hard link "./l": target "./d" is a directory)"},
      {{Linked('1', "a", "b"), Linked('1', "b", "a")}, R"(hard link "a": the links form a cycle)"},
      {{File("d/f", "x"), File("d", "")},
       R"("d": a non-directory member replaces a directory with contents)"},
  };
  for (const Case& c : cases) {
    const std::string archive = testing::BuildArchive(c.members);
    StringReader in(archive);
    ErrorOr<std::unique_ptr<TarManifest>> direct =
        ReadTarManifest(in, KeywordSet({"size", "sha256"}));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message(), c.error);
    // Streamed without the digest keyword the error must be the same, so these checks can't depend
    // on contents being asked for.
    EXPECT_EQ(stream(archive, {"size"}).error(), c.error);
  }
  testing::RawHeader unnamed;
  unnamed.mtime = 1500000000;
  // The first 1024 bytes are a's header and data without the end blocks, so the unnamed header
  // that follows is read as member 2.
  const std::string first = testing::BuildArchive({File("./a", "x")}).substr(0, 1024);
  const std::string archive = first + testing::RawUstarHeader(unnamed) + std::string(1024, '\0');
  StringReader in(archive);
  EXPECT_EQ(ReadTarManifest(in, KeywordSet({"size"})).error().message(),
            "archive member 2 has an empty name");
  // With no members at all the unknown keyword is still reported, against the root ".", so it
  // can't go unnoticed in an empty archive.
  StringReader empty("");
  EXPECT_EQ(ReadTarManifest(empty, KeywordSet({"size", "bogus"})).error().message(),
            R"(Unknown keyword "bogus" for file ".")");
}

// The direct reading reads its input to the end: a failure after the
// archive's end (a damaged compressed trailer) is the reading's failure.
TEST_F(TarStreamer, ReadingDirectlyReadsOnToTheInputsEnd) {
  const std::string archive = testing::BuildArchive({File("./a", "hello")});
  // A MiB of zeros lies between the archive's end and the failure, so a reader that stopped soon
  // after the end blocks would never meet it.
  ChunkReader failing(archive + std::string(1 << 20, '\0'), 1 << 16, true);
  ErrorOr<std::unique_ptr<TarManifest>> m = ReadTarManifest(failing, KeywordSet({"size"}));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "input broke");
  // The counterpart of ReadingStopsAtTheEndOfTheArchive: there the streamer must leave the rest
  // unread, here every byte must be taken.
  EXPECT_EQ(failing.taken, failing.size());
}

// Archives whose content digests keep many members, big members and sparse
// members in flight at once, with replaced paths and hard links whose pairs
// must come from the right member.
std::vector<std::pair<std::string, std::string>> digestArchives() {
  // Seeded inside the function, so each call returns the same archives.
  std::mt19937 rng(11);
  // Captures the generator by reference, so successive members get different bytes and a digest
  // attached to the wrong member shows.
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The 3000 files alternate between the two directories by number: f6 is in d0, f7 and f9 are in
  // d1. The later members that replace them depend on this.
  std::vector<Member> many = {Dir("./d0/"), Dir("./d1/")};
  for (int i = 0; i < 3000; ++i)
    many.push_back(
        File("./d" + std::to_string(i % 2) + "/f" + std::to_string(i), bytes(rng() % 3000)));
  many.push_back(File("./d0/f6", "stored again, last"));  // replaces a file
  many.push_back(File("./d1/f7/inner", bytes(100)));      // turns a file into a directory
  many.push_back(Linked('1', "./d0/link", "./d1/f9"));
  many.push_back(File("./d1/f9", bytes(5000)));  // the link's target replaced

  std::vector<Member> big;
  // The name uses the vector's size before the member is added, which gives big0 to big4. The
  // empty one is big3, whose digest is checked by name further on.
  for (size_t size : {size_t{3} << 20, size_t{1} << 20, size_t{524288} + 1, size_t{0}, size_t{7}})
    big.push_back(File("./big" + std::to_string(big.size()), bytes(size)));
  big.push_back(Linked('1', "./biglink", "./big0"));
  // Replaced while their digests are still at work.
  big.push_back(File("./again", bytes(2 << 20)));
  big.push_back(File("./again", "last"));
  big.push_back(File("./turned", bytes(1 << 20)));
  big.push_back(File("./turned/in", "x"));

  std::vector<Member> sparse;
  // The regions stay apart for each i. At i = 11 the first ends at 45056 + 4096 = 49152, below
  // 102400, and the second at 102400 + 98304 = 200704, below the last one at 261632.
  for (int i = 0; i < 12; ++i) {
    std::string data(256 << 10, '\0');
    const std::vector<std::pair<int64_t, int64_t>> regions = {
        {4096 * i, 4096}, {100 * 1024, 8192 * (i + 1)}, {(256 << 10) - 512, 512}};
    for (const auto& [offset, length] : regions)
      for (int64_t j = 0; j < length; ++j) data[offset + j] = static_cast<char>(rng() | 1);
    Member m = File("./s" + std::to_string(i), data);
    m.sparse = regions;
    sparse.push_back(m);
    // A plain member after each sparse one makes the reader switch between the two kinds again and
    // again.
    sparse.push_back(File("./plain" + std::to_string(i), bytes(70000)));
  }
  // The order matters: the serial check in ParallelDigestsGiveTheSerialManifest takes the big
  // members by index 2.
  return {
      {"many members", testing::BuildArchive(many)},
      {"many members, gzip (blocks that are copied)",
       testing::BuildArchive(many, testing::Format::Ustar, testing::Compression::Gzip)},
      {"big members", testing::BuildArchive(big, testing::Format::Pax)},
      {"sparse members", testing::BuildArchive(sparse, testing::Format::Pax)},
  };
}

// The digests run on any number of workers give the manifest a run on the
// reader's thread alone gives, read directly and streamed, whatever the
// size of the input's reads.
TEST_F(TarStreamer, ParallelDigestsGiveTheSerialManifest) {
  // sha256 and sha256digest, the name its pair is written under, ask for the same digest twice,
  // which must give the same text for any number of workers.
  const std::vector<std::string> keywords = {"size",   "cksum",  "md5",    "sha1",         "sha256",
                                             "sha384", "sha512", "rmd160", "sha256digest", "nlink"};
  for (const auto& [what, archive] : digestArchives()) {
    SCOPED_TRACE(what);
    StringReader serialIn(archive);
    // One worker gives the reference. A new reader is made for each run, since a run uses its
    // input up.
    ErrorOr<std::unique_ptr<TarManifest>> serial =
        ReadTarManifest(serialIn, KeywordSet(keywords), {.workers = 1});
    ASSERT_TRUE(serial.ok()) << serial.error().message();
    const std::string want = body(*serial.value());
    for (size_t workers : {2, 7, 32}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      // 7777 is not a multiple of 512, so headers and data blocks are split between reads; pieces
      // of 1 MiB hold many members whole.
      for (size_t chunk : {size_t{1} << 20, size_t{7777}}) {
        ChunkReader in(archive, chunk);
        ErrorOr<std::unique_ptr<TarManifest>> parallel =
            ReadTarManifest(in, KeywordSet(keywords), {.workers = workers});
        ASSERT_TRUE(parallel.ok()) << parallel.error().message();
        EXPECT_EQ(body(*parallel.value()), want);
      }
    }
  }
  // The serial reference itself against digests made here, and the pairs
  // of a replaced path those of its last member.
  const std::string bigArchive = digestArchives()[2].second;
  StringReader in(bigArchive);
  ErrorOr<std::unique_ptr<TarManifest>> m =
      ReadTarManifest(in, KeywordSet({"sha256"}), {.workers = 1});
  ASSERT_TRUE(m.ok());
  // The empty member has a digest too, that of no bytes, although there is no data to hand to a
  // worker.
  EXPECT_THAT(body(*m.value()), HasSubstr("big3 sha256digest=" + sha256Hex("") + "\n"));
  // ./again was stored twice, first with 2 MiB. The digest of that first copy must not end up in
  // the entry, however late it is finished.
  EXPECT_THAT(body(*m.value()), HasSubstr("again sha256digest=" + sha256Hex("last") + "\n"));
  // ./turned ended as a directory, so the digest of its former contents has to be dropped: the
  // line ends right after type=dir.
  EXPECT_THAT(body(*m.value()), HasSubstr("turned type=dir\n"));
}

// stream() sets no number of workers, so this runs the streamer with its default, against a direct
// reading on one worker.
TEST_F(TarStreamer, ParallelDigestsStreamedGiveTheSerialManifest) {
  const std::vector<std::string> keywords = {"size", "sha512", "cksum", "sha1"};
  for (const auto& [what, archive] : digestArchives()) {
    SCOPED_TRACE(what);
    StringReader serialIn(archive);
    ErrorOr<std::unique_ptr<TarManifest>> serial =
        ReadTarManifest(serialIn, KeywordSet(keywords), {.workers = 1});
    ASSERT_TRUE(serial.ok()) << serial.error().message();
    // Input pieces of 7777 bytes meet a buffer of 65536, so the streamer has to gather several
    // pieces for each read.
    Streamed run = stream(archive, keywords, 7777, 1 << 16);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.manifest(), body(*serial.value()));
  }
}

// With digests still at work on earlier members, a reading that fails later
// fails with the error a serial run meets, and gives no manifest.
TEST_F(TarStreamer, ParallelDigestsFailWithTheSerialError) {
  // The members before the failure hold up to 19999 bytes each, which gives the workers something
  // to do when the failure comes.
  std::mt19937 rng(3);
  std::vector<Member> members;
  for (int i = 0; i < 400; ++i) {
    std::string data(rng() % 20000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    members.push_back(File("./f" + std::to_string(i), data));
  }
  const std::string whole = testing::BuildArchive(members);
  // Builds the archive again with the extra members at the end. Appending bytes to whole would put
  // them after its end blocks, where the reading looks for no members.
  auto with = [&](std::vector<Member> tail) {
    std::vector<Member> all = members;
    all.insert(all.end(), tail.begin(), tail.end());
    return testing::BuildArchive(all);
  };
  Member hole = File("./holes", std::string(1 << 20, '\0'));
  hole.sparse = {{0, 512}};
  struct Case {
    const char* what;
    std::string archive;
    bool failsAtEnd;
    std::string error;
  };
  // In the second case only the two end blocks are cut off. An input that ended there would be a
  // complete archive, so the failure itself must be what is reported.
  const Case cases[] = {
      {"cut inside a member's data", whole.substr(0, whole.size() / 2), false,
       "Truncated tar archive"},
      {"the input fails at its end", whole.substr(0, whole.size() - 1024), true, "input broke"},
      {"a bad hard link", with({Linked('1', "./l", "./nothing")}), false,
       R"(hard link "./l": target "./nothing" is not in the archive)"},
      {"a non-directory replacing a directory", with({File("./d/x", "1"), File("./d", "2")}), false,
       R"("./d": a non-directory member replaces a directory with contents)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set by the run with one worker, which has to stay first in the list below: the runs after it
    // are compared with its text.
    std::string serialErr;
    for (size_t workers : {1, 2, 8}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      // A new reader for each run, because its data is used up and its failure comes only once.
      ChunkReader in(c.archive, 1 << 16, c.failsAtEnd);
      ErrorOr<std::unique_ptr<TarManifest>> m =
          ReadTarManifest(in, KeywordSet({"size", "sha256", "md5"}), {.workers = workers});
      ASSERT_FALSE(m.ok());
      if (workers == 1) serialErr = m.error().message();
      EXPECT_EQ(m.error().message(), serialErr);
    }
    // Checks the serial error as well; without this, all runs could agree on a wrong one.
    EXPECT_THAT(serialErr, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vellum
