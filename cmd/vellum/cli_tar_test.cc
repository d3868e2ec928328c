// Runs the built tool on tar archives: creation and validation from a file
// and from standard input, the reports, and broken input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::BuildArchive;
using testing::Compression;
using testing::Dir;
using testing::File;
using testing::FixtureTree;
using testing::Format;
using testing::Linked;
using testing::Member;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// Builds small tar archives in memory, feeds them to the tool as a file or on standard input, and
// compares exit status, output and diagnostics with fixed expectations. Validation tests first let
// the tool create a manifest, edit its text where a difference is wanted, and pass it back with
// -f. The ArchiveRuns fixture gives each test its own work directory, whose tmp subdirectory is
// the TMPDIR of runs made through its helper, and its TearDown fails the test if anything remains
// there. One test forks the tool directly, because it must send a signal while input is still
// arriving.
const std::string& kBinary = testing::VellumBinary();

// No member is given for ./bin although three members lie in it, so the tool has to supply that
// directory itself. The hard link follows its target ./bin/sh; a link to a name that the archive
// lacks ends the run with an error. Several tests depend on the exact sizes here, such as 20 bytes
// for hosts and 3 for motd.
std::vector<Member> sampleMembers() {
  Member hosts = File("./etc/hosts", "127.0.0.1 localhost\n");
  // A quarter of a second, which a manifest must not show, because archive times are written as
  // tar_time in whole seconds.
  hosts.mtimeNsec = 250000000;
  return {
      Dir("./"),
      Dir("./etc/"),
      hosts,
      File("./etc/motd", "hi\n", 0600),
      File("./bin/sh", "#!", 0755),
      Linked('2', "./bin/link", "sh"),
      Linked('1', "./bin/hard", "./bin/sh"),
      File("./README", "read me"),
  };
}

// A temporary directory that is also the TMPDIR of every run, so that a
// payload file left behind shows.
class ArchiveRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the directory cannot be made, the fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(work.Dir("tmp", 0755));
    tmpdir = work.Path("tmp");
  }

  // Puts the binary in front as argv[0] and waits for the run to end. Without an input argument
  // the tool gets empty standard input, so only tests that pass "-T -" need to supply the archive.
  ProcessResult vellum(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), kBinary);
    ProcessOptions options;
    options.input = std::move(input);
    options.env = {"TMPDIR=" + tmpdir};
    return RunProcess(args, options);
  }

  // A second call with the same name replaces the earlier file, which the loops below rely on. The
  // stream is a temporary, destroyed at the end of its statement, so the data is flushed before
  // the path is returned. Inside the fixture this name hides the system call, which is why the
  // signal test writes ::write.
  std::string write(const std::string& name, const std::string& data) {
    std::string path = work.Path(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    if (DIR* d = opendir(tmpdir.c_str())) {
      while (dirent* e = readdir(d)) {
        // Every directory lists these two entries, so counting them would make an empty one look
        // used.
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
          names.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    return names;
  }

  // Runs after each test body, also one that a failed ASSERT cut short.
  void TearDown() override { EXPECT_EQ(leftovers(), std::vector<std::string>{}); }

  // Files saved by write() go directly in this tree, beside tmp and not in it, so the tests' own
  // files never count as leftovers.
  FixtureTree work;
  std::string tmpdir;
};

TEST_F(ArchiveRuns, CreatedManifestValidatesTheSameArchiveFromFileAndStdin) {
  // The empty set runs with the tool's default keywords; the other adds digests, an owner name and
  // a link count to them.
  const std::vector<std::string> keywordSets[] = {{}, {"-K", "sha256,cksum,uname,nlink"}};
  for (Compression compression : {Compression::None, Compression::Gzip}) {
    std::string archive = BuildArchive(sampleMembers(), Format::Pax, compression);
    std::string path = write("a.tar", archive);
    for (const auto& keywords : keywordSets) {
      std::vector<std::string> create = {"-c", "-T", path};
      create.insert(create.end(), keywords.begin(), keywords.end());
      ProcessResult made = vellum(create);
      ASSERT_EQ(made.status, 0) << made.err;
      EXPECT_EQ(made.err, "");
      EXPECT_NE(made.out.find("#          tree: <user specified tar archive>\n"),
                std::string::npos);
      std::string spec = write("spec", made.out);

      std::vector<std::string> check = {"-f", spec, "-T", path};
      // The check gets the same -K as the creation, so both runs work with the same keyword set.
      check.insert(check.end(), keywords.begin(), keywords.end());
      ProcessResult fromFile = vellum(check);
      EXPECT_EQ(fromFile.status, 0) << fromFile.out << fromFile.err;
      EXPECT_EQ(fromFile.out + fromFile.err, "");

      // Index 3 is the value of -T in {"-f", spec, "-T", path}. Only the source of the archive
      // changes, and the manifest made from the file must still match.
      check[3] = "-";
      ProcessResult fromStdin = vellum(check, archive);
      EXPECT_EQ(fromStdin.status, 0) << fromStdin.out << fromStdin.err;
      EXPECT_EQ(fromStdin.out + fromStdin.err, "");
    }
  }
}

// A gzip stream whose check fails is an error of the run, also when the
// damage lies past the archive's end, where the archive reader would stop.
TEST_F(ArchiveRuns, DamagedCompressedTrailerIsAnError) {
  std::string archive = BuildArchive(sampleMembers(), Format::Pax, Compression::Gzip);
  // The undamaged archive must pass first, so that the failures below can come only from the
  // flipped bit.
  ASSERT_TRUE(vellum({"-c", "-T", write("good.tar.gz", archive)}).status == 0);
  // A gzip stream ends with eight bytes, four of CRC-32 and then four of length. Six from the end
  // is therefore the third CRC byte, and the compressed data itself stays intact.
  archive[archive.size() - 6] ^= 1;  // in the CRC-32 of the trailer
  const std::string path = write("bad.tar.gz", archive);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "-T", path}, {"-c", "-T", "-"}}) {
    ProcessResult r = vellum(args, args[2] == "-" ? archive : "");
    EXPECT_EQ(r.status, 1);
    // The manifest must be held back until the gzip check is done, since a failed run may print no
    // part of it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(r.err), "gzip: CRC-32 or length mismatch");
  }
}

