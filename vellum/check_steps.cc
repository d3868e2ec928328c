// What the directory check's workers run: a line's lookup, evaluation and
// comparison, and a closed directory's listing for its extras.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <unordered_map>

#include "vellum/check_steps_internal.h"
#include "vellum/contents.h"
#include "vellum/excludes.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/progress.h"
#include "vellum/stable_read.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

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

// What one look at an object found; kLookAgain: it changed type between
// its lstat and its use, and is to be looked at once more.
enum class Look { kDone, kLookAgain };

// True when a and b are one state of an object: any change of its contents
// or of its status moves its change time.
bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Compares the pairs of job with the object whose lstat is st, in dir,
// job's directory, into out, stopping at the first error. lastLook: a
// change of type is warned about, not looked at again. Every content
// keyword comes from one read; when the file changed before it was read
// whole, every pair is compared with the status its contents belong to (or
// the last one seen, when it kept changing), into st.
Look compareObject(LineJob& job, const SharedDirectory* dir, struct stat& st, bool lastLook,
                   LineOutcome& out) {
  const auto meta = [&job, dir](const struct stat& of) {
    FileMeta info = FileMetaFromStat(job.leaf, of);
    DiskStatus& disk = std::get<DiskStatus>(info.origin);
    if (dir != nullptr) disk.dirFd = dir->fd();
    disk.accounts = job.accounts;
    return info;
  };
  FileMeta info = meta(st);
  // An object gone since its lstat is missing, and nothing of it differs.
  const auto vanished = [&out, &job] {
    out.failures.clear();
    out.warnings.clear();
    if (!job.optional) out.missing = std::make_unique<Entry>(*job.line);
  };

  thread_local EntryValues values;
  thread_local ContentStates states;
  values.next();
  const ContentDigests* contents = nullptr;
  bool contentsRead = false;    // read, or tried
  bool contentsUnread = false;  // the read failed: no content pair is compared
  for (size_t i = 0; i < job.pairs.size(); ++i) {
    const PairToCompare& p = job.pairs[i];
    if (Error unknown; !judgeCompared(p, job.path, info.IsDir(), false, unknown)) {
      if (unknown.ok()) continue;
      out.err = std::move(unknown);
      return Look::kDone;
    }
    const KnownKeyword& k = p.comparedKnown();
    if (k.readsContents && !contentsRead && info.IsRegular()) {
      contentsRead = true;
      // Every content keyword of the line from one read, the first of them
      // starting it.
      thread_local std::vector<std::string> names;
      names.clear();
      for (size_t j = i; j < job.pairs.size(); ++j) {
        const PairToCompare& q = job.pairs[j];
        if (q.tarPair.empty() && q.readsContents()) names.emplace_back(q.name);
      }
      ContentDigests& digests = states.forNames(names);
      StableRead read = ReadStable(dir != nullptr ? dir->fd() : AT_FDCWD, job.leaf, job.path, st,
                                   digests, job.progress);
      std::optional<Warning> unread;
      switch (read.outcome) {
        case StableRead::Outcome::kStable:
          contents = &digests;
          break;
        case StableRead::Outcome::kGone:
          vanished();
          return Look::kDone;
        case StableRead::Outcome::kChanged:
        case StableRead::Outcome::kFailed:
          // What else the object shows is still compared.
          contentsUnread = true;
          unread = Warning{job.path, read.err.message(), 0};
          break;
      }
      // Changed since its lstat: the pairs before are compared again, with
      // the status of the read.
      const bool again = read.outcome != StableRead::Outcome::kFailed && !sameState(read.st, st);
      if (again) {
        st = read.st;
        info = meta(st);
        out.failures.clear();
        out.warnings.clear();
        values.next();
      }
      if (unread) out.warn(std::move(unread->Path), std::move(unread->Message));
      if (again) {
        i = static_cast<size_t>(-1);  // the loop goes on at the first pair
        continue;
      }
    }
    if (k.readsContents && contentsUnread) continue;
    const std::string* found = values.get(k.slot);
    if (found == nullptr) {
      if (k.readsContents && contents != nullptr) {
        found = &values.put(k.slot, contents->Pair(p.comparedName()));
      } else {
        ErrorOr<std::string> value = (*k.func)(job.path, info, nullptr);
        if (!value.ok()) {
          const int errnum = value.error().errnum();
          if (errnum == ENOENT) {
            vanished();
            return Look::kDone;
          }
          // readlink of what is no longer a link.
          if (errnum == EINVAL && !lastLook) return Look::kLookAgain;
          out.warn(job.path, value.error().message());
          continue;
        }
        found = &values.put(k.slot, std::move(value).value());
      }
    }
    comparePair(job.path, p, *found, out.failures);
  }
  return Look::kDone;
}

