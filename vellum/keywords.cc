#include "vellum/keywords.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "vellum/cksum.h"
#include "vellum/keywords_internal.h"
#include "vellum/space.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// The key part of a pair: the trimmed text before the first "=", or all of
// it for a bare word.
std::string_view keyPart(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.substr(0, t.find('='));
}

}  // namespace

std::string_view KeyVal::Keyword() const {
  std::string_view key = keyPart(text_);
  return key.substr(0, key.find('.'));
}

std::string_view KeyVal::KeywordSuffix() const {
  std::string_view key = keyPart(text_);
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {};
  return key.substr(dot + 1);
}

std::string_view KeyVal::Value() const {
  if (text_.find('=') == std::string_view::npos) return {};
  std::string_view t = TrimSpace(text_);
  return t.substr(t.find('=') + 1);
}

std::string KeyVal::ChangeValue(std::string_view newval) const {
  std::string out(Keyword());
  out.append("=").append(newval);
  return out;
}

KeyVals NewKeyVals(const std::vector<std::string>& list) { return KeyVals(list); }

std::string_view Has(const KeyVals& kvs, std::string_view keyword) {
  for (const std::string& kv : kvs) {
    // A pair that starts with no white space starts with its keyword: most
    // are told apart without being taken apart.
    if (!kv.empty() && SpaceWidthAt(kv, 0) == 0 && !kv.starts_with(keyword)) continue;
    if (KeyVal(kv).Keyword() == keyword) return kv;
  }
  return emptyKV;
}

KeyVals MergeSet(const KeyVals& setKeyVals, const KeyVals& entryKeyVals) {
  KeyVals result(setKeyVals);
  std::vector<std::string> seen;
  seen.reserve(result.size());
  for (std::string& kv : result) {
    std::string keyword(KeyVal(kv).Keyword());
    // An empty match is emptyKV; no real pair is empty.
    if (std::string_view over = Has(entryKeyVals, keyword); !over.empty()) kv = std::string(over);
    seen.push_back(std::move(keyword));
  }
  for (const std::string& kv : entryKeyVals)
    if (!inSlice(KeyVal(kv).Keyword(), seen)) result.push_back(kv);
  return result;
}

KeyVals keywordSelector(const KeyVals& keyval, const std::vector<std::string>& words) {
  KeyVals out;
  for (const std::string& kv : keyval)
    if (inSlice(KeyVal(kv).Keyword(), words)) out.push_back(kv);
  return out;
}

bool inSlice(std::string_view s, const std::vector<std::string>& list) {
  for (const std::string& item : list)
    if (item == s) return true;
  return false;
}

FileMeta FileMetaFromStat(std::string name, const struct stat& st) {
  FileMeta m;
  m.name = std::move(name);
  m.size = st.st_size;
  m.mode = st.st_mode & kModePerm;
  if (st.st_mode & S_ISUID) m.mode |= kModeSetuid;
  if (st.st_mode & S_ISGID) m.mode |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m.mode |= kModeSticky;
  switch (st.st_mode & S_IFMT) {
    case S_IFBLK:
      m.mode |= kModeDevice;
      break;
    case S_IFCHR:
      m.mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      m.mode |= kModeDir;
      break;
    case S_IFIFO:
      m.mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      m.mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      m.mode |= kModeSocket;
      break;
    default:
      break;
  }
  m.mtimeSec = st.st_mtim.tv_sec;
  m.mtimeNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  if (m.mode & kModeDevice) m.rdev = {major(st.st_rdev), minor(st.st_rdev)};
  m.origin = DiskStatus{.uid = st.st_uid,
                        .gid = st.st_gid,
                        .nlink = static_cast<uint64_t>(st.st_nlink),
                        .dev = st.st_dev,
                        .ino = st.st_ino};
  return m;
}

namespace {

// Type flags of a tar header's mode field (the traditional S_IF* values,
// whatever the host's), compared with the low twelve bits cleared.
uint32_t typeFlagsOfHeaderMode(uint32_t headerMode) {
  switch (headerMode & ~07777u) {
    case 040000:
      return kModeDir;
    case 010000:
      return kModeNamedPipe;
    case 0120000:
      return kModeSymlink;
    case 060000:
      return kModeDevice;
    case 020000:
      return kModeDevice | kModeCharDevice;
    case 0140000:
      return kModeSocket;
    default:
      return 0;
  }
}

uint32_t typeFlagsOfTypeflag(char typeflag) {
  switch (typeflag) {
    case '2':
      return kModeSymlink;
    case '3':
      return kModeDevice | kModeCharDevice;
    case '4':
      return kModeDevice;
    case '5':
      return kModeDir;
    case '6':
      return kModeNamedPipe;
    default:
      return 0;
  }
}

}  // namespace

FileMeta FileMetaFromHeader(std::string name, uint32_t headerMode, int64_t size, int64_t mtimeSec,
                            int32_t mtimeNsec, ArchiveHeader header, DeviceNumber rdev) {
  FileMeta m;
  m.name = std::move(name);
  m.size = size;
  m.mode = headerMode & kModePerm;
  if (headerMode & 04000) m.mode |= kModeSetuid;
  if (headerMode & 02000) m.mode |= kModeSetgid;
  if (headerMode & 01000) m.mode |= kModeSticky;
  m.mode |= typeFlagsOfHeaderMode(headerMode) | typeFlagsOfTypeflag(header.typeflag);
  m.mtimeSec = mtimeSec;
  m.mtimeNsec = mtimeNsec;
  if (m.mode & kModeDevice) m.rdev = rdev;
  m.origin = std::move(header);
  return m;
}

// ---- The plain evaluators ----

