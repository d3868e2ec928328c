// Tar archives for tests, written with libarchive's writer in memory or to a
// file, and single ustar headers written by hand for what no writer makes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vellum/error.h"

namespace vellum::testing {

// One archive member. Every field the archive records is set explicitly, so
// that tests do not depend on the umask, the clock or the user.
struct Member {
  std::string name;
  char type = '0';   // '0' file, '1' hard link, '2' symbolic link, '3' char, '4' block,
                     // '5' directory, '6' FIFO
  std::string data;  // written for '0' only
  std::string link;  // target of '1' and '2'
  uint32_t mode = 0644;
  int64_t uid = 1000;
  int64_t gid = 1000;
  std::string uname = "user";
  std::string gname = "group";
  uint32_t devMajor = 0;  // of '3' and '4'
  uint32_t devMinor = 0;
  int64_t mtimeSec = 1500000000;
  int32_t mtimeNsec = 0;                                    // kept by PAX only
  std::vector<std::pair<std::string, std::string>> xattrs;  // kept by PAX only
  // The data regions (offset, length) of a sparse file, in order; data then
  // holds the whole expanded contents, holes included. Kept by PAX only.
  std::vector<std::pair<int64_t, int64_t>> sparse;
};

// Members of each kind, with the remaining fields at their defaults.
Member File(std::string name, std::string data, uint32_t mode = 0644);
Member Dir(std::string name, uint32_t mode = 0755);
// A hard link ('1') or symbolic link ('2') named name pointing at target.
Member Linked(char type, std::string name, std::string target);
// m owned by uid.
Member Owned(Member m, int64_t uid);
// A character ('3') or block ('4') device named name, of the numbers given.
Member Device(char type, std::string name, uint32_t devMajor, uint32_t devMinor);

enum class Format { Ustar, Gnu, Pax };
enum class Compression { None, Gzip };

// The archive of members, with its end-of-archive blocks. PAX archives
// record each extended attribute twice (LIBARCHIVE.xattr and SCHILY.xattr),
// as bsdtar does. A writer failure fails the running test.
std::string BuildArchive(const std::vector<Member>& members, Format format = Format::Ustar,
                         Compression compression = Compression::None);

// Writes the same archive to the file at path.
Error WriteArchiveFile(const std::string& path, const std::vector<Member>& members,
                       Format format = Format::Ustar, Compression compression = Compression::None);

// The fields of one hand-made ustar header; numbers are written in octal.
struct RawHeader {
  std::string name;
  uint32_t mode = 0644;  // the whole mode field, file-type bits included
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  char typeflag = '0';
  std::string linkname;
  std::string uname;
  std::string gname;
};

// A 512-byte ustar header block with a correct checksum.
std::string RawUstarHeader(const RawHeader& header);

// A 512-byte header of the old v7 form: the ustar header's fields without
// its magic, version, user and group names (uname and gname are ignored).
std::string RawV7Header(const RawHeader& header);

// data padded with NUL bytes to a whole number of 512-byte blocks.
std::string PadToBlock(std::string data);

// A PAX extended header ('x') holding the records (key, value), each as
// "%d key=value\n", followed by its data blocks.
std::string RawPaxHeader(const std::vector<std::pair<std::string, std::string>>& records);

}  // namespace vellum::testing
