#include "vellum/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "vellum/file_reader.h"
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

namespace {

// The pair of attribute attr among the space-separated xattr pairs of found,
// or "" when the attribute is not there.
std::string_view attributePair(std::string_view found, std::string_view attr) {
  for (size_t start = 0; start < found.size();) {
    size_t end = std::min(found.find(' ', start), found.size());
    std::string_view pair = found.substr(start, end - start);
    KeyVal kv(pair);
    if (CanonicalKeyword(kv.Keyword()) == "xattr" && kv.KeywordSuffix() == attr) return pair;
    start = end + 1;
  }
  return {};
}

// True when pair, its keyword name (as KeyVal reads it) written as the
// canonical name, equals have; compares in place rather than building it.
bool canonicalPairEquals(std::string_view pair, std::string_view name, std::string_view canonical,
                         std::string_view have) {
  if (canonical == name) return pair == have;
  std::string_view rest = pair.substr(pair.find(name) + name.size());  // after leading space
  return have.size() == canonical.size() + rest.size() && have.starts_with(canonical) &&
         have.substr(canonical.size()) == rest;
}

// What comparePair compares a pair with: found, or for an xattr.<name>= pair
// that attribute's pair alone.
std::string_view comparedText(const KeyVal& kv, bool isXattr, std::string_view found) {
  if (!isXattr) return found;
  std::string_view suffix = kv.KeywordSuffix();
  return suffix.empty() ? found : attributePair(found, suffix);
}

}  // namespace

PairComparison comparePair(std::string_view manifestPair, std::string_view found) {
  KeyVal kv(manifestPair);
  std::string_view name = kv.Keyword();
  std::string_view canonical = CanonicalKeyword(name);
  std::string_view have = comparedText(kv, canonical == "xattr", found);
  return {canonicalPairEquals(manifestPair, name, canonical, have),
          std::string(KeyVal(have).Value())};
}

Error unknownKeywordError(std::string_view keyword, std::string_view path) {
  return Error::Msg("Unknown keyword " + Quote(keyword) + " for file " + Quote(path));
}

namespace {

// Remembers the working directory and returns to it when destroyed. A
// directory that cannot be remembered is not returned to.
class WorkingDirectoryGuard {
 public:
  WorkingDirectoryGuard() : fd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectoryGuard() {
    if (fd_ < 0) return;
    if (::fchdir(fd_) != 0) {
      // Nothing sensible is left to do; the check's own outcome stands.
    }
    ::close(fd_);
  }
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  int fd_;
};

// A manifest time value as tar_time writes it: whole seconds, nine zeros.
std::string tarTimePair(std::string_view timeValue) {
  return "tar_time=" + std::string(timeValue.substr(0, timeValue.find('.'))) + ".000000000";
}

// The lstat of paths relative to the working directory, each looked up in
// its directory through a descriptor kept while consecutive paths share
// that directory, so that the kernel resolves one name rather than the whole
// path. Whatever fails there is left to a plain lstat, whose outcome stands.
class ParentDirectory {
 public:
  ParentDirectory() = default;
  ~ParentDirectory() { close(); }
  ParentDirectory(const ParentDirectory&) = delete;
  ParentDirectory& operator=(const ParentDirectory&) = delete;

  int lstat(const std::string& path, struct stat& st) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ::lstat(path.c_str(), &st);
    const std::string_view dir(path.data(), slash);
    if (dir != dir_) {
      close();
      dir_.assign(dir);
      // Opening follows symbolic links among the directories as a lookup
      // of the whole path does.
      fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ >= 0 && ::fstatat(fd_, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return 0;
    return ::lstat(path.c_str(), &st);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string dir_;  // the directory of fd_, or of the failed open
  int fd_ = -1;
};

// The contents of a regular file for one evaluation, opened on its first
// read; an evaluation that reads nothing costs not even a copy of the path.
class ContentsReader : public Reader {
 public:
  ContentsReader(const std::string& path, const struct stat& st) : path_(path), st_(st) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!file_) file_.emplace(path_, st_.st_dev, st_.st_ino);
    return file_->Read(buf, n);
  }

 private:
  const std::string& path_;
  const struct stat& st_;
  std::optional<LazyFileReader> file_;
};

// One evaluation; a regular file gets contents of its own.
ErrorOr<std::string> evaluate(const KeywordFunc& fn, const std::string& path, const FileMeta& info,
                              const struct stat& st) {
  if (!info.IsRegular()) return fn(path, info, nullptr);
  ContentsReader contents(path, st);
  return fn(path, info, &contents);
}

// What one Check needs to know of a keyword name, looked up once per name.
struct KnownKeyword {
  const KeywordFunc* func = nullptr;  // null: the name has no evaluator
  bool selected = false;              // named, itself or by another name of its row, in the list
  bool isXattr = false;               // its canonical keyword is xattr
  std::string_view canonical;         // its canonical keyword (static, or the name's own text)
  size_t slot = 0;                    // where an entry's evaluation of the canonical keyword goes
};

// The names a manifest uses, resolved against KeywordFuncs and the keyword
// list. Names without an evaluator end the check, so at most the table's
// names are ever kept: a linear search is the fastest lookup.
class KeywordCache {
 public:
  explicit KeywordCache(const std::vector<std::string>* keywords) : keywords_(keywords) {}

  KnownKeyword find(std::string_view name) {
    for (const Known& k : known_)
      if (k.name == name) return k.info;
    return add(name);
  }

 private:
  struct Known {
    std::string name;
    KnownKeyword info;
  };

