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
    KnownKeyword& k = byRow_[KeywordIndex(row)];
    k.valueless = row.valueless;
    if (row.evaluate == nullptr) continue;
    k.func = row.evaluate;
    k.selected = keywords.selects(row);
    k.readsContents = row.reads == KeywordReads::kContents;
    k.slot = KeywordIndex(row);
  }
  const KeywordRow* xattr = FindKeyword("xattr");
  listsAttributes_ = !keywords.all() && keywords.selects(*xattr);
  auto add = [this](std::string_view name) {
    const KeywordRow* row = FindKeyword(name);
    if (row == nullptr || (row->evaluate == nullptr && !row->valueless)) return;
    for (const Named& n : names_)
      if (n.name == name) return;
    for (std::string_view own : row->names)
      if (own == name) names_.push_back({own, KeywordIndex(*row)});
  };
  for (const std::string& name : keywords.names()) add(name);
  for (std::string_view name : {"type", "mode", "size", "time", "nlink", "uid", "gid", "link"})
    add(name);
  for (const KeywordRow& row : rows)
    for (std::string_view name : row.names)
      if (!name.empty()) add(name);
  xattr_ = lookup("xattr");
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

namespace {

// The attribute a keyword sets: uid for uid and uname, gid for gid and
// gname (each pair names the owner, or the group, one way or the other),
// and the keyword itself for any other.
std::string_view attributeOf(std::string_view keyword) {
  if (keyword == "uname") return "uid";
  if (keyword == "gname") return "gid";
  return keyword;
}

// The owner and the group, each set by either of two keywords.
enum Attribute { kOwner, kGroup, kOtherAttribute };
Attribute ownerAttribute(std::string_view name) {
  if (name == "uid" || name == "uname") return kOwner;
  if (name == "gid" || name == "gname") return kGroup;
  return kOtherAttribute;
}

// The index of the last pair of each owner attribute in pairs, or npos.
struct Deciding {
  size_t at[2] = {std::string_view::npos, std::string_view::npos};
  explicit Deciding(const NamedPairs& pairs) {
    for (size_t i = 0; i < pairs.names.size(); ++i) {
      if (const Attribute a = ownerAttribute(pairs.names[i]); a != kOtherAttribute) at[a] = i;
    }
  }
};

// True when pairs set an owner attribute more than once: only the last of
// them is in force.
bool setsAnAttributeTwice(const NamedPairs& pairs) {
  bool seen[2] = {false, false};
  for (std::string_view name : pairs.names) {
    const Attribute a = ownerAttribute(name);
    if (a == kOtherAttribute) continue;
    if (seen[a]) return true;
    seen[a] = true;
  }
  return false;
}

}  // namespace

void mergePairs(const NamedPairs& set, const NamedPairs& own, NamedPairs& out) {
  out.clear();
  const Deciding ownLast(own);
  const Deciding setLast(set);
  bool placed[2] = {false, false};
  for (size_t j = 0; j < set.pairs.size(); ++j) {
    if (const Attribute a = ownerAttribute(set.names[j]); a != kOtherAttribute) {
      if (placed[a]) continue;
      placed[a] = true;
      const bool mine = ownLast.at[a] != std::string_view::npos;
      const NamedPairs& from = mine ? own : set;
      const size_t at = mine ? ownLast.at[a] : setLast.at[a];
      out.push(from.pairs[at], from.names[at]);
      continue;
    }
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
    if (const Attribute a = ownerAttribute(own.names[i]); a != kOtherAttribute) {
      if (!placed[a] && i == ownLast.at[a]) out.push(own.pairs[i], own.names[i]);
      continue;
    }
    if (std::find(set.names.begin(), set.names.end(), own.names[i]) == set.names.end())
      out.push(own.pairs[i], own.names[i]);
  }
}

SetLine setLineOf(const Entry& e) {
  if (e.Type != EntryType::SpecialType) return SetLine::kNone;
  if (e.Name == "/set") return SetLine::kSet;
  if (e.Name == "/unset") return SetLine::kUnset;
  return SetLine::kNone;
}

