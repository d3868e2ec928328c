#include "vellum/input_spool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "vellum/spill_log.h"

namespace vellum {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;

// Reads up to most bytes of fd onto the end of out; false at fd's end.
ErrorOr<bool> readMore(int fd, const std::string& name, std::string& out, size_t most) {
  const size_t before = out.size();
  out.resize(before + most);
  const ssize_t got = ReadSome(fd, out.data() + before, most);
  if (got < 0) {
    const int saved = errno;
    out.resize(before);
    return Error::Sys("read", name, saved);
  }
  out.resize(before + static_cast<size_t>(got));
  return got > 0;
}

// A file in memory for a spool that fits there; not ok where the system
// has none, and the temporary directory serves instead.
UniqueFd memoryFile() { return UniqueFd(::memfd_create("vellum-input", MFD_CLOEXEC)); }

}  // namespace

ErrorOr<UniqueFd> SpoolForRereading(int fd, const std::string& name, size_t memoryBytes) {
  std::string held;
  bool more = true;
  while (more && held.size() <= memoryBytes) {
    ErrorOr<bool> read = readMore(fd, name, held, kChunkBytes);
    if (!read.ok()) return read.error();
    more = read.value();
  }
  UniqueFd spool;
  std::string spoolName = "memory file";
  if (!more) spool = memoryFile();
  if (!spool) {
    const std::string dir = TemporaryDirectory();
    ErrorOr<UniqueFd> file = OpenUnlinkedTemporary(dir);
    if (!file.ok()) return file.error();
    spool = std::move(file).value();
    spoolName = "temporary file in " + dir;
  }
  if (Error err = WriteAll(spool.get(), held, spoolName); !err.ok()) return err;
  held = std::string();  // the rest goes a chunk at a time
  while (more) {
    held.clear();
    ErrorOr<bool> read = readMore(fd, name, held, kChunkBytes);
    if (!read.ok()) return read.error();
    more = read.value();
    if (Error err = WriteAll(spool.get(), held, spoolName); !err.ok()) return err;
  }
  if (::lseek(spool.get(), 0, SEEK_SET) != 0) return Error::Sys("lseek", spoolName, errno);
  return spool;
}

}  // namespace vellum
