#include "vellum/hierarchy.h"

#include <algorithm>
#include <unordered_set>

#include "vellum/io.h"
#include "vellum/keywords.h"
#include "vellum/rules.h"

namespace vellum {

std::pair<int64_t, Error> DirectoryHierarchy::WriteTo(Writer& w) {
  const auto less = [](const std::unique_ptr<Entry>& a, const std::unique_ptr<Entry>& b) {
    return byPos(*a, *b);
  };
  // Parsed and created hierarchies are in order already; checking is cheaper.
  if (!std::is_sorted(Entries.begin(), Entries.end(), less)) {
    std::sort(Entries.begin(), Entries.end(), less);
  }
  int64_t total = 0;
  for (const std::unique_ptr<Entry>& e : Entries) {
    std::string line = e->String();
    line.push_back('\n');
    if (Error err = w.Write(line); !err.ok()) return {total, std::move(err)};
    total += static_cast<int64_t>(line.size());
  }
  return {total, Error()};
}

std::optional<std::vector<std::string>> CollectUsedKeywords(const DirectoryHierarchy* dh) {
  if (dh == nullptr) return std::nullopt;
  std::vector<std::string> used;
  // Views into the entries' own keyword texts, which outlive this call.
  std::unordered_set<std::string_view> seen;
  for (const std::unique_ptr<Entry>& e : dh->Entries) {
    // A "/set" line's keywords are in use however the lines add up; an
    // "/unset" line names keywords it removes.
    const bool counts = e->Type == EntryType::RelativeType || e->Type == EntryType::FullType ||
                        setLineOf(*e) == SetLine::kSet;
    if (!counts) continue;
    for (const std::string& kw : e->Keywords) {
      std::string_view name = KeyVal(kw).Keyword();
      if (seen.insert(name).second) used.emplace_back(name);
    }
  }
  return used;
}

}  // namespace vellum
