// Parses the input, writes the hierarchy, parses the text written, and
// aborts unless both parses agree entry by entry (kind, name, keywords, Raw,
// parent) and writing the second gives the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vellum/entry.h"
#include "vellum/io.h"
#include "vellum/parse.h"

namespace vellum {
namespace {

bool isFileEntry(const Entry& e) {
  return e.Type == EntryType::RelativeType || e.Type == EntryType::FullType;
}

// False for hierarchies that the text format cannot carry back unchanged:
// - a full entry whose name begins with "/" is written in the first column
//   and reads back as a special line;
// - a written special or file line that ends with a backslash reads back as
//   continued onto the next line;
// - a file entry named ".." reads back as a dot-dot line, and one whose name
//   begins with "#" as a comment (both arise from continued lines, or
//   indentation by non-ASCII white space);
// - a Raw that ends with a carriage return loses it, since the line feed
//   written after it makes it part of the line end (a CR elsewhere in Raw is
//   kept);
// - a line that continuation or the writer's indentation makes longer than
//   the line limit does not read back at all.
// A directory marked by a pair such as type.x=dir is written indented, but
// it still reads back as a directory, so it needs no exception here.
bool writtenTextReadsBack(const DirectoryHierarchy& dh) {
  for (const auto& e : dh.Entries) {
    if (!e->Raw.empty() && e->Raw.back() == '\r') return false;
    const std::string line = e->String();
    if (line.size() + 1 > kMaxLineLength) return false;
    if (e->Type == EntryType::SpecialType || isFileEntry(*e)) {
      if (line.ends_with('\\')) return false;
    }
    if (!isFileEntry(*e)) continue;
    if (e->Name == ".." || e->Name.starts_with('#')) return false;
    if (e->Type == EntryType::FullType && e->Name.starts_with('/')) return false;
  }
  return true;
}

int64_t parentIndex(const Entry& e) { return e.Parent == nullptr ? -1 : e.Parent->Pos; }

// What holds for every parsed hierarchy.
void checkInvariants(const DirectoryHierarchy& dh) {
  for (size_t i = 0; i < dh.Entries.size(); ++i) {
    const Entry& e = *dh.Entries[i];
    if (e.Pos != static_cast<int64_t>(i)) abort();
    if (e.Parent != nullptr && (!isFileEntry(e) || e.Parent->Pos >= e.Pos)) abort();
    (void)e.Path();  // must not crash, whatever the names
  }
}

std::unique_ptr<DirectoryHierarchy> parseOrNull(std::string_view text) {
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = ParseSpec(r);
  if (!dh.ok()) return nullptr;
  checkInvariants(*dh.value());
  return std::move(dh).value();
}

std::string writeOrAbort(DirectoryHierarchy& dh) {
  StringWriter w;
  auto [n, err] = dh.WriteTo(w);
  if (!err.ok() || n != static_cast<int64_t>(w.text.size())) abort();
  return w.text;
}

}  // namespace
}  // namespace vellum

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellum;
  auto first = parseOrNull(std::string_view(reinterpret_cast<const char*>(data), size));
  if (first == nullptr) return 0;
  const std::string written = writeOrAbort(*first);
  if (!writtenTextReadsBack(*first)) return 0;

  auto second = parseOrNull(written);
  if (second == nullptr || second->Entries.size() != first->Entries.size()) abort();
  for (size_t i = 0; i < first->Entries.size(); ++i) {
    const Entry& a = *first->Entries[i];
    const Entry& b = *second->Entries[i];
    if (a.Type != b.Type || a.Name != b.Name || a.Keywords != b.Keywords || a.Raw != b.Raw ||
        parentIndex(a) != parentIndex(b)) {
      abort();
    }
  }
  if (writeOrAbort(*second) != written) abort();
  return 0;
}
