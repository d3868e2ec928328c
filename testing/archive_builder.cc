/*
 * Makes tar archives for tests in two ways. Small helpers fill in a Member, and a list of these
 * goes through libarchive: configure picks the format and filter, then writeMembers emits headers
 * and data and closes the archive, into a string or a file. The raw functions lay out 512-byte
 * header blocks by hand instead, so a test can choose field values without libarchive judging
 * them. Their caller joins headers, padded data and end blocks itself.
 */
#include "testing/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vellum::testing {

Member File(std::string name, std::string data, uint32_t mode) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.mode = mode;
  return m;
}

Member Dir(std::string name, uint32_t mode) {
  Member m;
  m.name = std::move(name);
  m.type = '5';
  m.mode = mode;
  return m;
}

// writeMembers uses the target only for type '1' (hard link) or '2' (symbolic link); with another
// type it is dropped.
Member Linked(char type, std::string name, std::string target) {
  Member m;
  m.name = std::move(name);
  m.type = type;
  m.link = std::move(target);
  m.mode = 0777;
  return m;
}

// Takes the member by value, so it can wrap another helper's result, as in Owned(Dir("d", 0755),
// 7).
Member Owned(Member m, int64_t uid) {
  m.uid = uid;
  return m;
}

// The device numbers reach the archive only for type '3' (character) or '4' (block).
Member Device(char type, std::string name, uint32_t devMajor, uint32_t devMinor) {
  Member m;
  m.name = std::move(name);
  m.type = type;
  m.mode = 0600;
  m.devMajor = devMajor;
  m.devMinor = devMinor;
  return m;
}

namespace {

// A hard link, '1', falls to the default: it is a regular file to libarchive, and the link name
// set in writeMembers makes it a link.
mode_t fileTypeOf(char type) {
  switch (type) {
    case '2':
      return AE_IFLNK;
    case '3':
      return AE_IFCHR;
    case '4':
      return AE_IFBLK;
    case '5':
      return AE_IFDIR;
    case '6':
      return AE_IFIFO;
    default:
      return AE_IFREG;
  }
}

// Call this while the archive is still alive, since libarchive owns the text; it may be null when
// no error was recorded.
Error writerError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::Msg(std::string("archive writer: ") + (text != nullptr ? text : "unknown error"));
}

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Error configure(archive* a, Format format, Compression compression) {
  int r = ARCHIVE_OK;
  switch (format) {
    case Format::Ustar:
      r = archive_write_set_format_ustar(a);
      break;
    case Format::Gnu:
      r = archive_write_set_format_gnutar(a);
      break;
    case Format::Pax:
      r = archive_write_set_format_pax(a);
      break;
  }
  if (r != ARCHIVE_OK) return writerError(a);
  if (compression == Compression::Gzip && archive_write_add_filter_gzip(a) != ARCHIVE_OK)
    return writerError(a);
  // No padding to a 10240-byte record: the archive ends after its end blocks.
  archive_write_set_bytes_in_last_block(a, 1);
  return Error();
}

Error writeMembers(archive* a, const std::vector<Member>& members) {
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_filetype(e.get(), fileTypeOf(m.type));
    archive_entry_set_perm(e.get(), m.mode);
    archive_entry_set_uid(e.get(), m.uid);
    archive_entry_set_gid(e.get(), m.gid);
    archive_entry_set_uname(e.get(), m.uname.c_str());
    archive_entry_set_gname(e.get(), m.gname.c_str());
    archive_entry_set_mtime(e.get(), m.mtimeSec, m.mtimeNsec);
    if (m.type == '1') archive_entry_set_hardlink(e.get(), m.link.c_str());
    if (m.type == '2') archive_entry_set_symlink(e.get(), m.link.c_str());
    if (m.type == '3' || m.type == '4') {
      archive_entry_set_rdevmajor(e.get(), m.devMajor);
      archive_entry_set_rdevminor(e.get(), m.devMinor);
    }
    // Data given to a member of another type is ignored, and its size is written as 0.
    const bool hasData = m.type == '0';
    archive_entry_set_size(e.get(), hasData ? static_cast<la_int64_t>(m.data.size()) : 0);
    // After the size: libarchive drops a region that reaches past it.
    for (const auto& [offset, length] : m.sparse)
      archive_entry_sparse_add_entry(e.get(), offset, length);
    for (const auto& [name, value] : m.xattrs)
      archive_entry_xattr_add_entry(e.get(), name.c_str(), value.data(), value.size());
    // ARCHIVE_WARN itself passes, because the header was still written; the codes below it mean
    // that it was not.
    if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return writerError(a);
    if (hasData && !m.data.empty() &&
        archive_write_data(a, m.data.data(), m.data.size()) !=
            static_cast<la_ssize_t>(m.data.size()))
      return writerError(a);
  }
  // Closing writes the end of the archive and flushes the filter. It is done here because an error
  // met while the deleter frees the archive would be lost.
  if (archive_write_close(a) != ARCHIVE_OK) return writerError(a);
  return Error();
}

