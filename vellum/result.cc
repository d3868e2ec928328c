/*
 * Stores what a validation found as compact byte records and decodes them again on demand. The Add
 * methods encode a record and append it to one of three logs, which share one memory budget; the
 * ForEach methods replay a log and decode its fields in the order they were written. Failures and
 * warnings share a log, which preserves their order among each other. Each path builds on the one
 * before it in its log, so a log can only be decoded from its first record on. Errors of appending
 * and replaying pass through keep, which remembers the first.
 */
#include "vellum/result.h"

#include <algorithm>
#include <utility>

#include "vellum/json.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/report.h"

namespace vellum {
namespace {

// A record is a tag, the path coded against the stream's last one (the
// bytes kept from it, then the rest), then its fields, each a varint length
// and its bytes.
enum Tag : char { kFailure = 'F', kWarning = 'W', kEntry = 'E', kPathError = 'P' };

// Writes seven bits a byte, lowest first, with the high bit set on all but the last byte: 300
// becomes ac 02, and 0 is a single zero byte.
void putVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// The length goes first, so a field may hold any byte, NUL and newline included.
void putField(std::string& out, std::string_view field) {
  putVarint(out, field.size());
  out.append(field);
}

// path coded against last, which becomes path; the first shared bytes of
// both are known to be the same.
void putPath(std::string& out, std::string& last, std::string_view path, size_t shared = 0) {
  // The clamp keeps both substr calls in range. Beyond that the hint is not checked: if the shared
  // bytes differed, another path would be read back.
  shared = std::min({shared, path.size(), last.size()});
  // Going from "etc/abc" to "etc/abd" with 6 bytes kept writes 6, then the length 1 and "d".
  const size_t kept =
      shared + CommonPrefixLength(path.substr(shared), std::string_view(last).substr(shared));
  putVarint(out, kept);
  putField(out, path.substr(kept));
  // From here on last is modified, so path must not be a view into it.
  last.resize(kept);
  last.append(path.substr(kept));
}

// Reads the fields of one record back, in order.
class RecordReader {
 public:
  explicit RecordReader(std::string_view record) : bytes_(record) {}

