/*
 * Resolves keyword names to table rows once, when a set is built, and records two bit masks, so
 * that later questions about a row or a kind of reading are a shift and a test. The state is
 * filled in before it is shared as const, and is not changed afterwards.
 */
#include "vellum/keyword_set.h"

#include <algorithm>

#include "vellum/keywords.h"
#include "vellum/quote.h"

namespace vellum {

KeywordSet::KeywordSet() : KeywordSet(std::vector<std::string>{}) {}

KeywordSet::KeywordSet(std::vector<std::string> names) {
  auto state = std::make_shared<State>();
  state->rows.reserve(names.size());
  for (const std::string& name : names) {
    const KeywordRow* row = FindKeyword(name);
    // The null of an unknown name is stored too, so that rows[i] belongs to names[i].
    state->rows.push_back(row);
    if (row == nullptr) continue;
    // Names of one row set the same bit: "md5" and "md5digest" each select the other.
    state->selected |= uint64_t{1} << KeywordIndex(*row);
    state->reads |= uint32_t{1} << static_cast<unsigned>(row->reads);
  }
  state->names = std::move(names);
  state_ = std::move(state);
}

KeywordSet KeywordSet::All() {
  static const std::shared_ptr<const State> all = [] {
    auto state = std::make_shared<State>();
    state->all = true;
    return state;
  }();
  return KeywordSet(all);
}

bool KeywordSet::selects(std::string_view name) const {
  if (state_->all) return true;
  if (const KeywordRow* row = FindKeyword(name)) return selects(*row);
  // Only a name without a row gets here, so it has no bit and is looked for by its spelling.
  return has(name);
}

bool KeywordSet::has(std::string_view name) const {
  const std::vector<std::string>& names = state_->names;
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error unknownKeywordError(std::string_view keyword, std::string_view path) {
  return Error::Msg("Unknown keyword " + Quote(keyword) + " for file " + Quote(path));
}

Error RefuseUnknownKeywords(const KeywordSet& keywords, std::string_view root) {
  for (const std::string& name : keywords.names())
    if (IsUnknownKeyword(name)) return unknownKeywordError(name, root);
  return Error();
}

}  // namespace vellum
