// vellum: create and validate manifests of directory trees and tar archives.
//
// The tool parses its options, then follows one road and ends: the version,
// the keyword list, the keywords a manifest uses, the manifest of a directory
// or an archive, or the validation of one against a manifest.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vellum/flags.h"
#include "cmd/vellum/options.h"
#include "cmd/vellum/progress_line.h"
#include "cmd/vellum/run_guard.h"
#include "vellum/account_files.h"
#include "vellum/check.h"
#include "vellum/decompress.h"
#include "vellum/excludes.h"
#include "vellum/hierarchy.h"
#include "vellum/input_spool.h"
#include "vellum/io.h"
#include "vellum/json.h"
#include "vellum/keywords.h"
#include "vellum/log.h"
#include "vellum/manifest_compare.h"
#include "vellum/manifest_input.h"
#include "vellum/manifest_writer.h"
#include "vellum/parse.h"
#include "vellum/progress.h"
#include "vellum/report.h"
#include "vellum/tar.h"
#include "vellum/version.h"
#include "vellum/walk.h"

namespace vellum::cli {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Everything the runs share once the options are settled.
struct Run {
  Options options;
  std::vector<std::string> keywords;
  std::unique_ptr<DirectoryHierarchy> manifest;
  // A directory validation reads its manifest file as it checks it: then
  // only the keywords the manifest uses are read beforehand.
  bool streamManifest = false;
  // Standard input's manifest, copied so that it can be read more than
  // once as a file is: not open when -f names a file.
  UniqueFd spooledManifest;
  std::vector<std::string> manifestKeywords;
  // The manifest was not read beforehand: the check compares every keyword
  // of every line, which is what the list would come to.
  bool checkEveryKeyword = false;
  std::string rootPath;
  std::unique_ptr<FdReader> archiveInput;
  // The archive's plain bytes: gzip, bzip2 and lz4 decoded (and their checks
  // applied) here, the other compressions left to the archive reader.
  std::unique_ptr<Reader> archiveBytes;
  // Kept until the process ends, like a big manifest (keepUntilExit).
  TarManifest* archive = nullptr;
  // The names of owners read from -N's files; null for the system's.
  std::unique_ptr<const AccountFiles> accounts;
  // The patterns of -X; null when none were given.
  std::unique_ptr<const ExcludePatterns> excludes;
};

// Freeing a manifest of millions of entries is a noticeable part of a run,
// and wasted just before the process ends. The memory stays reachable, so
// leak checkers do not count it.
void keepUntilExit(std::unique_ptr<DirectoryHierarchy> dh) {
  static auto* kept = new std::vector<std::unique_ptr<DirectoryHierarchy>>;
  kept->push_back(std::move(dh));
}

// How far a run has got, shown on a terminal once the run lasts (only when
// standard error is a terminal of its own).
Progress runProgress;
std::unique_ptr<ProgressLine> progressLine;

// The line for the run's guard to erase from its own thread.
std::atomic<ProgressLine*> drawnLine{nullptr};

void startProgress() {
  if (!ProgressLineWanted(STDERR_FILENO, STDOUT_FILENO)) return;
  progressLine = std::make_unique<ProgressLine>(runProgress, STDERR_FILENO);
  drawnLine.store(progressLine.get());
  SetProgressEraser([] {
    if (ProgressLine* line = drawnLine.load()) line->EraseNow();
  });
}

// The counters the library is to update, or null when nobody shows them.
Progress* progress() { return progressLine ? &runProgress : nullptr; }

// Erases the progress line for good: before a diagnostic and at the end.
void finishProgress() {
  if (progressLine) progressLine->Finish();
}

void logLine(std::string_view message) {
  finishProgress();
  LogLine(message);
}

int diagnostic(std::string_view message) {
  logLine(message);
  return kFailure;
}

// Whether a warning was written: the run went on, but its status is 1.
bool warned = false;

// Writes each warning of a run to standard error as it is met; a progress
// line goes on below it.
WarningFunc warnings() {
  return [](const Warning& w) {
    if (progressLine) {
      progressLine->Say(LogText(w.Message));
    } else {
      LogLine(w.Message);
    }
    warned = true;
  };
}

void writeStderr(std::string_view text) {
  FdWriter err(STDERR_FILENO, "standard error");
  (void)err.Write(text);
}

// Writes text to standard output at once; a failure is a diagnostic.
Error writeStdout(std::string_view text) {
  FdWriter out(STDOUT_FILENO, "standard output");
  if (Error err = out.Write(text); !err.ok()) return err;
  return out.Flush();
}

int printVersion(const std::string& program) {
  if (Error err = writeStdout(program + " :: " + Version() + "\n"); !err.ok()) {
    return diagnostic(err.message());
  }
  return kSuccess;
}

int listKeywords() {
  std::string text = "Available keywords:\n";
  for (const auto& [name, func] : KeywordFuncs()) {
    text += " " + name;
    if (Keyword{name}.Default()) text += " (default)";
    if (!Keyword{name}.Bsd()) text += " (not upstream)";
    text += "\n";
  }
  if (Error err = writeStdout(text); !err.ok()) return diagnostic(err.message());
  return kSuccess;
}

// The name of a manifest of -f in diagnostics.
std::string specName(const std::string& file) { return file == "-" ? "standard input" : file; }
std::string specName(const Options& o) { return specName(o.file); }

// The manifest of -f, open: its descriptor (standard input's stays open)
// and its text, decoded and judged by NewManifestReader.
class SpecInput {
 public:
  // Opens the manifest file ("-": standard input), or gives the error of
  // opening it.
  static ErrorOr<std::unique_ptr<SpecInput>> Open(const std::string& file) {
    const bool stdinput = file == "-";
    const int fd = stdinput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::Sys("open", file, errno);
    return std::unique_ptr<SpecInput>(new SpecInput(fd, !stdinput, specName(file)));
  }
  // Opens the copy of standard input's manifest in spool from its start.
  static ErrorOr<std::unique_ptr<SpecInput>> OpenSpooled(int spool) {
    const int fd = ::fcntl(spool, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::Sys("dup", "standard input", errno);
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      const int saved = errno;
      ::close(fd);
      return Error::Sys("lseek", "standard input", saved);
    }
    return std::unique_ptr<SpecInput>(new SpecInput(fd, true, specName("-")));
  }
  ~SpecInput() {
    text_.reset();  // before the descriptor goes: a decoder may be reading it
    if (owned_) ::close(fd_);
  }
  SpecInput(const SpecInput&) = delete;
  SpecInput& operator=(const SpecInput&) = delete;