TEST_F(ArchiveRuns, ManifestFromStdinEqualsManifestFromFileBelowTheHeader) {
  std::string archive = BuildArchive(sampleMembers(), Format::Gnu);
  std::string fromFile = vellum({"-c", "-T", write("a.tar", archive), "-k", "size,time"}).out;
  std::string fromStdin = vellum({"-c", "-T", "-", "-k", "size,time"}, archive).out;
  // Cuts the text at the root's comment line, leaving the header out of the comparison. If that
  // line were absent, find would give npos and substr would throw std::out_of_range.
  auto body = [](const std::string& m) { return m.substr(m.find("\n# .\n")); };
  EXPECT_EQ(body(fromFile), body(fromStdin));
  // time is written as tar_time, in whole seconds.
  EXPECT_EQ(fromFile.find("time=1500000000.250000000"), std::string::npos);
  EXPECT_NE(fromFile.find("    hosts size=20 tar_time=1500000000.000000000\n"), std::string::npos)
      << fromFile;
}

TEST_F(ArchiveRuns, ChangedValueIsReportedInEachFormat) {
  std::string path = write("a.tar", BuildArchive(sampleMembers()));
  std::string spec = vellum({"-c", "-T", path}).out;
  size_t at = spec.find("motd size=3");
  ASSERT_NE(at, std::string::npos) << spec;
  // Both strings are 11 characters long, so only the digit changes. The archive still holds the 3
  // bytes of "hi\n", hence "expected 4; got 3" in the reports.
  spec.replace(at, 11, "motd size=4");
  std::string specPath = write("spec", spec);
  const std::pair<const char*, const char*> formats[] = {
      {"bsd", "\"etc/motd\": keyword \"size\": expected 4; got 3\n"},
      {"path", "etc/motd\n"},
      {"json",
       "{\"failures\":[{\"path\":\"etc/motd\",\"keyword\":\"size\",\"expected\":\"4\",\"got\":"
       "\"3\"}]}\n"},
  };
  for (const auto& [format, want] : formats) {
    ProcessResult r = vellum({"-f", specPath, "-T", path, "-result-format", format});
    EXPECT_EQ(r.status, 1) << format;
    EXPECT_EQ(r.out, want) << format;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ArchiveRuns, RemovedLineIsExtraAndAddedLineIsMissing) {
  std::string path = write("a.tar", BuildArchive(sampleMembers()));
  std::string spec = vellum({"-c", "-T", path}).out;
  size_t readme = spec.find("    README ");
  ASSERT_NE(readme, std::string::npos) << spec;
  // The length runs through the newline, so the whole README line goes and no blank line is left.
  spec.erase(readme, spec.find('\n', readme) + 1 - readme);
  size_t motd = spec.find("    motd ");
  ASSERT_NE(motd, std::string::npos);
  // Placed just before motd, the new name belongs to the same directory and is reported as
  // etc/passwd.
  spec.insert(motd, "    passwd size=1\n");
  ProcessResult r = vellum({"-f", write("spec", spec), "-T", path, "-result-format", "json"});
  EXPECT_EQ(r.status, 1);
  // Extra and missing objects appear as plain lines even under the json format; only changed
  // keywords become JSON objects.
  EXPECT_EQ(r.out, "README extra\netc/passwd missing\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ArchiveRuns, ClimbingAboveTheRootIsAnError) {
  std::string path = write("a.tar", BuildArchive(sampleMembers()));
  // The created manifest ends with the ".." that closes the root, so a relative name after it has
  // no directory to belong to.
  std::string spec = vellum({"-c", "-T", path}).out + "    stray size=1\n";
  ProcessResult r = vellum({"-f", write("spec", spec), "-T", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(r.err), "No parent node from stray");
}

TEST_F(ArchiveRuns, BrokenInputIsAnErrorAndLeavesNothingBehind) {
  std::string archive = BuildArchive(sampleMembers());
  std::string big(1 << 20, 'x');
  const std::pair<const char*, std::string> inputs[] = {
      {"small text", "hello, this is not an archive\n"},
      {"large text", big},
      {"cut in a header", archive.substr(0, 700)},
      {"cut in a member", archive.substr(0, 512 + 10)},
  };
  for (const auto& [what, input] : inputs) {
    // Each input is tried with and without a digest, so a run that wants only sizes must notice
    // the damage too.
    for (const char* keywords : {"size", "size,sha256"}) {
      ProcessResult fromStdin = vellum({"-c", "-T", "-", "-k", keywords}, input);
      EXPECT_EQ(fromStdin.status, 1) << what;
      EXPECT_EQ(fromStdin.out, "") << what;
      EXPECT_NE(testing::DiagnosticMessage(fromStdin.err).find_first_not_of(' '), std::string::npos)
          << what << fromStdin.err;
      const std::string path = write("bad.tar", input);
      ProcessResult fromFile = vellum({"-c", "-T", path, "-k", keywords});
      EXPECT_EQ(fromFile.status, 1) << what;
      // The same diagnostic, but for the name of the input where it has one.
      std::string want = fromStdin.err.substr(20);
      // "standard input" is 14 characters long, so the replacement keeps the ": " after it and
      // puts the file's path where the name stood. The 20 characters cut off above precede the
      // message; without that cut starts_with could not match.
      if (want.starts_with("standard input: ")) want.replace(0, 14, path);
      EXPECT_EQ(fromFile.err.substr(20), want) << what;
    }
  }
}

TEST_F(ArchiveRuns, EmptyArchiveGivesTheRootAlone) {
  // Two 512-byte blocks of zeros are the end mark of a tar archive, here with no member before it.
  ProcessResult r = vellum({"-c", "-T", "-"}, std::string(1024, '\0'));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("\n\n# .\n")), "\n\n# .\n. type=dir\n# .\n..\n");
}

TEST_F(ArchiveRuns, ArchiveRunFailures) {
  std::string path = write("a.tar", BuildArchive(sampleMembers()));
  ProcessResult noManifest = vellum({"-T", path});
  EXPECT_EQ(noManifest.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(noManifest.err),
            "no manifest to validate the archive against: please provide one with -f");
  ProcessResult noArchive = vellum({"-c", "-T", work.Path("absent.tar")});
  EXPECT_EQ(noArchive.status, 1);
  EXPECT_EQ(testing::DiagnosticMessage(noArchive.err),
            "open " + work.Path("absent.tar") + ": No such file or directory");
  // Nothing goes to the temporary directory, so a missing one is no failure.
  ProcessResult noTmp = RunProcess({kBinary, "-c", "-T", path, "-k", "sha256"},
                                   {.input = "", .cwd = "", .env = {"TMPDIR=/nonexistent/dir"}});
  // This run calls RunProcess itself because the fixture's helper would set TMPDIR to the existing
  // directory.
  EXPECT_EQ(noTmp.status, 0) << noTmp.err;
  // Unknown keyword names fail as in directory runs, before any reading.
  for (const std::string& input : {std::string(), BuildArchive(sampleMembers())}) {
    // With empty input the keyword must still be what is reported, not the state of the archive.
    ProcessResult bogus = vellum({"-c", "-T", "-", "-K", "bogus"}, input);
    EXPECT_EQ(bogus.status, 1);
    EXPECT_EQ(bogus.out, "");
    EXPECT_EQ(testing::DiagnosticMessage(bogus.err), R"(Unknown keyword "bogus" for file ".")");
  }
  // A hard link that extraction could not make: status 1 and no manifest.
  ProcessResult dangling = vellum({"-c", "-T", "-"}, BuildArchive({Linked('1', "./b", "./gone")}));
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.out, "");
  EXPECT_EQ(testing::DiagnosticMessage(dangling.err),
            R"(hard link "./b": target "./gone" is not in the archive)");
}

