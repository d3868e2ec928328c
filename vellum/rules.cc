#include "vellum/rules.h"

#include <algorithm>

#include "vellum/compare.h"
#include "vellum/contents.h"
#include "vellum/keywords.h"
#include "vellum/quote.h"

namespace vellum {

KeywordCache::KeywordCache(const KeywordSet& keywords) {
  const auto rows = KeywordRows();
  byRow_.resize(rows.size());
  for (const KeywordRow& row : rows) {
    if (row.evaluate == nullptr) continue;
    KnownKeyword& k = byRow_[KeywordIndex(row)];
    k.func = row.evaluate;
    k.selected = keywords.selects(row);
    k.readsContents = row.reads == KeywordReads::kContents;
    k.slot = KeywordIndex(row);
  }
  const KeywordRow* xattr = FindKeyword("xattr");
  listsAttributes_ = !keywords.all() && keywords.selects(*xattr);
}

std::string tarTimePair(std::string_view timeValue) {
  return "tar_time=" + std::string(timeValue.substr(0, timeValue.find('.'))) + ".000000000";
}

void NamedPairs::assign(const std::vector<std::string>& list) {
  clear();
  for (const std::string& kv : list) push(kv, KeyVal(kv).Keyword());
}

bool NamedPairs::has(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view NamedPairs::value(std::string_view name) const {
  auto at = std::find(names.begin(), names.end(), name);
  return at == names.end() ? std::string_view() : KeyVal(pairs[at - names.begin()]).Value();
}

void mergePairs(const NamedPairs& set, const NamedPairs& own, NamedPairs& out) {
  out.clear();
  for (size_t j = 0; j < set.pairs.size(); ++j) {
    auto over = std::find(own.names.begin(), own.names.end(), set.names[j]);
    std::string_view pair = set.pairs[j];
    // As in Has, the first pair of the keyword decides; an empty one is no match.
    if (over != own.names.end()) {
      std::string_view first = own.pairs[static_cast<size_t>(over - own.names.begin())];
      if (!first.empty()) pair = first;
    }
    out.push(pair, set.names[j]);
  }
  for (size_t i = 0; i < own.pairs.size(); ++i) {
    if (std::find(set.names.begin(), set.names.end(), own.names[i]) == set.names.end())
      out.push(own.pairs[i], own.names[i]);
  }
}

// The pairs in force for e under set (null when none is): views into the
// texts of both, built in own and merged, which keep their room.
const NamedPairs& pairsInForce(const Entry& e, const SetInForce* set, NamedPairs& own,
                               NamedPairs& merged) {
  own.assign(e.Keywords);
  if (set == nullptr) return own;
  mergePairs(set->pairs, own, merged);
  return merged;
}

EntryWords wordsOf(const NamedPairs& pairs) {
  EntryWords words;
  for (std::string_view name : pairs.names) {
    if (name == "optional") words.optional = true;
    if (name == "ignore") words.ignore = true;
    if (name == "nochange") words.nochange = true;
  }
  return words;
}

bool opensDirectory(const NamedPairs& pairs) { return pairs.value("type") == "dir"; }

void resolvePairs(const NamedPairs& inForce, const EntryWords& words, const KeywordCache& known,
                  bool wholeSeconds, std::vector<PairToCompare>& out) {
  out.clear();
  out.reserve(inForce.pairs.size());
  for (size_t i = 0; i < inForce.pairs.size(); ++i) {
    const std::string_view name = inForce.names[i];
    if (IsValuelessKeyword(name)) continue;
    if (words.nochange && name != "type") continue;
    PairToCompare& p = out.emplace_back();
    p.pair = inForce.pairs[i];
    p.name = name;
    p.known = known.lookup(name);
    if (wholeSeconds && name == "time") {
      p.tarPair = tarTimePair(KeyVal(p.pair).Value());
      p.tarKnown = known.lookup("tar_time");
    }
  }
  if (words.nochange) return;
  const KnownKeyword xattr = known.lookup("xattr");
  if (!xattr.selected) return;
  bool listed = known.listsAttributes();
  std::vector<std::string_view> names;
  for (size_t i = 0; i < inForce.pairs.size(); ++i) {
    if (CanonicalKeyword(inForce.names[i]) != "xattr") continue;
    listed = true;
    const std::string_view suffix = KeyVal(inForce.pairs[i]).KeywordSuffix();
    if (!suffix.empty()) names.push_back(suffix);
  }
  if (!listed) return;
  PairToCompare& p = out.emplace_back();
  p.name = "xattr";
  p.known = xattr;
  p.attributeSet = true;
  p.attributes = std::move(names);
}

void comparePair(const std::string& path, const PairToCompare& p, std::string_view found,
                 std::vector<Failure>& failures) {
  if (p.attributeSet) {
    for (std::string_view added : UnlistedAttributes(found, p.attributes))
      failures.push_back({path, "xattr", "", std::string(added)});
    return;
  }
  const std::string_view pair = p.comparedPair();
  // The same text is the same value, whatever the keyword: most pairs of a
  // tree that did not change need no parse.
  if (pair == found) return;
  PairComparison c = ComparePair(pair, found);
  if (!c.equal) {
    // An attribute that is not there is named whole: its value alone would
    // not say which one is missing.
    std::string expected(c.absentAttribute ? pair : KeyVal(pair).Value());
    failures.push_back(
        {path, std::string(p.comparedName()), std::move(expected), std::move(c.got)});
  }
}

SkippedDirectories::Why SkippedDirectories::below(std::string_view path) const {
  if (dirs_.empty()) return Why::kNone;
  // Each ancestor in turn, from the top: "a", "a/b", ... and "." for all.
  if (path != ".") {
    if (auto it = dirs_.find("."); it != dirs_.end()) return it->second;
  }
  for (size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (auto it = dirs_.find(std::string(path.substr(0, slash))); it != dirs_.end())
      return it->second;
  }
  return Why::kNone;
}

SkippedDirectories::Why SkippedDirectories::within(std::string_view path) const {
  if (dirs_.empty()) return Why::kNone;
  if (auto it = dirs_.find(std::string(path)); it != dirs_.end()) return it->second;
  return below(path);
}

}  // namespace vellum
