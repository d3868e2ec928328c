#include "vellum/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {

Entry* dhCreator::append(std::unique_ptr<Entry> e) {
  e->Pos = static_cast<int64_t>(DH->Entries.size());
  return DH->Append(std::move(e));
}

std::string oneLineComment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out.append("\\012");
    } else if (c == '\r') {
      out.append("\\015");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The answer of a visiting callback: go on, leave out the contents of the
// directory just visited, or end the traversal with an error.
struct Visit {
  enum class Kind { kContinue, kSkipDir, kFail };
  Kind kind = Kind::kContinue;
  Error err;

  static Visit Continue() { return Visit(); }
  static Visit SkipDir() { return Visit{Kind::kSkipDir, Error()}; }
  static Visit Fail(Error err) { return Visit{Kind::kFail, std::move(err)}; }
};

// Called once for every object reached: with its lstat information, or with
// null and the failure that kept it from being examined or listed.
using WalkFn = std::function<Visit(const std::string& path, const struct stat* info, Error err)>;

// A directory held open while its children are visited, so that each child
// is examined by looking up one name rather than its whole path. Deep trees
// hold at most kMaxHeldDirectories levels open and examine the rest by path.
class HeldDirectory {
 public:
  static constexpr int kMaxHeldDirectories = 64;

  HeldDirectory() = default;
  ~HeldDirectory() { release(); }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  Error open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd_ < 0 ? Error::Sys("open", path, errno) : Error();
  }
  int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // lstat of the child name (at path), through the directory while it is held.
  int lstatChild(const std::string& name, const std::string& path, struct stat& st) const {
    if (fd_ < 0) return ::lstat(path.c_str(), &st);
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }

 private:
  int fd_ = -1;
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names in the directory open as dirfd (dirname in errors), without "."
// and "..": the non-directories, then the directories, each group in byte
// order. A symbolic link is a non-directory. dirfd stays open.
ErrorOr<std::vector<std::string>> readOrderedDirNames(int dirfd, const std::string& dirname) {
  int listed = ::dup(dirfd);  // the listing closes its own descriptor
  if (listed < 0) return Error::Sys("open", dirname, errno);
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    int errnum = errno;
    ::close(listed);
    return Error::Sys("open", dirname, errnum);
  }
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  Error err;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) err = Error::Sys("readdir", dirname, errno);
      break;
    }
    if (isDotOrDotDot(d->d_name)) continue;
    // The listing gives each entry's file type, which is all that the split
    // needs; only a file system that leaves it out costs an lstat here.
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        err = Error::Sys("lstat", JoinPath(dirname, d->d_name), errno);
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    (isDir ? dirs : files).emplace_back(d->d_name);
  }
  ::closedir(dir);
  if (!err.ok()) return err;
  // std::string compares as unsigned bytes: plain byte order, no locale.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  files.reserve(files.size() + dirs.size());
  std::move(dirs.begin(), dirs.end(), std::back_inserter(files));
  return files;
}

void closeDirectory(dhCreator& creator) {
  auto dotdot = std::make_unique<Entry>();
  dotdot->Type = EntryType::DotDotType;
  dotdot->Name = "..";
  creator.append(std::move(dotdot));
  if (creator.curDir != nullptr) creator.curDir = creator.curDir->Parent;
}

// Visits path, whose lstat information is info, and for a directory
// everything below it, closing the directory with a ".." entry. depth counts
// the directories open above path.
Visit walk(dhCreator& creator, const std::string& path, const struct stat& info,
           const WalkFn& walkFn, int depth = 0) {
  const bool isDir = S_ISDIR(info.st_mode);
  Visit answer = walkFn(path, &info, Error());
  if (answer.kind != Visit::Kind::kContinue) {
    return isDir && answer.kind == Visit::Kind::kSkipDir ? Visit::Continue() : answer;
  }
  if (!isDir) return Visit::Continue();

  HeldDirectory dir;
  if (Error err = dir.open(path); !err.ok()) return walkFn(path, &info, std::move(err));
  ErrorOr<std::vector<std::string>> names = readOrderedDirNames(dir.fd(), path);
  if (!names.ok()) return walkFn(path, &info, names.error());
  if (depth >= HeldDirectory::kMaxHeldDirectories) dir.release();
  for (const std::string& name : names.value()) {
    std::string child = JoinPath(path, name);
    struct stat st;
    if (dir.lstatChild(name, child, st) != 0) {
      int errnum = errno;
      Visit failed = walkFn(child, nullptr, Error::Sys("lstat", child, errnum));
      if (failed.kind == Visit::Kind::kFail) return failed;
      continue;
    }
    Visit visited = walk(creator, child, st, walkFn, depth + 1);
    if (visited.kind == Visit::Kind::kContinue) continue;
    if (visited.kind == Visit::Kind::kSkipDir && S_ISDIR(st.st_mode)) continue;
    return visited;
  }
  closeDirectory(creator);
  return Visit::Continue();
}

