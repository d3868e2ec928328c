// The archive transport: libarchive reading from a Reader through callbacks,
// each header and each member's data handed to the manifest builder. The
// tool's reading runs it on the caller's thread; the streamer runs it on a
// thread of its own behind an unbuffered pipe.
//
// Ending the input. A Reader that reports the end of its data ends the
// archive, and libarchive alone decides whether it ended at a member
// boundary (accepted, with or without the end-of-archive blocks) or inside
// a header or a member's data (an error).
//
// Header fields. libarchive hands over one normalised file type per member
// and no type-flag byte, so the type flag of ArchiveHeader is derived from
// it, and a header whose mode field contradicts its type flag (a directory
// mode with type '2', say) cannot be seen as such: it arrives as the one
// file type libarchive chose.
//
// Data. Every regular member's data is read block by block, also when no
// keyword needs it, so that sparse members of every form are read the same
// way whatever the keywords (libarchive's skip miscounts some of them).
#include "vellum/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "vellum/creator.h"
#include "vellum/keywords.h"
#include "vellum/path.h"
#include "vellum/pipe.h"
#include "vellum/progress.h"
#include "vellum/quote.h"
#include "vellum/tar_internal.h"

namespace vellum {
namespace {

constexpr size_t kReadChunk = 1 << 20;
constexpr std::string_view kTreeName = "<user specified tar archive>";
// libarchive's texts for an input of no known format and for a header that
// fails its checks.
constexpr std::string_view kUnrecognized = "Unrecognized archive format";
constexpr std::string_view kDamaged = "Damaged tar archive";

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

MemberHeader headerOf(archive_entry* ae) {
  MemberHeader h;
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
  // The header's own device major and minor, whatever this host's dev_t.
  const DeviceNumber rdev = {static_cast<uint32_t>(archive_entry_rdevmajor(ae)),
                             static_cast<uint32_t>(archive_entry_rdevminor(ae))};
  h.meta = FileMetaFromHeader(BaseName(h.name), archive_entry_mode(ae), archive_entry_size(ae),
                              mtime, static_cast<int32_t>(nsec), std::move(origin), rdev);
  return h;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Drops up to n bytes of the input without copying them; returns the count
// dropped, 0 when it cannot.
using SkipFn = std::function<la_int64_t(la_int64_t n)>;

// One archive read from input into a builder.
class Transport {
 public:
  // With fill, each read of input is repeated until the buffer is full or
  // the input ends: a pipe gives 64 KiB at a time, and fuller buffers mean
  // fewer calls of libarchive and of the digests.
  Transport(Reader& input, ManifestBuilder& builder, SkipFn skip, bool fill, Progress* progress,
            std::string name)
      : input_(input),
        builder_(builder),
        skip_(std::move(skip)),
        fill_(fill),
        progress_(progress),
        name_(std::move(name)) {}

  // Reads members until the archive ends (ok) or an error stops it; with
  // drain, reads the input on to its end after the archive's end.
  Error run(bool drain) {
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
    archive_read_support_format_empty(a.get());  // told apart, to be refused below
    chunk_ = std::make_unique<char[]>(kReadChunk);
    archive_read_set_callback_data(a.get(), this);
    archive_read_set_read_callback(a.get(), &Transport::readCallback);
    if (skip_) archive_read_set_skip_callback(a.get(), &Transport::skipCallback);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return archiveError(a.get());
    for (;;) {
      archive_entry* ae = nullptr;
      const int r = archive_read_next_header(a.get(), &ae);
      if (r == ARCHIVE_EOF) break;
      // A warning still comes with a usable header; ARCHIVE_RETRY (a damaged
      // header) and worse end reading.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return headerError(a.get());
      if (Error err = member(a.get(), ae); !err.ok()) return err;
    }
    // Zero bytes (a download that failed) are no archive; a real empty
    // archive has its end-of-archive blocks.
    if (archive_format(a.get()) == ARCHIVE_FORMAT_EMPTY) {
      const std::string what = "empty input: not a tar archive";
      return Error::Msg(name_.empty() ? what : name_ + ": " + what);
    }
    if (drain && !pendingErr_.ok()) return pendingErr_;
    if (drain && !inputEnded_) {
      for (;;) {
        ErrorOr<size_t> n = input_.Read(chunk_.get(), kReadChunk);
        if (!n.ok()) return n.error();
        if (n.value() == 0) break;
      }
    }
    return Error();
  }

 private:
  // Reads into the builder's buffer, where the digests can take member data
  // without a copy, or into chunk_. A failure after some bytes is kept for
  // the next call, so that those bytes go first.
  static la_ssize_t readCallback(archive* a, void* ctx, const void** buffer) {
    auto* self = static_cast<Transport*>(ctx);
    if (self->inputEnded_) return 0;
    if (!self->pendingErr_.ok()) return self->fail(a, std::exchange(self->pendingErr_, Error()));
    std::span<char> to = self->builder_.readBuffer();
    if (to.empty()) to = {self->chunk_.get(), kReadChunk};
    size_t got = 0;
    do {
      ErrorOr<size_t> n = self->input_.Read(to.data() + got, to.size() - got);
      if (!n.ok()) {
        if (got == 0) return self->fail(a, n.error());
        self->pendingErr_ = n.error();
        break;
      }
      if (n.value() == 0) {
        self->inputEnded_ = true;
        break;
      }
      got += n.value();
    } while (self->fill_ && got < to.size());
    if (self->progress_ != nullptr) self->progress_->AddBytes(got);
    *buffer = to.data();
    return static_cast<la_ssize_t>(got);
  }

  la_ssize_t fail(archive* a, Error err) {
    inputErr_ = std::move(err);
    archive_set_error(a, EIO, "%s", inputErr_.message().c_str());
    return -1;
  }

  static la_int64_t skipCallback(archive*, void* ctx, la_int64_t request) {
    return static_cast<Transport*>(ctx)->skip_(request);
  }

  // The input's own error, unchanged, or libarchive's. An input that is no
  // archive at all is named, as the user gave it.
  Error archiveError(archive* a) const {
    if (!inputErr_.ok()) return inputErr_;
    // The reader's own allocation failed: said as the tool says it.
    if (archive_errno(a) == ENOMEM) return Error::Msg("out of memory");
    const char* text = archive_error_string(a);
    if (text == nullptr) return Error::Msg("archive: unknown error");
    if (!name_.empty() && std::string_view(text) == kUnrecognized)
      return Error::Msg(name_ + ": " + text);
    return Error::Msg(text);
  }

  // archiveError for a header that could not be read; a damaged one is
  // placed: after the last member read, at the offset of the header in the
  // archive's plain (decompressed) bytes.
  Error headerError(archive* a) const {
    Error err = archiveError(a);
    if (!inputErr_.ok() || err.message() != kDamaged) return err;
    std::string text(kDamaged);
    if (lastMember_) text += " after member " + Quote(*lastMember_);
    text += " at byte " + std::to_string(archive_read_header_position(a));
    return Error::Msg(text);
  }

  Error member(archive* a, archive_entry* ae) {
    MemberHeader h = headerOf(ae);
    lastMember_ = h.name;
    if (progress_ != nullptr) {
      progress_->SetPath(h.name);
      progress_->AddObject();
    }
    const bool regular = h.meta.IsRegular() && h.meta.header()->typeflag != '1';
    bool wantsData = false;
    if (Error err = builder_.beginMember(std::move(h), wantsData); !err.ok()) return err;
    if (regular) {
      if (Error err = data(a, wantsData); !err.ok()) return err;
    }
    return builder_.endMember();
  }

  // The member's data straight from libarchive's blocks, as archive_read_data
  // would yield it without the copy: the holes of a sparse member, a trailing
  // one included (the end comes with the member's full size as its offset),
  // are zeros.
  Error data(archive* a, bool wanted) {
    int64_t done = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r < ARCHIVE_OK) return archiveError(a);
      if (offset < done) return Error::Msg("Encountered out-of-order sparse blocks");
      if (wanted) {
        if (Error err = builder_.hole(static_cast<uint64_t>(offset - done)); !err.ok()) return err;
      }
      if (r == ARCHIVE_EOF) return Error();
      if (wanted) {
        if (Error err = builder_.data(std::string_view(static_cast<const char*>(block), size));
            !err.ok())
          return err;
      }
      done = offset + static_cast<int64_t>(size);
    }
  }

