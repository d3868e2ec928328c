#include "vellum/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/rules.h"
#include "vellum/space.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The buffer a reading starts with; it grows for a longer line, up to the
// limit, so that ordinary manifests never hold megabytes for it.
constexpr size_t kInitialBufferSize = 256 << 10;
// A read asks for at least this much room, so that short lines cost few reads.
constexpr size_t kMinRead = 64 << 10;

// Splits the input into physical lines. A line is a view into the buffer and
// stays valid only until the next call of Next. Every byte is scanned once,
// and each is moved only by a compaction or a growth, so reading is linear
// in the input whatever it holds.
class LineReader {
 public:
  explicit LineReader(Reader& r)
      : r_(r), buf_(new char[kInitialBufferSize]), capacity_(kInitialBufferSize) {}

  // The next line without its line feed and a carriage return before it;
  // false at the end of the input.
  ErrorOr<bool> Next(std::string_view* line);
  // The number of the line Next gave last, counting from 1.
  int64_t number() const { return lines_; }

 private:
  Error fill();
  Error tooLong() const {
    return Error::Msg("line " + std::to_string(lines_ + 1) + ": line too long (more than " +
                      std::to_string(kMaxLineLength) + " bytes)");
  }

  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  int64_t lines_ = 0;
};

ErrorOr<bool> LineReader::Next(std::string_view* line) {
  size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const char* begin = buf_.get() + start_;
    const size_t avail = end_ - start_;
    if (const void* lf = std::memchr(begin + scanned, '\n', avail - scanned)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      if (len + 1 > kMaxLineLength) return tooLong();
      start_ += len + 1;
      if (len > 0 && begin[len - 1] == '\r') --len;
      *line = std::string_view(begin, len);
      ++lines_;
      return true;
    }
    scanned = avail;
    // A last line without a line feed may use the whole limit; anything
    // longer is too long however it ends.
    if (avail > kMaxLineLength) return tooLong();
    if (eof_) {
      if (avail == 0) return false;
      start_ = end_;
      *line = std::string_view(begin, avail);
      ++lines_;
      return true;
    }
    if (Error err = fill(); !err.ok()) return err;
  }
}

Error LineReader::fill() {
  if (capacity_ - end_ < kMinRead) {
    // The unread part (the start of one line) moves to the front; when it
    // fills most of the buffer, the buffer doubles, up to room for a line
    // of the longest length and one byte more, which tells it is too long.
    const size_t unread = end_ - start_;
    if (capacity_ - unread < kMinRead && capacity_ <= kMaxLineLength) {
      const size_t grown = std::min(2 * capacity_, kMaxLineLength + kMinRead);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get() + start_, unread);
      buf_ = std::move(bigger);
      capacity_ = grown;
    } else {
      std::memmove(buf_.get(), buf_.get() + start_, unread);
    }
    start_ = 0;
    end_ = unread;
  }
  ErrorOr<size_t> n = r_.Read(buf_.get() + end_, capacity_ - end_);
  if (!n.ok()) return n.error();
  if (n.value() == 0) eof_ = true;
  end_ += n.value();
  return Error();
}

// Fields of s: the pieces between runs of white space. With limit set, stops
// after that many fields.
void splitFields(std::string_view s, std::vector<std::string_view>* fields, size_t limit = 0) {
  fields->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    for (size_t w; p < end && (w = SpaceWidth(p, end)) != 0;) p += w;
    if (p == end) return;
    const auto* start = p;
    while (p < end && (!MaybeSpace(*p) || SpaceWidth(p, end) == 0)) ++p;
    fields->emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    if (fields->size() == limit) return;
  }
}

// The line without its leading spaces and tabs (only those two).
std::string_view trimSpacesAndTabs(std::string_view line) {
  const size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : line.substr(i);
}

// What pairs say about being a directory: nothing when none has the keyword
// "type", else whether the first of those is type=dir. The checks read the
// type of a line the same way (the first type pair of the pairs in force).
std::optional<bool> typeSaysDirectory(std::span<const std::string_view> pairs) {
  for (std::string_view field : pairs) {
    if (!field.starts_with("type")) continue;  // cheap test before splitting
    const KeyVal kv(field);
    if (kv.Keyword() == "type") return kv.Value() == "dir";
  }
  return std::nullopt;
}

