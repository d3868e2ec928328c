// Streams the input as an archive, the way the tool does (read to the end,
// Close, Hierarchy, write the manifest), and aborts when a payload file is
// left in the temporary directory or the manifest's positions are off.
//
// The keywords are the archive defaults plus cksum, xattr, uname and nlink,
// so that payload files, extended attributes and hard-link counts are made:
// without a content keyword the streamer makes no payload file at all.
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
const std::string& payloadDir() {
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

bool payloadLeft(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* de = readdir(d))
    found = found || std::string_view(de->d_name).starts_with("ts.payload.");
  closedir(d);
  return found;
}

std::vector<std::string> fuzzKeywords() {
  std::vector<std::string> kws = DefaultTarKeywords;
  for (const char* kw : {"cksum", "xattr", "uname", "nlink"}) kws.push_back(kw);
  return kws;
}

}  // namespace
}  // namespace vellum

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellum;
  static const std::vector<std::string> keywords = fuzzKeywords();
  const std::string& dir = payloadDir();
  {
    StringReader input(std::string_view(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<Streamer> streamer = NewTarStreamer(input, keywords);
    std::vector<char> buf(1 << 16);
    for (;;) {
      ErrorOr<size_t> n = streamer->Read(buf.data(), buf.size());
      if (!n.ok() || n.value() == 0) break;
    }
    if (!streamer->Close().ok()) abort();
    ErrorOr<DirectoryHierarchy*> dh = streamer->Hierarchy();
    if (dh.ok()) {
      StringWriter w;
      auto [written, err] = dh.value()->WriteTo(w);
      if (!err.ok() || written != static_cast<int64_t>(w.text.size())) abort();
      for (size_t i = 0; i < dh.value()->Entries.size(); ++i) {
        if (dh.value()->Entries[i]->Pos != static_cast<int64_t>(i)) abort();
      }
    }
  }
  if (payloadLeft(dir)) abort();
  return 0;
}