  int fd() const { return fd_; }
  Reader& text() { return *text_; }
  // Reads the manifest again from its start: only for a regular file.
  Error Rewind() {
    text_.reset();
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Error::Sys("lseek", name_, errno);
    text_ = NewManifestReader(raw_, name_);
    return Error();
  }

 private:
  SpecInput(int fd, bool owned, std::string name)
      : fd_(fd),
        owned_(owned),
        name_(std::move(name)),
        raw_(fd, name_),
        text_(NewManifestReader(raw_, name_)) {}

  int fd_;
  bool owned_;
  std::string name_;
  FdReader raw_;
  std::unique_ptr<Reader> text_;
};

// True when the run validates a directory or an archive against one
// manifest: it is read as it is checked when it can be read twice.
bool validatesAgainstOne(const Options& o) {
  return !o.listUsed && !o.create && o.files.size() < 2;
}

// True when the run validates against a manifest that can be read twice, a
// regular file (standard input's copy among them): it is then read as it
// is checked.
bool streamsManifest(const Run& run, int fd) {
  struct stat st;
  return validatesAgainstOne(run.options) && (run.options.file != "-" || run.spooledManifest) &&
         ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the manifest of -f: standard input's copy when it was made.
ErrorOr<std::unique_ptr<SpecInput>> openManifest(const Run& run) {
  if (run.spooledManifest) return SpecInput::OpenSpooled(run.spooledManifest.get());
  return SpecInput::Open(run.options.file);
}

// True when line (without its line feed) certainly names an object: its
// first field, after spaces and tabs, is printable ASCII up to a space, tab,
// carriage return or the line's end, and is no comment, "..", "/set" or
// "/unset". For a text with no line continued.
bool namesAnObject(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const std::string_view first = line.substr(start, line.find_first_of(" \t\r", start) - start);
  if (first.empty() || first[0] == '#' || first == ".." || first == "/set" || first == "/unset")
    return false;
  return std::all_of(first.begin(), first.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// True when the bytes of a manifest can name neither tar_time nor xattr
// and the parser can meet no line too long: no physical line as long as the
// limit, no "tar_time" or "xattr", and no backslash at a line's end (a
// continued line may join the parts of a name); and a line that names an
// object was seen.
// Cheaper than parsing, and cautious: false only costs the parse it spares.
ErrorOr<bool> plainForStreaming(Reader& in, bool& mayNameUnknown) {
  mayNameUnknown = false;
  std::string open;  // the start of the line the last chunk ended in
  // As the parser reads a line: without a carriage return before its feed.
  const auto mayName = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return MayLineNameUnknownKeyword(line);
  };
  constexpr std::string_view kTarTime = "tar_time";
  constexpr std::string_view kXattr = "xattr";
  constexpr size_t kChunk = 1 << 20;
  const size_t keep = kTarTime.size() - 1;  // a name cut at the chunk's end
  std::unique_ptr<char[]> buf(new char[keep + kChunk]);
  size_t carried = 0;
  size_t lineLength = 0;  // of the line the last chunk ended in
  char last = '\n';
  bool namesObjects = false;
  const auto endsLine = [](char c) { return c == '\n' || c == '\r'; };
  for (;;) {
    ErrorOr<size_t> n = in.Read(buf.get() + carried, kChunk);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      if (!open.empty() && !mayNameUnknown) mayNameUnknown = mayName(open);
      return namesObjects;
    }
    const std::string_view text(buf.get(), carried + n.value());
    for (std::string_view name : {kTarTime, kXattr})
      if (::memmem(text.data(), text.size(), name.data(), name.size()) != nullptr) return false;
    const std::string_view fresh = text.substr(carried);
    // A backslash at a line's end, the last chunk's final byte included.
    if (last == '\\' && endsLine(fresh.front())) return false;
    for (size_t at = fresh.find('\\'); at != std::string_view::npos;
         at = fresh.find('\\', at + 1)) {
      if (at + 1 < fresh.size() && endsLine(fresh[at + 1])) return false;
    }
    last = fresh.back();
    // Each line's bytes up to its newline, the last chunk's open line
    // continued; until one names an object, the lines whole in the chunk
    // are looked at.
    // Each whole line is also looked at for an unknown keyword, so that the
    // manifest is read once for both.
    for (size_t start = 0;;) {
      const size_t newline = fresh.find('\n', start);
      const size_t end = newline == std::string_view::npos ? fresh.size() : newline;
      if (!namesObjects && lineLength == 0 && newline != std::string_view::npos)
        namesObjects = namesAnObject(fresh.substr(start, end - start));
      lineLength += end - start;
      if (lineLength + 1 >= kMaxLineLength) return false;
      if (newline == std::string_view::npos) {
        open.append(fresh.substr(start));
        break;
      }
      if (!mayNameUnknown) {
        if (open.empty()) {
          mayNameUnknown = mayName(fresh.substr(start, end - start));
        } else {
          open.append(fresh.substr(start, end - start));
          mayNameUnknown = mayName(open);
        }
      }
      open.clear();
      lineLength = 0;
      start = newline + 1;
    }
    carried = std::min(keep, text.size());
    std::memmove(buf.get(), text.data() + text.size() - carried, carried);
  }
}

// The error of the first line of the manifest in, read again from its
// start, that names an unknown keyword; ok when none does. quick: a look at
// the fields first, and the parse that names the line only when it may.
Error findUnknownKeyword(SpecInput& in, bool quick) {
  if (quick) {
    if (Error err = in.Rewind(); !err.ok()) return err;
    ErrorOr<bool> may = MayNameUnknownKeyword(in.text());
    if (!may.ok()) return may.error();
    if (!may.value()) return Error();
  }
  if (Error err = in.Rewind(); !err.ok()) return err;
  return FindUnknownKeyword(in.text());
}

// A validation against a manifest that lists nothing would pass whatever
// the tree holds.
int noEntries(const Options& o) { return diagnostic(specName(o) + ": no entries in the manifest"); }

// Whether dh has a line that names an object.
bool hasEntries(const DirectoryHierarchy& dh) {
  return std::any_of(dh.Entries.begin(), dh.Entries.end(), [](const auto& e) {
    return e->Type == EntryType::RelativeType || e->Type == EntryType::FullType;
  });
}

// Reads the manifest named by -f; for a directory validation streamed from
// it, only the keywords it uses, and not even those when the list they
// would join cannot differ from every keyword of every line. A manifest
// that names an unknown keyword is refused before any line is checked.
int readManifest(Run& run) {
  const Options& o = run.options;
  if (o.file == "-" && validatesAgainstOne(o)) {
    // A pipe is read once: its copy is read as a file is, so that a big
    // manifest is not held whole.
    ErrorOr<UniqueFd> spool = SpoolForRereading(STDIN_FILENO, specName(o));
    if (!spool.ok()) return diagnostic(spool.error().message());
    run.spooledManifest = std::move(spool).value();
  }
  ErrorOr<std::unique_ptr<SpecInput>> opened = openManifest(run);
  if (!opened.ok()) return diagnostic(opened.error().message());
  SpecInput& in = *opened.value();
  if (streamsManifest(run, in.fd())) {
    // Without -k and -bsd-keywords every keyword a line uses joins the
    // list, and a list of every keyword differs from that only by tar_time
    // (time compared in whole seconds) and by xattr (a listed xattr compares
    // the attributes of every line, also of those that list none); the
    // parse would fail first only on a line too long. So a manifest that
    // names neither is parsed once, as it is checked.
    if (o.tarFile.empty() && o.useKeywords.empty() && !o.bsdKeywords &&
        !inSlice("tar_time", run.keywords) && !KeywordSet(run.keywords).selects("xattr")) {
      bool mayNameUnknown = false;
      ErrorOr<bool> plain = plainForStreaming(in.text(), mayNameUnknown);
      if (!plain.ok()) return diagnostic(plain.error().message());
      if (plain.value()) {
        if (mayNameUnknown) {
          if (Error err = findUnknownKeyword(in, false); !err.ok())
            return diagnostic(err.message());
        }
        run.streamManifest = true;
        run.checkEveryKeyword = true;
        return kSuccess;
      }
      if (Error err = in.Rewind(); !err.ok()) return diagnostic(err.message());
    }
    int64_t entries = 0;
    ErrorOr<std::vector<std::string>> used = UsedKeywords(in.text(), &entries);
    if (!used.ok()) return diagnostic(used.error().message());
    if (entries == 0) return noEntries(o);
    if (std::any_of(used.value().begin(), used.value().end(), IsUnknownKeyword)) {
      if (Error err = findUnknownKeyword(in, false); !err.ok()) return diagnostic(err.message());
    }
    run.streamManifest = true;
    run.manifestKeywords = std::move(used).value();
    return kSuccess;
  }
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> parsed = ParseSpec(in.text());
  if (!parsed.ok()) return diagnostic(parsed.error().message());
  // -list-used lists no keyword for such a manifest.
  if (!o.listUsed && !hasEntries(*parsed.value())) return noEntries(o);
  if (!o.listUsed) {
    if (Error err = FindUnknownKeyword(*parsed.value()); !err.ok())
      return diagnostic(err.message());
  }
  run.manifest = std::move(parsed).value();
  return kSuccess;
}

int listUsed(const Run& run) {
  if (run.options.file.empty()) {
    return diagnostic("no specification provided. please provide a validation manifest");
  }
  // With -c no manifest is read: it lists nothing. Otherwise the manifest
  // is read line by line, holding no line longer than it takes to look at.
  std::optional<std::vector<std::string>> used;
  if (!run.options.create) {
    ErrorOr<std::unique_ptr<SpecInput>> opened = SpecInput::Open(run.options.file);
    if (!opened.ok()) return diagnostic(opened.error().message());
    ErrorOr<std::vector<std::string>> names = UsedKeywords(opened.value()->text());
    if (!names.ok()) return diagnostic(names.error().message());
    used = std::move(names).value();
  }
  std::string text;
  if (run.options.resultFormat == "json") {
    OrderedJSON doc = OrderedJSON::object();
    doc[run.options.file] = used ? OrderedJSON(*used) : OrderedJSON(nullptr);
    text = DumpJSON(doc, 2) + "\n";
  } else if (run.options.resultFormat == "ndjson") {
    for (const std::string& name : used.value_or(std::vector<std::string>{}))
      text += DumpJSON(OrderedJSON(name)) + "\n";
  } else {
    text = "Keywords used in [" + run.options.file + "]:\n";
    for (const std::string& name : used.value_or(std::vector<std::string>{})) {
      text += " " + name;
      if (IsUnknownKeyword(name)) text += " (unsupported)";
      text += "\n";
    }
  }
  if (Error err = writeStdout(text); !err.ok()) return diagnostic(err.message());
  return kSuccess;
}

// Reads the archive to the end of its input.
int readArchive(Run& run) {
  run.archiveBytes = NewDecompressingReader(*run.archiveInput);
  TarOptions options;
  options.progress = progress();
  options.name = run.options.tarFile == "-" ? "standard input" : run.options.tarFile;
  options.excludes = run.excludes.get();
  ErrorOr<std::unique_ptr<TarManifest>> m =
      ReadTarManifest(*run.archiveBytes, KeywordSet(run.keywords), options);
  if (!m.ok()) return diagnostic(m.error().message());
  static auto* kept = new std::vector<std::unique_ptr<TarManifest>>;
  run.archive = kept->emplace_back(std::move(m).value()).get();
  return kSuccess;
}

int openAndReadArchive(Run& run) {
  if (run.options.tarFile == "-") {
    // A pipe of 1 MiB rather than 64 KiB: the writer and the reading wake
    // each other a sixteenth as often. Anything but a pipe refuses, and a
    // refusal changes nothing.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    run.archiveInput = std::make_unique<FdReader>(STDIN_FILENO, "standard input");
    return readArchive(run);
  }
  // The archive file stays open until the tool ends.
  int fd = ::open(run.options.tarFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return diagnostic(Error::Sys("open", run.options.tarFile, errno).message());
  run.archiveInput = std::make_unique<FdReader>(fd, run.options.tarFile);
  return readArchive(run);
}

// Where standard output stood when the run began, when it is a regular
// file: the place a failed creation cuts it back to.
std::optional<off_t> stdoutStart() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  // Appended writes land at the end whatever the offset says.
  if (flags >= 0 && (flags & O_APPEND) != 0) return st.st_size;
  const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return at;
}

// Guards a manifest about to be written to standard output, when that is a
// regular file: a failed run, a signal or memory running out cuts it back
// to where the run began (stdoutStart).
std::optional<off_t> manifestStart;

void guardManifestOutput() {
  manifestStart = stdoutStart();
  if (manifestStart) GuardManifestOutput(*manifestStart);
}

// Cuts the guarded manifest back after a failed run, and puts the offset
// back where it began.
void cutManifestOutput() {
  if (!manifestStart) return;
  if (!CutGuardedOutput() || ::lseek(STDOUT_FILENO, *manifestStart, SEEK_SET) < 0)
    logLine(Error::Sys("truncate", "standard output", errno).message());
}

// Ends a manifest written to out with err, the error of making it: flushed
// and kept when there is none, else cut back to where the run began (so
// that a manifest cut short cannot look whole) and reported.
int finishManifest(FdWriter& out, Error err) {
  if (err.ok()) err = out.Flush();
  if (err.ok()) {
    ReleaseManifestOutput();
    return kSuccess;
  }
  (void)out.Flush();  // before the cut, so that nothing is written after it
  cutManifestOutput();
  return diagnostic(err.message());
}

// Writes an archive's manifest to standard output, from its tree without a
// hierarchy copy. A failed write is reported: a manifest cut short must not
// look like a finished one.
int writeManifest(const TarManifest& archive) {
  guardManifestOutput();
  FdWriter out(STDOUT_FILENO, "standard output", 1 << 20);
  auto [written, err] = archive.WriteTo(out);
  (void)written;
  return finishManifest(out, std::move(err));
}

// Streams the manifest to standard output as the walk goes. A run that fails
// part-way must not leave what looks like a whole manifest: a regular file is
// cut back to where the run began; on a pipe or a terminal the diagnostic and
// the status say it.
int createFromDirectory(const Run& run) {
  guardManifestOutput();
  FdWriter out(STDOUT_FILENO, "standard output", 1 << 20);
  ManifestWriter lines(out);
  WalkOptions options;
  options.progress = progress();
  options.accounts = run.accounts.get();
  options.warn = warnings();
  options.oneFileSystem = run.options.oneFileSystem;
  options.excludes = run.excludes.get();
  Error err = WalkTo(run.rootPath, {}, KeywordSet(run.keywords), lines, options);
  return finishManifest(out, std::move(err));
}

// Prints the failures in the chosen format, then the extra and missing
// entries; the status says whether anything differed.
int report(const Run& run, const Result& result) {
  // ndjson has a line for each warning too; the other formats leave them
  // to standard error.
  const bool ndjson = run.options.resultFormat == "ndjson";
  FdWriter out(STDOUT_FILENO, "standard output", 1 << 20);
  Error err;
  if (result.FailureCount() > 0 || (ndjson && result.WarningCount() > 0))
    err = WriteReport(run.options.resultFormat, result, out);
  if (err.ok()) err = WriteEntryLines(result, ndjson, out);
  if (!err.ok()) {
    // The lines before a bad name are still printed, as they would have
    // been one by one.
    (void)out.Flush();
    return diagnostic(err.message());
  }
  if (err = out.Flush(); !err.ok()) return diagnostic(err.message());
  return result.Clean() ? kSuccess : kFailure;
}

// Reports what a check found and then the error that ended it early, if
// any, so that no difference found before it is lost.
int reportValidation(const Run& run, const Validation& v) {
  // Differences that could not be kept cannot be reported whole: the run
  // ends with the error alone.
  if (!v.result.KeepError().ok()) return diagnostic(v.result.KeepError().message());
  const int status = report(run, v.result);
  if (!v.err.ok()) return diagnostic(v.err.message());
  return status;
}

CheckOptions checkOptions(const Run& run) {
  CheckOptions options;
  options.reportExtra = !run.options.noExtra;
  options.progress = progress();
  options.accounts = run.accounts.get();
  options.warn = warnings();
  options.oneFileSystem = run.options.oneFileSystem;
  options.excludes = run.excludes.get();
  options.keepEntryJSON = run.options.resultFormat == "json";
  return options;
}

// Validates the directory against the manifest, read line by line as it is
// checked when it is a regular file.
int validateDirectory(Run& run) {
  if (!run.streamManifest) {
    Validation v = Check(run.rootPath, *run.manifest, KeywordSet(run.keywords), checkOptions(run));
    int status = reportValidation(run, v);
    keepUntilExit(std::move(run.manifest));
    return status;
  }
  ErrorOr<std::unique_ptr<SpecInput>> in = openManifest(run);
  if (!in.ok()) return diagnostic(in.error().message());
  StreamedValidation v = CheckStream(
      run.rootPath, in.value()->text(),
      run.checkEveryKeyword ? KeywordSet::All() : KeywordSet(run.keywords), checkOptions(run));
  in.value().reset();
  return reportValidation(run, v.validation);
}

// Checks the manifest of the second -f against the first's, as if it
// described the tree.
int compareManifests(Run& run) {
  const std::string& file = run.options.secondFile;
  ErrorOr<std::unique_ptr<SpecInput>> in = SpecInput::Open(file);
  if (!in.ok()) return diagnostic(in.error().message());
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> tree = ParseSpec(in.value()->text());
  if (!tree.ok()) return diagnostic(tree.error().message());
  if (!hasEntries(*tree.value()))
    return diagnostic(specName(file) + ": no entries in the manifest");
  const int status = reportValidation(
      run,
      CompareManifests(*run.manifest, *tree.value(), KeywordSet(run.keywords), checkOptions(run)));
  keepUntilExit(std::move(run.manifest));
  keepUntilExit(std::move(tree).value());
  return status;
}

int validateArchive(Run& run) {
  if (run.streamManifest) {
    ErrorOr<std::unique_ptr<SpecInput>> in = openManifest(run);
    if (!in.ok()) return diagnostic(in.error().message());
    StreamedValidation v = TarCheckStream(*run.archive, in.value()->text(),
                                          KeywordSet(run.keywords), checkOptions(run));
    in.value().reset();
    return reportValidation(run, v.validation);
  }
  if (!run.manifest) {
    return diagnostic("no manifest to validate the archive against: please provide one with -f");
  }
  return reportValidation(
      run, TarCheck(*run.archive, *run.manifest, KeywordSet(run.keywords), checkOptions(run)));
}

// The message of a usage error for options that cannot go together, or ""
// when they can.
std::string refusedTogether(const Options& o) {
  // An archive names the owners of its members itself.
  if (!o.accountDir.empty() && !o.tarFile.empty())
    return "-N cannot be used with -T: an archive carries its own names";
  if (!o.root.empty() && !o.tarFile.empty())
    return "-p cannot be used with -T: the archive is the tree";
  if (o.oneFileSystem && !o.tarFile.empty())
    return "-x cannot be used with -T: an archive holds no file systems";
  if (o.files.size() == 2) {
    const char* const reason = ": the second manifest stands for the tree";
    if (o.create) return std::string("-c cannot be used with two -f") + reason;
    if (o.listUsed)
      return "-list-used cannot be used with two -f: it lists one manifest's keywords";
    if (!o.root.empty()) return std::string("-p cannot be used with two -f") + reason;
    if (!o.tarFile.empty()) return std::string("-T cannot be used with two -f") + reason;
    if (o.oneFileSystem) return std::string("-x cannot be used with two -f") + reason;
    if (!o.accountDir.empty()) return std::string("-N cannot be used with two -f") + reason;
  }
  return "";
}

int runTool(const std::string& program, const std::vector<std::string>& args) {
  Run run;
  FlagSet flags(program);
  RegisterOptions(flags, run.options);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      writeStderr(flags.Usage());
      return kUsage;
    case FlagSet::Outcome::kError:
      writeStderr(flags.message() + "\n" + flags.Usage());
      return kUsage;
  }
  std::string refused;
  if (!flags.rest().empty()) refused = "unexpected argument: " + flags.rest().front();
  if (refused.empty()) refused = SettleFiles(run.options);
  if (refused.empty()) refused = refusedTogether(run.options);
  if (!refused.empty()) {
    writeStderr(refused + "\n" + flags.Usage());
    return kUsage;
  }
  const Options& o = run.options;
  if (o.debug) ::setenv("DEBUG", "1", 1);
  if (o.version) return printVersion(program);
  if (o.listKeywords) return listKeywords();
  if (!IsReportFormat(o.resultFormat))
    return diagnostic("invalid output format: " + o.resultFormat);

  std::string notices;
  run.keywords = CurrentKeywordSet(o, &notices);
  if (!notices.empty()) writeStderr(notices);

  // A validation refuses an unknown name in -k or -K before it reads
  // anything, as a creation does.
  if (!o.create && !o.listUsed && (!o.file.empty() || !o.tarFile.empty())) {
    // Named at the root of the run: the archive's, or the directory's.
    const std::string root = o.tarFile.empty() && !o.root.empty() ? o.root : ".";
    if (Error err = RefuseUnknownKeywords(KeywordSet(run.keywords), root); !err.ok())
      return diagnostic(err.message());
  }
  if (o.listUsed) return listUsed(run);
  if (!o.file.empty() && !o.create) {
    if (o.file == "-" && o.tarFile == "-")
      return diagnostic("-f - and -T - cannot both read standard input");
    if (int status = readManifest(run); status != kSuccess) return status;
  }
  if (run.manifest || run.streamManifest) {
    // A validation compares every keyword the manifest records.
    notices.clear();
    AddManifestKeywords(
        o, run.streamManifest ? run.manifestKeywords : *CollectUsedKeywords(run.manifest.get()),
        run.keywords, &notices);
    if (!notices.empty()) writeStderr(notices);
  }
  run.rootPath = o.root.empty() ? "." : o.root;
  if (!o.accountDir.empty()) {
    ErrorOr<std::unique_ptr<const AccountFiles>> files = AccountFiles::Read(o.accountDir);
    if (!files.ok()) return diagnostic(files.error().message());
    run.accounts = std::move(files).value();
  }
  if (!o.excludeFile.empty()) {
    ErrorOr<ExcludePatterns> patterns = ExcludePatterns::Read(o.excludeFile);
    if (!patterns.ok()) return diagnostic(patterns.error().message());
    run.excludes = std::make_unique<const ExcludePatterns>(std::move(patterns).value());
  }
  if (o.files.size() == 2 && run.manifest) return compareManifests(run);
  startProgress();
  if (!o.tarFile.empty()) {
    if (int status = openAndReadArchive(run); status != kSuccess) return status;
  }
  if (o.create) return run.archive ? writeManifest(*run.archive) : createFromDirectory(run);
  if (run.archive) return validateArchive(run);
  if (run.manifest || run.streamManifest) return validateDirectory(run);
  return diagnostic(
      "neither validating or creating a manifest. Please provide additional arguments");
}

}  // namespace
}  // namespace vellum::cli

int main(int argc, char** argv) {
  // glibc raises its mmap threshold after each big block freed, and then
  // keeps such blocks in the heap, one heap per worker: a deep tree's long
  // paths and listings pile up there. Fixed thresholds give them back.
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  vellum::cli::StartRunGuard();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vellum::cli::runTool(argc > 0 ? argv[0] : "vellum", args);
  vellum::cli::finishProgress();
  // A run that went on past a warning did not do all it was asked.
  if (status == 0 && vellum::cli::warned) status = 1;
  return status;
}
