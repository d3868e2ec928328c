// What the directory and the archive check share: failures, keyword
// selection, pairs in force, value-less keywords and the paths of lines.
#include <algorithm>

#include "vellum/check.h"
#include "vellum/check_internal.h"
#include "vellum/contents.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {

std::string Failure::String() const {
  return Quote(Path) + ": keyword " + Quote(Keyword) + ": expected " + Expected + "; got " + Got;
}

bool keywordSelected(std::string_view name, const std::vector<std::string>* keywords) {
  if (keywords == nullptr) return true;
  std::string_view canonical = CanonicalKeyword(name);
  return std::any_of(keywords->begin(), keywords->end(), [&](const std::string& k) {
    return k == name || CanonicalKeyword(k) == canonical;
  });
}

KnownKeyword KeywordCache::add(std::string_view name) {
  const auto& funcs = KeywordFuncs();
  auto fn = funcs.find(std::string(name));
  if (fn == funcs.end()) return KnownKeyword{};
  KnownKeyword info;
  info.func = &fn->second;
  info.selected = keywordSelected(name, keywords_);
  info.readsContents = ReadsContents(name);
  // The table's own key outlives the check, so a canonical name that is
  // the name itself can point into it.
  std::string_view canonical = CanonicalKeyword(fn->first);
  auto at = std::find(canonicals_.begin(), canonicals_.end(), canonical);
  info.slot = static_cast<size_t>(at - canonicals_.begin());
  if (at == canonicals_.end()) canonicals_.push_back(canonical);
  known_.push_back({std::string(name), info});
  return info;
}

void KeywordCache::loadAll() {
  if (keywords_ != nullptr)
    for (const std::string& name : *keywords_) find(name);
  // Then the names most lines use, so that a lookup ends early.
  for (const char* name : {"type", "mode", "size", "time", "nlink", "uid", "gid", "link"})
    find(name);
  for (const auto& [name, func] : KeywordFuncs()) find(name);
}

Error unknownKeywordError(std::string_view keyword, std::string_view path) {
  return Error::Msg("Unknown keyword " + Quote(keyword) + " for file " + Quote(path));
}

Error leavesRootError(std::string_view name) {
  return Error::Msg("bad name " + Quote(name) + ": it leaves the root");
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

ErrorOr<std::string> PathCache::Path(const Entry& e) {
  // Decoded names from e up to the first ancestor whose joined path is known
  // or that stands on its own, in the order Entry::Path decodes them, so that
  // the first name that fails to decode is the same.
  names_.clear();
  ancestors_.clear();
  const std::string* known = nullptr;
  for (const Entry* x = &e;; x = x->Parent) {
    if (x != &e) {
      if (auto it = joined_.find(x); it != joined_.end()) {
        known = &it->second;
        break;
      }
    }
    ErrorOr<std::string> decoded = Unvis(x->Name);
    if (!decoded.ok()) return decoded.error();
    names_.push_back(std::move(decoded).value());
    ancestors_.push_back(x);
    if (x->Parent == nullptr || x->Type == EntryType::FullType) break;
  }
  // Joining below a clean path and cleaning once at the end gives the same
  // as cleaning after every join; the joined forms of the ancestors are kept.
  size_t i = names_.size();
  std::string path;
  if (known != nullptr) {
    path = *known;
  } else {
    path = CleanPath(names_[--i]);
    if (i == 0) return path;  // e stands on its own
    joined_.emplace(ancestors_[i], path);
  }
  while (i-- > 0) {
    if (!names_[i].empty()) {  // a join leaves an empty name out
      path.push_back('/');
      path.append(names_[i]);
    }
    if (i > 0) joined_.emplace(ancestors_[i], path);
  }
  return CleanPath(path);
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
