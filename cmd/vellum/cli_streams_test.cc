// Runs the built tool on compressed and empty archive input: each stream is
// read to its end and verified, for creation and validation alike, from a
// file and from standard input.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/fixture_tree.h"
#include "testing/peers.h"
#include "testing/subprocess.h"
#include "testing/tool.h"

namespace vellum::cli {
namespace {

using testing::BuildArchive;
using testing::Dir;
using testing::File;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

const std::string& kBinary = testing::VellumBinary();

const std::string& plainTar() {
  static const std::string tar = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return BuildArchive({Dir("./"), Dir("./d/"), File("./d/text", text), File("./d/e", "")});
  }();
  return tar;
}

std::string xz(const std::string& data) {
  std::string out(data.size() + 4096, '\0');
  size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

std::string lz4(const std::string& data) {
  std::string out(LZ4F_compressFrameBound(data.size(), nullptr), '\0');
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// A skippable frame (as zstd and lz4 write them) of n bytes of payload.
std::string skippable(size_t n) {
  std::string s = {'\x53', '\x2a', '\x4d', '\x18'};
  for (int i = 0; i < 4; ++i) s += static_cast<char>(n >> (8 * i));
  return s + std::string(n, 's');
}

// data through a compressor on the machine, or "" when it is not installed.
std::string compressedBy(std::vector<std::string> argv, const std::string& data) {
  argv[0] = testing::FindProgram(argv[0]);
  if (argv[0].empty()) return "";
  ProcessOptions options;
  options.input = data;
  ProcessResult r = RunProcess(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string flipped(std::string s, size_t back) {
  s[s.size() - back] ^= 1;
  return s;
}

// The manifest below its signature comments, which hold the date.
std::string body(const std::string& manifest) {
  const size_t at = manifest.find("\n\n# .\n");
  return at == std::string::npos ? manifest : manifest.substr(at);
}

class StreamRuns : public ::testing::Test {
 protected:
  ProcessResult vellum(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), kBinary);
    ProcessOptions options;
    options.input = std::move(input);
    return RunProcess(args, options);
  }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = work.Path(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  testing::FixtureTree work;
};

// Every input runs four ways: created and validated, from a file and from
// standard input. A good one gives the plain archive's manifest and passes
// validation against it; a bad one fails each way with the same diagnostic,
// and with nothing on standard output. NAME in an error stands for the
// archive's name.
TEST_F(StreamRuns, EveryStreamIsReadToItsEndAndVerified) {
  const std::string& tar = plainTar();
  const std::string keywords = "type,size,sha256";
  ProcessResult plain = vellum({"-c", "-T", "-", "-k", keywords}, tar);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string manifest = write("plain.mtree", plain.out);
  const std::string empty = "NAME: empty input: not a tar archive";

  struct Case {
    std::string name;
    std::string data;
    std::string error;  // "" for a good stream
  };
  const std::string x = xz(tar);
  std::vector<Case> cases = {
      {"lz4 after skippable frames", skippable(0) + skippable(300) + lz4(tar), ""},
      {"xz", x, ""},
      {"xz without its footer", x.substr(0, x.size() - 12), "xz: unexpected end of data"},
      {"xz with a flipped index byte", flipped(x, 12 + 4 + 1), "xz: compressed data is corrupt"},
      {"no byte at all", "", empty},
      {"xz of nothing", xz(""), empty},
      {"lz4 of nothing", lz4(""), empty},
      {"a skippable frame alone", skippable(10), empty},
  };
  if (std::string zst = compressedBy({"zstd", "-q", "-c"}, tar); !zst.empty()) {
    cases.push_back({"zstd after a skippable frame", skippable(5) + zst, ""});
  } else {
    std::cout << "zstd is not installed: no zstd rows\n";
  }
  if (std::string pz = compressedBy({"pzstd", "-q", "-c"}, tar); !pz.empty()) {
    cases.push_back({"pzstd", pz, ""});
  } else {
    std::cout << "pzstd is not installed: no pzstd row\n";
  }

  int n = 0;
  for (const Case& c : cases) {
    const std::string path = write("in" + std::to_string(n++), c.data);
    for (const std::string& from : {path, std::string("-")}) {
      const std::string input = from == "-" ? c.data : "";
      const std::string name = from == "-" ? "standard input" : path;
      std::string error = c.error;
      if (error.starts_with("NAME")) error.replace(0, 4, name);
      SCOPED_TRACE(c.name + ", from " + name);
      ProcessResult created = vellum({"-c", "-T", from, "-k", keywords}, input);
      ProcessResult checked = vellum({"-f", manifest, "-T", from, "-k", keywords}, input);
      if (error.empty()) {
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(body(created.out), body(plain.out));
        EXPECT_EQ(checked.status, 0) << checked.err << checked.out;
        continue;
      }
      for (const ProcessResult* r : {&created, &checked}) {
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->out, "");
        EXPECT_EQ(testing::DiagnosticMessage(r->err), error);
      }
    }
  }
}

// An archive of no member is its end-of-archive blocks: those zeros, or
// more, are a valid archive, compressed or not.
TEST_F(StreamRuns, EndOfArchiveBlocksAloneAreAnEmptyArchive) {
  for (const std::string& data :
       {std::string(1024, '\0'), std::string(10240, '\0'), xz(std::string(10240, '\0'))}) {
    ProcessResult r = vellum({"-c", "-T", "-"}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r.out), "\n\n# .\n. type=dir\n# .\n..\n");
  }
}

}  // namespace
}  // namespace vellum::cli