// Starts the traversal at root, which is examined but never followed.
Error startWalk(dhCreator& creator, const std::string& root, const WalkFn& walkFn) {
  struct stat st;
  Visit answer;
  if (::lstat(root.c_str(), &st) != 0) {
    int errnum = errno;
    answer = walkFn(root, nullptr, Error::Sys("lstat", root, errnum));
  } else {
    answer = walk(creator, root, st, walkFn);
  }
  return answer.kind == Visit::Kind::kFail ? std::move(answer.err) : Error();
}

// One keyword name with its evaluator, looked up once per walk.
struct Evaluator {
  const std::string* name;  // as asked for, for the error of an unknown name
  const KeywordFunc* func;  // null when no evaluator has the name
};

std::vector<Evaluator> lookUp(const std::vector<std::string>& names) {
  const auto& funcs = KeywordFuncs();
  std::vector<Evaluator> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = funcs.find(name);
    out.push_back(Evaluator{&name, it == funcs.end() ? nullptr : &it->second});
  }
  return out;
}

// The creation callback: turns each visited object into its manifest lines.
class Creation {
 public:
  Creation(dhCreator& creator, const std::vector<ExcludeFunc>& excludes,
           const std::vector<std::string>& keywords)
      : creator_(creator),
        excludes_(excludes),
        keywords_(keywords),
        line_(lookUp(keywords)),
        setOwner_(lookUp(SetKeywords)),
        setDefaults_(keywordSelector(defaultSetKeywords, keywords)) {}

  Visit operator()(const std::string& path, const struct stat* info, Error err) {
    if (!err.ok()) return Visit::Fail(std::move(err));
    for (const ExcludeFunc& excluded : excludes_) {
      if (excluded(path, *info)) {
        // Leaving out a directory's subtree too keeps the ".." lines balanced.
        return S_ISDIR(info->st_mode) ? Visit::SkipDir() : Visit::Continue();
      }
    }
    if (Error failed = add(path, *info); !failed.ok()) return Visit::Fail(std::move(failed));
    return Visit::Continue();
  }

 private:
  Error add(const std::string& path, const struct stat& st) {
    const bool isDir = S_ISDIR(st.st_mode);
    FileMeta meta = FileMetaFromStat(BaseName(path), st);
    std::string_view entryPathName = meta.name;
    if (isDir) {
      if (Error err = addDirectoryHeader(path, meta, st, entryPathName); !err.ok()) return err;
    }
    ErrorOr<std::string> encoded = Vis(entryPathName);
    if (!encoded.ok()) return encoded.error();

    auto e = std::make_unique<Entry>();
    e->Type = EntryType::RelativeType;
    e->Name = std::move(encoded).value();
    e->Parent = creator_.curDir;
    e->Set = creator_.curSet;
    if (Error err = lineKeywords(path, meta, st, e->Keywords); !err.ok()) return err;

    Entry*& chain = isDir ? creator_.curDir : creator_.curEnt;
    e->Prev = chain;
    Entry* added = creator_.append(std::move(e));
    if (added->Prev != nullptr) added->Prev->Next = added;
    chain = added;
    return Error();
  }