// A field that begins with "#" starts a comment, which runs to the end of
// the line; the first field is a name and is kept whatever it holds.
void dropComment(std::vector<std::string_view>* fields) {
  const auto comment = std::find_if(fields->begin() + 1, fields->end(),
                                    [](std::string_view f) { return f.starts_with('#'); });
  fields->erase(comment, fields->end());
}

// Hashes a name for a lookup by view, without making a string of it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

class SpecReader::Parser {
 public:
  explicit Parser(Reader& r) : lines_(r) {}

  // The next entry, or null at the end of the input.
  ErrorOr<std::unique_ptr<Entry>> Next();
  bool opened() const { return opened_; }
  // From now on, the keyword names of file and "/set" lines go to used,
  // each once in first-use order, and no entry is made of those lines.
  void collectNames(std::vector<std::string>* used) { used_ = used; }
  // The file lines met while collecting names.
  int64_t namedObjects() const { return namedObjects_; }

 private:
  Error parseLine(std::string_view line);
  ErrorOr<std::string_view> continued(std::string_view line);
  void addRaw(EntryType type, std::string_view line);
  void addSpecial(const std::vector<std::string_view>& fields);
  void addFile(const std::vector<std::string_view>& fields);
  Entry* add(EntryType type);
  void noteSet(std::string_view name, std::span<const std::string_view> keywords);
  bool opensDirectory(std::string_view name, std::span<const std::string_view> keywords) const;
  void noteUsed(std::string_view name);
  Error lineError(std::string_view what) const {
    return Error::Msg("line " + std::to_string(lineNumber_) + ": " + std::string(what));
  }

  LineReader lines_;
  std::unique_ptr<Entry> next_;  // the entry of the line just parsed, if any
  std::vector<std::string>* used_ = nullptr;
  // The names of used_ once there are many (a linear search beats hashing
  // for the few names a manifest uses, but not for what junk holds).
  std::unordered_set<std::string, NameHash, std::equal_to<>> usedIndex_;
  bool opened_ = false;  // next_ opens a directory
  Entry* curDir_ = nullptr;
  SetLines sets_;     // the "/set" pairs in force, whose type may open a directory
  size_t depth_ = 0;  // the directories open
  int64_t pos_ = 0;
  int64_t namedObjects_ = 0;
  int64_t lineNumber_ = 0;  // of the first physical line of the line parsed
  std::string logical_;     // the current line when continuation made it longer
  std::vector<std::string_view> fields_;
};

ErrorOr<std::unique_ptr<Entry>> SpecReader::Parser::Next() {
  opened_ = false;
  while (!next_) {
    std::string_view line;
    ErrorOr<bool> got = lines_.Next(&line);
    if (!got.ok()) return got.error();
    if (!got.value()) return std::unique_ptr<Entry>();
    if (Error err = parseLine(line); !err.ok()) return err;
  }
  return std::move(next_);
}

Error SpecReader::Parser::parseLine(std::string_view line) {
  lineNumber_ = lines_.number();
  const std::string_view trimmed = trimSpacesAndTabs(line);
  if (trimmed.starts_with("#mtree")) {
    addRaw(EntryType::SignatureType, line);
    return Error();
  }
  if (trimmed.starts_with("#")) {
    addRaw(EntryType::CommentType, line);
    return Error();
  }
  if (line.empty()) {
    add(EntryType::BlankType);
    return Error();
  }

  splitFields(line, &fields_, 1);
  if (fields_.empty()) return Error();  // only white space
  if (fields_[0] == "..") {
    // Nothing is above the root: no writer of a tree means a ".." there,
    // and reading on would check lines in a place nobody meant.
    if (depth_ == 0) return lineError("\"..\" past the root");
    --depth_;
    if (used_ == nullptr) {
      addRaw(EntryType::DotDotType, line);
      curDir_ = curDir_->Parent;
    }
    return Error();
  }

  ErrorOr<std::string_view> logical = continued(line);
  if (!logical.ok()) return logical.error();
  splitFields(logical.value(), &fields_);
  if (fields_.empty()) return Error();  // nothing was left after continuation: skipped
  dropComment(&fields_);
  // Generated manifests indent "/set" lines to the depth of the directory;
  // any other name that begins with "/" is a path from the root.
  const bool special = fields_[0] == "/set" || fields_[0] == "/unset";
  const std::span<const std::string_view> keywords(fields_.data() + 1, fields_.size() - 1);
  if (!special && NameHoldsNul(fields_[0]))
    return lineError("bad name " + Quote(fields_[0]) + ": it holds a NUL byte");
  if (used_ != nullptr) {
    if (special) {
      noteSet(fields_[0], keywords);
      if (fields_[0] == "/unset") return Error();
    } else {
      ++namedObjects_;
      if (opensDirectory(fields_[0], keywords)) ++depth_;
    }
    for (std::string_view pair : keywords) noteUsed(KeyVal(pair).Keyword());
    return Error();
  }
  if (special) {
    addSpecial(fields_);
  } else {
    addFile(fields_);
  }
  return Error();
}