namespace {

// prefix, the decimal digits of n (as std::to_string writes them) and
// suffix, built in one allocation at most.
template <typename Int>
std::string decimalPair(std::string_view prefix, Int n, std::string_view suffix = {}) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto length = static_cast<size_t>(end - digits);
  std::string out;
  out.reserve(prefix.size() + length + suffix.size());
  out.append(prefix).append(digits, length).append(suffix);
  return out;
}

}  // namespace

ErrorOr<std::string> sizeKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  const ArchiveHeader* h = info.header();
  int64_t size = (h && h->typeflag == '2') ? static_cast<int64_t>(h->linkname.size()) : info.size;
  return decimalPair("size=", size);
}

ErrorOr<std::string> typeKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  uint32_t m = info.mode;
  if (m & kModeDir) return std::string("type=dir");
  if (info.IsRegular()) return std::string("type=file");
  if (m & kModeSocket) return std::string("type=socket");
  if (m & kModeSymlink) return std::string("type=link");
  if (m & kModeNamedPipe) return std::string("type=fifo");
  if (m & kModeCharDevice) return std::string("type=char");
  return std::string("type=block");
}

namespace {

// The modification time as whole seconds and nanoseconds in [0, 1e9). This
// agrees with dividing the nanosecond count sec*1e9+nsec for every time from
// the epoch on that fits in 64 bits; later times keep their true seconds
// (nothing is multiplied), and earlier ones floor them, so -0.5 s reads
// "-1.500000000" and its tar_time "-1.000000000": tar_time is always time
// without its fraction.
std::pair<int64_t, int64_t> splitMtime(const FileMeta& info) {
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t sec = info.mtimeSec + info.mtimeNsec / kBillion;
  int64_t nsec = info.mtimeNsec % kBillion;
  if (nsec < 0) {
    nsec += kBillion;
    --sec;
  }
  return {sec, nsec};
}

}  // namespace

ErrorOr<std::string> timeKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  auto [sec, nsec] = splitMtime(info);
  // "time=%lld.%9.9lld", without the cost of a format string.
  char buf[64] = "time=";
  char* p = std::to_chars(buf + 5, buf + 32, sec).ptr;
  *p++ = '.';
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, nsec).ptr;
  const size_t n = static_cast<size_t>(end - digits);  // nsec is in [0, 1e9): at most 9
  std::memset(p, '0', 9 - n);
  std::memcpy(p + 9 - n, digits, n);
  return std::string(buf, static_cast<size_t>(p + 9 - buf));
}

ErrorOr<std::string> tartimeKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  return decimalPair("tar_time=", splitMtime(info).first, ".000000000");
}

namespace {

// The target of the symbolic link that info describes, at path or, with a
// directory descriptor, by its name in that directory.
ErrorOr<std::string> readLink(std::string_view path, const FileMeta& info) {
  const DiskStatus& d = *info.disk();
  const std::string at = d.dirFd == AT_FDCWD ? std::string(path) : info.name;
  // lstat's size is the target's length, but it may have changed since.
  size_t cap = info.size > 0 ? static_cast<size_t>(info.size) + 1 : 256;
  for (;;) {
    std::string buf(cap, '\0');
    ssize_t n = ::readlinkat(d.dirFd, at.c_str(), buf.data(), cap);
    if (n < 0) return Error::Sys("readlink", path, errno);
    if (static_cast<size_t>(n) < cap) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    cap *= 2;
  }
}

ErrorOr<std::string> linkPair(std::string_view target) {
  ErrorOr<std::string> encoded = Vis(target);
  if (!encoded.ok()) return encoded.error();
  return "link=" + encoded.value();
}

}  // namespace

ErrorOr<std::string> linkKeywordFunc(std::string_view path, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) {
    if (h->linkname.empty()) return std::string();
    return linkPair(h->linkname);
  }
  if (!(info.mode & kModeSymlink)) return std::string();
  ErrorOr<std::string> target = readLink(path, info);
  if (!target.ok()) return target.error();
  return linkPair(target.value());
}

ErrorOr<std::string> uidKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) return decimalPair("uid=", h->uid);
  return decimalPair("uid=", info.disk()->uid);
}

ErrorOr<std::string> gidKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) return decimalPair("gid=", h->gid);
  return decimalPair("gid=", info.disk()->gid);
}

ErrorOr<std::string> nlinkKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const DiskStatus* d = info.disk()) return decimalPair("nlink=", d->nlink);
  return std::string();
}

ErrorOr<std::string> modeKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  unsigned mode = info.mode & kModePerm;
  if (info.mode & kModeSetuid) mode |= 04000;
  if (info.mode & kModeSetgid) mode |= 02000;
  if (info.mode & kModeSticky) mode |= 01000;
  // "mode=%#o": octal with a leading 0, and "0" alone for no bits.
  char buf[32] = "mode=0";
  char* end = mode == 0 ? buf + 6 : std::to_chars(buf + 6, buf + sizeof buf, mode, 8).ptr;
  return std::string(buf, static_cast<size_t>(end - buf));
}

ErrorOr<std::string> deviceKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (!(info.mode & kModeDevice)) return std::string();
  // The form both BSD mtree(8) and bsdtar read, whatever the host's encoding.
  std::string out = decimalPair("device=native,", info.rdev.majorPart, ",");
  out.append(std::to_string(info.rdev.minorPart));
  return out;
}

// ---- The checksum (the digests are in keyword_table.cc, on DigestState) ----

ErrorOr<std::string> cksumKeywordFunc(std::string_view, const FileMeta& info, Reader* r) {
  if (!info.IsRegular()) return std::string();
  CksumResult res = cksum(*r);
  if (!res.err.ok()) return res.err;
  return decimalPair("cksum=", res.sum);
}

}  // namespace vellum
