// The directory check: the manifest's lines followed in order, each object
// looked up below the root and its keywords recomputed from disk.
//
// The calling thread follows the lines and keeps what decides how later
// lines are checked: the "/set" in force, the directories that are missing
// or ignored, the names listed per open directory. It examines each
// directory's line itself. Everything else runs on a pool, in batches of
// steps: a plain line (an object that is not a directory, named without
// escapes, in an open directory or by a clean full path) is prepared there
// too, pairs merged and keywords resolved; a closed directory is listed
// there for its extras.
// The outcomes are taken back in the order of the steps, so the result, its
// warnings and the first error are those of a one-by-one check. The steps come back
// with their outcomes, so that memory goes back to the threads that made
// it.
#include "vellum/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vellum/beneath.h"
#include "vellum/check_extras_internal.h"
#include "vellum/check_internal.h"
#include "vellum/check_steps_internal.h"
#include "vellum/compare.h"
#include "vellum/contents.h"
#include "vellum/engine.h"
#include "vellum/entries_ahead_internal.h"
#include "vellum/excludes.h"
#include "vellum/fd.h"
#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/path.h"
#include "vellum/progress.h"
#include "vellum/rules.h"
#include "vellum/vis.h"
#include "vellum/work_queue.h"

namespace vellum {
namespace {

// The decoded name of e, or e's name itself when it holds no escape.
ErrorOr<std::string> decodedName(const Entry& e) {
  if (e.Name.find('\\') == std::string::npos) return e.Name;
  return e.DecodedName();
}

// Refuses a line whose name, decoded, would lead out of the root: a
// relative name that is ".." or holds "/", a full path that climbs above the
// root once cleaned ("d/../b" is b, "d/../../b" leaves).
Error stayBelowRoot(const Entry& e) {
  ErrorOr<std::string> name = decodedName(e);
  if (!name.ok()) return name.error();
  const std::string& plain = name.value();
  if (e.Type == EntryType::RelativeType) {
    if (plain == ".." || plain.find('/') != std::string::npos) return leavesRootError(plain);
    return Error();
  }
  const std::string cleaned = CleanPath(plain);
  if (cleaned == ".." || cleaned.starts_with("../")) return leavesRootError(plain);
  return Error();
}

// The path to look path up with below the root: a full path written from
// "/" is taken from the root, like one written from "./".
std::string_view lookupPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? std::string_view(".") : path;
}

// True when a manifest name needs no decoding and stays one name in its
// directory: not empty, not "." or "..", with no "/" and no escape.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// The path of a full name that is plain already: "./" then names that are
// each plain, as Path would give it; or "" when the name is not of that form.
std::string_view plainFullPath(std::string_view name) {
  if (!name.starts_with("./") || name.size() == 2) return {};
  const std::string_view path = name.substr(2);
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (!isPlainName(path.substr(start, end - start))) return {};
    start = end + 1;
  }
  return path;
}

// The value of the first pair of keyword among pairs, if there is one.
std::optional<std::string_view> firstValue(const std::vector<std::string>& pairs,
                                           std::string_view keyword) {
  const std::string_view pair = Has(pairs, keyword);
  if (pair.empty()) return std::nullopt;
  return KeyVal(pair).Value();
}

// The bytes a size value tells, for bounding a batch; 0 when it is not a
// number.
int64_t sizeBytes(std::string_view size) {
  int64_t bytes = 0;
  for (char c : size) {
    if (c < '0' || c > '9' || bytes > (int64_t{1} << 40)) break;
    bytes = bytes * 10 + (c - '0');
  }
  return bytes;
}

// The bytes of paths the steps in flight may hold together.
constexpr size_t kPathBytesInFlight = size_t{2} << 20;
// What an outcome found on the calling thread is counted for beside its
// path, which is often a few bytes: about what it and its copy of the line
// hold. Thousands of lines below an absent directory are then no more in
// flight than the paths of other lines would be.
constexpr size_t kKnownOutcomeBytes = 512;