bool SetLines::follow(const Entry& e) {
  const SetLine kind = setLineOf(e);
  if (kind == SetLine::kNone) return false;
  // The attributes the line names.
  std::vector<std::string_view> named;
  named.reserve(e.Keywords.size());
  for (const std::string& field : e.Keywords) {
    if (kind == SetLine::kUnset && field == "all") {
      set_.reset();
      return true;
    }
    named.push_back(attributeOf(KeyVal(field).Keyword()));
  }
  if (kind == SetLine::kUnset && named.empty()) {
    set_.reset();
    return true;
  }
  const auto isNamed = [&named](std::string_view attribute) {
    return std::find(named.begin(), named.end(), attribute) != named.end();
  };
  KeyVals pairs;
  std::vector<std::string_view> replaced;  // the attributes whose new pairs are in
  if (set_) {
    for (size_t i = 0; i < set_->texts.size(); ++i) {
      const std::string_view attribute = attributeOf(set_->pairs.names[i]);
      if (!isNamed(attribute)) {
        pairs.push_back(set_->texts[i]);
        continue;
      }
      if (kind == SetLine::kUnset) continue;
      if (std::find(replaced.begin(), replaced.end(), attribute) != replaced.end()) continue;
      // The line's pairs of the attribute take the place of the old ones.
      replaced.push_back(attribute);
      for (size_t j = 0; j < e.Keywords.size(); ++j)
        if (named[j] == attribute) pairs.push_back(e.Keywords[j]);
    }
  }
  if (kind == SetLine::kSet) {
    for (size_t j = 0; j < e.Keywords.size(); ++j) {
      if (std::find(replaced.begin(), replaced.end(), named[j]) == replaced.end())
        pairs.push_back(e.Keywords[j]);
    }
  }
  if (pairs.empty()) {
    set_.reset();
  } else {
    set_ = std::make_shared<const SetInForce>(std::move(pairs));
  }
  return true;
}

// The pairs in force for e under set (null when none is): views into the
// texts of both, built in own and merged, which keep their room.
const NamedPairs& pairsInForce(const Entry& e, const SetInForce* set, NamedPairs& own,
                               NamedPairs& merged) {
  own.assign(e.Keywords);
  if (set == nullptr) {
    if (!setsAnAttributeTwice(own)) return own;
    mergePairs(NamedPairs(), own, merged);
    return merged;
  }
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

std::optional<std::string_view> unknownKeywordOf(const NamedPairs& inForce) {
  for (std::string_view name : inForce.names)
    if (IsUnknownKeyword(name)) return name;
  return std::nullopt;
}

std::optional<std::string_view> unknownKeywordOf(const NamedPairs& inForce,
                                                 const KeywordCache& known) {
  for (std::string_view name : inForce.names) {
    const KnownKeyword k = known.lookup(name);
    if (k.func == nullptr && !k.valueless) return name;
  }
  return std::nullopt;
}

bool opensDirectory(const NamedPairs& pairs) { return pairs.value("type") == "dir"; }

bool opensDirectory(const KeyVals& own, const SetInForce* set) {
  for (const std::string& field : own) {
    if (!field.starts_with("type")) continue;  // cheap test before splitting
    const KeyVal kv(field);
    if (kv.Keyword() == "type") return kv.Value() == "dir";
  }
  return set != nullptr && opensDirectory(set->pairs);
}

namespace {

// True for a number written as zeros only: "0", "00".
bool isZero(std::string_view value) {
  return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

void resolvePairs(const NamedPairs& inForce, const EntryWords& words, const KeywordCache& known,
                  bool wholeSeconds, std::vector<PairToCompare>& out) {
  out.clear();
  out.reserve(inForce.pairs.size());
  for (size_t i = 0; i < inForce.pairs.size(); ++i) {
    const std::string_view name = inForce.names[i];
    const KnownKeyword k = known.lookup(name);
    if (k.valueless) continue;
    if (words.nochange && name != "type") continue;
    if (name == "nlink" && isZero(KeyVal(inForce.pairs[i]).Value())) continue;
    PairToCompare& p = out.emplace_back();
    p.pair = inForce.pairs[i];
    p.name = name;
    p.known = k;
    if (wholeSeconds && name == "time") {
      p.tarPair = tarTimePair(KeyVal(p.pair).Value());
      p.tarKnown = known.lookup("tar_time");
      // Asked for as time or as tar_time, it is the same value.
      p.tarKnown.selected = p.tarKnown.selected || p.known.selected;
    }
  }
  if (words.nochange) return;
  const KnownKeyword& xattr = known.xattr();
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
  for (size_t length : lengths_) {
    if (length >= path.size()) break;
    if (length == 0 || path[length] != '/') continue;
    if (auto it = dirs_.find(std::string(path.substr(0, length))); it != dirs_.end())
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