  Reader& input_;
  ManifestBuilder& builder_;
  SkipFn skip_;
  bool fill_;
  Progress* progress_;                     // null: nobody watches
  std::string name_;                       // the archive's, for diagnostics; may be empty
  std::optional<std::string> lastMember_;  // the name of the last header read
  std::unique_ptr<char[]> chunk_;          // libarchive's view of the input
  bool inputEnded_ = false;
  Error inputErr_;
  Error pendingErr_;  // the input's failure after bytes not yet handed over
};

// Reads the archive's members into builder and resolves its links. A digest
// error comes first: a digest only ever works on data read before whatever
// else stopped the reading.
Error readInto(Reader& input, ManifestBuilder& builder, bool drain, SkipFn skip, bool fill,
               Progress* progress, std::string name) {
  if (Error err = builder.keywordError(); !err.ok()) return err;
  Error err = builder.settle(
      Transport(input, builder, std::move(skip), fill, progress, std::move(name)).run(drain));
  if (!err.ok()) return err;
  return builder.finish();
}

}  // namespace

TarManifest::TarManifest(std::unique_ptr<ManifestBuilder> builder)
    : builder_(std::move(builder)), signature_(signatureEntries(kTreeName)) {}

TarManifest::~TarManifest() = default;

const ArchiveTree& TarManifest::tree() const { return builder_->tree(); }

