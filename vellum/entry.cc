#include "vellum/entry.h"

#include <array>
#include <iterator>
#include <utility>

#include "vellum/path.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

constexpr std::pair<EntryType, std::string_view> kTypeNamePairs[] = {
    {EntryType::SignatureType, "SignatureType"}, {EntryType::BlankType, "BlankType"},
    {EntryType::CommentType, "CommentType"},     {EntryType::SpecialType, "SpecialType"},
    {EntryType::RelativeType, "RelativeType"},   {EntryType::DotDotType, "DotDotType"},
    {EntryType::FullType, "FullType"},
};

// Indexed by the enumeration's value; filled once, at compile time.
constexpr auto typeNames = [] {
  std::array<std::string_view, std::size(kTypeNamePairs)> names{};
  for (const auto& [type, name] : kTypeNamePairs) names[static_cast<size_t>(type)] = name;
  return names;
}();

// Directories, full entries and special lines start in the first column.
bool writtenInFirstColumn(const Entry& e) {
  if (e.Type == EntryType::SpecialType || e.Type == EntryType::FullType) return true;
  constexpr std::string_view kDir = "type=dir";
  for (const std::string& kw : e.Keywords) {
    if (kw == kDir) return true;
  }
  return false;
}

}  // namespace

std::string_view String(EntryType t) {
  const auto i = static_cast<int>(t);
  if (i < 0 || static_cast<size_t>(i) >= typeNames.size()) return {};
  return typeNames[static_cast<size_t>(i)];
}

ErrorOr<std::string> Entry::DecodedName() const {
  ErrorOr<std::string> decoded = Unvis(Name);
  if (decoded.ok() || Line == 0) return decoded;
  return Error::Msg("line " + std::to_string(Line) + ": " + decoded.error().message());
}

ErrorOr<std::string> Entry::Path() const {
  // Decoded names from this entry up to the first one whose path stands on
  // its own (no parent, or a full entry). A loop rather than recursion, so
  // that a deeply nested manifest cannot exhaust the stack.
  std::vector<std::string> names;
  for (const Entry* e = this;; e = e->Parent) {
    ErrorOr<std::string> decoded = e->DecodedName();
    if (!decoded.ok()) return decoded.error();
    names.push_back(std::move(decoded).value());
    if (e->Parent == nullptr || e->Type == EntryType::FullType) break;
  }
  // Joining below an already clean path and cleaning once at the end gives
  // the same as cleaning after every join, in one pass.
  std::string path = CleanPath(names.back());
  for (size_t i = names.size() - 1; i-- > 0;) {
    if (names[i].empty()) continue;  // a join leaves an empty name out
    path.push_back('/');
    path.append(names[i]);
  }
  return names.size() == 1 ? path : CleanPath(path);
}

Entry* Entry::Descend(std::string_view name) {
  if (name.empty() || name == ".") return this;
  for (auto it = Children.rbegin(); it != Children.rend(); ++it) {
    if ((*it)->Name == name) return *it;
  }
  return nullptr;
}

Entry* Entry::Find(std::string_view path) {
  Entry* cur = this;
  for (;;) {
    const size_t slash = path.find('/');
    ErrorOr<std::string> encoded = Vis(path.substr(0, slash));
    if (!encoded.ok()) return nullptr;
    cur = cur->Descend(encoded.value());
    if (cur == nullptr || slash == std::string_view::npos) return cur;
    path.remove_prefix(slash + 1);
  }
}

std::string Entry::String() const {
  if (!Raw.empty()) return Raw;
  if (Type == EntryType::BlankType) return {};
  if (Type == EntryType::DotDotType) return Name;

  const bool firstColumn = writtenInFirstColumn(*this);
  size_t size = (firstColumn ? 0 : 4) + Name.size() + 1;
  for (const std::string& kw : Keywords) size += kw.size() + 1;

  std::string line;
  line.reserve(size);
  if (!firstColumn) line.append("    ");
  line.append(Name).push_back(' ');
  for (size_t i = 0; i < Keywords.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(Keywords[i]);
  }
  return line;
}

}  // namespace vellum