// Runs on a worker: examines the object of job (unless that was done) in
// dir, job's directory, and compares its pairs in order, stopping at the
// first error.
LineOutcome runLine(LineJob& job, const SharedDirectory* dir) {
  // Counted when done, whatever it found.
  struct Count {
    Progress* progress;
    ~Count() {
      if (progress != nullptr) progress->AddObject();
    }
  } count{job.progress};
  bool known = job.st.has_value();
  for (bool lastLook = false;; lastLook = true) {
    struct stat st;
    if (known) {
      st = *job.st;
      known = false;
    } else {
      int errnum = job.dirErrnum;
      if (errnum == 0 && ::fstatat(dir->fd(), job.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        errnum = errno;
      if (errnum != 0) return lookupFailed(job.path, errnum, job.optional, *job.line);
    }
    LineOutcome out;
    if (compareObject(job, dir, st, lastLook, out) == Look::kDone) return out;
  }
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
  job.accounts = plain.rules->accounts;
  const NamedPairs& inForce = pairsInForce(e, plain.set.get(), own, merged);
  if (std::optional<std::string_view> name = unknownKeywordOf(inForce, *plain.rules->known)) {
    LineOutcome out;
    out.err = unknownKeywordError(*name, job.path);
    return out;
  }
  if (excludedObject(plain.rules->excludes, job.path)) return LineOutcome();
  const EntryWords words = wordsOf(inForce);
  job.optional = words.optional;
  resolvePairs(inForce, words, *plain.rules->known, plain.rules->wholeSeconds, job.pairs);
  return runLine(job, dir.dir.get());
}

// The entry of name, an object of dir that the manifest does not name: its
// encoded name and its type, nothing else evaluated; none when it is gone.
// A failed lstat is returned in unreadable, not as the error.
Error addExtra(int dirFd, const ListedDirectory& dir, const std::string& name,
               std::vector<Entry>& out, Error& unreadable) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();  // gone since the listing
    unreadable = Error::Sys("lstat", JoinPath(dir.path, name), errno);
    return Error();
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
    out.warn(job.dir.path, unlistedMessage(Error::Sys("open", job.dir.path, errno), job.dir.path));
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
  if (errno != 0) {
    // A part of the names is no listing: none of them is extra.
    out.warn(job.dir.path,
             unlistedMessage(Error::Sys("readdir", job.dir.path, errno), job.dir.path));
    ::closedir(d);
    found.dir = std::move(job.dir);
    return out;
  }
  std::sort(present.begin(), present.end());
  std::vector<std::string>& listed = job.names;
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> extra;
  std::set_difference(std::make_move_iterator(present.begin()),
                      std::make_move_iterator(present.end()), listed.begin(), listed.end(),
                      std::back_inserter(extra));
  if (job.excludes != nullptr) {
    std::erase_if(extra, [&job](const std::string& name) {
      return excludedObject(job.excludes, job.dir.path == "." ? name : job.dir.path + "/" + name);
    });
  }
  Error unreadable;
  for (const std::string& name : extra) {
    if (!out.err.ok() || !unreadable.ok()) break;
    out.err = addExtra(::dirfd(d), job.dir, name, found.extras, unreadable);
  }
  if (!unreadable.ok()) {
    out.warn(job.dir.path, unlistedMessage(unreadable, job.dir.path));
    found.extras.clear();
  }
  ::closedir(d);
  found.dir = std::move(job.dir);
  return out;
}

}  // namespace

bool excludedObject(const ExcludePatterns* excludes, std::string_view path) {
  if (excludes == nullptr || path == ".") return false;
  thread_local std::string dotPath;
  dotPath.assign("./").append(path);
  const size_t slash = path.rfind('/');
  return excludes->Excludes(dotPath,
                            slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string unlistedMessage(const Error& err, const std::string& dir) {
  return err.message() + "; the entries below " + dir + " are not listed";
}

LineOutcome lookupFailed(const std::string& path, int errnum, bool optional, const Entry& line) {
  LineOutcome out;
  if (isAbsent(errnum)) {
    if (!optional) out.missing = std::make_unique<Entry>(line);
  } else if (errnum == EACCES) {
    // Looking a name up needs search permission on its directory alone:
    // every object in it fails alike, so the directory is told once.
    out.deniedDirectory = DirName(path);
    out.warn(out.deniedDirectory, Error::Sys("lstat", path, errnum).message() +
                                      "; the entries below " + out.deniedDirectory +
                                      " are not checked");
  } else {
    out.warn(path, Error::Sys("lstat", path, errnum).message());
  }
  return out;
}

// Runs a step on a worker: its line's check, or the outcome it holds.
LineOutcome runStep(Step& step) {
  if (step.plain) return runPlainLine(*step.plain);
  if (step.listing) return runListing(*step.listing);
  if (step.job) return runLine(*step.job, step.job->dir.get());
  return step.known ? std::move(*step.known) : LineOutcome();
}

}  // namespace vellum