const std::vector<std::string>& TarManifest::keywords() const { return builder_->keywords(); }

std::pair<int64_t, Error> TarManifest::WriteTo(Writer& w) const {
  int64_t written = 0;
  std::string text;
  auto put = [&](const Entry& e) -> Error {
    text = e.String();
    text.push_back('\n');
    if (Error err = w.Write(text); !err.ok()) return err;
    written += static_cast<int64_t>(text.size());
    return Error();
  };
  for (const auto& e : signature_) {
    if (Error err = put(*e); !err.ok()) return {written, err};
  }
  Error err =
      flatten(tree(), keywords(), [&](const Entry& e, const ArchiveNode*) { return put(e); });
  return {written, err};
}

DirectoryHierarchy* TarManifest::Hierarchy() {
  if (dh_) return dh_.get();
  HierarchyCreator creator;
  for (const auto& e : signature_) creator.append(std::make_unique<Entry>(*e));
  std::vector<Entry*> dirs;  // the open directories' entries
  (void)flatten(tree(), keywords(), [&](const Entry& line, const ArchiveNode* node) {
    auto e = std::make_unique<Entry>(line);
    if (line.Type == EntryType::SpecialType && line.Name == "/set") {
      creator.curSet = creator.append(std::move(e));
      return Error();
    }
    if (line.Type == EntryType::SpecialType) creator.curSet = nullptr;
    if (line.Type == EntryType::RelativeType) {
      e->Parent = dirs.empty() ? nullptr : dirs.back();
      e->Set = creator.curSet;
    }
    if (line.Type == EntryType::DotDotType && !dirs.empty()) dirs.pop_back();
    Entry* added = creator.append(std::move(e));
    if (node != nullptr && node->isDir) dirs.push_back(added);
    return Error();
  });
  dh_ = std::move(creator.DH);
  return dh_.get();
}

