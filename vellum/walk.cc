#include "vellum/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {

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

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names of one directory in manifest order. The names are kept in one
// buffer, each followed by a NUL, so that a listing costs no allocation per
// name and sorting moves only views; the room is reused for the next
// directory at the same depth.
struct DirNames {
  std::string buffer;
  std::vector<std::string_view> names;  // into buffer; each ends before a NUL

  struct Slot {
    size_t offset, length;
  };
  std::vector<Slot> files, dirs;  // while listing: positions in buffer
};

// Reads the names in dir (dirname in errors) into out, without "." and
// "..": the non-directories, then the directories, each group in byte order.
// A symbolic link is a non-directory.
Error readOrderedDirNames(DIR* dir, const std::string& dirname, DirNames& out) {
  out.buffer.clear();
  out.names.clear();
  out.files.clear();
  out.dirs.clear();
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return Error::Sys("readdir", dirname, errno);
      break;
    }
    if (isDotOrDotDot(d->d_name)) continue;
    // The listing gives each entry's file type, which is all that the split
    // needs; only a file system that leaves it out costs an lstat here.
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return Error::Sys("lstat", JoinPath(dirname, d->d_name), errno);
      }
      isDir = S_ISDIR(st.st_mode);
    }
    size_t length = std::strlen(d->d_name);
    (isDir ? out.dirs : out.files).push_back({out.buffer.size(), length});
    out.buffer.append(d->d_name, length + 1);
  }
  // string_view compares as unsigned bytes: plain byte order, no locale.
  out.names.reserve(out.files.size() + out.dirs.size());
  for (const DirNames::Slot& s : out.files) out.names.emplace_back(&out.buffer[s.offset], s.length);
  std::sort(out.names.begin(), out.names.end());
  const size_t firstDir = out.names.size();
  for (const DirNames::Slot& s : out.dirs) out.names.emplace_back(&out.buffer[s.offset], s.length);
  std::sort(out.names.begin() + static_cast<ptrdiff_t>(firstDir), out.names.end());
  return Error();
}

// A directory opened for listing and held while its children are visited,
// so that each child is examined by looking up one name rather than its
// whole path. The root itself is only ever examined by lstat.
class OpenDirectory {
 public:
  OpenDirectory() = default;
  ~OpenDirectory() { close(); }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  Error open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::Sys("open", path, errno);
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      int errnum = errno;
      ::close(fd);
      return Error::Sys("open", path, errnum);
    }
    return Error();
  }
  DIR* get() const { return dir_; }
  // The lstat information of the child name (followed by a NUL) at path:
  // through the directory while it is open, else by path.
  int lstatChild(std::string_view name, const std::string& path, struct stat& st) const {
    if (dir_ == nullptr) return ::lstat(path.c_str(), &st);
    return ::fstatat(::dirfd(dir_), name.data(), &st, AT_SYMLINK_NOFOLLOW);
  }
  void close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
  }

 private:
  DIR* dir_ = nullptr;
};

// The text that each child's path begins with: a path joined with a name
// is the cleaned path, "/" and the name, since names hold no "/" and are
// never "." or "..". Below the root every path is clean already.
std::string childPrefix(const std::string& path, bool clean) {
  std::string prefix = clean ? path : CleanPath(path);
  if (prefix == ".") return std::string();
  if (prefix != "/") prefix.push_back('/');
  return prefix;
}

// Visits a tree in manifest order and closes each directory it entered with
// a ".." entry in the creator's manifest.
class Traversal {
 public:
  Traversal(dhCreator& creator, const WalkFn& walkFn) : creator_(creator), walkFn_(walkFn) {}

  // Starts at root, which is examined but never followed.
  Error startWalk(const std::string& root) {
    struct stat st;
    Visit answer;
    if (::lstat(root.c_str(), &st) != 0) {
      int errnum = errno;
      answer = walkFn_(root, nullptr, Error::Sys("lstat", root, errnum));
    } else {
      answer = walk(root, st, 0);
    }
    return answer.kind == Visit::Kind::kFail ? std::move(answer.err) : Error();
  }

 private:
  // Deep trees keep this many directories open and examine the rest by path.
  static constexpr size_t kMaxOpenDirectories = 64;

  // Visits path, whose lstat information is info, and for a directory
  // everything below it; depth counts the directories above path.
  Visit walk(const std::string& path, const struct stat& info, size_t depth) {
    const bool isDir = S_ISDIR(info.st_mode);
    Visit answer = walkFn_(path, &info, Error());
    if (answer.kind != Visit::Kind::kContinue) {
      return isDir && answer.kind == Visit::Kind::kSkipDir ? Visit::Continue() : answer;
    }
    if (!isDir) return Visit::Continue();

    OpenDirectory dir;
    if (Error err = dir.open(path); !err.ok()) return walkFn_(path, &info, std::move(err));
    if (listings_.size() <= depth) listings_.emplace_back();
    DirNames& listing = listings_[depth];
    if (Error err = readOrderedDirNames(dir.get(), path, listing); !err.ok()) {
      return walkFn_(path, &info, std::move(err));
    }
    if (depth >= kMaxOpenDirectories) dir.close();

    std::string child = childPrefix(path, depth > 0);
    const size_t prefixLength = child.size();
    for (std::string_view name : listing.names) {
      child.resize(prefixLength);
      child.append(name);
      struct stat st;
      if (dir.lstatChild(name, child, st) != 0) {
        int errnum = errno;
        Visit failed = walkFn_(child, nullptr, Error::Sys("lstat", child, errnum));
        if (failed.kind == Visit::Kind::kFail) return failed;
        continue;
      }
      Visit visited = walk(child, st, depth + 1);
      if (visited.kind == Visit::Kind::kContinue) continue;
      if (visited.kind == Visit::Kind::kSkipDir && S_ISDIR(st.st_mode)) continue;
      return visited;
    }
    closeDirectory();
    return Visit::Continue();
  }