  // The blank line, the "# path" comment and, when the owner calls for it, a
  // "/set" line. The root is named "." from here on.
  Error addDirectoryHeader(const std::string& path, const FileMeta& meta, const struct stat& st,
                           std::string_view& entryPathName) {
    creator_.append(std::make_unique<Entry>());
    auto comment = std::make_unique<Entry>();
    comment->Type = EntryType::CommentType;
    if (creator_.curDir != nullptr) {
      ErrorOr<std::string> dirPath = creator_.curDir->Path();
      if (!dirPath.ok()) return dirPath.error();
      comment->Raw = "# " + oneLineComment(JoinPath(dirPath.value(), entryPathName));
    } else {
      entryPathName = ".";
      comment->Raw = "# .";
    }
    creator_.append(std::move(comment));
    return decideSet(path, meta, st);
  }

  Error decideSet(const std::string& path, const FileMeta& meta, const struct stat& st) {
    KeyVals owner;
    for (const Evaluator& ev : setOwner_) {
      ErrorOr<std::string> value = evaluate(ev, path, meta, st);
      if (!value.ok()) return value.error();
      if (!value.value().empty()) owner.push_back(std::move(value).value());
    }
    KeyVals pairs;
    if (creator_.curSet == nullptr) {
      // The first "/set" names the owner whatever the keyword list says.
      pairs = setDefaults_;
      std::move(owner.begin(), owner.end(), std::back_inserter(pairs));
    } else {
      const bool needNewSet = std::any_of(
          owner.begin(), owner.end(),
          [this](const std::string& kv) { return !inSlice(kv, creator_.curSet->Keywords); });
      if (!needNewSet) return Error();
      KeyVals offered = defaultSetKeywords;
      std::move(owner.begin(), owner.end(), std::back_inserter(offered));
      pairs = keywordSelector(offered, keywords_);
    }
    auto set = std::make_unique<Entry>();
    set->Type = EntryType::SpecialType;
    set->Name = "/set";
    set->Keywords = std::move(pairs);
    creator_.curSet = creator_.append(std::move(set));
    return Error();
  }

  // The values of the keyword list that the "/set" in force does not give.
  Error lineKeywords(const std::string& path, const FileMeta& meta, const struct stat& st,
                     std::vector<std::string>& out) {
    scratch_.clear();
    for (const Evaluator& ev : line_) {
      ErrorOr<std::string> value = evaluate(ev, path, meta, st);
      if (!value.ok()) return value.error();
      const std::string& text = value.value();
      if (text.empty()) continue;
      if (creator_.curSet != nullptr && inSlice(text, creator_.curSet->Keywords)) continue;
      scratch_.push_back(std::move(value).value());
    }
    // Sized exactly: manifests of large trees hold one such list per line.
    out.assign(std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
    return Error();
  }

  // A regular file gets a reader of its own that opens on its first read, so
  // only the evaluators that read contents open it.
  ErrorOr<std::string> evaluate(const Evaluator& ev, const std::string& path, const FileMeta& meta,
                                const struct stat& st) {
    if (ev.func == nullptr) {
      return Error::Msg("Unknown keyword " + Quote(*ev.name) + " for file " + Quote(path));
    }
    if (!meta.IsRegular()) return (*ev.func)(path, meta, nullptr);
    LazyFileReader reader(path, st.st_dev, st.st_ino);
    return (*ev.func)(path, meta, &reader);
  }

  dhCreator& creator_;
  const std::vector<ExcludeFunc>& excludes_;
  const std::vector<std::string>& keywords_;
  const std::vector<Evaluator> line_;
  const std::vector<Evaluator> setOwner_;
  const KeyVals setDefaults_;
  std::vector<std::string> scratch_;
};

}  // namespace

ErrorOr<std::unique_ptr<DirectoryHierarchy>> Walk(const std::string& root,
                                                  const std::vector<ExcludeFunc>& excludes,
                                                  const std::vector<std::string>& keywords) {
  dhCreator creator;
  for (std::unique_ptr<Entry>& e : signatureEntries(root)) creator.append(std::move(e));
  Creation creation(creator, excludes, keywords);
  WalkFn walkFn = [&creation](const std::string& path, const struct stat* info, Error err) {
    return creation(path, info, std::move(err));
  };
  if (Error err = startWalk(creator, root, walkFn); !err.ok()) return err;
  return std::move(creator.DH);
}

}  // namespace vellum
