// The manifest parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

// The longest physical line, counted with its line end: 16 MiB, room for
// any comment a writer makes of a path (deeper than 64 KiB, as PAX
// archives and deep trees have them).
inline constexpr size_t kMaxLineLength = size_t{16} << 20;

// Reads a manifest from r into a new hierarchy: one entry per line that
// carries anything, comment lines kept, Parent set from the directory
// structure. A field that begins with "#" and the fields after it are
// dropped. A name written with a "/" makes a FullType entry, a path from the
// manifest's root even when written from "/" (a cleaned name left without a
// "/" is kept as "./" + name, "./." for the root), which opens no
// directory; a relative entry opens one when its first type pair says dir,
// or, without any, when that of the "/set" line in force does (a "/set"
// replaces the one before, any "/unset" ends it); ".." closes it. A line whose
// first field is "/set" or "/unset" is a special line, indented or not; any
// other name, "/etc" too, names a file.
// Fails on a read error of r, and with the number of the line for a line
// longer than kMaxLineLength ("line N: line too long ..."), for a ".." with
// no directory open ("line N: \"..\" past the root") and for a name that
// holds or decodes to a NUL byte ("line N: bad name %q: it holds a NUL
// byte"), which no file name can. Reading is linear in the input.
// Built on SpecReader.
ErrorOr<std::unique_ptr<DirectoryHierarchy>> ParseSpec(Reader& r);

// The same parse one entry at a time, for a manifest read as it is used:
// holds one line, not the manifest. Each entry comes as ParseSpec would
// append it (Pos, Parent and all) and belongs to the caller; the entry of a
// directory must stay alive while its Parent links are followed, at least
// until the ".." that closes it has been read.
class SpecReader {
 public:
  explicit SpecReader(Reader& r);
  ~SpecReader();
  SpecReader(const SpecReader&) = delete;
  SpecReader& operator=(const SpecReader&) = delete;

  // The next entry, null at the end of the input, or the error that ends it.
  ErrorOr<std::unique_ptr<Entry>> Next();
  // True when the entry last given opens a directory: the entries that
  // follow, up to its "..", have it as Parent.
  bool Opened() const;

 private:
  friend ErrorOr<std::vector<std::string>> UsedKeywords(Reader& r, int64_t* entries);
  class Parser;
  std::unique_ptr<Parser> parser_;
};

// The keyword names that the file entries and "/set" lines of the manifest
// read from r use, each once in first-use order: what CollectUsedKeywords
// gives of ParseSpec(r), without making the entries; and in entries, when
// given, the number of those file entries. Fails as ParseSpec.
ErrorOr<std::vector<std::string>> UsedKeywords(Reader& r, int64_t* entries = nullptr);

// False when no file or "/set" line of the manifest read from r can name a
// keyword that IsUnknownKeyword. A look at the fields of each line, cheaper
// than parsing and cautious: true for a continued line, and for a "/set"
// line that names one even if no line follows it; true only costs the
// parse that tells (FindUnknownKeyword, check.h). Fails on a read error of
// r or a line longer than kMaxLineLength.
ErrorOr<bool> MayNameUnknownKeyword(Reader& r);
// The same look at one physical line, without its line feed, for a scan of
// the caller's own that reads each line once.
bool MayLineNameUnknownKeyword(std::string_view line);

}  // namespace vellum