  KnownKeyword add(std::string_view name) {
    const auto& funcs = KeywordFuncs();
    auto fn = funcs.find(std::string(name));
    if (fn == funcs.end()) return KnownKeyword{};
    KnownKeyword info;
    info.func = &fn->second;
    info.selected = keywordSelected(name, keywords_);
    // The table's own key outlives the check, so a canonical name that is
    // the name itself can point into it.
    std::string_view canonical = CanonicalKeyword(fn->first);
    info.canonical = canonical;
    info.isXattr = canonical == "xattr";
    auto at = std::find(canonicals_.begin(), canonicals_.end(), canonical);
    info.slot = static_cast<size_t>(at - canonicals_.begin());
    if (at == canonicals_.end()) canonicals_.push_back(canonical);
    known_.push_back({std::string(name), info});
    return info;
  }

  const std::vector<std::string>* keywords_;
  std::vector<Known> known_;
  std::vector<std::string_view> canonicals_;
};

// The evaluator texts of one entry by canonical keyword, so that aliases and
// several xattr pairs cost one evaluation. Slots keep their room from entry
// to entry.
class EntryValues {
 public:
  void next() { ++generation_; }
  // The text in slot, or null when it was not computed for this entry.
  const std::string* get(size_t slot) const {
    return slot < stamps_.size() && stamps_[slot] == generation_ ? &values_[slot] : nullptr;
  }
  const std::string& put(size_t slot, std::string value) {
    if (slot >= stamps_.size()) {
      stamps_.resize(slot + 1, 0);
      values_.resize(slot + 1);
    }
    stamps_[slot] = generation_;
    values_[slot] = std::move(value);
    return values_[slot];
  }

 private:
  uint64_t generation_ = 1;
  std::vector<uint64_t> stamps_;
  std::vector<std::string> values_;
};

// The state of one directory check: the result so far and what is looked
// up once rather than per entry.
class DirectoryCheck {
 public:
  explicit DirectoryCheck(const std::vector<std::string>* keywords)
      : wholeSeconds_(keywords != nullptr && inSlice("tar_time", *keywords)), known_(keywords) {}

  // The "/set" entry in force, or null.
  void setInForce(const Entry* set) {
    set_ = set;
    if (set != nullptr) setPairs_.assign(set->Keywords);
  }

  // Compares the pairs in force for e with the object on disk.
  Error checkEntry(const Entry& e) {
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    struct stat st;
    if (parent_.lstat(pathname, st) != 0) return Error::Sys("lstat", pathname, errno);
    const FileMeta info = FileMetaFromStat(BaseName(pathname), st);

    if (set_ != nullptr) {
      ownPairs_.assign(e.Keywords);
      mergePairs(setPairs_, ownPairs_, pairs_);
    } else {
      pairs_.assign(e.Keywords);
    }
    values_.next();
    for (size_t i = 0; i < pairs_.pairs.size(); ++i) {
      std::string_view pair = pairs_.pairs[i];
      std::string_view name = pairs_.names[i];
      if (wholeSeconds_ && name == "time") {
        tarPair_ = tarTimePair(KeyVal(pair).Value());
        pair = tarPair_;
        name = "tar_time";
      }
      const KnownKeyword k = known_.find(name);
      if (k.func == nullptr) return unknownKeywordError(name, pathname);
      if (!k.selected) continue;

      const std::string* found = values_.get(k.slot);
      if (found == nullptr) {
        ErrorOr<std::string> value = evaluate(*k.func, pathname, info, st);
        if (!value.ok()) return value.error();
        found = &values_.put(k.slot, std::move(value).value());
      }
      const KeyVal kv(pair);
      std::string_view have = comparedText(kv, k.isXattr, *found);
      if (!canonicalPairEquals(pair, name, k.canonical, have)) {
        result_.Failures.push_back({pathname, std::string(name), std::string(kv.Value()),
                                    std::string(KeyVal(have).Value())});
      }
    }
    return Error();
  }

  Result take() { return std::move(result_); }

 private:
  const bool wholeSeconds_;
  KeywordCache known_;
  PathCache paths_;
  ParentDirectory parent_;
  EntryValues values_;
  const Entry* set_ = nullptr;
  NamedPairs setPairs_;  // of set_
  NamedPairs ownPairs_;  // scratch: the entry's pairs
  NamedPairs pairs_;     // scratch: the pairs in force
  std::string tarPair_;  // scratch: a time pair read as tar_time
  Result result_;
};

}  // namespace

void NamedPairs::assign(const std::vector<std::string>& list) {
  clear();
  for (const std::string& kv : list) push(kv, KeyVal(kv).Keyword());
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

ErrorOr<Result> Check(const std::string& root, DirectoryHierarchy& dh,
                      const std::vector<std::string>* keywords) {
  WorkingDirectoryGuard restore;
  if (::chdir(root.c_str()) != 0) return Error::Sys("chdir", root, errno);
  const auto less = [](const auto& a, const auto& b) { return byPos(*a, *b); };
  // Parsed manifests are in order already; checking is cheaper than sorting.
  if (!std::is_sorted(dh.Entries.begin(), dh.Entries.end(), less)) {
    std::stable_sort(dh.Entries.begin(), dh.Entries.end(), less);
  }

  DirectoryCheck check(keywords);
  for (const auto& e : dh.Entries) {
    switch (e->Type) {
      case EntryType::SpecialType:
        if (e->Name == "/set") check.setInForce(e.get());
        if (e->Name == "/unset") check.setInForce(nullptr);
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        if (Error err = check.checkEntry(*e); !err.ok()) return err;
        break;
      default:
        break;
    }
  }
  return check.take();
}

}  // namespace vellum