  void closeDirectory() {
    auto dotdot = std::make_unique<Entry>();
    dotdot->Type = EntryType::DotDotType;
    dotdot->Name = "..";
    creator_.append(std::move(dotdot));
    if (creator_.curDir != nullptr) creator_.curDir = creator_.curDir->Parent;
  }

  dhCreator& creator_;
  const WalkFn& walkFn_;
  // The listing of each open directory level; a deque, so that adding a
  // level moves none.
  std::deque<DirNames> listings_;
};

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

// The contents of a regular file for one evaluation: the LazyFileReader is
// made on the first read, so that evaluations that read nothing cost
// nothing, not even a copy of the path.
class ContentsReader : public Reader {
 public:
  ContentsReader(const std::string& path, const struct stat& st) : path_(path), st_(st) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!file_) file_.emplace(path_, st_.st_dev, st_.st_ino);
    return file_->Read(buf, n);
  }
  bool used() const { return file_.has_value(); }

 private:
  const std::string& path_;
  const struct stat& st_;
  std::optional<LazyFileReader> file_;
};

// One object being described, as its evaluators see it.
struct Object {
  Object(const std::string& path, const struct stat& st)
      : path(path), st(st), meta(FileMetaFromStat(BaseName(path), st)) {}

  // The contents for one evaluation, from the start: none unless the object
  // is a regular file. A reader that no evaluation has read is as good as
  // new, so it is replaced only after a read.
  Reader* freshReader() {
    if (!meta.IsRegular()) return nullptr;
    if (!reader || reader->used()) reader.emplace(path, st);
    return &*reader;
  }

  const std::string& path;
  const struct stat& st;
  const FileMeta meta;
  std::optional<ContentsReader> reader;
};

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
    Object object(path, *info);
    if (Error failed = add(object); !failed.ok()) return Visit::Fail(std::move(failed));
    return Visit::Continue();
  }

 private:
  Error add(Object& object) {
    const bool isDir = object.meta.IsDir();
    std::string_view entryPathName = object.meta.name;
    if (isDir) {
      if (Error err = addDirectoryHeader(object, entryPathName); !err.ok()) return err;
    }
    ErrorOr<std::string> encoded = Vis(entryPathName);
    if (!encoded.ok()) return encoded.error();

    auto e = std::make_unique<Entry>();
    e->Type = EntryType::RelativeType;
    e->Name = std::move(encoded).value();
    e->Parent = creator_.curDir;
    e->Set = creator_.curSet;
    if (Error err = lineKeywords(object, e->Keywords); !err.ok()) return err;

    Entry*& chain = isDir ? creator_.curDir : creator_.curEnt;
    e->Prev = chain;
    Entry* added = creator_.append(std::move(e));
    if (added->Prev != nullptr) added->Prev->Next = added;
    chain = added;
    return Error();
  }

  // The blank line, the "# path" comment and, when the owner calls for it, a
  // "/set" line. The root is named "." from here on.
  Error addDirectoryHeader(Object& object, std::string_view& entryPathName) {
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
    return decideSet(object);
  }

  Error decideSet(Object& object) {
    KeyVals owner;
    for (const Evaluator& ev : setOwner_) {
      ErrorOr<std::string> value = evaluate(ev, object);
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
  Error lineKeywords(Object& object, std::vector<std::string>& out) {
    scratch_.clear();
    const std::vector<std::string_view>& given = setPairs();
    for (const Evaluator& ev : line_) {
      ErrorOr<std::string> value = evaluate(ev, object);
      if (!value.ok()) return value.error();
      const std::string_view text = value.value();
      if (text.empty()) continue;
      if (std::find(given.begin(), given.end(), text) != given.end()) continue;
      scratch_.push_back(std::move(value).value());
    }
    // Sized exactly: manifests of large trees hold one such list per line.
    out.assign(std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
    return Error();
  }

  // The pairs of the "/set" in force (none without one), as views kept
  // until the set changes; a set entry never changes once added.
  const std::vector<std::string_view>& setPairs() {
    if (setOfPairs_ != creator_.curSet) {
      setOfPairs_ = creator_.curSet;
      setPairs_.clear();
      if (setOfPairs_ != nullptr)
        setPairs_.assign(setOfPairs_->Keywords.begin(), setOfPairs_->Keywords.end());
    }
    return setPairs_;
  }

  ErrorOr<std::string> evaluate(const Evaluator& ev, Object& object) {
    if (ev.func == nullptr) {
      return Error::Msg("Unknown keyword " + Quote(*ev.name) + " for file " + Quote(object.path));
    }
    return (*ev.func)(object.path, object.meta, object.freshReader());
  }

  dhCreator& creator_;
  const std::vector<ExcludeFunc>& excludes_;
  const std::vector<std::string>& keywords_;
  const std::vector<Evaluator> line_;
  const std::vector<Evaluator> setOwner_;
  const KeyVals setDefaults_;
  std::vector<std::string> scratch_;
  const Entry* setOfPairs_ = nullptr;  // the set whose pairs setPairs_ holds
  std::vector<std::string_view> setPairs_;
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
  if (Error err = Traversal(creator, walkFn).startWalk(root); !err.ok()) return err;
  return std::move(creator.DH);
}

}  // namespace vellum
