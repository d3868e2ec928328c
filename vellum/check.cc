// The directory check: the manifest's lines followed in order, each object
// looked up below the root and its keywords recomputed from disk.
#include "vellum/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vellum/beneath.h"
#include "vellum/check_internal.h"
#include "vellum/compare.h"
#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// A manifest time value as tar_time writes it: whole seconds, nine zeros.
std::string tarTimePair(std::string_view timeValue) {
  return "tar_time=" + std::string(timeValue.substr(0, timeValue.find('.'))) + ".000000000";
}

// The contents of a regular file for one evaluation, opened below its
// directory on the first read; an evaluation that reads nothing opens nothing.
class ContentsReader : public Reader {
 public:
  ContentsReader(const std::string& path, const RootDirectory::Location& where,
                 const struct stat& st)
      : path_(path), where_(where), st_(st) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!file_)
      file_.emplace(where_.dirFd, std::string(where_.leaf), path_, st_.st_dev, st_.st_ino);
    return file_->Read(buf, n);
  }

 private:
  const std::string& path_;
  const RootDirectory::Location& where_;
  const struct stat& st_;
  std::optional<LazyFileReader> file_;
};

// What one Check needs to know of a keyword name, looked up once per name.
struct KnownKeyword {
  const KeywordFunc* func = nullptr;  // null: the name has no evaluator
  bool selected = false;              // named, itself or by another name of its row, in the list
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

bool isAbsent(int errnum) {
  // ELOOP: a directory on the way is a symbolic link; EXDEV: the way leaves
  // the root. Neither is followed, so what lies behind is not there.
  return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP || errnum == EXDEV;
}

// The decoded name of e, or e's name itself when it holds no escape.
ErrorOr<std::string> decodedName(const Entry& e) {
  if (e.Name.find('\\') == std::string::npos) return e.Name;
  return Unvis(e.Name);
}

// Refuses a line whose name, decoded, would lead out of the root: a
// relative name that is ".." or holds "/", a full path with a ".." part.
Error stayBelowRoot(const Entry& e) {
  ErrorOr<std::string> name = decodedName(e);
  if (!name.ok()) return name.error();
  const std::string& plain = name.value();
  if (e.Type == EntryType::RelativeType) {
    if (plain == ".." || plain.find('/') != std::string::npos) return leavesRootError(plain);
    return Error();
  }
  for (size_t start = 0; start <= plain.size();) {
    const size_t end = std::min(plain.find('/', start), plain.size());
    if (plain.compare(start, end - start, "..") == 0) return leavesRootError(plain);
    start = end + 1;
  }
  return Error();
}

// The path to look path up with below the root: a full path written from
// "/" is taken from the root, like one written from "./".
std::string_view lookupPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? std::string_view(".") : path;
}

// A directory whose objects are to be compared with what the manifest lists
// in it, once the whole manifest has been read.
struct ListedDirectory {
  std::string path;    // as Path gives it
  const Entry* entry;  // its line, the Parent of its extras
};

// The state of one directory check.
class DirectoryCheck {
 public:
  DirectoryCheck(RootDirectory& root, const std::vector<std::string>* keywords,
                 const CheckOptions& options)
      : root_(root),
        options_(options),
        wholeSeconds_(keywords != nullptr && inSlice("tar_time", *keywords)),
        known_(keywords) {}

  // The "/set" entry in force, or null.
  void setInForce(const Entry* set) {
    set_ = set;
    if (set != nullptr) setPairs_.assign(set->Keywords);
  }

  // Checks one line naming an object; an error ends the check.
  Error checkEntry(const Entry& e) {
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    if (Error err = stayBelowRoot(e); !err.ok()) return err;

    switch (skipped_.below(pathname)) {
      case SkippedDirectories::Why::kMissing:
        result_.Missing.push_back(e);
        return Error();
      case SkippedDirectories::Why::kPassedOver:
        return Error();
      case SkippedDirectories::Why::kNone:
        break;
    }
    if (set_ != nullptr) {
      ownPairs_.assign(e.Keywords);
      mergePairs(setPairs_, ownPairs_, pairs_);
    } else {
      pairs_.assign(e.Keywords);
    }
    const EntryWords words = wordsOf(pairs_);
    const bool listsDirectory = opensDirectory(pairs_);
    if (pathname != ".") listed_[DirName(pathname)].insert(BaseName(pathname));

    struct stat st;
    RootDirectory::Location where;
    if (int errnum = root_.Lstat(lookupPath(pathname), st, where); errnum != 0) {
      if (!isAbsent(errnum)) return Error::Sys("lstat", pathname, errnum);
      if (!words.optional) result_.Missing.push_back(e);
      if (listsDirectory) {
        skipped_.add(pathname, words.optional ? SkippedDirectories::Why::kPassedOver
                                              : SkippedDirectories::Why::kMissing);
      }
      return Error();
    }
    if (listsDirectory && words.ignore) {
      skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
    } else if (listsDirectory && S_ISDIR(st.st_mode) && options_.reportExtra) {
      if (directories_.insert(pathname).second) listedDirs_.push_back({pathname, &e});
    }
    return comparePairs(pathname, st, where, words);
  }

  // Lists, directory by directory in the order they were checked, what each
  // listed directory holds that the manifest does not name.
  Error listExtras() {
    for (const ListedDirectory& dir : listedDirs_) {
      if (skipped_.below(dir.path) != SkippedDirectories::Why::kNone) continue;
      if (Error err = listExtrasOf(dir); !err.ok()) return err;
    }
    return Error();
  }