// A run stopped by a signal in the middle of a member leaves nothing behind:
// no member data is ever written anywhere.
TEST_F(ArchiveRuns, ASignalDuringAMemberLeavesTheTemporaryDirectoryEmpty) {
  const std::string archive = BuildArchive({File("./big", std::string(4 << 20, 'x'))});
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // A helper that returns only after the tool has ended would leave no moment to send the signal.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    // A write end left open in the child would keep it from ever seeing the end of its own input.
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    execl(kBinary.c_str(), kBinary.c_str(), "-c", "-T", "-", "-k", "sha256,cksum", nullptr);
    // Reached only if execl fails. _exit skips the test program's exit handlers, and the normal
    // exit it causes fails the WIFSIGNALED check below.
    _exit(127);
  }
  close(in[0]);
  // Half of the member's data, then the run is inside its digests.
  ASSERT_EQ(::write(in[1], archive.data(), 2 << 20), 2 << 20);
  // The write returns once its last bytes are in the pipe, perhaps before they are read; the pause
  // lets the tool take them in.
  usleep(200 * 1000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The write end stays open until the child is gone. Closing it earlier would show the tool a
  // truncated archive, and it could exit with an error before the signal arrives.
  close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // TearDown checks that the temporary directory is empty.
}

TEST_F(ArchiveRuns, MemberNamesNeverReachTheFileSystem) {
  // An absolute name and one that climbs with "..": both must be listed below the archive's root,
  // as passwd and x.
  std::vector<Member> members = {
      File("/etc/passwd", "not the real one"),
      Linked('2', "../../x", "/etc/shadow"),
  };
  ProcessResult r =
      vellum({"-c", "-T", "-", "-k", "size,link,uname,sha256,xattr"}, BuildArchive(members));
  EXPECT_EQ(r.status, 0) << r.err;
  // The archive names no directory, so no "/set" is in force.
  EXPECT_NE(r.out.find("    passwd type=file size=16 uname=user sha256digest="), std::string::npos)
      << r.out;
  // The size of a link is the length of its target: "/etc/shadow" has 11 characters.
  EXPECT_NE(r.out.find("    x type=link size=11 link=/etc/shadow uname=user\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace vellum::cli
