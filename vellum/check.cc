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
// The outcomes are taken back in the order of the steps, so the result and
// the first error are those of a one-by-one check. The steps come back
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
#include "vellum/check_internal.h"
#include "vellum/compare.h"
#include "vellum/contents.h"
#include "vellum/entries_ahead_internal.h"
#include "vellum/fd.h"
#include "vellum/file_reader.h"
#include "vellum/keywords.h"
#include "vellum/parse.h"
#include "vellum/path.h"
#include "vellum/progress.h"
#include "vellum/vis.h"
#include "vellum/work_queue.h"

namespace vellum {
namespace {

// Lines checked by one job, and the contents bytes (as the lines' size
// pairs tell) after which a job takes no more.
constexpr size_t kBatchLines = 256;
constexpr int64_t kBatchBytes = 1 << 20;
constexpr size_t kJobsPerWorker = 4;
constexpr size_t kContentsBuffer = 256 << 10;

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

// The "/set" line in force, as the jobs of the lines under it share it.
struct SetInForce {
  explicit SetInForce(const std::vector<std::string>& keywords) : texts(keywords) {
    pairs.assign(texts);
  }
  SetInForce(const SetInForce&) = delete;
  SetInForce& operator=(const SetInForce&) = delete;
  std::vector<std::string> texts;
  NamedPairs pairs;  // views into texts
};

// One pair of a line to compare, as the calling thread resolved it.
struct PairToCompare {
  std::string_view pair;  // into the job's own copies
  std::string_view name;
  KnownKeyword known;
  // A time pair read as tar_time, when the keyword list asks for it.
  std::string tarPair;
  KnownKeyword tarKnown;
};

// One line's lookup, evaluation and comparison, for a worker.
struct LineJob {
  std::string path;  // relative to the root, for failures and errors
  std::shared_ptr<const SharedDirectory> dir;
  int dirErrnum = 0;  // why dir could not be opened
  std::string leaf;
  std::optional<struct stat> st;  // when the calling thread examined it already
  bool optional = false;
  // The line, to be listed as missing (it links into the manifest); the job
  // owns it when the caller let it go.
  const Entry* line = nullptr;
  std::unique_ptr<Entry> copy;
  std::shared_ptr<const SetInForce> set;  // the "/set" in force
  std::vector<PairToCompare> pairs;       // views into line and set
  Progress* progress = nullptr;           // counts what is done, when set
};

// What the lines directly in one open directory share: its path, its
// descriptor, and the names listed in it.
struct LineDirectory {
  std::string path;  // as Path gives it
  std::shared_ptr<const SharedDirectory> dir;
  int dirErrnum = 0;  // why dir could not be opened
  SkippedDirectories::Why skipped = SkippedDirectories::Why::kNone;
  // The decoded names the manifest lists in it, when extras are reported;
  // for the calling thread only.
  std::vector<std::string>* listed = nullptr;
};

// What a worker needs to resolve a line's pairs itself; owned by the check.
struct LineRules {
  const KeywordCache* known;  // loaded: shared by the workers
  bool wholeSeconds;          // time pairs are compared as tar_time
  Progress* progress;
};

// A plain line, for a worker to prepare and check: an object that is not a
// directory, whose name needs no decoding, relative in an open directory or
// a full path, in a directory whose lines are checked.
struct PlainLine {
  const Entry* line;
  std::unique_ptr<Entry> copy;  // when the caller let the line go
  std::shared_ptr<const LineDirectory> dir;
  std::shared_ptr<const SetInForce> set;
  const LineRules* rules;
};

// A directory whose objects are compared with what the manifest lists in it.
struct ListedDirectory {
  std::string path;    // as Path gives it
  const Entry* entry;  // its line, the Parent of its extras
  size_t order;        // of listing, which orders the extras
  struct stat st;      // as its line found it
  // A copy of the line, when the line itself does not stay (a full path
  // in a streamed check).
  std::unique_ptr<Entry> copy;
};

// A directory to list, opened for it, with the names the manifest lists
// in it.
struct ListingJob {
  UniqueFd fd;
  ListedDirectory dir;
  std::vector<std::string> names;  // decoded, in any order, perhaps twice
};

// What a listing found: the directory's objects that the manifest does
// not name, as entries below dir's line.
struct ListingOutcome {
  ListedDirectory dir;
  std::vector<Entry> extras;
};

// What a line's check found, or a part of the check that needs no worker.
struct LineOutcome {
  std::vector<Failure> failures;
  std::unique_ptr<Entry> missing;
  std::unique_ptr<ListingOutcome> listing;
  Error err;
};
using Outcomes = std::vector<LineOutcome>;

// A line for a worker, or an outcome known already, in its place.
// Kept small, since a window of batches of them is in flight: all but the
// plain lines, the most of them by far, are held by pointer.
struct Step {
  std::optional<PlainLine> plain;
  std::unique_ptr<LineJob> job;
  std::unique_ptr<ListingJob> listing;
  std::unique_ptr<LineOutcome> known;
};

// What one job found, and its steps, given back.
struct JobOutcome {
  Outcomes lines;
  std::shared_ptr<std::vector<Step>> steps;
};

// Content states by the set of content keywords, reused from line to line.
class ContentStates {
 public:
  ContentDigests& forNames(const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& n : names) key.append(CanonicalKeyword(n)).push_back(' ');
    auto it = states_.find(key);
    if (it == states_.end())
      it = states_.emplace(key, std::make_unique<ContentDigests>(names)).first;
    return *it->second;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<ContentDigests>> states_;
};

// The pairs of merged to compare, each with what the check knows of its
// keyword, into out.
void resolvePairs(const NamedPairs& merged, const EntryWords& words, const LineRules& rules,
                  std::vector<PairToCompare>& out) {
  out.clear();
  out.reserve(merged.pairs.size());
  for (size_t i = 0; i < merged.pairs.size(); ++i) {
    const std::string_view name = merged.names[i];
    if (IsValuelessKeyword(name)) continue;
    if (words.nochange && name != "type") continue;
    PairToCompare& p = out.emplace_back();
    p.pair = merged.pairs[i];
    p.name = name;
    p.known = rules.known->lookup(name);
    if (rules.wholeSeconds && name == "time") {
      p.tarPair = tarTimePair(KeyVal(p.pair).Value());
      p.tarKnown = rules.known->lookup("tar_time");
    }
  }
}

// Runs on a worker: examines the object of job (unless that was done) in
// dir, job's directory, and compares its pairs in order, stopping at the
// first error.
LineOutcome runLine(LineJob& job, const SharedDirectory* dir) {
  LineOutcome out;
  // Counted when done, whatever it found.
  struct Count {
    Progress* progress;
    ~Count() {
      if (progress != nullptr) progress->AddObject();
    }
  } count{job.progress};
  struct stat st;
  if (job.st) {
    st = *job.st;
  } else {
    int errnum = job.dirErrnum;
    if (errnum == 0 && ::fstatat(dir->fd(), job.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      errnum = errno;
    if (errnum != 0) {
      if (!isAbsent(errnum)) {
        out.err = Error::Sys("lstat", job.path, errnum);
      } else if (!job.optional) {
        out.missing = std::make_unique<Entry>(*job.line);
      }
      return out;
    }
  }
  FileMeta info = FileMetaFromStat(job.leaf, st);
  if (dir != nullptr) std::get<DiskStatus>(info.origin).dirFd = dir->fd();

  thread_local EntryValues values;
  thread_local ContentStates states;
  values.next();
  const ContentDigests* contents = nullptr;
  for (size_t i = 0; i < job.pairs.size(); ++i) {
    const PairToCompare& p = job.pairs[i];
    std::string_view pair = p.pair;
    std::string_view name = p.name;
    KnownKeyword k = p.known;
    // A directory's size is what the file system allocated, and its link
    // count depends on the file system too (btrfs gives 1): neither
    // survives a faithful copy.
    if ((name == "size" || name == "nlink") && info.IsDir()) continue;
    if (!p.tarPair.empty()) {
      pair = p.tarPair;
      name = "tar_time";
      k = p.tarKnown;
    }
    if (k.func == nullptr) {
      out.err = unknownKeywordError(name, job.path);
      return out;
    }
    if (!k.selected) continue;

    const std::string* found = values.get(k.slot);
    if (found == nullptr) {
      if (k.readsContents && info.IsRegular()) {
        if (contents == nullptr) {
          // Every content keyword of the line from one read, the first of
          // them meeting any error of the read.
          std::vector<std::string> names;
          for (size_t j = i; j < job.pairs.size(); ++j) {
            const PairToCompare& q = job.pairs[j];
            if (q.tarPair.empty() && q.known.readsContents && q.known.selected)
              names.emplace_back(q.name);
          }
          ContentDigests& digests = states.forNames(names);
          LazyFileReader file(dir != nullptr ? dir->fd() : AT_FDCWD, job.leaf, job.path, st.st_dev,
                              st.st_ino);
          thread_local std::unique_ptr<char[]> buffer(new char[kContentsBuffer]);
          if (job.progress != nullptr) job.progress->SetPath(job.path);
          Error err = digests.Start();
          while (err.ok()) {
            ErrorOr<size_t> n = file.Read(buffer.get(), kContentsBuffer);
            if (!n.ok()) {
              err = n.error();
            } else if (n.value() == 0) {
              err = digests.Finish();
              break;
            } else {
              if (job.progress != nullptr) job.progress->AddBytes(n.value());
              err = digests.Update(std::string_view(buffer.get(), n.value()));
            }
          }
          if (!err.ok()) {
            out.err = std::move(err);
            return out;
          }
          contents = &digests;
        }
        found = &values.put(k.slot, contents->Pair(name));
      } else {
        ErrorOr<std::string> value = (*k.func)(job.path, info, nullptr);
        if (!value.ok()) {
          out.err = value.error();
          return out;
        }
        found = &values.put(k.slot, std::move(value).value());
      }
    }
    // The same text is the same value, whatever the keyword: most pairs of
    // a tree that did not change need no parse.
    if (pair == *found) continue;
    PairComparison c = ComparePair(pair, *found);
    if (!c.equal) {
      out.failures.push_back(
          {job.path, std::string(name), std::string(KeyVal(pair).Value()), std::move(c.got)});
    }
  }
  return out;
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

// Runs on a worker: prepares a plain line as the calling thread prepares
// any other (its path, its pairs in force), then checks it.
LineOutcome runPlainLine(const PlainLine& plain) {
  thread_local LineJob job;
  thread_local NamedPairs own;
  thread_local NamedPairs merged;
  const LineDirectory& dir = *plain.dir;
  const Entry& e = *plain.line;
  job.line = &e;
  if (e.Type == EntryType::FullType) {
    // "./" and the path, plain already.
    job.path.assign(std::string_view(e.Name).substr(2));
    job.leaf.assign(BaseName(job.path));
  } else {
    if (dir.path == ".") {
      job.path.assign(e.Name);
    } else {
      job.path.assign(dir.path).append("/").append(e.Name);
    }
    job.leaf.assign(e.Name);
  }
  job.dirErrnum = dir.dirErrnum;
  job.st.reset();
  job.progress = plain.rules->progress;
  const NamedPairs& inForce = pairsInForce(e, plain.set.get(), own, merged);
  const EntryWords words = wordsOf(inForce);
  job.optional = words.optional;
  resolvePairs(inForce, words, *plain.rules, job.pairs);
  return runLine(job, dir.dir.get());
}

// The entry of name, an object of dir that the manifest does not name: its
// encoded name and its type, nothing else evaluated; none when it is gone.
Error addExtra(int dirFd, const ListedDirectory& dir, const std::string& name,
               std::vector<Entry>& out) {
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
  out.push_back(std::move(e));
  return Error();
}

// Lists the directory of job: what it holds that job's names leave out,
// in byte order of the names.
LineOutcome runListing(ListingJob& job) {
  LineOutcome out;
  out.listing = std::make_unique<ListingOutcome>();
  ListingOutcome& found = *out.listing;
  DIR* d = ::fdopendir(job.fd.get());
  if (d == nullptr) {
    out.err = Error::Sys("open", job.dir.path, errno);
    found.dir = std::move(job.dir);
    return out;
  }
  job.fd.release();  // closedir closes it
  std::vector<std::string> present;
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name != "." && name != "..") present.emplace_back(name);
  }
  out.err = errno != 0 ? Error::Sys("readdir", job.dir.path, errno) : Error();
  std::sort(present.begin(), present.end());
  std::vector<std::string>& listed = job.names;
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> extra;
  std::set_difference(std::make_move_iterator(present.begin()),
                      std::make_move_iterator(present.end()), listed.begin(), listed.end(),
                      std::back_inserter(extra));
  for (const std::string& name : extra) {
    if (!out.err.ok()) break;
    out.err = addExtra(::dirfd(d), job.dir, name, found.extras);
  }
  ::closedir(d);
  found.dir = std::move(job.dir);
  return out;
}

// Runs a step on a worker: its line's check, or the outcome it holds.
LineOutcome runStep(Step& step) {
  if (step.plain) return runPlainLine(*step.plain);
  if (step.listing) return runListing(*step.listing);
  if (step.job) return runLine(*step.job, step.job->dir.get());
  return step.known ? std::move(*step.known) : LineOutcome();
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

// How many directories the lines in flight may hold open: a quarter of the
// descriptors the process may have, at most 256.
size_t directoryBudget() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 4, 256);
}

// The state of one directory check.
class DirectoryCheck {
 public:
  // streamed: only the entries of open directories stay alive while the
  // check runs (CheckStream); otherwise all of them do.
  DirectoryCheck(RootDirectory& root, const std::vector<std::string>* keywords,
                 const CheckOptions& options, bool streamed)
      : root_(root),
        streamed_(streamed),
        options_(options),
        wholeSeconds_(keywords != nullptr && inSlice("tar_time", *keywords)),
        contentsSelected_(keywords == nullptr ||
                          std::any_of(keywords->begin(), keywords->end(),
                                      [](const std::string& k) { return ReadsContents(k); })),
        known_(keywords),
        rules_{&known_, wholeSeconds_, options.progress},
        workers_(options.workers == 0 ? UsableCpus() : options.workers),
        pool_(workers_ > 1 ? workers_ : 0),
        queue_(pool_, workers_ * kJobsPerWorker) {
    known_.loadAll();
  }