void SpecReader::Parser::noteUsed(std::string_view name) {
  constexpr size_t kLinearNames = 32;
  if (usedIndex_.empty()) {
    if (std::find(used_->begin(), used_->end(), name) != used_->end()) return;
    used_->emplace_back(name);
    if (used_->size() > kLinearNames) usedIndex_.insert(used_->begin(), used_->end());
    return;
  }
  if (usedIndex_.find(name) != usedIndex_.end()) return;
  usedIndex_.emplace(name);
  used_->emplace_back(name);
}

// The "/set" and "/unset" lines followed as the checks follow them, for a
// scan that makes no entries (they are few).
void SpecReader::Parser::noteSet(std::string_view name,
                                 std::span<const std::string_view> keywords) {
  Entry e;
  e.Type = EntryType::SpecialType;
  e.Name = name;
  e.Keywords.assign(keywords.begin(), keywords.end());
  sets_.follow(e);
}

// Whether a file line of name and keywords opens a directory: a full entry
// stands on its own and opens none (manifests of full entries list a
// directory's files after it without a closing ".."); a relative one does
// when its first type pair says dir, or, without any, the "/set" in force.
bool SpecReader::Parser::opensDirectory(std::string_view name,
                                        std::span<const std::string_view> keywords) const {
  if (name.find('/') != std::string_view::npos) return false;
  if (std::optional<bool> own = typeSaysDirectory(keywords)) return *own;
  const SetInForce* set = sets_.inForce().get();
  return set != nullptr && ::vellum::opensDirectory(set->pairs);
}

// The logical line that starts with line: while it ends with a backslash, the
// backslash goes and the next physical line is appended.
ErrorOr<std::string_view> SpecReader::Parser::continued(std::string_view line) {
  if (!line.ends_with('\\')) return line;
  logical_.assign(line);
  while (logical_.ends_with('\\')) {
    logical_.pop_back();
    std::string_view next;
    ErrorOr<bool> got = lines_.Next(&next);
    if (!got.ok()) return got.error();
    if (got.value()) logical_.append(next);
  }
  return std::string_view(logical_);
}

Entry* SpecReader::Parser::add(EntryType type) {
  next_ = std::make_unique<Entry>();
  next_->Type = type;
  next_->Pos = pos_++;
  next_->Line = lineNumber_;
  return next_.get();
}

void SpecReader::Parser::addRaw(EntryType type, std::string_view line) {
  add(type)->Raw.assign(line);
}

void SpecReader::Parser::addSpecial(const std::vector<std::string_view>& fields) {
  Entry* e = add(EntryType::SpecialType);
  e->Name.assign(fields[0]);
  e->Keywords.assign(fields.begin() + 1, fields.end());
  sets_.follow(*e);
}

void SpecReader::Parser::addFile(const std::vector<std::string_view>& fields) {
  // A name written with a "/" is a path from the root, even when cleaning
  // leaves none; "./" keeps such a name a full one when it is written again.
  const bool full = fields[0].find('/') != std::string_view::npos;
  std::string name = CleanPath(fields[0]);
  // A path written from "/" is taken from the manifest's root, like "./".
  if (full && name.starts_with('/')) name = CleanPath("." + name);
  if (full && name.find('/') == std::string::npos) name.insert(0, "./");
  Entry* e = add(full ? EntryType::FullType : EntryType::RelativeType);
  e->Name = std::move(name);
  e->Keywords.assign(fields.begin() + 1, fields.end());
  e->Parent = curDir_;
  if (opensDirectory(fields[0], std::span(fields).subspan(1))) {
    curDir_ = e;
    ++depth_;
    opened_ = true;
  }
}

