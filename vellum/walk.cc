#include "vellum/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "vellum/contents.h"
#include "vellum/engine.h"
#include "vellum/excludes.h"
#include "vellum/fd.h"
#include "vellum/keyword_set.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/progress.h"
#include "vellum/quote.h"
#include "vellum/rules.h"
#include "vellum/stable_read.h"
#include "vellum/vis.h"
#include "vellum/walk_internal.h"
#include "vellum/work_queue.h"

namespace vellum {

namespace {

// Directories listed ahead per worker. A listing takes as long as the walk
// needs for a few dozen directories of small files; with fewer in flight
// the walk waits at each directory it enters.
constexpr size_t kListingsPerWorker = 4;

// The most workers a walk that reads no contents is given on its own: its
// time goes to the kernel's listing and lstat, and past this many workers
// the wake-ups and the contention cost more than they give (on a 15-CPU
// machine, 200K objects: 0.65 s on one worker, 0.23 s on 4 and on 8, 0.33 s
// on 12, 0.37 s on 15).
constexpr size_t kMetadataWorkers = 8;

// How the walk spends the directories it may hold open (DirectoryBudget).
struct WalkBudget {
  explicit WalkBudget(size_t workers) {
    const size_t most = DirectoryBudget();
    openLevels = most / 4;
    listAhead = std::min(most / 2, std::max(most / 4, kListingsPerWorker * workers));
    maxOpen = most;
  }
  // The bottom levels of the walk that keep their directory open; above
  // them a directory is reopened through ".." of the one below when the
  // walk comes back up, so a deep tree holds a bounded number of them.
  size_t openLevels;
  // Directories listed ahead of the walk, so that listing runs on the pool
  // while the walk is still busy above.
  size_t listAhead;
  // Directories open at once: listed ahead, at the bottom levels, and held
  // by objects in flight; past it the walk first takes the results in
  // flight.
  size_t maxOpen;
};

// The directories' paths the lines in flight may hold at once: in a tree
// thousands of levels deep each "# path" comment is as long as the depth,
// and a window of full batches would hold the square of it.
constexpr size_t kPathBytesInFlight = size_t{2} << 20;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What a directory handed to a worker whole counts for in a batch, in
// objects: about what one of a tree of small directories holds.
constexpr size_t kLeafObjects = 16;
// How deep a worker follows directories made in one it was handed whole
// after its parent was listed; below that they are written, not entered.
constexpr int kLeafDepth = 8;

using DirRef = DirectoryRef;
using OpenCount = std::shared_ptr<SharedDirectory::Count>;

// One object of a listing: its name and lstat information.
struct Child {
  size_t offset, length;  // of the name in Listing::names
  struct stat st;
  int errnum = 0;  // of the lstat; st is valid only when 0
  // False: a non-directory (as the listing types it) whose lstat is left to
  // whoever evaluates it; st is zero and errnum 0 meanwhile.
  bool examined = true;
};

// The objects of one directory in manifest order: the non-directories, then
// the directories (as the listing types them), each group in byte order.
struct Listing {
  DirRef dir;
  std::string names;  // each name followed by a NUL
  std::vector<Child> children;
  Error err;  // of opening or listing; nothing else is valid then

  std::string_view name(const Child& c) const { return {names.data() + c.offset, c.length}; }
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens the directory (name below parent, or path itself for the root),
// lists it and examines each object (only the directories unless
// examineFiles); one open descriptor is counted in open on entry.
Listing listDirectory(const DirRef& parent, const std::string& name, const std::string& path,
                      const OpenCount& open, bool examineFiles = true) {
  Listing out;
  const int fd =
      parent
          ? RetryOnInterrupt([&] { return ::openat(parent->fd(), name.c_str(), kDirectoryFlags); })
          : RetryOnInterrupt([&] { return ::open(path.c_str(), kDirectoryFlags); });
  if (fd < 0) {
    --*open;
    out.err = Error::Sys("open", path, errno);
    return out;
  }
  out.dir = std::make_shared<SharedDirectory>(fd, open, /*counted=*/true);

  struct Slot {
    size_t offset, length;
  };
  std::vector<Slot> files, dirs;
  thread_local std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = Error::Sys("readdir", path, errno);
      return out;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += d->d_reclen;
      if (isDotOrDotDot(d->d_name)) continue;
      // The listing types each object, which is all that the split needs;
      // only a file system that leaves it out costs an lstat here.
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since it was listed
          st.st_mode = 0;                 // its own lstat below tells the error
        }
        isDir = S_ISDIR(st.st_mode);
      }
      const size_t length = std::strlen(d->d_name);
      (isDir ? dirs : files).push_back({out.names.size(), length});
      out.names.append(d->d_name, length + 1);
    }
  }
  // string_view compares as unsigned bytes: plain byte order, no locale.
  const auto byName = [&](const Slot& a, const Slot& b) {
    return std::string_view(out.names.data() + a.offset, a.length) <
           std::string_view(out.names.data() + b.offset, b.length);
  };
  std::sort(files.begin(), files.end(), byName);
  std::sort(dirs.begin(), dirs.end(), byName);
  if (walkTestHooks.listed != nullptr) walkTestHooks.listed(fd);
  out.children.reserve(files.size() + dirs.size());
  for (const std::vector<Slot>* group : {&files, &dirs}) {
    for (const Slot& s : *group) {
      Child c;
      c.offset = s.offset;
      c.length = s.length;
      if (!examineFiles && group == &files) {
        c.st = {};
        c.examined = false;
      } else if (::fstatat(fd, out.names.data() + s.offset, &c.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed: not there
        c.errnum = errno;
      }
      out.children.push_back(c);
    }
  }
  if (walkTestHooks.examined != nullptr) walkTestHooks.examined(fd);
  return out;
}

