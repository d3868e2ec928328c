// Validates an archive against a manifest, both cut from the input: its
// first two bytes (little-endian) give the manifest's length, the manifest
// follows, and the archive (compressed or not) is the rest. Every report
// format is written for the result. Aborts when:
// - a second check of the same archive and manifest reports otherwise (the
//   check changes neither);
// - the archive's own manifest, read back, does not validate it cleanly.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/check.h"
#include "vellum/decompress.h"
#include "vellum/entry.h"
#include "vellum/io.h"
#include "vellum/keyword_set.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/report.h"
#include "vellum/tar.h"

namespace vellum {
namespace {

std::vector<std::string> fuzzKeywords() {
  std::vector<std::string> kws = DefaultTarKeywords;
  for (const char* kw : {"cksum", "sha256", "xattr", "uname", "gname", "nlink", "tar_time"})
    kws.push_back(kw);
  return kws;
}

// Every report of result, and its extra and missing lines, in one text.
std::string reports(const Validation& v) {
  StringWriter out;
  for (const auto& [name, format] : ReportFormats()) {
    out.text += name + "\n";
    (void)format(v.result, out);
  }
  Error err = WriteEntryLines(v.result, false, out);
  if (err.ok()) err = WriteEntryLines(v.result, true, out);
  return out.text + err.message() + "\n" + v.err.message();
}

ErrorOr<std::unique_ptr<DirectoryHierarchy>> parse(std::string_view text) {
  StringReader r(text);
  return ParseSpec(r);
}

}  // namespace
}  // namespace vellum

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellum;
  static const KeywordSet keywords(fuzzKeywords());
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view manifestText = input.substr(2, length);
  const std::string_view archiveBytes = input.substr(2 + length);

  StringReader raw(archiveBytes);
  std::unique_ptr<Reader> plain = NewDecompressingReader(raw);
  ErrorOr<std::unique_ptr<TarManifest>> archive = ReadTarManifest(*plain, keywords, {.workers = 1});
  if (!archive.ok()) return 0;

  if (ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = parse(manifestText); dh.ok()) {
    const std::string first = reports(TarCheck(*archive.value(), *dh.value(), keywords));
    const std::string second = reports(TarCheck(*archive.value(), *dh.value(), keywords));
    if (first != second) abort();
  }

  StringWriter own;
  if (!archive.value()->WriteTo(own).second.ok()) abort();
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> back = parse(own.text);
  if (!back.ok()) abort();
  const Validation v = TarCheck(*archive.value(), *back.value(), keywords);
  if (!v.err.ok() || !v.result.Failures().empty() || !v.result.Extra().empty() ||
      !v.result.Missing().empty()) {
    abort();
  }
  return 0;
}