ErrorOr<std::vector<std::string>> UsedKeywords(Reader& r, int64_t* entries) {
  std::vector<std::string> used;
  SpecReader::Parser parser(r);
  parser.collectNames(&used);
  for (;;) {
    ErrorOr<std::unique_ptr<Entry>> e = parser.Next();
    if (!e.ok()) return e.error();
    if (!e.value()) break;
  }
  if (entries != nullptr) *entries = parser.namedObjects();
  return used;
}

namespace {

// The end of the field that starts at p: the first white space after it,
// or end. Eight bytes at a time while none of them can start white space
// (all printable ASCII): a value is most of a line.
const unsigned char* fieldEnd(const unsigned char* p, const unsigned char* const end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // A byte below 0x21 or from 0x80 up sets its high bit here.
    if (((word - 0x21 * kOnes) | word) & kHighBits) break;
    p += 8;
  }
  while (p < end && (!MaybeSpace(*p) || SpaceWidth(p, end) == 0)) ++p;
  return p;
}

// The start of the field at or after p, or end.
const unsigned char* fieldStart(const unsigned char* p, const unsigned char* const end) {
  for (size_t w; p < end && (w = SpaceWidth(p, end)) != 0;) p += w;
  return p;
}

// IsUnknownKeyword, with the last names found known remembered per thread:
// the lines of a manifest name the same few keywords over and over.
bool isUnknownRemembered(std::string_view name) {
  constexpr size_t kRemembered = 8;
  thread_local std::array<std::string, kRemembered> known;
  thread_local size_t next = 0;
  for (const std::string& k : known)
    if (!k.empty() && k == name) return false;
  if (IsUnknownKeyword(name)) return true;
  known[next++ % kRemembered].assign(name);
  return false;
}

// True when the physical line, read as the parser reads it, may name an
// unknown keyword in a file or "/set" line.
bool mayNameUnknownKeyword(std::string_view line) {
  // Only the parse joins a continued line and tells its fields.
  if (line.ends_with('\\')) return true;
  const std::string_view trimmed = trimSpacesAndTabs(line);
  if (trimmed.empty() || trimmed.starts_with('#')) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* const end = p + line.size();
  const auto field = [&]() -> std::string_view {
    const unsigned char* start = fieldStart(p, end);
    p = fieldEnd(start, end);
    return {reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)};
  };
  // The first field is a name; ".." and "/unset" lines carry no pairs.
  const std::string_view name = field();
  if (name.empty() || name == ".." || name == "/unset") return false;
  for (std::string_view f = field(); !f.empty() && !f.starts_with('#'); f = field()) {
    // KeyVal(f).Keyword(), for a field that holds no white space.
    std::string_view key = f.substr(0, f.find('='));
    if (isUnknownRemembered(key.substr(0, key.find('.')))) return true;
  }
  return false;
}

}  // namespace

bool MayLineNameUnknownKeyword(std::string_view line) { return mayNameUnknownKeyword(line); }

ErrorOr<bool> MayNameUnknownKeyword(Reader& r) {
  LineReader lines(r);
  for (;;) {
    std::string_view line;
    ErrorOr<bool> got = lines.Next(&line);
    if (!got.ok()) return got.error();
    if (!got.value()) return false;
    if (mayNameUnknownKeyword(line)) return true;
  }
}

SpecReader::SpecReader(Reader& r) : parser_(std::make_unique<Parser>(r)) {}
SpecReader::~SpecReader() = default;

ErrorOr<std::unique_ptr<Entry>> SpecReader::Next() { return parser_->Next(); }
bool SpecReader::Opened() const { return parser_->opened(); }

ErrorOr<std::unique_ptr<DirectoryHierarchy>> ParseSpec(Reader& r) {
  auto dh = std::make_unique<DirectoryHierarchy>();
  SpecReader entries(r);
  for (;;) {
    ErrorOr<std::unique_ptr<Entry>> e = entries.Next();
    if (!e.ok()) return e.error();
    if (!e.value()) return dh;
    dh->Append(std::move(e).value());
  }
}

}  // namespace vellum