// A listing in the making on the pool, or by whoever claims it first: the
// walk makes one itself rather than wait for a worker to start it.
struct PendingListing {
  std::atomic<bool> claimed = false;
  std::mutex mu;
  std::condition_variable done;
  std::optional<Listing> listing;

  void put(Listing made) {
    {
      std::lock_guard lock(mu);
      listing.emplace(std::move(made));
    }
    done.notify_all();
  }
  bool ready() {
    std::lock_guard lock(mu);
    return listing.has_value();
  }
  Listing take() {
    std::unique_lock lock(mu);
    done.wait(lock, [this] { return listing.has_value(); });
    return std::move(*listing);
  }
};

// One keyword name with its evaluator, looked up once per walk.
struct Evaluator {
  const std::string* name;  // as asked for, for the error of an unknown name
  KeywordEvaluator func;    // null when no evaluator has the name
  bool readsContents;
};

// The evaluators of the names of keywords, in their order.
std::vector<Evaluator> lookUp(const KeywordSet& keywords) {
  std::vector<Evaluator> out;
  out.reserve(keywords.names().size());
  for (size_t i = 0; i < keywords.names().size(); ++i) {
    const KeywordRow* row = keywords.rows()[i];
    const KeywordEvaluator func = row != nullptr ? row->evaluate : nullptr;
    out.push_back(Evaluator{&keywords.names()[i], func,
                            func != nullptr && row->reads == KeywordReads::kContents});
  }
  return out;
}

// An object to evaluate, reached as its name in dir (or by path, for the
// root), with what its lines need; or a ".." line, a warning met by the
// walk itself, or the failure that ends the walk, in its place.
struct Object {
  enum class Kind { kObject, kRun, kLeaf, kDotDot, kWarning, kFailure };
  Kind kind = Kind::kObject;
  Error err;  // for kWarning (with path and relStart) and kFailure
  // kLeaf: a directory with no subdirectories, as kObject with dir its
  // parent, that the worker lists and writes whole, with its "..".
  // For kRun: the objects [first, last) of listing, none of them a
  // directory, each reached as its name in dir; path is their prefix.
  std::shared_ptr<const Listing> listing;
  size_t first = 0, last = 0;
  // For kObject:
  DirRef dir;        // null: the root, reached by path, or not needed
  std::string path;  // for evaluators and error texts
  std::string leaf;  // the name in dir
  struct stat st;
  bool isRoot = false;
  size_t relStart = 0;                    // where path becomes relative to the root
  std::shared_ptr<const SetInForce> set;  // the "/set" in force at its line
  bool newSet = false;                    // a directory whose header writes set

  bool isDir() const { return kind == Kind::kObject && S_ISDIR(st.st_mode); }
};

// The path of o relative to the root, "." for the root itself.
std::string_view relativePath(const Object& o) {
  if (o.isRoot) return ".";
  return std::string_view(o.path).substr(o.relStart);
}

// A run of consecutive objects, evaluated by one job into their lines: text
// for a sink that takes text, entries for one that builds a hierarchy.
struct Batch {
  bool asText = true;
  std::string text;
  std::vector<std::pair<std::unique_ptr<Entry>, bool>> entries;  // with opensDirectory
  Error err;                      // the failure that ends the walk, after the lines before it
  std::vector<Warning> warnings;  // in the order met
  size_t pathBytes = 0;           // of its directories' paths (heldPathBytes)

  void warn(const Object& o, Error err) {
    warnings.push_back(Warning{std::string(relativePath(o)), err.message()});
  }
  void emit(std::unique_ptr<Entry> e, bool opensDirectory) {
    if (asText) {
      text.append(e->String()).push_back('\n');
    } else {
      entries.emplace_back(std::move(e), opensDirectory);
    }
  }
};

// Content digest states, handed from job to job: setting one up costs more
// than a small file's contents.
class DigestStates {
 public:
  explicit DigestStates(const std::vector<std::string>& names) : names_(names) {}
  std::unique_ptr<ContentDigests> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return std::make_unique<ContentDigests>(names_);
  }
  void give(std::unique_ptr<ContentDigests> d) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(d));
  }

 private:
  const std::vector<std::string>& names_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ContentDigests>> free_;
};

// What every job of one walk reads and never changes, but the digest states.
struct Evaluation {
  Evaluation(const KeywordSet& keywords, Progress* progress, const AccountFiles* accounts)
      : line(lookUp(keywords)),
        digests(keywords.names()),
        readsContents(keywords.readsContents()),
        alwaysReadsDir(keywords.reads(KeywordReads::kObject)),
        linkReadsDir(keywords.reads(KeywordReads::kLinkTarget)),
        progress(progress),
        accounts(accounts) {}

  // Whether the evaluation of an object with this lstat information reaches
  // it through its directory. An object that does not lets its directory go
  // while it waits, so that the objects in flight hold few descriptors.
  bool readsDir(const struct stat& st) const {
    return alwaysReadsDir || (readsContents && S_ISREG(st.st_mode)) ||
           (linkReadsDir && S_ISLNK(st.st_mode));
  }

