// The archive streamer: the caller's reads feed a header-reading thread
// through an unbuffered pipe; the thread parses the archive with libarchive,
// evaluates the keywords of every member and builds the archive tree.
//
// Ending the input. The caller's Read closes the pipe's write end once its
// input reports the end of the data, and the thread's read callback then
// reports the end to libarchive, which alone decides whether the archive
// ended at a member boundary (accepted, with or without the end-of-archive
// blocks) or inside a header or a member's data (an error). Every error that
// ends reading early, other than Close, is kept and returned by Hierarchy,
// so a broken archive never reads as a success, whatever its size.
//
// Header fields. libarchive hands over one normalised file type per member
// and no type-flag byte, so the type flag of ArchiveHeader is derived from
// it, and a header whose mode field contradicts its type flag (a directory
// mode with type '2', say) cannot be seen as such: it arrives as the one
// file type libarchive chose.
#include "vellum/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/pipe.h"
#include "vellum/tar_internal.h"
#include "vellum/vis.h"
#include "vellum/creator.h"

namespace vellum {

std::vector<std::string> tarKeywords(const std::vector<std::string>& keywords) {
  const bool hasTarTime = inSlice("tar_time", keywords);
  std::vector<std::string> out;
  for (const std::string& kw : keywords) {
    std::string name = kw;
    if (name == "time") {
      if (hasTarTime) continue;
      name = "tar_time";
    }
    if (!inSlice(name, out)) out.push_back(std::move(name));
  }
  return out;
}

bool readsContents(std::string_view keyword) {
  const std::string_view canonical = CanonicalKeyword(keyword);
  return canonical == "cksum" || canonical.ends_with("digest");
}

namespace {

constexpr size_t kPipeChunk = 1 << 20;  // takes a caller's chunk in one piece
constexpr std::string_view kTreeName = "<user specified tar archive>";
// Held as strings: assigning the short literals trips a false -Wrestrict of
// GCC 12 at -O3.
const std::string kRootName = ".";
const std::string kRootComment = "# .";

// A member's contents while its entry is evaluated: a file of its own in the
// temporary directory, closed and removed when the entry is done, on every
// path.
class PayloadFile {
 public:
  PayloadFile() = default;
  ~PayloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PayloadFile(const PayloadFile&) = delete;
  PayloadFile& operator=(const PayloadFile&) = delete;

  Error create(const std::string& dir) {
    std::string path = dir;
    if (path.back() != '/') path.push_back('/');
    path.append("ts.payload.XXXXXX");
    const std::string pattern = path;
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Error::Sys("mkstemp", pattern, errno);
    fd_ = fd;
    path_ = std::move(path);
    // Not left to the umask: the member's data may be private.
    if (::fchmod(fd_, 0600) != 0) return Error::Sys("chmod", path_, errno);
    return Error();
  }

  Error write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(put));
      size_ += put;
    }
    return Error();
  }

  // The hole of a sparse member.
  Error writeZeros(int64_t n) {
    static const char zeros[1 << 16] = {};
    while (n > 0) {
      const size_t part = static_cast<size_t>(std::min<int64_t>(n, sizeof zeros));
      if (Error err = write(std::string_view(zeros, part)); !err.ok()) return err;
      n -= static_cast<int64_t>(part);
    }
    return Error();
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The bytes written so far.
  off_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::string path_;
  off_t size_ = 0;
};

// The contents handed to each evaluator, read from the start every time:
// with pread at an offset of its own, going back to the start costs no
// system call and cannot fail. The file holds what was written to it, so
// its end is known without asking for it.
class PayloadReader : public Reader {
 public:
  explicit PayloadReader(const PayloadFile& file) : file_(file) {}
  void rewind() { offset_ = 0; }
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (offset_ >= file_.size()) return size_t{0};
    n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(n), file_.size() - offset_));
    for (;;) {
      const ssize_t got = ::pread(file_.fd(), buf, n, offset_);
      if (got >= 0) {
        offset_ += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return Error::Sys("read", file_.path(), errno);
    }
  }

 private:
  const PayloadFile& file_;
  off_t offset_ = 0;
};

char typeflagOf(archive_entry* ae) {
  if (archive_entry_hardlink(ae) != nullptr) return '1';
  switch (archive_entry_filetype(ae)) {
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      // Regular files, and sockets, whose file type the mode bits carry.
      return '0';
  }
}

