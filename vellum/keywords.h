// The keyword vocabulary: keyword names and their fixed lists, keyword=value
// pairs (KeyVal) and their combination, the file information that evaluators
// read (FileMeta) and the table of evaluators (KeywordFuncs).
//
// What is known of each keyword (its names, evaluator, lists) lives in one
// place, the keyword table (keyword_table.h); the lists and lookups here are
// read off it.
//
// Everything here is built once at start-up and only read afterwards, so it
// may be used from any thread without locking.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

// A keyword name such as "size" or "sha256digest"; compared byte for byte.
struct Keyword {
  std::string_view name;
  // True when the name is one of DefaultKeywords.
  bool Default() const;
  // True when the name is one of BsdKeywords (known to BSD mtree(8)).
  bool Bsd() const;
};

// One pair as written in a manifest: "keyword=value" or
// "keyword.suffix=value", or a bare word without "=" (such as "ignore"),
// whose key part is the whole word. The parts are derived from the text on
// demand.
class KeyVal {
 public:
  explicit KeyVal(std::string_view text) : text_(text) {}
  // The key part (surrounding white space trimmed) up to its first ".".
  std::string_view Keyword() const;
  // The text of the key part after its first ".", or "".
  std::string_view KeywordSuffix() const;
  // The text after the first "=" (surrounding white space trimmed), or "".
  std::string_view Value() const;
  // Keyword() + "=" + newval (the suffix is not kept).
  std::string ChangeValue(std::string_view newval) const;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

using KeyVals = std::vector<std::string>;

// The result of Has when nothing matches.
inline constexpr std::string_view emptyKV{};

// A copy of list.
KeyVals NewKeyVals(const std::vector<std::string>& list);
// The first pair of kvs whose keyword is keyword, or emptyKV.
std::string_view Has(const KeyVals& kvs, std::string_view keyword);
// The pairs that apply to an entry under a "/set" line: the set's pairs in
// their order, each replaced by the entry's first pair of the same keyword,
// then the entry's pairs of keywords the set lacks. The inputs are unchanged.
KeyVals MergeSet(const KeyVals& setKeyVals, const KeyVals& entryKeyVals);
// The pairs of keyval whose keyword is among words, in their order.
KeyVals keywordSelector(const KeyVals& keyval, const std::vector<std::string>& words);
// True when s equals one element of list exactly.
bool inSlice(std::string_view s, const std::vector<std::string>& list);

// True for the mtree keywords that take no value and describe no file
// information: "ignore", "optional" and "nochange". They have no evaluator.
bool IsValuelessKeyword(std::string_view name);

// True when name is no keyword that vellum acts on: none of its evaluators
// computes it and it is no value-less word. A manifest pair of such a name
// ends a validation; such a name in a keyword list ends any run.
bool IsUnknownKeyword(std::string_view name);

// The fixed keyword lists, in their fixed orders. DefaultKeywords,
// DefaultTarKeywords and SetKeywords hold canonical names, BsdKeywords every
// name of its rows.
extern const std::vector<std::string> DefaultKeywords;
extern const std::vector<std::string> DefaultTarKeywords;
extern const std::vector<std::string> BsdKeywords;
extern const std::vector<std::string> SetKeywords;
extern const std::vector<std::string> defaultSetKeywords;
extern const std::vector<std::string> tarDefaultSetKeywords;

class AccountFiles;

// File information of a file on disk.
struct DiskStatus {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  dev_t dev = 0;  // device and inode of the lstat, so that opening can
  ino_t ino = 0;  // check it reached the object that was examined
  // Where the evaluators that read more than this record (link, flags,
  // xattr) find the object: with AT_FDCWD at the evaluated path; otherwise
  // it is FileMeta::name inside the directory open as dirFd, so that no
  // lookup leaves that directory through a symbolic link. Error texts show
  // the evaluated path either way. Not owned.
  int dirFd = AT_FDCWD;
  // Where uname and gname find the owner's names: null for the system's
  // databases. Not owned.
  const AccountFiles* accounts = nullptr;
};

// File information of a tar archive entry.
struct ArchiveHeader {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;  // "" when the header names no user
  std::string gname;  // "" when the header names no group
  // The file flags as the header spells them (libarchive's names, comma
  // separated); "" when it carries none.
  std::string fflags;
  char typeflag = '0';  // '1' hard link, '2' symbolic link, '3'...'6' devices, dirs, FIFOs
  std::string linkname;
  // Extended attributes, one per name, in the order the archive gave them.
  std::vector<std::pair<std::string, std::string>> xattrs;
};

// Mode flags of FileMeta::mode; the low nine bits are the permission bits.
enum : uint32_t {
  kModePerm = 0777,
  kModeSticky = 1u << 9,
  kModeSetgid = 1u << 10,
  kModeSetuid = 1u << 11,
  kModeDir = 1u << 12,
  kModeSymlink = 1u << 13,
  kModeDevice = 1u << 14,
  kModeCharDevice = 1u << 15,  // only with kModeDevice
  kModeNamedPipe = 1u << 16,
  kModeSocket = 1u << 17,
  kModeTypeMask = kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket,
};

// A device number as its two parts, the system's major() and minor().
struct DeviceNumber {
  uint32_t majorPart = 0;
  uint32_t minorPart = 0;
  bool operator==(const DeviceNumber&) const = default;
};

struct FileMeta {
  std::string name;  // last element of the path; evaluators use it only with a dirFd
  int64_t size = 0;
  uint32_t mode = 0;  // kMode* flags and permission bits
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  DeviceNumber rdev;  // the device a block or character device stands for; 0,0 for others
  std::variant<DiskStatus, ArchiveHeader> origin;

  bool IsRegular() const { return (mode & kModeTypeMask) == 0; }
  bool IsDir() const { return (mode & kModeDir) != 0; }
  const DiskStatus* disk() const { return std::get_if<DiskStatus>(&origin); }
  const ArchiveHeader* header() const { return std::get_if<ArchiveHeader>(&origin); }
};

// The information of an lstat record; name is the path's last element. rdev
// is st_rdev's parts for a device.
FileMeta FileMetaFromStat(std::string name, const struct stat& st);

// The information of a tar header: its raw mode field (file-type bits
// included), size, modification time, the origin record (whose typeflag
// adds type flags to those of the mode), and the header's device major and
// minor, kept for a device.
FileMeta FileMetaFromHeader(std::string name, uint32_t headerMode, int64_t size, int64_t mtimeSec,
                            int32_t mtimeNsec, ArchiveHeader header, DeviceNumber rdev = {});

// An evaluator: the pair text of one keyword for one file ("" when the
// keyword does not apply), or an error. r is the file's contents, given for
// regular files on disk and for every archive entry, else null; only the
// content keywords read it, and none closes it.
using KeywordFunc =
    std::function<ErrorOr<std::string>(std::string_view path, const FileMeta& info, Reader* r)>;

// The 29 keyword names and their evaluators: every name of every row of the
// keyword table that has an evaluator. Iterates in the same order from run to
// run (the order -list-keywords prints).
const std::unordered_map<std::string, KeywordFunc>& KeywordFuncs();

// The keyword under which the evaluator of name writes its pairs: md5 gives
// md5digest, rmd160 ripemd160digest, xattrs xattr; other names give
// themselves. Names of one row of the keyword table share it.
std::string_view CanonicalKeyword(std::string_view name);

}  // namespace vellum