// Returning n tells libarchive that the whole block was taken.
la_ssize_t appendToString(archive*, void* ctx, const void* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

void putOctal(char* field, size_t width, int64_t value) {
  // width - 1 digits and a NUL, as ustar writers do; a test's value that
  // does not fit keeps its low digits.
  char digits[32];
  int n = std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                        static_cast<unsigned long long>(value));
  // The zero-padded text has at least width - 1 digits, so the offset skips just the excess high
  // ones. With width 8, octal 644 gives "0000644" and offset 0, while octal 12345670 has eight
  // digits, offset 1, and leaves "2345670".
  std::memcpy(field, digits + (static_cast<size_t>(n) - (width - 1)), width - 1);
  field[width - 1] = '\0';
}

// Longer text is cut, and text that fills the field has no NUL after it. Shorter text relies on
// the block being zeroed beforehand.
void putText(char* field, size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

std::string BuildArchive(const std::vector<Member>& members, Format format,
                         Compression compression) {
  // Declared before the writer, which holds its address, so that it is destroyed after it.
  std::string out;
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  Error err = configure(a.get(), format, compression);
  if (err.ok() && archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK)
    err = writerError(a.get());
  if (err.ok()) err = writeMembers(a.get(), members);
  // A failure marks the running test as failed, but the bytes gathered so far are still returned.
  if (!err.ok()) ADD_FAILURE() << err.message();
  return out;
}

Error WriteArchiveFile(const std::string& path, const std::vector<Member>& members, Format format,
                       Compression compression) {
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (Error err = configure(a.get(), format, compression); !err.ok()) return err;
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return writerError(a.get());
  return writeMembers(a.get(), members);
}

std::string RawUstarHeader(const RawHeader& h) {
  char block[512] = {};
  putText(block + 0, 100, h.name);
  putOctal(block + 100, 8, h.mode);
  putOctal(block + 108, 8, h.uid);
  putOctal(block + 116, 8, h.gid);
  putOctal(block + 124, 12, h.size);
  putOctal(block + 136, 12, h.mtime);
  block[156] = h.typeflag;
  putText(block + 157, 100, h.linkname);
  // The literal is split because "\000" would be read as a single NUL; the count of 8 leaves out
  // the terminator.
  std::memcpy(block + 257,
              "ustar\0"
              "00",
              8);
  putText(block + 265, 32, h.uname);
  putText(block + 297, 32, h.gname);
  // The checksum counts its own field as eight spaces.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000. The NUL lands at
  // offset 154 and the space follows it.
  std::snprintf(block + 148, 7, "%06o", sum);
  block[155] = ' ';
  return std::string(block, sizeof block);
}

std::string RawV7Header(const RawHeader& h) {
  std::string block = RawUstarHeader(h);
  // Clears the magic and all that follows, user and group names included. The sum made by
  // RawUstarHeader counted those bytes, so it is computed again, with its field back to spaces
  // first.
  std::fill(block.begin() + 257, block.end(), '\0');
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 7, "%06o", sum);
  block[155] = ' ';
  return block;
}

std::string PadToBlock(std::string data) {
  // Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string RawPaxHeader(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [key, value] : records) {
    // The length counts itself, so grow it until it is stable.
    const size_t rest = 1 + key.size() + 1 + value.size() + 1;
    // For path=ab, rest is 9 and len starts at 10; two digits make 11, which is stable, and the
    // record is "11 path=ab\n". For path=a, rest is 8 and the first guess, 9, already holds.
    size_t len = rest + 1;
    while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
    body += std::to_string(len) + " " + key + "=" + value + "\n";
  }
  RawHeader h;
  h.name = "./PaxHeaders/x";
  h.typeflag = 'x';
  // The size is that of the records without padding. The header they describe must come right
  // after the padded body.
  h.size = static_cast<int64_t>(body.size());
  return RawUstarHeader(h) + PadToBlock(body);
}

}  // namespace vellum::testing
