#include "vellum/stable_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vellum/contents.h"
#include "vellum/file_reader.h"
#include "vellum/progress.h"
#include "vellum/stable_read_internal.h"

namespace vellum {
namespace {

// Reads before the file is given up as changing.
constexpr int kReads = 3;

bool sameMoment(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

StableRead failed(Error err) {
  StableRead out;
  out.outcome = StableRead::Outcome::kFailed;
  out.err = std::move(err);
  return out;
}

StableRead gone() {
  StableRead out;
  out.outcome = StableRead::Outcome::kGone;
  return out;
}

}  // namespace

StableRead ReadStable(int dirFd, const std::string& leaf, const std::string& path,
                      const struct stat& before, ContentDigests& digests, Progress* progress) {
  struct stat st = before;
  for (int attempt = 1; attempt <= kReads; ++attempt) {
    if (!S_ISREG(st.st_mode)) break;  // swapped for another type: no contents to read
    if (progress != nullptr) progress->SetPath(path);
    LazyFileReader file(dirFd, leaf, path, st.st_dev, st.st_ino);
    if (Error err = digests.ReadAll(file, progress); !err.ok()) {
      if (file.opened()) return failed(std::move(err));  // of the read or a digest
      if (err.errnum() == ENOENT) return gone();
      // The open met a link, or another object than the one examined.
      if (err.errnum() != ELOOP && err.code() != Error::Code::kMessage)
        return failed(std::move(err));
    } else {
      if (stableReadTestHooks.read != nullptr) stableReadTestHooks.read(path, attempt);
      struct stat after;
      if (::fstat(file.fd(), &after) != 0) return failed(Error::Sys("fstat", path, errno));
      if (sameMoment(st, after)) {
        StableRead out;
        out.outcome = StableRead::Outcome::kStable;
        out.st = after;
        return out;
      }
    }
    // Changed: its status now, for the next read or for the line.
    const int got = dirFd == AT_FDCWD ? ::lstat(path.c_str(), &st)
                                      : ::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (got != 0) {
      if (errno == ENOENT) return gone();
      return failed(Error::Sys("lstat", path, errno));
    }
  }
  StableRead out;
  out.outcome = StableRead::Outcome::kChanged;
  out.st = st;
  out.err = Error::Msg(path + ": file changed as we read it");
  return out;
}

}  // namespace vellum