  bool varint(uint64_t* n) {
    *n = 0;
    // Ten bytes, at shifts 0 to 63, are enough for 64 bits. A number that has not ended by then,
    // or that the record cuts short, is refused.
    for (int shift = 0; shift < 64 && pos_ < bytes_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      *n |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool field(std::string* out) {
    uint64_t length = 0;
    // Comparing with the bytes left, rather than adding length to pos_, cannot overflow on a huge
    // length.
    if (!varint(&length) || length > bytes_.size() - pos_) return false;
    out->assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }
  // The path coded against *last, which becomes it.
  bool path(std::string* last) {
    uint64_t kept = 0;
    std::string rest;
    // A kept count beyond the last path must be refused, as resize would pad with NULs instead of
    // cutting. *last changes only once both parts are read.
    if (!varint(&kept) || kept > last->size() || !field(&rest)) return false;
    last->resize(kept);
    last->append(rest);
    return true;
  }
  // An exhausted record gives NUL, which is no tag, so the callers report it as damaged.
  char tag() { return pos_ < bytes_.size() ? bytes_[pos_++] : '\0'; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

Error damaged() { return Error::Msg("a record of the differences read back damaged"); }

}  // namespace

std::string Failure::String() const {
  return Quote(Path) + ": keyword " + Quote(Keyword) + ": expected " + Expected + "; got " + Got;
}

// The streams are built from budget_, which works because it is declared before them in the class.
Result::Result(bool keepEntryJSON, size_t budget)
    : keepEntryJSON_(keepEntryJSON),
      budget_(std::make_shared<SpillBudget>(budget)),
      changes_{SpillLog(budget_), {}},
      missing_{SpillLog(budget_), {}},
      extra_{SpillLog(budget_), {}} {}

// Const, with keepErr_ mutable, so that the reading methods can record an error too. A later error
// is still returned but does not replace the first.
Error Result::keep(Error err) const {
  if (keepErr_.ok() && !err.ok()) keepErr_ = err;
  return err;
}

Error Result::AddFailure(const Failure& f) {
  std::string record(1, kFailure);
  putPath(record, changes_.lastPath, f.Path);
  putField(record, f.Keyword);
  putField(record, f.Expected);
  putField(record, f.Got);
  if (Error err = keep(changes_.log.Append(record)); !err.ok()) return err;
  // Counted only once the record is in the log. Failures and warnings need counters of their own
  // because the log they share counts both together.
  ++failures_;
  return Error();
}

Error Result::AddWarning(const Warning& w) {
  std::string record(1, kWarning);
  putPath(record, changes_.lastPath, w.Path);
  putField(record, w.Message);
  // The count is stored as the caller gave it; it is not taken from failures_.
  putVarint(record, w.failuresBefore);
  if (Error err = keep(changes_.log.Append(record)); !err.ok()) return err;
  ++warnings_;
  return Error();
}

ReportedEntry Result::Report(const Entry& e) const {
  ReportedEntry reported;
  ErrorOr<std::string> path = e.Path();
  if (path.ok()) {
    reported.Path = std::move(path).value();
  } else {
    // A failed path does not end the report: the JSON text is still made below.
    reported.PathError = path.error();
  }
  if (keepEntryJSON_) reported.JSON = DumpJSON(EntryJSON(e));
  return reported;
}

ReportedEntry Result::Report(const Entry& e, std::string path) const {
  // An empty path stands for one not known, which is then worked out from the entry.
  if (path.empty()) return Report(e);
  ReportedEntry reported;
  reported.Path = std::move(path);
  if (keepEntryJSON_) reported.JSON = DumpJSON(EntryJSON(e));
  return reported;
}

// A path error travels as its message in the path field, marked by its tag.
Error Result::addEntry(Stream& stream, const ReportedEntry& e) {
  return e.PathError.ok() ? addRecord(stream, false, e.Path, e.JSON, 0)
                          : addRecord(stream, true, e.PathError.message(), e.JSON, 0);
}

Error Result::addRecord(Stream& stream, bool pathError, std::string_view path,
                        std::string_view json, size_t shared) {
  std::string record(1, pathError ? kPathError : kEntry);
  // An error message becomes lastPath like any path, and the next record is coded against it.
  // replayEntries does the same, so both sides stay in step.
  putPath(record, stream.lastPath, path, shared);
  putField(record, json);
  return keep(stream.log.Append(record));
}

// sharedWithLast refers to the last record of the missing stream. After one whose path failed,
// that is the error message, so nothing is known and 0 is right.
Error Result::AddMissing(const Entry& e, std::string_view path, size_t sharedWithLast) {
  const std::string json = keepEntryJSON_ ? DumpJSON(EntryJSON(e)) : std::string();
  return addRecord(missing_, false, path, json, sharedWithLast);
}

Error Result::AddMissing(const Entry& e) { return addEntry(missing_, Report(e)); }
Error Result::AddExtra(const Entry& e) { return addEntry(extra_, Report(e)); }
Error Result::AddMissing(const ReportedEntry& e) { return addEntry(missing_, e); }
Error Result::AddExtra(const ReportedEntry& e) { return addEntry(extra_, e); }

Error Result::ForEachChange(const std::function<Error(const Failure&)>& failure,
                            const std::function<Error(const Warning&)>& warning) const {
  // The path lives outside the callback because each record needs the one before, and apart from f
  // and w because a warning's path may build on a failure's. It starts empty, as lastPath does.
  std::string path;
  Failure f;
  Warning w;
  return keep(changes_.log.Replay([&](std::string_view record) -> Error {
    RecordReader in(record);
    const char tag = in.tag();
    if (tag == kFailure) {
      if (!in.path(&path) || !in.field(&f.Keyword) || !in.field(&f.Expected) || !in.field(&f.Got))
        return damaged();
      f.Path = path;
      // f is reused for the next failure, so a callback that wants to keep it must copy it.
      return failure(f);
    }
    uint64_t before = 0;
    if (tag != kWarning || !in.path(&path) || !in.field(&w.Message) || !in.varint(&before))
      return damaged();
    w.Path = path;
    w.failuresBefore = static_cast<size_t>(before);
    return warning(w);
  }));
}

Error Result::replayEntries(const Stream& stream,
                            const std::function<Error(const ReportedEntry&)>& visit) {
  std::string path;
  ReportedEntry e;
  return stream.log.Replay([&](std::string_view record) -> Error {
    RecordReader in(record);
    const char tag = in.tag();
    if ((tag != kEntry && tag != kPathError) || !in.path(&path) || !in.field(&e.JSON))
      return damaged();
    // e is reused between records, so each branch also resets what the other sets; otherwise one
    // failed path would mark the good ones after it.
    if (tag == kEntry) {
      e.Path = path;
      e.PathError = Error();
    } else {
      e.Path.clear();
      e.PathError = Error::Msg(path);
    }
    return visit(e);
  });
}

Error Result::ForEachMissing(const std::function<Error(const ReportedEntry&)>& visit) const {
  return keep(replayEntries(missing_, visit));
}

Error Result::ForEachExtra(const std::function<Error(const ReportedEntry&)>& visit) const {
  return keep(replayEntries(extra_, visit));
}

std::vector<Failure> Result::Failures() const {
  std::vector<Failure> all;
  (void)ForEachChange(
      [&](const Failure& f) {
        all.push_back(f);
        return Error();
      },
      [](const Warning&) { return Error(); });
  return all;
}

std::vector<Warning> Result::Warnings() const {
  std::vector<Warning> all;
  (void)ForEachChange([](const Failure&) { return Error(); },
                      [&](const Warning& w) {
                        // The failures in between are decoded as well, though dropped, since the
                        // paths of later warnings may build on theirs.
                        all.push_back(w);
                        return Error();
                      });
  return all;
}

// replayEntries is static and cannot record an error itself, so keep is applied here; the entries
// read before the error are still returned.
std::vector<ReportedEntry> Result::readBack(const Stream& stream) const {
  std::vector<ReportedEntry> all;
  (void)keep(replayEntries(stream, [&](const ReportedEntry& e) {
    all.push_back(e);
    return Error();
  }));
  return all;
}

std::vector<ReportedEntry> Result::Missing() const { return readBack(missing_); }
std::vector<ReportedEntry> Result::Extra() const { return readBack(extra_); }

}  // namespace vellum