// The state of one directory check.
class DirectoryCheck {
 public:
  // streamed: only the entries of open directories stay alive while the
  // check runs (CheckStream); otherwise all of them do.
  DirectoryCheck(RootDirectory& root, const KeywordSet& keywords, const CheckOptions& options,
                 bool streamed)
      : options_(options),
        wholeSeconds_(keywords.has("tar_time")),
        contentsSelected_(keywords.readsContents()),
        known_(keywords),
        rules_{&known_, wholeSeconds_, options.progress, options.accounts, options.excludes},
        workers_(options.workers == 0 ? WorkersForDescriptors(UsableCpus()) : options.workers),
        root_(root),
        extras_(streamed),
        engine_(
            workers_, [](std::vector<Step>& steps, Outcomes& out) { runSteps(steps, out); },
            [this](Outcomes& outcomes, std::vector<Step>& steps) { take(outcomes, steps); },
            [this] {
              return root_.OpenDirectories() > maxOpenDirectories_ ||
                     pathBytesInFlight_ > kPathBytesInFlight;
            },
            // One worker checks each line as it comes: what a line finds
            // decides at once whether the check goes on, and its memory is
            // given back before the next line is read.
            /*serialBatchItems=*/1) {
    if (options_.oneFileSystem) {
      RootDirectory::Place place = root_.Locate(".");
      struct stat st;
      if (place.dir && ::fstatat(place.dir->fd(), std::string(place.leaf).c_str(), &st,
                                 AT_SYMLINK_NOFOLLOW) == 0)
        rootDevice_ = st.st_dev;
    }
  }

  // Follows a "/set" or "/unset" line: the pairs in force change. The line
  // need not stay alive.
  void followSetLine(const Entry& e) {
    if (!sets_.follow(e)) return;
    set_ = sets_.inForce();
    if (set_ != nullptr) {
      setOpensDirectory_ = opensDirectory(set_->pairs);
      setSize_ = sizeBytes(set_->pairs.value("size"));
    } else {
      setOpensDirectory_ = false;
      setSize_ = 0;
    }
  }

  // Checks one line naming an object; an error ends the check. e must stay
  // alive until close or finish has been called for its directory.
  void checkEntry(const Entry& e) {
    if (!stop_.ok()) return;
    if (Error err = checkLine(e, nullptr); !err.ok()) stop(std::move(err));
  }
  // The same for a line that the caller lets go: its job keeps it. A
  // relative line that the parser found to open no directory is known to
  // name no directory (the parser and the check decide it alike).
  void checkEntry(std::unique_ptr<Entry> e, bool opensNoDirectory) {
    if (!stop_.ok()) return;
    const Entry& line = *e;
    const bool known = opensNoDirectory && line.Type == EntryType::RelativeType;
    if (Error err = checkLine(line, std::move(e), known); !err.ok()) stop(std::move(err));
  }

  // The directory whose entry is dir is closed: what it holds that the
  // manifest does not name is found now, its names are let go, and so is
  // the entry once no outcome in flight can link to it.
  void close(std::unique_ptr<Entry> dir) {
    if (stop_.ok()) {
      if (std::optional<ListedDirectory> listed = extras_.closing(dir.get())) {
        if (skipped_.below(listed->path) == SkippedDirectories::Why::kNone) {
          if (Error err = queueListing(std::move(*listed)); !err.ok()) stop(std::move(err));
        }
      }
      if (ErrorOr<std::string_view> path = paths_.View(*dir); path.ok())
        extras_.forgetNames(path.value());
    }
    paths_.Forget(dir.get());
    forgetPlainDirectory();
    if (!parallel()) {
      engine_.Flush();
      return;
    }
    // The steps gathered and not yet queued go in the next batch: a batch
    // holds the lines of many small directories.
    retired_.push_back({engine_.submitted() + (engine_.gathered() > 0 ? 1 : 0), std::move(dir)});
  }

  // Ends the check: the outcomes in flight are taken, and what the
  // directories still open hold that the manifest does not name is found.
  Validation finish() {
    engine_.Flush();
    if (stop_.ok()) {
      for (ListedDirectory& dir : extras_.remaining()) {
        if (stopped()) break;
        if (Error err = queueListing(std::move(dir)); !err.ok()) stop(std::move(err));
      }
    }
    engine_.Drain();
    retired_.clear();
    keep(extras_.collect(skipped_, result_));
    return {std::move(result_), std::move(err_)};
  }

  // True when the check runs on more threads than the calling one.
  bool parallel() const { return workers_ > 1; }
  // True once an error has ended the check: nothing more is checked.
  bool stopped() const { return !stop_.ok(); }

  // Hands the lines checked, in bulk, to recycle (which takes them from the
  // vector it is given) instead of deleting them here.
  void recycleTo(std::function<void(std::vector<std::unique_ptr<Entry>>&)> recycle) {
    recycle_ = std::move(recycle);
  }