  // Evaluates o into its lines in out, with the values it could get: an
  // error of the object's own becomes a warning in out, an object gone is
  // left out. Returns only an error that ends the walk.
  Error evaluate(Object& o, Batch& out) {
    struct stat st = o.st;
    const bool isDir = o.isDir();
    ErrorOr<std::string> encoded = Vis(o.isRoot && isDir ? std::string_view(".") : o.leaf);
    if (!encoded.ok()) return encoded.error();
    const int dirFd = o.dir ? o.dir->fd() : AT_FDCWD;

    thread_local KeyVals pairs;  // its room is kept from object to object
    Error warning;
    std::unique_ptr<ContentDigests> contents;
    bool contentsRead = false, noContents = false, lookedAgain = false;
    for (bool again = true; again;) {
      again = false;
      pairs.clear();
      FileMeta meta = FileMetaFromStat(o.leaf, st);
      DiskStatus& disk = std::get<DiskStatus>(meta.origin);
      if (o.dir) disk.dirFd = dirFd;
      disk.accounts = accounts;
      for (const Evaluator& ev : line) {
        std::string value;
        if (ev.readsContents && S_ISREG(st.st_mode)) {
          if (noContents) continue;
          if (!contentsRead) {
            contentsRead = true;
            contents = digests.take();
            StableRead read = ReadStable(dirFd, o.leaf, o.path, st, *contents, progress);
            switch (read.outcome) {
              case StableRead::Outcome::kStable:
                // Read again after a change: the line is of the status the
                // contents belong to.
                if (read.st.st_size != st.st_size || read.st.st_ino != st.st_ino ||
                    read.st.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
                    read.st.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                    read.st.st_ctim.tv_nsec != st.st_ctim.tv_nsec ||
                    read.st.st_ctim.tv_sec != st.st_ctim.tv_sec) {
                  st = read.st;
                  again = true;
                }
                break;
              case StableRead::Outcome::kGone:
                digests.give(std::move(contents));
                return Error();
              case StableRead::Outcome::kFailed:
                if (warning.ok()) warning = std::move(read.err);
                noContents = true;
                continue;
              case StableRead::Outcome::kChanged:
                // The line is that of its last lstat, without contents: no
                // line mixes moments.
                warning = std::move(read.err);
                // A directory now: its line stays that of the file, since
                // a line of type dir would open a directory here.
                if (!S_ISDIR(read.st.st_mode)) st = read.st;
                noContents = again = true;
                break;
            }
            if (again) break;
          }
          value = contents->Pair(*ev.name);
        } else {
          ErrorOr<std::string> got = plain(ev, o.path, meta);
          if (!got.ok()) {
            const int errnum = got.error().errnum();
            if (warning.ok()) warning = got.error();
            // Gone, or swapped for another type (a link read that is no
            // longer one): looked at once more, and written as it is then.
            if (!lookedAgain && !isDir &&
                (errnum == ENOENT || errnum == EINVAL || errnum == ELOOP || errnum == ENOTDIR)) {
              lookedAgain = true;
              struct stat now;
              const int r = o.dir ? ::fstatat(dirFd, o.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW)
                                  : ::lstat(o.path.c_str(), &now);
              if (r != 0 && errno == ENOENT) {
                if (contents) digests.give(std::move(contents));
                return Error();
              }
              if (r == 0 && (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT) &&
                  !S_ISDIR(now.st_mode)) {
                st = now;
                again = true;
                break;
              }
            }
            continue;
          }
          value = std::move(got).value();
        }
        if (value.empty()) continue;
        // What the "/set" in force gives is left out.
        if (o.set && std::find(o.set->pairs.pairs.begin(), o.set->pairs.pairs.end(), value) !=
                         o.set->pairs.pairs.end())
          continue;
        pairs.push_back(std::move(value));
      }
    }
    if (contents) digests.give(std::move(contents));

    if (out.asText && !isDir && !inSlice("type=dir", pairs)) {
      // The text of the line as Entry::String makes it, without the entry.
      out.text.append("    ").append(encoded.value()).push_back(' ');
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.text.push_back(' ');
        out.text.append(pairs[i]);
      }
      out.text.push_back('\n');
      if (!warning.ok()) out.warn(o, std::move(warning));
      if (progress != nullptr) progress->AddObject();
      return Error();
    }
    auto e = std::make_unique<Entry>();
    e->Type = EntryType::RelativeType;
    e->Name = std::move(encoded).value();
    // Sized exactly: manifests of large trees hold one such list per line.
    e->Keywords.assign(std::make_move_iterator(pairs.begin()),
                       std::make_move_iterator(pairs.end()));

    if (isDir) {
      out.emit(std::make_unique<Entry>(), false);
      auto comment = std::make_unique<Entry>();
      comment->Type = EntryType::CommentType;
      comment->Raw = o.isRoot ? "# ." : "# " + oneLineComment(relativePath(o));
      out.emit(std::move(comment), false);
      if (o.newSet) {
        auto set = std::make_unique<Entry>();
        set->Type = EntryType::SpecialType;
        set->Name = "/set";
        set->Keywords = o.set->texts;
        out.emit(std::move(set), false);
      }
    }
    out.emit(std::move(e), isDir);
    if (!warning.ok()) out.warn(o, std::move(warning));
    if (progress != nullptr) progress->AddObject();
    return Error();
  }

  // An evaluator that reads no contents.
  static ErrorOr<std::string> plain(const Evaluator& ev, const std::string& path,
                                    const FileMeta& meta) {
    if (ev.func == nullptr) {
      return Error::Msg("Unknown keyword " + Quote(*ev.name) + " for file " + Quote(path));
    }
    return (*ev.func)(path, meta, nullptr);
  }

  const std::vector<Evaluator> line;
  DigestStates digests;
  const bool readsContents;
  const bool alwaysReadsDir;           // flags, xattrs: of every object
  const bool linkReadsDir;             // of symbolic links
  Progress* const progress;            // null: nobody watches
  const AccountFiles* const accounts;  // null: the system's databases
};

