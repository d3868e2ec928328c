// Reads the input as an archive both ways the library offers, directly and
// through a streamer (read to the end, Close, Manifest), and aborts when the
// two disagree, when the manifest's positions are off, or when anything was
// written to the temporary directory.
//
// The keywords are the archive defaults plus cksum, xattr, uname and nlink,
// so that member data, extended attributes and hard-link counts are read.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/entry.h"
#include "vellum/io.h"
#include "vellum/keywords.h"
#include "vellum/tar.h"

namespace vellum {
namespace {

// TMPDIR as the harness set it, or a directory of our own.
const std::string& tempDir() {
  static const std::string dir = [] {
    const char* set = std::getenv("TMPDIR");
    if (set != nullptr && *set != '\0') return std::string(set);
    std::string tmpl = "/tmp/tar_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    setenv("TMPDIR", tmpl.c_str(), 1);
    return tmpl;
  }();
  return dir;
}

size_t entriesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* de = readdir(d)) n += de->d_name[0] != '.';
  closedir(d);
  return n;
}

std::vector<std::string> fuzzKeywords() {
  std::vector<std::string> kws = DefaultTarKeywords;
  for (const char* kw : {"cksum", "xattr", "uname", "nlink"}) kws.push_back(kw);
  return kws;
}

// The manifest's text below its signature comments, which hold the date.
std::string body(const std::string& text) {
  const size_t at = text.find("\n\n# .\n");
  return at == std::string::npos ? text : text.substr(at);
}

}  // namespace
}  // namespace vellum

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellum;
  static const KeywordSet keywords(fuzzKeywords());
  const std::string& dir = tempDir();
  const size_t before = entriesIn(dir);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  StringReader direct(input);
  // Read on one thread, and streamed with the digests on workers: the two
  // must agree.
  ErrorOr<std::unique_ptr<TarManifest>> read = ReadTarManifest(direct, keywords, {.workers = 1});
  std::string directText;
  if (read.ok()) {
    StringWriter w;
    auto [written, err] = read.value()->WriteTo(w);
    if (!err.ok() || written != static_cast<int64_t>(w.text.size())) abort();
    directText = w.text;
  }

  StringReader streamed(input);
  std::unique_ptr<Streamer> streamer = NewTarStreamer(streamed, keywords, {.workers = 3});
  std::vector<char> buf(1 << 16);
  for (;;) {
    ErrorOr<size_t> n = streamer->Read(buf.data(), buf.size());
    if (!n.ok() || n.value() == 0) break;
  }
  if (!streamer->Close().ok()) abort();
  ErrorOr<DirectoryHierarchy*> dh = streamer->Hierarchy();
  if (dh.ok() != read.ok()) abort();
  if (dh.ok()) {
    StringWriter w;
    auto [written, err] = dh.value()->WriteTo(w);
    if (!err.ok() || written != static_cast<int64_t>(w.text.size())) abort();
    for (size_t i = 0; i < dh.value()->Entries.size(); ++i) {
      if (dh.value()->Entries[i]->Pos != static_cast<int64_t>(i)) abort();
    }
    if (body(w.text) != body(directText)) abort();
  }
  if (entriesIn(dir) != before) abort();
  return 0;
}