 private:
  Error checkLine(const Entry& e, std::unique_ptr<Entry> owned, bool notDirectory = false) {
    if (isPlain(e, notDirectory)) {
      if (std::shared_ptr<const LineDirectory> dir = plainDirectory(e))
        return checkPlainLine(e, std::move(owned), std::move(dir));
    }
    // Any other line may change what the plain lines' directory knows.
    forgetPlainDirectory();
    ErrorOr<std::string_view> view = paths_.View(e);
    if (!view.ok()) return view.error();
    if (Error err = stayBelowRoot(e); !err.ok()) return err;
    const NamedPairs& merged = pairsInForce(e, set_.get(), ownPairs_, pairs_);
    if (std::optional<std::string_view> name = unknownKeywordOf(merged, known_))
      return unknownKeywordError(*name, std::string(view.value()));

    // Below an absent directory a line costs no more than its own name,
    // however deep it lies.
    switch (skipped_.below(view.value())) {
      case SkippedDirectories::Why::kMissing:
        addMissing(e, view.value());
        return Error();
      case SkippedDirectories::Why::kPassedOver:
        return Error();
      case SkippedDirectories::Why::kNone:
        break;
    }
    const std::string pathname(view.value());
    const bool listsDirectory = opensDirectory(merged);
    if (options_.excludes != nullptr &&
        (excludedObject(options_.excludes, pathname) || excludedDirectory(DirName(pathname)))) {
      // Out of scope, and so is everything below it.
      if (listsDirectory) skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      return Error();
    }
    LineJob job;
    job.line = &e;
    job.copy = std::move(owned);
    job.set = set_;
    const EntryWords words = wordsOf(merged);
    if (pathname != "." && options_.reportExtra)
      extras_.addName(DirName(pathname), BaseName(pathname));

    job.path = pathname;
    job.progress = options_.progress;
    job.accounts = options_.accounts;
    job.optional = words.optional;
    const std::string_view rel = lookupPath(pathname);
    RootDirectory::Place place = root_.Locate(rel);
    job.dir = std::move(place.dir);
    job.dirErrnum = place.errnum;
    job.leaf.assign(place.leaf);
    if (job.dir && onOtherDevice(job.dir)) {
      // Below a directory that is not entered.
      if (pathname != ".") skipped_.add(DirName(pathname), SkippedDirectories::Why::kPassedOver);
      return Error();
    }
    if (listsDirectory) {
      // What a directory's line finds decides how the lines below it are
      // checked: it is examined here, at once.
      struct stat st;
      int errnum = job.dirErrnum;
      if (errnum == 0 && ::fstatat(job.dir->fd(), job.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        errnum = errno;
      if (errnum != 0) {
        if (isAbsent(errnum)) {
          if (!words.optional) addMissing(e, pathname);
          skipped_.add(pathname, belowAbsent(words));
        } else {
          LineOutcome found = lookupFailed(pathname, errnum, words.optional, e);
          // Its directory cannot be searched: nothing more is looked up there.
          if (!found.deniedDirectory.empty())
            skipped_.add(found.deniedDirectory, SkippedDirectories::Why::kPassedOver);
          addKnown(std::move(found));
        }
        return Error();
      }
      if (words.ignore ||
          (options_.oneFileSystem && S_ISDIR(st.st_mode) && st.st_dev != rootDevice_)) {
        // Nothing below it is checked; another file system's is not entered.
        skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      } else if (S_ISDIR(st.st_mode) && options_.reportExtra) {
        extras_.addDirectory(pathname, e, st);
      }
      job.st = st;
    }

    // The pairs in force, resolved here.
    resolvePairs(merged, words, known_, wholeSeconds_, job.pairs);
    // The bytes a line's job reads bound a batch; a line that reads no
    // contents reads none, and its size pair is not looked for.
    const bool readsContents =
        std::any_of(job.pairs.begin(), job.pairs.end(),
                    [](const PairToCompare& p) { return p.readsContents(); });
    const int64_t bytes =
        !job.st && readsContents && parallel() ? sizeBytes(merged.value("size")) : 0;
    Step step;
    step.job = std::make_unique<LineJob>(std::move(job));
    push(std::move(step), bytes);
    return Error();
  }

  // True when e can take the plain way: an object that is not a directory,
  // named plainly, relative in a directory of the manifest or a full path.
  // notDirectory: the line is known to name no directory.
  bool isPlain(const Entry& e, bool notDirectory) const {
    if (!checkTestSwitches.plainLines) return false;
    if (e.Type == EntryType::RelativeType) {
      if (e.Parent == nullptr || !isPlainName(e.Name)) return false;
    } else if (e.Type != EntryType::FullType || plainFullPath(e.Name).empty()) {
      return false;
    }
    if (notDirectory) return true;
    const std::optional<std::string_view> type = firstValue(e.Keywords, "type");
    return type ? *type != "dir" : !setOpensDirectory_;
  }

  // What the plain lines in e's directory share, or null when they cannot
  // take the plain way. Kept while the lines of one directory follow each
  // other.
  std::shared_ptr<const LineDirectory> plainDirectory(const Entry& e) {
    if (e.Type == EntryType::FullType) {
      const std::string_view path = plainFullPath(e.Name);
      const size_t slash = path.rfind('/');
      const std::string_view dir = slash == std::string_view::npos ? "." : path.substr(0, slash);
      if (plainParent_ == nullptr && plainDir_ && plainDirPath_ == dir) return plainDir_;
      forgetPlainDirectory();
      plainDirPath_.assign(dir);
      return makePlainDirectory(std::string(dir));
    }
    if (plainParent_ == e.Parent) return plainDir_;
    forgetPlainDirectory();
    plainParent_ = e.Parent;
    ErrorOr<std::string> path = paths_.Path(*e.Parent);
    if (!path.ok()) return nullptr;
    return makePlainDirectory(std::move(path).value());
  }

  void forgetPlainDirectory() {
    plainParent_ = nullptr;
    plainDir_.reset();
  }

  // What the plain lines in the directory path share, kept as the current
  // one; null when the directory was listed already.
  std::shared_ptr<const LineDirectory> makePlainDirectory(std::string path) {
    if (extras_.listed(path)) return nullptr;
    auto dir = std::make_shared<LineDirectory>();
    dir->path = std::move(path);
    dir->skipped = skipped_.within(dir->path);
    if (dir->skipped == SkippedDirectories::Why::kNone && excludedDirectory(dir->path))
      dir->skipped = SkippedDirectories::Why::kPassedOver;
    if (dir->skipped == SkippedDirectories::Why::kNone) {
      RootDirectory::Place place = root_.LocateDirectory(lookupPath(dir->path));
      if (place.dir && onOtherDevice(place.dir)) {
        dir->skipped = SkippedDirectories::Why::kPassedOver;
      } else {
        dir->dir = std::move(place.dir);
        dir->dirErrnum = place.errnum;
        if (options_.reportExtra) dir->listed = extras_.namesOf(dir->path);
      }
    }
    plainDir_ = std::move(dir);
    return plainDir_;
  }

  // Queues the check of a plain line; the worker resolves its pairs, and
  // refuses an unknown keyword among them.
  Error checkPlainLine(const Entry& e, std::unique_ptr<Entry> owned,
                       std::shared_ptr<const LineDirectory> dir) {
    if (dir->skipped != SkippedDirectories::Why::kNone) {
      // Not checked, but an unknown keyword still ends the check here.
      const NamedPairs& merged = pairsInForce(e, set_.get(), ownPairs_, pairs_);
      if (std::optional<std::string_view> name = unknownKeywordOf(merged, known_)) {
        ErrorOr<std::string> path = paths_.Path(e);
        if (!path.ok()) return path.error();
        return unknownKeywordError(*name, path.value());
      }
      if (dir->skipped == SkippedDirectories::Why::kMissing)
        addMissing(e, e.Type == EntryType::FullType ? std::string(plainFullPath(e.Name))
                                                    : JoinPath(dir->path, e.Name));
      return Error();
    }
    if (dir->listed != nullptr) {
      if (e.Type == EntryType::FullType) {
        dir->listed->emplace_back(BaseName(e.Name));
      } else {
        dir->listed->push_back(e.Name);
      }
    }
    int64_t bytes = 0;
    if (contentsSelected_ && parallel()) {
      const std::optional<std::string_view> size = firstValue(e.Keywords, "size");
      bytes = size ? sizeBytes(*size) : setSize_;
    }
    Step step;
    step.plain = PlainLine{&e, std::move(owned), std::move(dir), set_, &rules_};
    push(std::move(step), bytes);
    return Error();
  }

  // True when the directory path (as Path gives it), or one above it, is
  // excluded. Remembered per directory.
  bool excludedDirectory(const std::string& path) {
    if (options_.excludes == nullptr || path == ".") return false;
    if (auto it = excludedDirectories_.find(path); it != excludedDirectories_.end())
      return it->second;
    const bool out = excludedObject(options_.excludes, path) || excludedDirectory(DirName(path));
    excludedDirectories_.emplace(path, out);
    return out;
  }

  // True when -x leaves out what is in dir: it lies on another device than
  // the root. Remembered for the last directory asked.
  bool onOtherDevice(const std::shared_ptr<const SharedDirectory>& dir) {
    if (!options_.oneFileSystem) return false;
    if (deviceOf_.lock() != dir) {
      struct stat st;
      deviceOf_ = dir;
      otherDevice_ = ::fstat(dir->fd(), &st) == 0 && st.st_dev != rootDevice_;
    }
    return otherDevice_;
  }

  // Adds a copy of e, at path, to Missing, in its place among the outcomes.
  // The outcome holds only what path does not share with the path of the
  // last one added here, so that the lines below an absent directory of a
  // deep tree do not each hold their whole path.
  void addMissing(const Entry& e, std::string_view path) {
    LineOutcome missing;
    missing.missing = std::make_unique<Entry>(e);
    const size_t shared = CommonPrefixLength(path, chainedMissing_);
    chainedMissing_.resize(shared);
    chainedMissing_.append(path.substr(shared));
    missing.missingChained = true;
    missing.missingShared = shared;
    missing.missingPath.assign(path.substr(shared));
    addKnown(std::move(missing));
  }

  // Adds an outcome found here, in its place among the others.
  void addKnown(LineOutcome found) {
    Step step;
    step.known = std::make_unique<LineOutcome>(std::move(found));
    push(std::move(step));
  }

  void stop(Error err) {
    Step step;
    step.known = std::make_unique<LineOutcome>();
    step.known->err = std::move(err);
    push(std::move(step));
    stop_ = Error::Msg("stopped");
    engine_.Flush();
  }

  // Queues step, which reads bytes of contents, in its place; with one
  // worker it is checked at once.
  void push(Step step, int64_t bytes = 0) {
    // A deep tree's paths are long: past a bound on those in flight, the
    // oldest outcomes are taken first, as for descriptors.
    step.pathBytes = step.job       ? step.job->path.size()
                     : step.known   ? step.known->missingPath.size() + kKnownOutcomeBytes
                     : step.listing ? step.listing->dir.path.size()
                                    : 0;
    pathBytesInFlight_ += step.pathBytes;
    bytes += static_cast<int64_t>(step.pathBytes);
    engine_.Add(std::move(step), bytes);
    // The lines in flight hold their directories open: past the budget the
    // oldest outcomes are taken first, so that small directories cannot use
    // up the descriptors.
    engine_.Relieve();
  }

  // Runs on a worker: the steps of a batch in order, up to the first error.
  static void runSteps(std::vector<Step>& steps, Outcomes& out) {
    out.clear();
    out.reserve(steps.size());
    for (Step& step : steps) {
      out.push_back(runStep(step));
      if (!out.back().err.ok()) break;
    }
  }

  // Adds the outcomes of the oldest batch to the result; the lines its steps
  // owned go to be recycled. Then lets go of the closed directories that
  // nothing can link to any more.
  void take(Outcomes& outcomes, std::vector<Step>& steps) {
    for (LineOutcome& o : outcomes) add(o);
    for (Step& step : steps) {
      pathBytesInFlight_ -= step.pathBytes;
      if (step.plain && step.plain->copy) spent_.push_back(std::move(step.plain->copy));
      if (step.job && step.job->copy) spent_.push_back(std::move(step.job->copy));
    }
    if (!recycle_) {
      spent_.clear();
    } else if (spent_.size() >= kBatchItems) {
      recycle_(spent_);
      spent_.clear();  // what recycle left behind is empty
    }
    while (!retired_.empty() && retired_.front().queuedBefore <= engine_.taken())
      retired_.pop_front();
  }

  // Adds one line's outcome to the result, unless an error came before.
  void add(LineOutcome& o) {
    // The chain of missing paths is followed whatever is reported, so that
    // it stays that of the outcomes taken.
    bool chainFollows = false;  // the result's last missing path is the chain's last
    if (o.missing && o.missingChained) {
      chainFollows = lastMissingChained_;
      lastMissingChained_ = false;
      chainedTaken_.resize(o.missingShared);
      chainedTaken_.append(o.missingPath);
    }
    if (!err_.ok()) return;
    if (!o.deniedDirectory.empty()) {
      // The first line to meet it tells; the lines after it find the same.
      if (denied_.within(o.deniedDirectory) != SkippedDirectories::Why::kNone) return;
      denied_.add(o.deniedDirectory, SkippedDirectories::Why::kPassedOver);
    }
    if (o.listing && denied_.within(o.listing->dir.path) != SkippedDirectories::Why::kNone) {
      // Its objects could not be looked up: none is extra, and its
      // warning was told.
      o.listing->extras.clear();
      o.warnings.clear();
    }
    const size_t before = result_.FailureCount();
    for (Failure& f : o.failures) keep(result_.AddFailure(f));
    for (Warning& w : o.warnings) {
      w.failuresBefore += before;
      if (options_.warn) options_.warn(w);
      keep(result_.AddWarning(w));
    }
    if (o.missing) {
      // Its ancestors are open, or closed after its line was queued, so
      // still here.
      if (o.missingChained) {
        // The front it shares with the chain's last path is the result's
        // last missing path's too when that one came from the chain.
        keep(result_.AddMissing(*o.missing, chainedTaken_, chainFollows ? o.missingShared : 0));
      } else {
        ReportedEntry missing = result_.Report(*o.missing, std::move(o.missingPath));
        keep(result_.AddMissing(missing));
      }
      lastMissingChained_ = o.missingChained;
    }
    if (o.listing) extras_.addListing(*o.listing, result_);
    if (!o.err.ok()) keep(std::move(o.err));
  }

  // Ends the check with err, unless it is ok or an error came before.
  void keep(Error err) {
    if (err.ok() || !err_.ok()) return;
    err_ = std::move(err);
    stop_ = Error::Msg("stopped");
  }

  // Queues the listing of dir, opened here, with the names listed in it;
  // a directory gone since its line was checked is not listed.
  Error queueListing(ListedDirectory dir) {
    Step step;
    step.listing = std::make_unique<ListingJob>();
    ListingJob& job = *step.listing;
    const std::string path = dir.path;
    const struct stat st = dir.st;
    extras_.startListing(std::move(dir), job);
    job.excludes = options_.excludes;
    const int fd = root_.OpenForListing(lookupPath(path), &st);
    if (fd < 0) {
      if (isAbsent(errno)) return Error();
      LineOutcome unlisted;
      unlisted.warn(path, unlistedMessage(Error::Sys("open", path, errno), path));
      unlisted.listing = std::make_unique<ListingOutcome>();
      unlisted.listing->dir = std::move(job.dir);
      addKnown(std::move(unlisted));
      return Error();
    }
    job.fd = UniqueFd(fd);
    job.counted = CountedDirectory(root_.openCount());
    push(std::move(step));
    return Error();
  }

  // Set once, before any line; read by the workers through rules_ and the
  // steps, never changed.
  const CheckOptions options_;
  const bool wholeSeconds_;      // time pairs compare as tar_time
  const bool contentsSelected_;  // the keyword list has a keyword that reads contents
  KeywordCache known_;
  const LineRules rules_;
  const size_t workers_;
  const size_t maxOpenDirectories_ = DirectoryBudget();

  // The calling thread's, as it follows the lines: where objects are looked
  // up, which lines are checked, and what the lines to come share.
  RootDirectory& root_;
  PathCache paths_;
  SkippedDirectories skipped_;
  ExtraObjects extras_;
  SetLines sets_;                          // the "/set" lines so far
  std::shared_ptr<const SetInForce> set_;  // the pairs they leave in force, or null
  bool setOpensDirectory_ = false;         // its type is dir
  int64_t setSize_ = 0;                    // the bytes its size tells
  // The directory of the last plain line, and what its lines share.
  const Entry* plainParent_ = nullptr;  // for a relative line's; null for a full path's
  std::string plainDirPath_;            // the path of a full path's directory
  std::shared_ptr<const LineDirectory> plainDir_;
  dev_t rootDevice_ = 0;                                       // for -x
  std::weak_ptr<const SharedDirectory> deviceOf_;              // the last asked by onOtherDevice
  bool otherDevice_ = false;                                   // its answer
  std::unordered_map<std::string, bool> excludedDirectories_;  // by excludedDirectory
  NamedPairs ownPairs_;                                        // scratch: the entry's pairs
  NamedPairs pairs_;                                           // scratch: the pairs in force
  Error stop_;  // not ok once the check ends early: nothing more is checked

  // The path of the last line addMissing was given, which the next one's
  // outcome is coded against.
  std::string chainedMissing_;

  // The calling thread's, as it takes the outcomes back in order: the
  // result, and the lines it keeps alive or hands back.
  Result result_{options_.keepEntryJSON};
  // The same chain of paths, rebuilt from the outcomes taken, and whether
  // the last missing entry added to the result came from it.
  std::string chainedTaken_;
  bool lastMissingChained_ = false;
  Error err_;  // the error that ended the check, as taken in order
  // The directories whose objects could not be looked up, as taken in order.
  SkippedDirectories denied_;
  // Closed directories, kept while outcomes queued before their closing
  // may link to them.
  struct Retired {
    size_t queuedBefore;
    std::unique_ptr<Entry> entry;
  };
  std::deque<Retired> retired_;
  std::vector<std::unique_ptr<Entry>> spent_;  // lines checked, to be recycled
  size_t pathBytesInFlight_ = 0;               // of the steps queued and not taken
  std::function<void(std::vector<std::unique_ptr<Entry>>&)> recycle_;

  // The pool and the window of batches in flight.
  OrderedBatches<Step, Outcomes> engine_;  // last: its jobs end before the rest goes
};

}  // namespace

Validation Check(const std::string& root, DirectoryHierarchy& dh, const KeywordSet& keywords,
                 const CheckOptions& options) {
  RootDirectory rootDir;
  if (Error err = rootDir.Open(root); !err.ok()) return {Result(), std::move(err)};
  const auto less = [](const auto& a, const auto& b) { return byPos(*a, *b); };
  // Parsed manifests are in order already; checking is cheaper than sorting.
  if (!std::is_sorted(dh.Entries.begin(), dh.Entries.end(), less)) {
    std::stable_sort(dh.Entries.begin(), dh.Entries.end(), less);
  }

  // Every line stays alive, so what each listed directory holds beyond what
  // the manifest names is found at the end, as for a manifest of full paths.
  DirectoryCheck check(rootDir, keywords, options, false);
  for (const auto& e : dh.Entries) {
    switch (e->Type) {
      case EntryType::SpecialType:
        check.followSetLine(*e);
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        check.checkEntry(*e);
        break;
      default:
        break;
    }
  }
  return check.finish();
}

StreamedValidation CheckStream(const std::string& root, Reader& manifest,
                               const KeywordSet& keywords, const CheckOptions& options) {
  StreamedValidation out;
  RootDirectory rootDir;
  if (Error err = rootDir.Open(root); !err.ok()) {
    out.validation = {Result(), std::move(err)};
    return out;
  }
  DirectoryCheck check(rootDir, keywords, options, true);
  EntriesAhead lines(manifest, check.parallel());
  // The parser's thread gives back what it made; with none, each line goes
  // as soon as it is checked.
  if (check.parallel())
    check.recycleTo([&lines](std::vector<std::unique_ptr<Entry>>& spent) { lines.Recycle(spent); });
  std::vector<std::unique_ptr<Entry>> open;  // the directories the lines are in
  Error readErr;
  while (!check.stopped()) {
    bool opened = false;
    ErrorOr<std::unique_ptr<Entry>> next = lines.Next(opened);
    if (!next.ok()) {
      readErr = next.error();
      break;
    }
    std::unique_ptr<Entry> e = std::move(next).value();
    if (!e) break;
    switch (e->Type) {
      case EntryType::SpecialType:
        check.followSetLine(*e);
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        // A directory's line stays until its ".."; any other goes with its job.
        if (opened) {
          check.checkEntry(*e);
          open.push_back(std::move(e));
        } else {
          check.checkEntry(std::move(e), /*opensNoDirectory=*/true);
        }
        break;
      case EntryType::DotDotType:
        if (!open.empty()) {
          check.close(std::move(open.back()));
          open.pop_back();
        }
        break;
      default:
        break;
    }
  }
  out.validation = check.finish();
  if (out.validation.err.ok() && !readErr.ok()) out.validation.err = std::move(readErr);
  return out;
}

}  // namespace vellum