  Result take() { return std::move(result_); }

 private:
  Error comparePairs(const std::string& pathname, const struct stat& st,
                     const RootDirectory::Location& where, const EntryWords& words) {
    FileMeta info = FileMetaFromStat(std::string(where.leaf), st);
    std::get<DiskStatus>(info.origin).dirFd = where.dirFd;
    values_.next();
    for (size_t i = 0; i < pairs_.pairs.size(); ++i) {
      std::string_view pair = pairs_.pairs[i];
      std::string_view name = pairs_.names[i];
      if (IsValuelessKeyword(name)) continue;
      if (words.nochange && name != "type") continue;
      // A directory's size is what the file system allocated, and its link
      // count depends on the file system too (btrfs gives 1): neither
      // survives a faithful copy.
      if ((name == "size" || name == "nlink") && info.IsDir()) continue;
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
        ErrorOr<std::string> value = evaluate(*k.func, pathname, info, where, st);
        if (!value.ok()) return value.error();
        found = &values_.put(k.slot, std::move(value).value());
      }
      PairComparison c = ComparePair(pair, *found);
      if (!c.equal) {
        result_.Failures.push_back(
            {pathname, std::string(name), std::string(KeyVal(pair).Value()), std::move(c.got)});
      }
    }
    return Error();
  }

  // One evaluation; a regular file gets contents of its own.
  static ErrorOr<std::string> evaluate(const KeywordFunc& fn, const std::string& path,
                                       const FileMeta& info, const RootDirectory::Location& where,
                                       const struct stat& st) {
    if (!info.IsRegular()) return fn(path, info, nullptr);
    ContentsReader contents(path, where, st);
    return fn(path, info, &contents);
  }

  Error listExtrasOf(const ListedDirectory& dir) {
    const int fd = root_.OpenForListing(lookupPath(dir.path));
    if (fd < 0) {
      if (isAbsent(errno)) return Error();  // gone since it was checked
      return Error::Sys("open", dir.path, errno);
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int errnum = errno;
      ::close(fd);
      return Error::Sys("open", dir.path, errnum);
    }
    const auto& names = listed_[dir.path];
    std::vector<std::string> extra;
    errno = 0;
    while (const dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (!names.contains(std::string(name))) extra.emplace_back(name);
    }
    Error err = errno != 0 ? Error::Sys("readdir", dir.path, errno) : Error();
    std::sort(extra.begin(), extra.end());
    for (const std::string& name : extra) {
      if (!err.ok()) break;
      err = addExtra(::dirfd(d), dir, name);
    }
    ::closedir(d);
    return err;
  }

  // An object the manifest does not name: its encoded name and its type,
  // nothing else evaluated.
  Error addExtra(int dirFd, const ListedDirectory& dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Error();  // gone since the listing
      return Error::Sys("lstat", JoinPath(dir.path, name), errno);
    }
    ErrorOr<std::string> encoded = Vis(name);
    if (!encoded.ok()) return encoded.error();
    const FileMeta info = FileMetaFromStat(name, st);
    ErrorOr<std::string> type = KeywordFuncs().at("type")(name, info, nullptr);
    if (!type.ok()) return type.error();
    Entry e;
    e.Type = EntryType::RelativeType;
    e.Pos = -1;
    e.Parent = const_cast<Entry*>(dir.entry);
    e.Name = std::move(encoded).value();
    e.Keywords.push_back(std::move(type).value());
    result_.Extra.push_back(std::move(e));
    return Error();
  }

  RootDirectory& root_;
  const CheckOptions options_;
  const bool wholeSeconds_;
  KeywordCache known_;
  PathCache paths_;
  EntryValues values_;
  SkippedDirectories skipped_;
  // The decoded names the manifest lists in each directory, by its path.
  std::unordered_map<std::string, std::unordered_set<std::string>> listed_;
  std::unordered_set<std::string> directories_;  // the paths of listedDirs_
  std::vector<ListedDirectory> listedDirs_;
  const Entry* set_ = nullptr;
  NamedPairs setPairs_;  // of set_
  NamedPairs ownPairs_;  // scratch: the entry's pairs
  NamedPairs pairs_;     // scratch: the pairs in force
  std::string tarPair_;  // scratch: a time pair read as tar_time
  Result result_;
};

}  // namespace

Validation Check(const std::string& root, DirectoryHierarchy& dh,
                 const std::vector<std::string>* keywords, const CheckOptions& options) {
  RootDirectory rootDir;
  if (Error err = rootDir.Open(root); !err.ok()) return {Result(), std::move(err)};
  const auto less = [](const auto& a, const auto& b) { return byPos(*a, *b); };
  // Parsed manifests are in order already; checking is cheaper than sorting.
  if (!std::is_sorted(dh.Entries.begin(), dh.Entries.end(), less)) {
    std::stable_sort(dh.Entries.begin(), dh.Entries.end(), less);
  }

  DirectoryCheck check(rootDir, keywords, options);
  for (const auto& e : dh.Entries) {
    switch (e->Type) {
      case EntryType::SpecialType:
        if (e->Name == "/set") check.setInForce(e.get());
        if (e->Name == "/unset") check.setInForce(nullptr);
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        if (Error err = check.checkEntry(*e); !err.ok()) return {check.take(), std::move(err)};
        break;
      default:
        break;
    }
  }
  Error err = check.listExtras();
  return {check.take(), std::move(err)};
}

}  // namespace vellum