// The text that each child's path begins with: a path joined with a name
// is the cleaned path, "/" and the name, since names hold no "/" and are
// never "." or "..".
std::string rootPrefix(const std::string& root) {
  std::string prefix = CleanPath(root);
  if (prefix == ".") return std::string();
  if (prefix != "/") prefix.push_back('/');
  return prefix;
}

// One directory open in the walk.
struct Level {
  // Shared with the runs of its objects in flight; its dir moved to dir.
  std::shared_ptr<const Listing> listing;
  DirRef dir;  // null once let go, far above the bottom
  // Its path and its prefix (the path and "/", what its objects' paths
  // begin with) are the first so many bytes of the walk's trail, the
  // bottom level's prefix: a deep tree holds one path, not one per level.
  size_t pathLength = 0;
  size_t prefixLength = 0;
  dev_t dev;
  ino_t ino;
  size_t next = 0;  // the next object to visit
  size_t scan = 0;  // the objects before it were considered for listing ahead
  std::vector<std::shared_ptr<PendingListing>> ahead;  // by object, when listed ahead
  size_t pendingAhead = 0;                             // the listings in ahead
  // Its link count is 2 and its subdirectories: its file system counts a
  // directory's subdirectories in its links.
  bool linksCountSubdirectories = false;
};

// The keywords of SetKeywords (the owner) that keywords names, in that order.
KeywordSet listedOwnerKeywords(const KeywordSet& keywords) {
  std::vector<std::string> names;
  for (const std::string& name : SetKeywords)
    if (keywords.selects(name)) names.push_back(name);
  return KeywordSet(std::move(names));
}

// One walk: the tree followed on the calling thread, the work on the pool.
class Walker {
 public:
  Walker(const std::string& root, const std::vector<ExcludeFunc>& excludes,
         const KeywordSet& keywords, ManifestSink& sink, size_t workers, const WalkOptions& options)
      : root_(root),
        excludes_(excludes),
        budget_(workers),
        setDefaults_(keywordSelector(defaultSetKeywords, keywords.names())),
        ownerKeywords_(listedOwnerKeywords(keywords)),
        owner_(lookUp(ownerKeywords_)),
        eval_(keywords, options.progress, options.accounts),
        sink_(sink),
        warn_(options.warn),
        oneFileSystem_(options.oneFileSystem),
        patterns_(options.excludes),
        engine_(
            workers,
            [this](std::vector<Object>& objects, Batch& out) { evaluateBatch(objects, out); },
            [this](Batch& batch, std::vector<Object>&) { take(batch); },
            [this] {
              return *open_ >= budget_.maxOpen || pathBytesInFlight_ > kPathBytesInFlight;
            }) {}