// One value per attribute name, sorted by name: bsdtar records each attribute
// twice (LIBARCHIVE.xattr and SCHILY.xattr), and libarchive lists them in an
// order that depends on the records the writer chose. A later record wins.
std::vector<std::pair<std::string, std::string>> xattrsOf(archive_entry* ae) {
  std::vector<std::pair<std::string, std::string>> all;
  if (archive_entry_xattr_reset(ae) == 0) return all;
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  while (archive_entry_xattr_next(ae, &name, &value, &size) == ARCHIVE_OK) {
    all.emplace_back(name != nullptr ? name : "",
                     value != nullptr ? std::string(static_cast<const char*>(value), size) : "");
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& kv : all) {
    if (!out.empty() && out.back().first == kv.first) {
      out.back().second = std::move(kv.second);
    } else {
      out.push_back(std::move(kv));
    }
  }
  return out;
}

std::string textOr(const char* s) { return s != nullptr ? s : ""; }

// What the evaluators are given for one member.
struct Header {
  std::string name;  // exactly as the archive spells it
  FileMeta meta;
};

Header headerOf(archive_entry* ae) {
  Header h;
  h.name = textOr(archive_entry_pathname(ae));
  ArchiveHeader origin;
  origin.uid = archive_entry_uid(ae);
  origin.gid = archive_entry_gid(ae);
  origin.uname = textOr(archive_entry_uname(ae));
  origin.gname = textOr(archive_entry_gname(ae));
  origin.fflags = textOr(archive_entry_fflags_text(ae));
  origin.typeflag = typeflagOf(ae);
  const char* hardlink = archive_entry_hardlink(ae);
  origin.linkname = textOr(hardlink != nullptr ? hardlink : archive_entry_symlink(ae));
  origin.xattrs = xattrsOf(ae);
  const int64_t mtime = archive_entry_mtime_is_set(ae) ? archive_entry_mtime(ae) : 0;
  const long nsec = archive_entry_mtime_is_set(ae) ? archive_entry_mtime_nsec(ae) : 0;
  h.meta = FileMetaFromHeader(BaseName(h.name), archive_entry_mode(ae), archive_entry_size(ae),
                              mtime, static_cast<int32_t>(nsec), std::move(origin));
  return h;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

class tarStream final : public Streamer {
 public:
  tarStream(Reader& input, std::vector<std::string> keywords)
      : input_(input), keywords_(std::move(keywords)) {
    const char* tmp = std::getenv("TMPDIR");
    tmpDir_ = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }

  ~tarStream() override {
    pipe_.CloseWithError(Error());
    if (thread_.joinable()) thread_.join();
  }

  void start() { thread_ = std::thread(&tarStream::readHeaders, this); }

  // A pipe or a socket gives less than asked for at a time, so the buffer is
  // filled before the hand-off, which costs both threads a wake-up. What
  // ends the filling early (the input's end or failure) is kept for the
  // next call, so that the bytes before it go first, and filling stops once
  // reading has ended.
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (!inputErr_.ok()) return std::exchange(inputErr_, Error());
    size_t got = 0;
    while (got < n && !inputEnded_ && (got == 0 || !pipe_.ReadClosed())) {
      ErrorOr<size_t> part = input_.Read(buf + got, n - got);
      if (!part.ok()) {
        if (got == 0) return part.error();
        inputErr_ = part.error();
        break;
      }
      if (part.value() == 0) inputEnded_ = true;
      got += part.value();
    }
    if (got == 0) {
      pipe_.CloseWrite();
      return size_t{0};
    }
    Error err = pipe_.Write(std::string_view(buf, got));
    if (err.IsEndOfData()) return size_t{0};
    if (!err.ok()) return err;
    return got;
  }

  Error Close() override {
    pipe_.CloseWithError(Error());
    return Error();
  }

  ErrorOr<DirectoryHierarchy*> Hierarchy() override {
    // Closing first keeps a call without Close from waiting forever; after
    // the input's end it changes nothing (see Pipe::CloseWrite).
    pipe_.CloseWithError(Error());
    if (thread_.joinable()) thread_.join();
    if (flattened_) return creator_.DH.get();
    if (!ended_.ok()) return ended_;
    if (!err_.ok() && !err_.IsEndOfData()) return err_;
    if (root_ == nullptr) return Error::Msg("root Entry not found, nothing to flatten");
    tree_.settle();
    resolveHardlinks(root_, hardlinks_, inSlice("nlink", keywords_));
    flatten(root_, &creator_, keywords_);
    flattened_ = true;
    return creator_.DH.get();
  }

 private:
  struct Evaluator {
    std::string_view name;
    const KeywordFunc* fn;
  };

  void setErr(Error err) { err_ = std::move(err); }

  void readHeaders() {
    keywords_ = tarKeywords(keywords_);
    const auto& funcs = KeywordFuncs();
    for (const std::string& kw : keywords_) {
      auto it = funcs.find(kw);
      if (it == funcs.end()) continue;  // such as "flags": nothing to compute
      evaluators_.push_back({it->first, &it->second});
      needContents_ = needContents_ || readsContents(kw);
    }
    for (const std::string& kw : SetKeywords) {
      auto it = funcs.find(kw);
      if (it != funcs.end()) setEvaluators_.push_back({it->first, &it->second});
    }

    makeRoot();
    for (std::unique_ptr<Entry>& e : signatureEntries(kTreeName)) creator_.append(std::move(e));

    Error end = readArchive();
    if (!end.IsEndOfData() && end.code() != Error::Code::kClosedPipe) ended_ = end;
    pipe_.CloseWithError(std::move(end));
  }

  void makeRoot() {
    auto comment = std::make_unique<Entry>();
    comment->Type = EntryType::CommentType;
    comment->Raw = kRootComment;
    auto root = std::make_unique<Entry>();
    root->Name = kRootName;
    root->Type = EntryType::RelativeType;
    root->Keywords = {"type=dir"};
    root->Prev = tree_.adopt(std::move(comment));
    root_ = tree_.adopt(std::move(root));
  }

  // Reads headers until the archive ends (end of data) or an error stops it.
  Error readArchive() {
    ArchivePtr a(archive_read_new());
    if (!a) return Error::Msg("archive: cannot allocate a reader");
    // The filters that decompress in-process; none that would start an
    // external program on the strength of an input's first bytes.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_lzma(a.get());
    archive_read_support_filter_lzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_lz4(a.get());
    archive_read_support_filter_compress(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_empty(a.get());  // an empty input is an empty archive
    chunk_ = std::make_unique<char[]>(kPipeChunk);
    archive_read_set_callback_data(a.get(), this);
    archive_read_set_read_callback(a.get(), &tarStream::readCallback);
    archive_read_set_skip_callback(a.get(), &tarStream::skipCallback);
    archive_read_set_close_callback(a.get(), &tarStream::closeCallback);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return archiveError(a.get());
    for (;;) {
      archive_entry* ae = nullptr;
      const int r = archive_read_next_header(a.get(), &ae);
      if (r == ARCHIVE_EOF) return Error::EndOfData();
      // A warning still comes with a usable header; ARCHIVE_RETRY (a damaged
      // header) and worse end reading.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
      if (Error err = readEntry(a.get(), ae); !err.ok()) return err;
    }
  }

  static la_ssize_t readCallback(archive* a, void* ctx, const void** buffer) {
    auto* self = static_cast<tarStream*>(ctx);
    ErrorOr<size_t> n = self->pipe_.Read(self->chunk_.get(), kPipeChunk);
    if (!n.ok()) {
      self->pipeErr_ = n.error();
      archive_set_error(a, EPIPE, "%s", self->pipeErr_.message().c_str());
      return -1;
    }
    *buffer = self->chunk_.get();
    return static_cast<la_ssize_t>(n.value());
  }

  // libarchive skips the data that no keyword reads (every member's, without
  // a content keyword) through here: the bytes are dropped in the pipe, not
  // copied out of it. Returning 0 makes libarchive read instead, and that
  // read reports a failure of the pipe.
  static la_int64_t skipCallback(archive*, void* ctx, la_int64_t request) {
    auto* self = static_cast<tarStream*>(ctx);
    ErrorOr<size_t> n = self->pipe_.Skip(static_cast<size_t>(request));
    return n.ok() ? static_cast<la_int64_t>(n.value()) : 0;
  }

  static int closeCallback(archive*, void*) { return ARCHIVE_OK; }

  // libarchive's error, or the pipe's own when Close cut the archive short.
  Error archiveError(archive* a) const {
    if (pipeErr_.code() == Error::Code::kClosedPipe) return pipeErr_;
    const char* text = archive_error_string(a);
    return Error::Msg(text != nullptr ? text : "archive: unknown error");
  }

  // Makes and places the entry of one member. Returns the error that ends
  // reading; evaluator and tree failures are recorded instead.
  Error readEntry(archive* a, archive_entry* ae) {
    Header h = headerOf(ae);
    const bool isDir = h.meta.IsDir();

    // Only the content keywords read a member's data, so without them no
    // payload file is made and libarchive skips the data.
    PayloadFile payload;
    std::optional<PayloadReader> contents;
    if (needContents_) {
      if (Error err = payload.create(tmpDir_); !err.ok()) return err;
      if (Error err = copyData(a, payload); !err.ok()) return err;
      contents.emplace(payload);
    }

    ErrorOr<std::string> name = Vis(h.meta.name);
    if (!name.ok()) return name.error();
    auto e = std::make_unique<Entry>();
    e->Name = std::move(name).value();
    e->Type = EntryType::RelativeType;

    // By the raw names, as the table compares them with the raw header names.
    if (h.meta.header()->typeflag == '1') hardlinks_.add(h.meta.header()->linkname, h.name);

    PayloadReader* reader = contents ? &*contents : nullptr;
    evaluate(evaluators_, h, isDir, reader, e->Keywords);
    if (isDir) {
      auto set = std::make_unique<Entry>();
      set->Name = "meta-set";
      set->Type = EntryType::SpecialType;
      evaluate(setEvaluators_, h, isDir, reader, set->Keywords);
      e->Set = tree_.adopt(std::move(set));
    }
    if (Error err = populateTree(tree_, root_, std::move(e), h.name, isDir); !err.ok())
      setErr(std::move(err));
    return Error();
  }

  // Writes the member's data to the payload file straight from libarchive's
  // blocks: the bytes archive_read_data would yield, without copying them
  // first. As there, the holes of a sparse member, a trailing one included
  // (the end comes with the member's full size as its offset), are zeros.
  Error copyData(archive* a, PayloadFile& payload) {
    int64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r < ARCHIVE_OK) return archiveError(a);
      if (offset < written) {
        archive_set_error(a, EILSEQ, "Encountered out-of-order sparse blocks");
        return archiveError(a);
      }
      if (Error err = payload.writeZeros(offset - written); !err.ok()) return err;
      if (r == ARCHIVE_EOF) return Error();
      if (Error err = payload.write(std::string_view(static_cast<const char*>(block), size));
          !err.ok())
        return err;
      written = offset + static_cast<int64_t>(size);
    }
  }

  // Appends the pairs of evs for one member, each evaluator reading the
  // contents from their start; a failed evaluator is recorded and skipped.
  void evaluate(const std::vector<Evaluator>& evs, const Header& h, bool isDir,
                PayloadReader* contents, KeyVals& out) {
    StringReader nothing("");
    made_.clear();
    for (const Evaluator& ev : evs) {
      if (isDir && ev.name == "size") continue;
      if (contents != nullptr) contents->rewind();
      Reader* r = contents != nullptr ? static_cast<Reader*>(contents) : &nothing;
      ErrorOr<std::string> kv = (*ev.fn)(h.name, h.meta, r);
      if (!kv.ok()) {
        setErr(kv.error());
      } else if (!kv.value().empty()) {
        made_.push_back(std::move(kv).value());
      }
    }
    // The list lives as long as the tree: no room to spare in it.
    out.reserve(out.size() + made_.size());
    std::move(made_.begin(), made_.end(), std::back_inserter(out));
  }

  Reader& input_;
  bool inputEnded_ = false;  // the input reported the end of its data
  Error inputErr_;           // the input's failure, for the next Read
  Pipe pipe_;
  std::string tmpDir_;
  std::vector<std::string> keywords_;  // rewritten by the thread
  ArchiveTree tree_;
  Entry* root_ = nullptr;
  HardlinkTable hardlinks_;
  dhCreator creator_;
  Error err_;      // the last evaluator or tree failure
  Error ended_;    // what ended reading early, other than Close
  Error pipeErr_;  // the pipe's failure as the read callback saw it
  std::vector<Evaluator> evaluators_;
  std::vector<Evaluator> setEvaluators_;
  bool needContents_ = false;
  KeyVals made_;                   // one entry's pairs on their way into its Keywords
  std::unique_ptr<char[]> chunk_;  // libarchive's view of the pipe
  std::thread thread_;
  bool flattened_ = false;
};

}  // namespace

std::unique_ptr<Streamer> NewTarStreamer(Reader& input, std::vector<std::string> keywords) {
  auto stream = std::make_unique<tarStream>(input, std::move(keywords));
  stream->start();
  return stream;
}

}  // namespace vellum