  // The "/set" entry in force, or null; it must stay alive while in force.
  void setInForce(const Entry* set) {
    if (set != nullptr) {
      set_ = std::make_shared<const SetInForce>(set->Keywords);
      const std::vector<std::string>& texts = set_->texts;
      setOpensDirectory_ = firstValue(texts, "type") == std::optional<std::string_view>("dir");
      setSize_ = sizeBytes(firstValue(texts, "size").value_or(""));
    } else {
      set_.reset();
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
  // The same for a line that the caller lets go: its job keeps it.
  void checkEntry(std::unique_ptr<Entry> e) {
    if (!stop_.ok()) return;
    const Entry& line = *e;
    if (Error err = checkLine(line, std::move(e)); !err.ok()) stop(std::move(err));
  }

  // The directory whose entry is dir is closed: what it holds that the
  // manifest does not name is found now, its names are let go, and so is
  // the entry once no outcome in flight can link to it.
  void close(std::unique_ptr<Entry> dir) {
    if (stop_.ok()) {
      if (auto it = openListed_.find(dir.get()); it != openListed_.end()) {
        ListedDirectory listed = std::move(it->second);
        openListed_.erase(it);
        if (skipped_.below(listed.path) == SkippedDirectories::Why::kNone) {
          if (Error err = queueListing(std::move(listed)); !err.ok()) stop(std::move(err));
        }
      }
      if (ErrorOr<std::string> path = paths_.Path(*dir); path.ok()) listed_.erase(path.value());
    }
    paths_.Forget(dir.get());
    forgetPlainDirectory();
    flush();
    if (!parallel()) {
      if (linked(*dir)) anchors_->Append(std::move(dir));
      return;
    }
    retired_.push_back({submitted_, std::move(dir)});
  }

  // Ends the check: the outcomes in flight are taken, and what the
  // directories still open hold that the manifest does not name is found.
  Validation finish() {
    flush();
    if (stop_.ok()) {
      std::vector<ListedDirectory> open = std::move(fullListed_);
      for (auto& [entry, dir] : openListed_) open.push_back(std::move(dir));
      std::sort(open.begin(), open.end(), [](const ListedDirectory& a, const ListedDirectory& b) {
        return a.order < b.order;
      });
      for (ListedDirectory& dir : open) {
        if (stopped()) break;
        if (Error err = queueListing(std::move(dir)); !err.ok()) stop(std::move(err));
      }
    }
    flush();
    while (!queue_.empty()) take();
    for (auto& r : retired_)
      if (linked(*r.entry)) anchors_->Append(std::move(r.entry));
    retired_.clear();
    // Directory by directory in the order they were listed, each one's in
    // byte order; none below a directory that is not checked.
    for (auto& [order, extras] : extras_) {
      if (skipped_.below(extras.path) != SkippedDirectories::Why::kNone) continue;
      for (Entry& x : extras.entries)
        if (!extras.namedLater.contains(x.Name)) result_.Extra.push_back(std::move(x));
    }
    return {std::move(result_), std::move(err_)};
  }

  // True when e, a directory's entry, is the Parent of an entry of the
  // result, or of one of its ancestors: it must then outlive the check.
  bool linked(const Entry& e) const { return linked_.contains(&e); }

  // True when the check runs on more threads than the calling one.
  bool parallel() const { return workers_ > 1; }
  // True once an error has ended the check: nothing more is checked.
  bool stopped() const { return !stop_.ok(); }

  // Hands the lines checked, in bulk, to recycle (which takes them from the
  // vector it is given) instead of deleting them here.
  void recycleTo(std::function<void(std::vector<std::unique_ptr<Entry>>&)> recycle) {
    recycle_ = std::move(recycle);
  }

  // The closed directories' entries that the result links to.
  std::unique_ptr<DirectoryHierarchy> takeAnchors() { return std::move(anchors_); }

 private:
  Error checkLine(const Entry& e, std::unique_ptr<Entry> owned) {
    if (isPlain(e)) {
      if (std::shared_ptr<const LineDirectory> dir = plainDirectory(e)) {
        checkPlainLine(e, std::move(owned), std::move(dir));
        return Error();
      }
    }
    // Any other line may change what the plain lines' directory knows.
    forgetPlainDirectory();
    ErrorOr<std::string> path = paths_.Path(e);
    if (!path.ok()) return path.error();
    const std::string& pathname = path.value();
    if (Error err = stayBelowRoot(e); !err.ok()) return err;

    switch (skipped_.below(pathname)) {
      case SkippedDirectories::Why::kMissing:
        addMissing(e);
        return Error();
      case SkippedDirectories::Why::kPassedOver:
        return Error();
      case SkippedDirectories::Why::kNone:
        break;
    }
    LineJob job;
    job.line = &e;
    job.copy = std::move(owned);
    job.set = set_;
    const NamedPairs& merged = pairsInForce(e, set_.get(), ownPairs_, pairs_);
    const EntryWords words = wordsOf(merged);
    const bool listsDirectory = opensDirectory(merged);
    if (pathname != "." && options_.reportExtra)
      addListedName(DirName(pathname), BaseName(pathname));

    job.path = pathname;
    job.progress = options_.progress;
    job.optional = words.optional;
    const std::string_view rel = lookupPath(pathname);
    RootDirectory::Place place = root_.Locate(rel);
    job.dir = std::move(place.dir);
    job.dirErrnum = place.errnum;
    job.leaf.assign(place.leaf);
    if (listsDirectory) {
      // What a directory's line finds decides how the lines below it are
      // checked: it is examined here, at once.
      struct stat st;
      int errnum = job.dirErrnum;
      if (errnum == 0 && ::fstatat(job.dir->fd(), job.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        errnum = errno;
      if (errnum != 0) {
        if (!isAbsent(errnum)) return Error::Sys("lstat", pathname, errnum);
        if (!words.optional) addMissing(e);
        skipped_.add(pathname, words.optional ? SkippedDirectories::Why::kPassedOver
                                              : SkippedDirectories::Why::kMissing);
        return Error();
      }
      if (words.ignore) {
        skipped_.add(pathname, SkippedDirectories::Why::kPassedOver);
      } else if (S_ISDIR(st.st_mode) && options_.reportExtra) {
        if (directories_.insert(pathname).second) {
          ListedDirectory dir{pathname, &e, nextOrder_++, st, nullptr};
          if (e.Type == EntryType::RelativeType) {
            openListed_.emplace(&e, std::move(dir));
          } else {
            if (streamed_) {
              dir.copy = std::make_unique<Entry>(e);
              dir.entry = dir.copy.get();
            }
            fullListed_.push_back(std::move(dir));
          }
        }
      }
      job.st = st;
    }

    // The pairs in force, resolved here.
    resolvePairs(merged, words, rules_, job.pairs);
    // The bytes a line's job reads bound a batch; a line that reads no
    // contents reads none, and its size pair is not looked for.
    const bool readsContents = std::any_of(job.pairs.begin(), job.pairs.end(), [](const auto& p) {
      return p.known.readsContents && p.known.selected;
    });
    if (!job.st && readsContents && parallel()) batchBytes_ += sizeBytes(merged.value("size"));
    Step step;
    step.job = std::make_unique<LineJob>(std::move(job));
    push(std::move(step));
    return Error();
  }

  // True when e can take the plain way: an object that is not a directory,
  // named plainly, relative in a directory of the manifest or a full path.
  bool isPlain(const Entry& e) const {
    if (e.Type == EntryType::RelativeType) {
      if (e.Parent == nullptr || !isPlainName(e.Name)) return false;
    } else if (e.Type != EntryType::FullType || plainFullPath(e.Name).empty()) {
      return false;
    }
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
    if (listedOrder_.contains(path)) return nullptr;
    auto dir = std::make_shared<LineDirectory>();
    dir->path = std::move(path);
    dir->skipped = skipped_.within(dir->path);
    if (dir->skipped == SkippedDirectories::Why::kNone) {
      RootDirectory::Place place = root_.LocateDirectory(lookupPath(dir->path));
      dir->dir = std::move(place.dir);
      dir->dirErrnum = place.errnum;
      if (options_.reportExtra) dir->listed = &listed_[dir->path];
    }
    plainDir_ = std::move(dir);
    return plainDir_;
  }

  // Queues the check of a plain line; the worker resolves its pairs.
  void checkPlainLine(const Entry& e, std::unique_ptr<Entry> owned,
                      std::shared_ptr<const LineDirectory> dir) {
    switch (dir->skipped) {
      case SkippedDirectories::Why::kMissing:
        addMissing(e);
        return;
      case SkippedDirectories::Why::kPassedOver:
        return;
      case SkippedDirectories::Why::kNone:
        break;
    }
    if (dir->listed != nullptr) {
      if (e.Type == EntryType::FullType) {
        dir->listed->emplace_back(BaseName(e.Name));
      } else {
        dir->listed->push_back(e.Name);
      }
    }
    if (contentsSelected_ && parallel()) {
      const std::optional<std::string_view> size = firstValue(e.Keywords, "size");
      batchBytes_ += size ? sizeBytes(*size) : setSize_;
    }
    Step step;
    step.plain = PlainLine{&e, std::move(owned), std::move(dir), set_, &rules_};
    push(std::move(step));
  }

  void addListedName(std::string dir, std::string name) {
    // A later line may name an object of a directory already listed: it is
    // then not extra.
    if (auto done = listedOrder_.find(dir); done != listedOrder_.end()) {
      auto listed = extras_.find(done->second);
      if (listed == extras_.end()) return;  // nothing in it was extra
      // Its listing may be done or still in flight: the extras are sifted
      // at the end.
      ErrorOr<std::string> encoded = Vis(name);
      listed->second.namedLater.insert(encoded.ok() ? std::move(encoded).value() : name);
      return;
    }
    listed_[std::move(dir)].push_back(std::move(name));
  }

  // Adds a copy of e to Missing, in its place among the outcomes.
  void addMissing(const Entry& e) {
    Step step;
    step.known = std::make_unique<LineOutcome>();
    step.known->missing = std::make_unique<Entry>(e);
    push(std::move(step));
  }

  void linkAncestors(const Entry& e) {
    for (const Entry* p = e.Parent; p != nullptr && linked_.insert(p).second; p = p->Parent) {
    }
  }

  void stop(Error err) {
    Step step;
    step.known = std::make_unique<LineOutcome>();
    step.known->err = std::move(err);
    push(std::move(step));
    stop_ = Error::Msg("stopped");
    flush();
  }

  // Gathers step for a job; with one worker there is no job: the step is
  // taken at once, as the lines come.
  void push(Step step) {
    if (!parallel()) {
      LineOutcome o = runStep(step);
      add(o);
      return;
    }
    batch_.push_back(std::move(step));
    if (batch_.size() >= kBatchLines || batchBytes_ >= kBatchBytes) flush();
    // The lines in flight hold their directories open: past the budget the
    // oldest outcomes are taken first, so that small directories cannot use
    // up the descriptors.
    if (root_.OpenDirectories() > maxOpenDirectories_) {
      flush();
      while (!queue_.empty() && root_.OpenDirectories() > maxOpenDirectories_) take();
    }
  }

  // Queues the steps gathered, in their order.
  void flush() {
    if (batch_.empty()) return;
    while (queue_.full()) take();
    // Shared, since a job must be copyable and a step is not. The steps
    // come back with the outcomes, so that what they hold is given back by
    // the threads that made it, not by the workers.
    queue_.Submit([steps = std::make_shared<std::vector<Step>>(std::move(batch_))] {
      JobOutcome out;
      out.lines.reserve(steps->size());
      for (Step& step : *steps) {
        out.lines.push_back(runStep(step));
        if (!out.lines.back().err.ok()) break;
      }
      out.steps = steps;
      return out;
    });
    ++submitted_;
    batchBytes_ = 0;
    // A batch given back keeps its room; a new one is sized at once, since
    // growing it moves big steps.
    if (!spareBatches_.empty()) {
      batch_ = std::move(spareBatches_.back());
      spareBatches_.pop_back();
    } else {
      batch_ = std::vector<Step>();
      batch_.reserve(kBatchLines);
    }
  }

  // Takes back the steps of a job whose outcomes were taken: the lines it
  // owned go to be recycled, its room to the next batches.
  void takeBack(std::vector<Step>& steps) {
    for (Step& step : steps) {
      if (step.plain && step.plain->copy) spent_.push_back(std::move(step.plain->copy));
      if (step.job && step.job->copy) spent_.push_back(std::move(step.job->copy));
    }
    steps.clear();
    if (spareBatches_.size() < kJobsPerWorker) spareBatches_.push_back(std::move(steps));
    if (!recycle_) {
      spent_.clear();
    } else if (spent_.size() >= kBatchLines) {
      recycle_(spent_);
      spent_.clear();  // what recycle left behind is empty
    }
  }

  // Adds the oldest outcomes in flight to the result, and lets go of the
  // closed directories that nothing can link to any more.
  void take() {
    JobOutcome outcome = queue_.Next();
    ++taken_;
    for (LineOutcome& o : outcome.lines) add(o);
    if (outcome.steps) takeBack(*outcome.steps);
    while (!retired_.empty() && retired_.front().queuedBefore <= taken_) {
      std::unique_ptr<Entry> dir = std::move(retired_.front().entry);
      retired_.pop_front();
      if (linked(*dir)) anchors_->Append(std::move(dir));
    }
  }

  // Adds one line's outcome to the result, unless an error came before.
  void add(LineOutcome& o) {
    if (!err_.ok()) return;
    for (Failure& f : o.failures) result_.Failures.push_back(std::move(f));
    if (o.missing) {
      // Its ancestors are open, or closed after its line was queued, so
      // still here.
      linkAncestors(*o.missing);
      result_.Missing.push_back(std::move(*o.missing));
    }
    if (o.listing) addListing(*o.listing);
    if (!o.err.ok()) {
      err_ = std::move(o.err);
      stop_ = Error::Msg("stopped");
    }
  }

  // Adds what a listing found to the extras of its directory; links the
  // directory's line to them.
  void addListing(ListingOutcome& found) {
    Extras& out = extras_[found.dir.order];
    out.entries = std::move(found.extras);
    if (out.entries.empty()) {
      // Nothing to keep: a later line naming an object there changes nothing.
      extras_.erase(found.dir.order);
      return;
    }
    linked_.insert(found.dir.entry);
    linkAncestors(*found.dir.entry);
    if (found.dir.copy) anchors_->Append(std::move(found.dir.copy));
  }

  // Queues the listing of dir, opened here, with the names listed in it;
  // a directory gone since its line was checked is not listed.
  Error queueListing(ListedDirectory dir) {
    Extras& out = extras_[dir.order];
    out.path = dir.path;
    listedOrder_.emplace(dir.path, dir.order);
    const int fd = root_.OpenForListing(lookupPath(dir.path), &dir.st);
    if (fd < 0) {
      if (isAbsent(errno)) return Error();
      return Error::Sys("open", dir.path, errno);
    }
    Step step;
    step.listing = std::make_unique<ListingJob>();
    ListingJob& job = *step.listing;
    job.fd = UniqueFd(fd);
    if (auto names = listed_.find(dir.path); names != listed_.end())
      job.names = std::move(names->second);
    job.dir = std::move(dir);
    push(std::move(step));
    return Error();
  }

  // The extras of one listed directory.
  struct Extras {
    std::string path;
    std::vector<Entry> entries;
    std::unordered_set<std::string> namedLater;  // encoded, by lines read after it was queued
  };

  RootDirectory& root_;
  const bool streamed_;
  const CheckOptions options_;
  const bool wholeSeconds_;
  const bool contentsSelected_;  // the keyword list has a keyword that reads contents
  KeywordCache known_;
  const LineRules rules_;
  PathCache paths_;
  SkippedDirectories skipped_;
  // The decoded names the manifest lists in each directory not yet listed.
  std::unordered_map<std::string, std::vector<std::string>> listed_;
  std::unordered_set<std::string> directories_;  // the paths of the listed directories
  // Directories of relative lines, whose ".." lists them, by their line;
  // and of full paths, listed at the end.
  std::unordered_map<const Entry*, ListedDirectory> openListed_;
  std::vector<ListedDirectory> fullListed_;
  std::unordered_map<std::string, size_t> listedOrder_;  // of those listed already
  std::map<size_t, Extras> extras_;
  size_t nextOrder_ = 0;
  std::unordered_set<const Entry*> linked_;
  std::shared_ptr<const SetInForce> set_;  // the "/set" in force, or null
  bool setOpensDirectory_ = false;         // its type is dir
  int64_t setSize_ = 0;                    // the bytes its size tells
  // The directory of the last plain line, and what its lines share.
  const Entry* plainParent_ = nullptr;  // for a relative line's; null for a full path's
  std::string plainDirPath_;            // the path of a full path's directory
  std::shared_ptr<const LineDirectory> plainDir_;
  NamedPairs ownPairs_;  // scratch: the entry's pairs
  NamedPairs pairs_;     // scratch: the pairs in force
  std::vector<Step> batch_;
  std::vector<std::vector<Step>> spareBatches_;  // given back, empty, with their room
  std::vector<std::unique_ptr<Entry>> spent_;    // lines checked, to be recycled
  std::function<void(std::vector<std::unique_ptr<Entry>>&)> recycle_;
  int64_t batchBytes_ = 0;
  size_t submitted_ = 0;  // jobs queued
  size_t taken_ = 0;      // jobs whose outcomes were taken
  // Closed directories, kept while outcomes queued before their closing
  // may link to them.
  struct Retired {
    size_t queuedBefore;
    std::unique_ptr<Entry> entry;
  };
  std::deque<Retired> retired_;
  std::unique_ptr<DirectoryHierarchy> anchors_ = std::make_unique<DirectoryHierarchy>();
  Error stop_;  // not ok once the check ends early: nothing more is checked
  Error err_;   // the error that ended the check, as taken in order
  Result result_;
  const size_t workers_;
  const size_t maxOpenDirectories_ = directoryBudget();
  WorkerPool pool_;
  OrderedQueue<JobOutcome> queue_;  // after the pool: it goes first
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

  // Every line stays alive, so what each listed directory holds beyond what
  // the manifest names is found at the end, as for a manifest of full paths.
  DirectoryCheck check(rootDir, keywords, options, false);
  for (const auto& e : dh.Entries) {
    switch (e->Type) {
      case EntryType::SpecialType:
        if (e->Name == "/set") check.setInForce(e.get());
        if (e->Name == "/unset") check.setInForce(nullptr);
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
                               const std::vector<std::string>* keywords,
                               const CheckOptions& options) {
  StreamedValidation out;
  out.anchors = std::make_unique<DirectoryHierarchy>();
  RootDirectory rootDir;
  if (Error err = rootDir.Open(root); !err.ok()) {
    out.validation = {Result(), std::move(err)};
    return out;
  }
  DirectoryCheck check(rootDir, keywords, options, true);
  EntriesAhead lines(manifest, check.parallel());
  check.recycleTo([&lines](std::vector<std::unique_ptr<Entry>>& spent) { lines.Recycle(spent); });
  std::vector<std::unique_ptr<Entry>> open;  // the directories the lines are in
  std::unique_ptr<Entry> set;                // the "/set" in force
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
        if (e->Name == "/set") {
          check.setInForce(e.get());
          set = std::move(e);
        } else if (e->Name == "/unset") {
          check.setInForce(nullptr);
        }
        break;
      case EntryType::RelativeType:
      case EntryType::FullType:
        // A directory's line stays until its ".."; any other goes with its job.
        if (opened) {
          check.checkEntry(*e);
          open.push_back(std::move(e));
        } else {
          check.checkEntry(std::move(e));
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
  out.anchors = check.takeAnchors();
  for (auto& dir : open) out.anchors->Append(std::move(dir));
  if (out.validation.err.ok() && !readErr.ok()) out.validation.err = std::move(readErr);
  return out;
}

}  // namespace vellum