ErrorOr<std::unique_ptr<TarManifest>> ReadTarManifest(Reader& input, const KeywordSet& keywords,
                                                      const TarOptions& options) {
  auto builder =
      std::make_unique<ManifestBuilder>(keywords.names(), options.workers, options.excludes);
  if (Error err = readInto(input, *builder, true, nullptr, true, options.progress, options.name);
      !err.ok())
    return err;
  return std::make_unique<TarManifest>(std::move(builder));
}

ErrorOr<DirectoryHierarchy*> Streamer::Hierarchy() {
  ErrorOr<TarManifest*> m = Manifest();
  if (!m.ok()) return m.error();
  return m.value()->Hierarchy();
}

namespace {

// The read end of the pipe as a Reader.
class PipeReader : public Reader {
 public:
  explicit PipeReader(Pipe& pipe) : pipe_(pipe) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override { return pipe_.Read(buf, n); }

 private:
  Pipe& pipe_;
};

class TarStream final : public Streamer {
 public:
  TarStream(Reader& input, std::vector<std::string> keywords, const TarOptions& options)
      : input_(input),
        builder_(std::make_unique<ManifestBuilder>(keywords, options.workers, options.excludes)),
        reader_(pipe_),
        name_(options.name) {}

  ~TarStream() override {
    pipe_.CloseWithError(Error());
    if (thread_.joinable()) thread_.join();
  }

  void start() { thread_ = std::thread(&TarStream::readArchive, this); }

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
    // The archive ended without taking all of the chunk: the end of the data
    // for the caller, whose copy loop ends normally.
    if (!err.ok() && err.code() == Error::Code::kClosedPipe && archiveEnded_) return size_t{0};
    if (!err.ok()) return err;
    return got;
  }

  Error Close() override {
    pipe_.CloseWithError(Error());
    return Error();
  }

  ErrorOr<TarManifest*> Manifest() override {
    // Closing first keeps a call without Close from waiting forever; after
    // the input's end it changes nothing (see Pipe::CloseWrite).
    pipe_.CloseWithError(Error());
    if (thread_.joinable()) thread_.join();
    if (manifest_) return manifest_.get();
    if (!ended_.ok()) return ended_;
    manifest_ = std::make_unique<TarManifest>(std::move(builder_));
    return manifest_.get();
  }

 private:
  void readArchive() {
    // The data that no keyword reads is dropped in the pipe, not copied out
    // of it; 0 makes libarchive read instead, and that read reports a
    // failure of the pipe.
    SkipFn skip = [this](la_int64_t n) -> la_int64_t {
      ErrorOr<size_t> dropped = pipe_.Skip(static_cast<size_t>(n));
      return dropped.ok() ? static_cast<la_int64_t>(dropped.value()) : 0;
    };
    // No filling: the caller's reads decide how much arrives at a time, and
    // the caller may wait between them.
    Error end = readInto(reader_, *builder_, false, std::move(skip), false, nullptr, name_);
    // Close cuts reading short without an error: the members read so far
    // make the manifest, with their links resolved.
    if (end.code() == Error::Code::kClosedPipe) end = builder_->finish();
    ended_ = end;
    // Set before the close, which the waiting Write then observes.
    archiveEnded_ = end.ok();
    pipe_.CloseWithError(std::move(end));
  }

  Reader& input_;
  std::atomic<bool> archiveEnded_{false};  // reading ended at the archive's end
  bool inputEnded_ = false;                // the input reported the end of its data
  Error inputErr_;                         // the input's failure, for the next Read
  Pipe pipe_;
  std::unique_ptr<ManifestBuilder> builder_;
  PipeReader reader_;
  std::string name_;  // the archive's, for diagnostics
  Error ended_;       // what ended reading, other than Close
  std::unique_ptr<TarManifest> manifest_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Streamer> NewTarStreamer(Reader& input, const KeywordSet& keywords,
                                         const TarOptions& options) {
  auto stream = std::make_unique<TarStream>(input, keywords.names(), options);
  stream->start();
  return stream;
}

}  // namespace vellum