  Error run() {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0) return Error::Sys("lstat", root_, errno);
    // The root's line would fail at a keyword without an evaluator: found
    // here, nothing at all is written.
    for (const Evaluator& ev : eval_.line)
      if (ev.func == nullptr) return unknownKeywordError(*ev.name, root_);
    // After the root's lstat, so that a root that is not there writes nothing.
    for (std::unique_ptr<Entry>& e : signatureEntries(root_)) {
      if (Error err = sink_.Add(std::move(e), false); !err.ok()) return err;
    }
    // As mtree reads them, the patterns know the root as ".": one that
    // matches it leaves the header alone.
    if (excluded(root_, st) || (patterns_ != nullptr && patterns_->Excludes(".", ".")))
      return Error();
    rootDev_ = st.st_dev;
    Object o;
    o.path = root_;
    o.leaf = BaseName(root_);
    o.st = st;
    o.isRoot = true;
    const std::string prefix = rootPrefix(root_);
    relStart_ = prefix.size();
    if (!S_ISDIR(st.st_mode)) {
      add(std::move(o));
    } else {
      ++*open_;
      Listing listing = listDirectory(nullptr, root_, root_, open_);
      if (!listing.err.ok() && listing.err.errnum() == ENOENT) return std::move(listing.err);
      if (enterOrWarn(std::move(o), std::move(listing), prefix)) walk();
    }
    engine_.Drain();
    return std::move(err_);
  }

 private:
  bool sameFileSystem(const struct stat& st) const {
    return !oneFileSystem_ || st.st_dev == rootDev_;
  }

  bool excluded(const std::string& path, const struct stat& st) const {
    for (const ExcludeFunc& e : excludes_)
      if (e(path, st)) return true;
    return false;
  }

  // Follows the open levels to the end of the tree or the first failure.
  void walk() {
    while (!levels_.empty() && !stopped_ && err_.ok()) {
      Level& top = levels_.back();
      listAhead();
      if (top.next == top.listing->children.size()) {
        leave();
        continue;
      }
      if (const size_t end = runEnd(top); end > top.next) {
        addRun(top, end);
        continue;
      }
      const size_t i = top.next++;
      const Child& c = top.listing->children[i];
      std::string path(levelPrefix(top));
      path.append(top.listing->name(c));
      if (c.errnum != 0) {
        warnOf(path, Error::Sys("lstat", path, c.errnum));
        continue;
      }
      if (excluded(path, c.st) ||
          (patterns_ != nullptr &&
           patterns_->Excludes("./" + path.substr(relStart_), top.listing->name(c)))) {
        if (i < top.ahead.size() && top.ahead[i]) {
          top.ahead[i].reset();  // its job ends on its own
          --listedAhead_;
          --top.pendingAhead;
        }
        continue;
      }
      Object o;
      if (eval_.readsDir(c.st)) o.dir = top.dir;
      o.leaf = top.listing->name(c);
      o.st = c.st;
      o.path = path;
      if (!S_ISDIR(c.st.st_mode)) {
        add(std::move(o));
        continue;
      }
      if (!sameFileSystem(c.st)) {  // written, not entered
        add(std::move(o));
        Object dotdot;
        dotdot.kind = Object::Kind::kDotDot;
        add(std::move(dotdot));
        continue;
      }
      if (handsOut(top, c.st)) {
        o.dir = top.dir;
        addLeaf(std::move(o));
        continue;
      }
      std::shared_ptr<PendingListing> pending;
      if (i < top.ahead.size() && top.ahead[i]) {
        pending = std::move(top.ahead[i]);
        --top.pendingAhead;
      }
      Listing listing;
      if (!pending || !pending->claimed.exchange(true)) {
        // Not listed ahead, or not begun on the pool: made here, sooner
        // than a worker would start it and hand it back.
        if (!pending) {
          ++*open_;
          ++listedAhead_;
        }
        listing = listDirectory(top.dir, std::string(top.listing->name(c)), path, open_,
                                /*examineFiles=*/!defersFiles());
      } else {
        if (!pending->ready()) {  // the workers take what is gathered meanwhile
          gathered_ = 0;
          engine_.Flush();
        }
        listing = pending->take();
      }
      --listedAhead_;
      std::string prefix = path + "/";
      enterOrWarn(std::move(o), std::move(listing), std::move(prefix));
    }
  }

  // Whether a directory of level with this lstat information goes to a
  // worker whole (listed, examined and written there) rather than being
  // entered here: one with no subdirectories, as its link count tells (a
  // directory's ".." links its parent) where level's own count shows that
  // its file system keeps them so, while the walk runs on a pool and no
  // exclude function, which is asked on this thread, is given. On a tree of
  // small directories this thread would otherwise spend a hand-off and a
  // wait on each of them.
  bool handsOut(const Level& level, const struct stat& st) const {
    return level.linksCountSubdirectories && engine_.parallel() && excludes_.empty() &&
           S_ISDIR(st.st_mode) && st.st_nlink == 2;
  }

  // Whether a directory this thread lists leaves the lstat of its
  // non-directories to the workers that write their runs, which is most of
  // a listing's cost: while they run on a pool, every object goes in a run
  // (no exclude function is asked here, no contents are read, so no run
  // needs their sizes), and no test looks in between.
  bool defersFiles() const {
    return engine_.parallel() && excludes_.empty() && !eval_.readsContents &&
           walkTestHooks.examined == nullptr;
  }

  // Queues directory o (see handsOut), with the "/set" decided at it.
  void addLeaf(Object o) {
    if (Error err = decideSet(o); !err.ok()) return fail(std::move(err));
    o.kind = Object::Kind::kLeaf;
    o.set = set_;
    o.relStart = relStart_;
    const size_t pathBytes = heldPathBytes(o);
    pathBytesInFlight_ += pathBytes;
    engine_.Add(std::move(o), static_cast<int64_t>(pathBytes));
    // It holds as many objects as a directory of the tree does: a batch
    // takes a few of them.
    gathered_ += kLeafObjects;
    if (gathered_ >= kBatchItems) {
      gathered_ = 0;
      engine_.Flush();
    }
  }

  // The end of the run of objects from top.next that a worker may take as
  // one: none a directory, of at most kBatchItems objects and about
  // kBatchBytes of contents to read; top.next when there is none.
  size_t runEnd(const Level& top) const {
    if (!excludes_.empty()) return top.next;  // they are asked on this thread
    const auto& children = top.listing->children;
    int64_t bytes = 0;
    size_t end = top.next;
    while (end < children.size() && end - top.next < kBatchItems && bytes < kBatchBytes) {
      const Child& c = children[end];
      if (c.errnum == 0 && S_ISDIR(c.st.st_mode)) break;
      if (c.errnum == 0 && eval_.readsContents && S_ISREG(c.st.st_mode)) bytes += c.st.st_size;
      ++end;
    }
    return end;
  }

  // Queues the run of objects of top from top.next to end: the worker
  // makes their paths and lines, so that this thread spends nothing per
  // object.
  void addRun(Level& top, size_t end) {
    Object run;
    run.kind = Object::Kind::kRun;
    run.listing = top.listing;
    run.first = top.next;
    run.last = end;
    run.path = levelPrefix(top);
    run.dir = top.dir;
    run.set = set_;
    run.relStart = relStart_;
    int64_t bytes = 0;
    if (eval_.readsContents) {
      for (size_t i = top.next; i < end; ++i) {
        const Child& c = top.listing->children[i];
        if (c.errnum == 0 && S_ISREG(c.st.st_mode)) bytes += c.st.st_size;
      }
    }
    top.next = end;
    gathered_ += end - run.first;
    engine_.Add(std::move(run), bytes);
    // A batch of runs is of as many objects as a batch of objects.
    if (gathered_ >= kBatchItems) {
      gathered_ = 0;
      engine_.Flush();
    }
  }

  // Writes directory o and enters its listing; when it could not be listed,
  // writes its line, the warning and its "..", or, when it is gone or no
  // longer a directory, what it is now. True when it was entered.
  bool enterOrWarn(Object o, Listing listing, std::string prefix) {
    if (listing.err.ok()) {
      const std::string path = o.path;
      const struct stat st = o.st;
      add(std::move(o));
      if (stopped_) return false;
      enter(std::move(listing), path, std::move(prefix), st);
      return true;
    }
    const int errnum = listing.err.errnum();
    if (isAbsent(errnum)) {
      // Gone, or swapped for another type since its lstat: looked at once more.
      struct stat now;
      const int r =
          o.isRoot ? ::lstat(o.path.c_str(), &now)
                   : ::fstatat(levels_.back().dir->fd(), o.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW);
      if (r != 0 && errno == ENOENT) return false;
      if (r == 0 && !S_ISDIR(now.st_mode)) {
        o.st = now;
        if (o.dir == nullptr && eval_.readsDir(now) && !levels_.empty()) o.dir = levels_.back().dir;
        const std::string path = o.path;
        const bool isRoot = o.isRoot;
        add(std::move(o));
        warnOf(path, std::move(listing.err), isRoot);
        return false;
      }
    }
    const std::string path = o.path;
    const bool isRoot = o.isRoot;
    add(std::move(o));
    warnOf(path, std::move(listing.err), isRoot);
    Object dotdot;
    dotdot.kind = Object::Kind::kDotDot;
    add(std::move(dotdot));
    return false;
  }

  // Queues a warning of the walk's own (not of an evaluation) in its place.
  void warnOf(const std::string& path, Error err, bool isRoot = false) {
    Object o;
    o.kind = Object::Kind::kWarning;
    o.path = path;
    o.isRoot = isRoot;
    o.relStart = relStart_;
    o.err = std::move(err);
    engine_.Add(std::move(o));
  }

  // The path of level, as the walk's errors name it: the root as it was
  // given, any other as its prefix without the "/".
  std::string levelPath(const Level& level) const {
    if (&level == &levels_.front()) return root_;
    return trail_.substr(0, level.pathLength);
  }
  std::string_view levelPrefix(const Level& level) const {
    return std::string_view(trail_).substr(0, level.prefixLength);
  }

  // Enters listing, the directory at path, whose objects' paths begin with
  // prefix: a prefix of the level above, and a name.
  void enter(Listing listing, const std::string& path, std::string prefix, const struct stat& st) {
    Level& level = levels_.emplace_back();
    const auto subdirectories =
        std::count_if(listing.children.begin(), listing.children.end(),
                      [](const Child& c) { return c.errnum == 0 && S_ISDIR(c.st.st_mode); });
    level.linksCountSubdirectories = st.st_nlink == 2 + static_cast<nlink_t>(subdirectories);
    level.dir = std::move(listing.dir);
    level.listing = std::make_shared<const Listing>(std::move(listing));
    level.pathLength = path.size();
    level.prefixLength = prefix.size();
    trail_ = std::move(prefix);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    if (levels_.size() > budget_.openLevels)
      levels_[levels_.size() - 1 - budget_.openLevels].dir.reset();
  }

  // Closes the bottom level with "..", reopening the one above it when it
  // was let go.
  void leave() {
    Object dotdot;
    dotdot.kind = Object::Kind::kDotDot;
    add(std::move(dotdot));
    DirRef below = std::move(levels_.back().dir);
    for (auto& pending : levels_.back().ahead) {
      if (pending) --listedAhead_;
    }
    levels_.pop_back();
    if (levels_.empty()) return;
    trail_.resize(levels_.back().prefixLength);
    if (levels_.back().dir) return;
    Level& up = levels_.back();
    const int fd = RetryOnInterrupt(
        [&] { return ::openat(below->fd(), "..", kDirectoryFlags & ~O_NOFOLLOW); });
    if (fd < 0) {
      fail(Error::Sys("open", levelPath(up), errno));
      return;
    }
    up.dir = std::make_shared<SharedDirectory>(fd, open_);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      fail(Error::Sys("fstat", levelPath(up), errno));
    } else if (st.st_dev != up.dev || st.st_ino != up.ino) {
      fail(Error::Msg("open " + levelPath(up) + ": directory moved while being walked"));
    }
  }

  // Lists object i of level on the pool.
  std::shared_ptr<PendingListing> list(const Level& level, size_t i) {
    auto pending = std::make_shared<PendingListing>();
    const Child& c = level.listing->children[i];
    std::string name(level.listing->name(c));
    std::string path(levelPrefix(level));
    path.append(name);
    ++*open_;
    ++listedAhead_;
    engine_.pool().Post(
        [pending, dir = level.dir, name = std::move(name), path = std::move(path), open = open_] {
          if (pending->claimed.exchange(true)) return;  // made by the walk
          pending->put(listDirectory(dir, name, path, open));
        });
    return pending;
  }

  // Lists ahead the directories that the walk will enter next, from the
  // bottom level up, while the budget lasts. The walk enters the bottom
  // level's directories first, and what they hold before the next ones
  // above: so each level may hold half the share of the one below it (the
  // bottom half the budget), lest a wide level above take the budget from
  // the directories needed first.
  void listAhead() {
    size_t share = budget_.listAhead / 2;
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      if (!level->dir) return;
      const auto& children = level->listing->children;
      size_t& i = level->scan;
      for (i = std::max(i, level->next); i < children.size(); ++i) {
        if (listedAhead_ >= budget_.listAhead || *open_ >= budget_.maxOpen) return;
        if (level->pendingAhead >= std::max<size_t>(share, 1)) break;
        const Child& c = children[i];
        if (c.errnum != 0 || !S_ISDIR(c.st.st_mode) || !sameFileSystem(c.st) ||
            handsOut(*level, c.st))
          continue;
        if (level->ahead.empty()) level->ahead.resize(children.size());
        level->ahead[i] = list(*level, i);
        ++level->pendingAhead;
      }
      // A level with no directory left to list needs none of the share.
      if (level->pendingAhead > 0 || i < children.size()) share /= 2;
    }
  }

  // Queues o for evaluation in its place, with the "/set" in force at it.
  void add(Object o) {
    if (o.isDir()) {
      if (Error err = decideSet(o); !err.ok()) return fail(std::move(err));
    }
    o.set = set_;
    o.relStart = relStart_;
    const bool readsContents =
        o.kind == Object::Kind::kObject && eval_.readsContents && S_ISREG(o.st.st_mode);
    // A directory's lines hold its path (the "# path" comment), which a
    // deep tree makes long: they count towards a batch, and towards what
    // the walk lets be in flight.
    const size_t pathBytes = heldPathBytes(o);
    pathBytesInFlight_ += pathBytes;
    const int64_t bytes = readsContents ? o.st.st_size : static_cast<int64_t>(pathBytes);
    engine_.Add(std::move(o), bytes);
  }

  // The bytes of path that o's lines will hold beyond a line's usual size.
  static size_t heldPathBytes(const Object& o) {
    return o.isDir() || o.kind == Object::Kind::kLeaf ? o.path.size() : 0;
  }

  // Whether the header of directory o writes a "/set" line: the first one
  // does, and then one for every change of owner, when the keyword list
  // names the owner. A "/set" holds only keywords of the list, so that the
  // manifest claims no value it did not measure. The owner is lstat
  // information, so it is known before the evaluation.
  Error decideSet(Object& o) {
    FileMeta meta = FileMetaFromStat(o.leaf, o.st);
    KeyVals owner;
    for (const Evaluator& ev : owner_) {
      ErrorOr<std::string> value = Evaluation::plain(ev, o.path, meta);
      if (!value.ok()) return value.error();
      if (!value.value().empty()) owner.push_back(std::move(value).value());
    }
    if (set_ && std::all_of(owner.begin(), owner.end(),
                            [this](const std::string& kv) { return inSlice(kv, set_->texts); }))
      return Error();
    KeyVals pairs = setDefaults_;
    std::move(owner.begin(), owner.end(), std::back_inserter(pairs));
    set_ = std::make_shared<const SetInForce>(std::move(pairs));
    // A "/set" of nothing would say nothing.
    o.newSet = !set_->texts.empty();
    return Error();
  }

  void fail(Error err) {
    stopped_ = true;
    Object o;
    o.kind = Object::Kind::kFailure;
    o.err = std::move(err);
    engine_.Add(std::move(o));
    engine_.Flush();
  }

  // Runs on a worker: evaluates a batch into its lines, up to the first
  // failure. The objects, and the directories they hold, go here.
  void evaluateBatch(std::vector<Object>& objects, Batch& out) {
    out.text.clear();
    out.entries.clear();
    out.err = Error();
    out.warnings.clear();
    out.asText = asText_;
    out.pathBytes = 0;
    for (const Object& o : objects) out.pathBytes += heldPathBytes(o);
    for (Object& o : objects) {
      if (o.kind == Object::Kind::kFailure) {
        out.err = std::move(o.err);
        break;  // nothing after it counts
      }
      if (o.kind == Object::Kind::kWarning) {
        out.warn(o, std::move(o.err));
        continue;
      }
      if (o.kind == Object::Kind::kRun) {
        if (Error err = evaluateRun(o, out); !err.ok()) {
          out.err = std::move(err);
          break;
        }
        continue;
      }
      if (o.kind == Object::Kind::kLeaf) {
        if (Error err = evaluateLeaf(o, out, 0); !err.ok()) {
          out.err = std::move(err);
          break;
        }
        continue;
      }
      if (o.kind == Object::Kind::kDotDot) {
        emitDotDot(out);
        continue;
      }
      if (Error err = eval_.evaluate(o, out); !err.ok()) {
        out.err = std::move(err);
        break;
      }
    }
    objects.clear();
  }

  static void emitDotDot(Batch& out) {
    auto e = std::make_unique<Entry>();
    e->Type = EntryType::DotDotType;
    e->Name = "..";
    out.emit(std::move(e), false);
  }

  // A "/set" line of set in force from here, alone.
  static void emitSet(const SetInForce& set, Batch& out) {
    auto e = std::make_unique<Entry>();
    e->Type = EntryType::SpecialType;
    e->Name = "/set";
    e->Keywords = set.texts;
    out.emit(std::move(e), false);
  }

  // Runs on a worker: the lines of directory d (a kLeaf, see handsOut),
  // its objects and its "..", as the walk writes a directory it enters.
  // One made since its parent was listed (it has directories after all) is
  // written through in the same way, below the "/set" of d: this thread
  // knows no other. The walk goes on with the "/set" it decided at d, so
  // when d turns out gone or no longer a directory, that "/set" is
  // written alone.
  Error evaluateLeaf(Object& d, Batch& out, int depth) {
    ++*open_;
    Listing listing = listDirectory(d.dir, d.leaf, d.path, open_);
    d.kind = Object::Kind::kObject;
    if (!listing.err.ok()) {
      if (isAbsent(listing.err.errnum())) {
        // Gone, or swapped for another type since its lstat: looked at once more.
        struct stat now;
        const int r = ::fstatat(d.dir->fd(), d.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW);
        if (r != 0 && errno == ENOENT) {
          if (d.newSet) emitSet(*d.set, out);
          return Error();
        }
        if (r == 0 && !S_ISDIR(now.st_mode)) {
          if (d.newSet) emitSet(*d.set, out);
          d.st = now;
          if (Error err = eval_.evaluate(d, out); !err.ok()) return err;
          out.warn(d, std::move(listing.err));
          return Error();
        }
      }
      if (Error err = eval_.evaluate(d, out); !err.ok()) return err;
      out.warn(d, std::move(listing.err));
      emitDotDot(out);
      return Error();
    }
    if (Error err = eval_.evaluate(d, out); !err.ok()) return err;
    Object one;
    one.dir = listing.dir;
    one.set = d.set;
    one.relStart = d.relStart;
    const std::string prefix = d.path + "/";
    for (const Child& c : listing.children) {
      const std::string_view name = listing.name(c);
      one.path.assign(prefix).append(name);
      if (c.errnum != 0) {
        out.warn(one, Error::Sys("lstat", one.path, c.errnum));
        continue;
      }
      if (patterns_ != nullptr && patterns_->Excludes("./" + one.path.substr(one.relStart), name))
        continue;
      one.leaf.assign(name);
      one.st = c.st;
      Error err;
      if (!S_ISDIR(c.st.st_mode)) {
        err = eval_.evaluate(one, out);
      } else if (sameFileSystem(c.st) && depth < kLeafDepth) {
        Object sub = one;
        sub.kind = Object::Kind::kLeaf;
        err = evaluateLeaf(sub, out, depth + 1);
      } else {  // written, not entered
        err = eval_.evaluate(one, out);
        emitDotDot(out);
      }
      if (!err.ok()) return err;
    }
    emitDotDot(out);
    return Error();
  }

  // Runs on a worker: the lines of the objects of a run, as those of
  // objects added one by one.
  Error evaluateRun(Object& run, Batch& out) {
    thread_local Object one;  // its strings keep their room from run to run
    one.dir = std::move(run.dir);
    one.set = std::move(run.set);
    one.relStart = run.relStart;
    const Listing& listing = *run.listing;
    Error err;
    for (size_t i = run.first; i < run.last && err.ok(); ++i) {
      const Child& c = listing.children[i];
      const std::string_view name = listing.name(c);
      one.path.assign(run.path).append(name);
      int errnum = c.errnum;
      one.st = c.st;
      if (!c.examined && ::fstatat(one.dir->fd(), listing.names.data() + c.offset, &one.st,
                                   AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed: not there
        errnum = errno;
      }
      if (errnum != 0) {
        out.warn(one, Error::Sys("lstat", one.path, errnum));
        continue;
      }
      if (patterns_ != nullptr && patterns_->Excludes("./" + one.path.substr(one.relStart), name))
        continue;
      one.leaf.assign(name);
      if (!c.examined && S_ISDIR(one.st.st_mode)) {
        // A directory made since the listing: written as one of those handed
        // out whole (evaluateLeaf) is, below the "/set" in force.
        Object sub = one;
        sub.newSet = false;
        if (sameFileSystem(one.st)) {
          sub.kind = Object::Kind::kLeaf;
          err = evaluateLeaf(sub, out, 1);
        } else {
          err = eval_.evaluate(sub, out);
          emitDotDot(out);
        }
        continue;
      }
      err = eval_.evaluate(one, out);
    }
    one.dir.reset();
    one.set.reset();
    run.listing.reset();
    return err;
  }

  // Hands the lines of the oldest batch in flight to the sink.
  void take(Batch& batch) {
    pathBytesInFlight_ -= batch.pathBytes;
    if (!err_.ok()) return;
    if (warn_) {
      for (const Warning& w : batch.warnings) warn_(w);
    }
    if (batch.asText) {
      if (!batch.text.empty()) err_ = sink_.Write(batch.text);
    } else {
      for (auto& [e, opens] : batch.entries) {
        if (err_ = sink_.Add(std::move(e), opens); !err_.ok()) return;
      }
    }
    if (err_.ok()) err_ = std::move(batch.err);
  }

  const std::string& root_;
  const std::vector<ExcludeFunc>& excludes_;
  const WalkBudget budget_;
  const KeyVals setDefaults_;
  const KeywordSet ownerKeywords_;  // the names owner_ points into
  const std::vector<Evaluator> owner_;
  Evaluation eval_;
  ManifestSink& sink_;
  const bool asText_ = sink_.TakesText();
  const WarningFunc warn_;
  const bool oneFileSystem_;
  const ExcludePatterns* const patterns_;  // null: none
  dev_t rootDev_ = 0;
  std::shared_ptr<const SetInForce> set_;  // at the object added last
  size_t relStart_ = 0;
  // Directories open or about to be: shared with their handles, which may
  // outlive the walk's state on the pool.
  const OpenCount open_ = std::make_shared<SharedDirectory::Count>(0);
  size_t listedAhead_ = 0;  // listings posted and not yet taken
  size_t gathered_ = 0;     // objects in the runs of the batch being gathered
  std::deque<Level> levels_;
  std::string trail_;  // the bottom level's prefix: see Level
  // The paths of the directories added and not yet taken back: what the
  // lines in flight hold of a deep tree's paths, kept under
  // kPathBytesInFlight.
  size_t pathBytesInFlight_ = 0;
  bool stopped_ = false;                  // a failure is queued: nothing after it counts
  Error err_;                             // the first failure taken
  OrderedBatches<Object, Batch> engine_;  // last: its jobs end before the rest goes
};

}  // namespace

Error WalkTo(const std::string& root, const std::vector<ExcludeFunc>& excludes,
             const KeywordSet& keywords, ManifestSink& sink, const WalkOptions& options) {
  size_t workers = options.workers;
  if (workers == 0) {
    workers = UsableCpus();
    if (!keywords.readsContents()) workers = std::min(workers, kMetadataWorkers);
    workers = WorkersForDescriptors(workers);
  }
  return Walker(root, excludes, keywords, sink, workers, options).run();
}

ErrorOr<std::unique_ptr<DirectoryHierarchy>> Walk(const std::string& root,
                                                  const std::vector<ExcludeFunc>& excludes,
                                                  const KeywordSet& keywords,
                                                  const WalkOptions& options) {
  HierarchyBuilder builder;
  if (Error err = WalkTo(root, excludes, keywords, builder, options); !err.ok()) return err;
  return builder.Take();
}

}  // namespace vellum
