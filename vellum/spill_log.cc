/*
 * Frames each record as a varint length followed by its bytes, in memory and on disk alike, so
 * that a spill can hand the whole string to the file unchanged. Append fills memory_ until the
 * shared budget refuses; spill then opens the file, and later records gather in pending_, which
 * flushPending writes out. Replay parses the same framing through replayRecords, from memory_ or,
 * after a flush, from the file.
 */
#include "vellum/spill_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace vellum {
namespace {

// Records go to the file in blocks of about this size.
constexpr size_t kBlockBytes = size_t{1} << 20;

// Appends n seven bits at a time, lowest first, with the high bit set on each byte but the last:
// 300 becomes 0xAC 0x02, and 0 is a single zero byte.
void putVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads a varint at *pos of bytes; false when it runs past the end.
bool getVarint(std::string_view bytes, size_t* pos, uint64_t* n) {
  *n = 0;
  // The bound on shift stops after ten bytes, enough for 64 bits, and keeps the shift below the
  // width of the type.
  for (int shift = 0; shift < 64 && *pos < bytes.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[(*pos)++]);
    *n |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Tells visit of the whole records at the front of bytes; *used is the
// bytes they took. A record cut at the end is left for the next call.
Error replayRecords(std::string_view bytes, size_t* used,
                    const std::function<Error(std::string_view)>& visit) {
  size_t pos = 0;
  *used = 0;
  while (pos < bytes.size()) {
    uint64_t length = 0;
    // Comparing with what is left avoids pos + length, which a huge length could overflow. On a
    // break *used still marks the end of the last whole record, so a length already read is parsed
    // again next time.
    if (!getVarint(bytes, &pos, &length) || length > bytes.size() - pos) break;
    if (Error err = visit(bytes.substr(pos, length)); !err.ok()) return err;
    pos += length;
    *used = pos;
  }
  return Error();
}

}  // namespace

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

ErrorOr<UniqueFd> OpenUnlinkedTemporary(const std::string& dir) {
#ifdef O_TMPFILE
  int fd =
      RetryOnInterrupt([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) return UniqueFd(fd);
  // Some file systems cannot make a file without a name: make one and
  // take its name away at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return Error::Sys("create a temporary file in", dir, errno);
#endif
  std::string name = dir + "/vellum-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated buffer;
  // unlink then uses that name.
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int made = ::mkostemp(templ.data(), O_CLOEXEC);
  if (made < 0) return Error::Sys("create a temporary file in", dir, errno);
  UniqueFd file(made);
  if (::unlink(templ.data()) != 0) return Error::Sys("unlink", templ.data(), errno);
  return file;
}

SpillLog::SpillLog(std::shared_ptr<SpillBudget> budget)
    : budget_(budget ? std::move(budget) : std::make_shared<SpillBudget>()) {}

SpillLog::~SpillLog() {
  // A log that was moved from has a null budget_, so its bytes are not given back twice.
  if (budget_) budget_->give(taken_);
}

SpillLog::SpillLog(SpillLog&&) noexcept = default;

SpillLog& SpillLog::operator=(SpillLog&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back to the old budget before budget_ is replaced.
    if (budget_) budget_->give(taken_);
    budget_ = std::move(other.budget_);
    taken_ = std::exchange(other.taken_, 0);
    memory_ = std::move(other.memory_);
    records_ = other.records_;
    failed_ = std::move(other.failed_);
    file_ = std::move(other.file_);
    pending_ = std::move(other.pending_);
    fileName_ = std::move(other.fileName_);
    other.memory_.clear();
  }
  return *this;
}

Error SpillLog::Append(std::string_view record) {
  if (!failed_.ok()) return failed_;
  std::string& to = file_ ? pending_ : memory_;
  // The length prefix is charged too: a 300-byte record takes 302 bytes of the budget.
  const size_t before = to.size();
  putVarint(to, record.size());
  to.append(record);
  ++records_;
  if (file_) {
    if (pending_.size() >= kBlockBytes) failed_ = flushPending();
    return failed_;
  }
  if (budget_->take(memory_.size() - before)) {
    taken_ += memory_.size() - before;
    return Error();
  }
  // The refused record is already in memory_, so spill moves it along with the others; it was
  // never added to taken_ and is not given back.
  failed_ = spill();
  return failed_;
}

// Moves the records held in memory to a new temporary file; the budget
// gets their bytes back.
Error SpillLog::spill() {
  const std::string dir = TemporaryDirectory();
  ErrorOr<UniqueFd> file = OpenUnlinkedTemporary(dir);
  if (!file.ok()) return file.error();
  file_ = std::move(file).value();
  fileName_ = "temporary file in " + dir;
  pending_ = std::move(memory_);
  budget_->give(std::exchange(taken_, 0));
  memory_.clear();
  memory_.shrink_to_fit();
  return flushPending();
}

Error SpillLog::flushPending() const {
  if (pending_.empty()) return Error();
  Error err = WriteAll(file_.get(), pending_, fileName_);
  pending_.clear();
  return err;
}

Error SpillLog::Replay(const std::function<Error(std::string_view)>& visit) const {
  if (!failed_.ok()) return failed_;
  if (!file_) {
    size_t used = 0;
    return replayRecords(memory_, &used, visit);
  }
  if (Error err = flushPending(); !err.ok()) return err;
  std::string block;
  uint64_t offset = 0;
  std::vector<char> buf(kBlockBytes);
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so replays can be repeated
    // and appends can follow them.
    const ssize_t got = RetryOnInterrupt(
        [&] { return ::pread(file_.get(), buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (got < 0) return Error::Sys("read", fileName_, errno);
    if (got == 0) break;
    offset += static_cast<uint64_t>(got);
    // block starts with the record cut by the previous read, and grows over several reads when one
    // record is larger than buf.
    block.append(buf.data(), static_cast<size_t>(got));
    size_t used = 0;
    if (Error err = replayRecords(block, &used, visit); !err.ok()) return err;
    block.erase(0, used);
  }
  if (!block.empty()) return Error::Msg("read " + fileName_ + ": a record is cut short");
  return Error();
}

}  // namespace vellum
