#include "vellum/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"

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

// pair with its keyword name (as KeyVal reads it) written canonically.
std::string canonicalPair(std::string_view pair, std::string_view name) {
  std::string_view canonical = CanonicalKeyword(name);
  if (canonical == name) return std::string(pair);
  size_t at = pair.find(name);  // after any leading white space
  return std::string(canonical).append(pair.substr(at + name.size()));
}

}  // namespace

PairComparison comparePair(std::string_view manifestPair, std::string_view found) {
  KeyVal kv(manifestPair);
  std::string_view have = found;
  if (CanonicalKeyword(kv.Keyword()) == "xattr" && !kv.KeywordSuffix().empty()) {
    have = attributePair(found, kv.KeywordSuffix());
  }
  return {canonicalPair(manifestPair, kv.Keyword()) == have, std::string(KeyVal(have).Value())};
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

// One evaluation; a regular file gets contents of its own, opened only when
// the evaluator reads them.
ErrorOr<std::string> evaluate(const KeywordFunc& fn, const std::string& path, const FileMeta& info,
                              const struct stat& st) {
  if (!info.IsRegular()) return fn(path, info, nullptr);
  LazyFileReader contents(path, st.st_dev, st.st_ino);
  return fn(path, info, &contents);
}

// Compares the pairs in force for e with the object on disk.
Error checkEntry(const Entry& e, const Entry* set, const std::vector<std::string>* keywords,
                 Result& result) {
  ErrorOr<std::string> path = e.Path();
  if (!path.ok()) return path.error();
  const std::string& pathname = path.value();
  struct stat st;
  if (::lstat(pathname.c_str(), &st) != 0) return Error::Sys("lstat", pathname, errno);
  const FileMeta info = FileMetaFromStat(BaseName(pathname), st);

  const bool wholeSeconds = keywords != nullptr && inSlice("tar_time", *keywords);
  // Evaluator texts by canonical keyword, so aliases and several xattr pairs
  // cost one evaluation.
  std::unordered_map<std::string, std::string> found;
  for (std::string pair : set ? MergeSet(set->Keywords, e.Keywords) : NewKeyVals(e.Keywords)) {
    std::string name(KeyVal(pair).Keyword());
    if (wholeSeconds && name == "time") {
      pair = tarTimePair(KeyVal(pair).Value());
      name = "tar_time";
    }
    auto fn = KeywordFuncs().find(name);
    if (fn == KeywordFuncs().end()) return unknownKeywordError(name, pathname);
    if (!keywordSelected(name, keywords)) continue;

    std::string canonical(CanonicalKeyword(name));
    auto cur = found.find(canonical);
    if (cur == found.end()) {
      ErrorOr<std::string> value = evaluate(fn->second, pathname, info, st);
      if (!value.ok()) return value.error();
      cur = found.emplace(std::move(canonical), std::move(value).value()).first;
    }
    PairComparison c = comparePair(pair, cur->second);
    if (!c.equal) {
      result.Failures.push_back(
          {pathname, std::move(name), std::string(KeyVal(pair).Value()), std::move(c.got)});
    }
  }
  return Error();
}

}  // namespace

ErrorOr<Result> Check(const std::string& root, DirectoryHierarchy& dh,
                      const std::vector<std::string>* keywords) {
  WorkingDirectoryGuard restore;
  if (::chdir(root.c_str()) != 0) return Error::Sys("chdir", root, errno);
  std::stable_sort(dh.Entries.begin(), dh.Entries.end(),
                   [](const auto& a, const auto& b) { return byPos(*a, *b); });

  Result result;
  const Entry* set = nullptr;
  for (const auto& e : dh.Entries) {
    switch (e->Type) {
      case EntryType::SpecialType:
        if (e->Name == "/set") set = e.get();
        if (e->Name == "/unset") set = nullptr;
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        if (Error err = checkEntry(*e, set, keywords, result); !err.ok()) return err;
        break;
      default:
        break;
    }
  }
  return result;
}

}  // namespace vellum
