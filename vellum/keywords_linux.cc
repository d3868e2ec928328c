// The evaluators that ask the system about a file on disk beyond its lstat
// record: the account databases (uname, gname), the file flags (flags) and
// extended attributes (xattr).
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vellum/accounts_internal.h"
#include "vellum/keywords_internal.h"
#include "vellum/vis.h"
#include "vellum/xattr/xattr.h"

namespace vellum {
namespace {

// prefix + the encoded name; "" for an empty name, which an archive's v7
// header (no user or group fields) gives.
ErrorOr<std::string> namePair(std::string_view prefix, std::string_view name) {
  if (name.empty()) return std::string();
  ErrorOr<std::string> encoded = Vis(name);
  if (!encoded.ok()) return encoded.error();
  std::string out(prefix);
  out.append(encoded.value());
  return out;
}

// "" for an id without a name: a manifest leaves the pair out, as the BSD
// mtree utility and bsdtar do, and a check finds the empty name.
ErrorOr<std::string> accountPair(std::string_view prefix, Account which, uint32_t id,
                                 const AccountFiles* files) {
  ErrorOr<std::optional<std::string>> name = accountName(which, id, files);
  if (!name.ok()) return name.error();
  if (!name.value()) return std::string();
  return namePair(prefix, *name.value());
}

// The statx attributes that are inode flags, and the flags they report:
// libarchive names the inode flags, not the statx bits.
struct FlagBit {
  uint64_t attribute;
  unsigned long inodeFlag;
};
constexpr FlagBit kFlagBits[] = {
    {STATX_ATTR_COMPRESSED, FS_COMPR_FL},  {STATX_ATTR_IMMUTABLE, FS_IMMUTABLE_FL},
    {STATX_ATTR_APPEND, FS_APPEND_FL},     {STATX_ATTR_NODUMP, FS_NODUMP_FL},
    {STATX_ATTR_ENCRYPTED, FS_ENCRYPT_FL},
#if defined(STATX_ATTR_VERITY) && defined(FS_VERITY_FL)
    {STATX_ATTR_VERITY, FS_VERITY_FL},
#endif
#if defined(STATX_ATTR_DAX) && defined(FS_DAX_FL)
    {STATX_ATTR_DAX, FS_DAX_FL},
#endif
};

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's text of the inode flags, "" when none of them has a name.
std::string flagsText(unsigned long inodeFlags) {
  std::unique_ptr<archive_entry, EntryFree> scratch(archive_entry_new());
  if (!scratch) throw std::bad_alloc();
  archive_entry_set_fflags(scratch.get(), inodeFlags, 0);
  const char* text = archive_entry_fflags_text(scratch.get());
  return text != nullptr ? text : "";
}

// The flags of the object itself; statx needs no open, so a device is never
// opened and an unreadable file still tells its flags.
ErrorOr<std::string> diskFlags(std::string_view path, const FileMeta& info) {
  const DiskStatus& d = *info.disk();
  const std::string at = d.dirFd == AT_FDCWD ? std::string(path) : info.name;
  struct statx stx;
  if (::statx(d.dirFd, at.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &stx) != 0)
    return Error::Sys("statx", path, errno);
  const uint64_t attributes = stx.stx_attributes & stx.stx_attributes_mask;
  unsigned long inodeFlags = 0;
  for (const FlagBit& bit : kFlagBits)
    if (attributes & bit.attribute) inodeFlags |= bit.inodeFlag;
  return inodeFlags == 0 ? std::string() : flagsText(inodeFlags);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Appends "xattr.<name>=<value>"; Vis leaves "=" alone, but the first "="
// must end the key part.
Error appendPair(std::string& out, std::string_view name, std::string_view value) {
  ErrorOr<std::string> encoded = Vis(name);
  if (!encoded.ok()) return encoded.error();
  if (!out.empty()) out.push_back(' ');
  out.append("xattr.");
  for (char c : encoded.value()) {
    if (c == '=')
      out.append("\\075");
    else
      out.push_back(c);
  }
  out.append("=").append(base64(value));
  return Error();
}

ErrorOr<std::string> diskXattrs(std::string_view path, const FileMeta& info) {
  const DiskStatus& d = *info.disk();
  const std::string shown(path);
  // The l- calls take no directory descriptor; its /proc name reaches the
  // directory without looking up any path above it.
  const std::string at =
      d.dirFd == AT_FDCWD ? shown : "/proc/self/fd/" + std::to_string(d.dirFd) + "/" + info.name;
  ErrorOr<std::vector<std::string>> names = xattr::List(at, shown);
  if (!names.ok()) return names.error();
  std::string out;
  for (const std::string& name : names.value()) {
    ErrorOr<std::string> value = xattr::Get(at, name, shown);
    // Removed since it was listed: it is simply not there.
    if (!value.ok() && value.error().errnum() == ENODATA) continue;
    if (!value.ok()) return value.error();
    if (Error err = appendPair(out, name, value.value()); !err.ok()) return err;
  }
  return out;
}

}  // namespace

ErrorOr<std::string> unameKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) return namePair("uname=", h->uname);
  return accountPair("uname=", Account::kUser, info.disk()->uid, info.disk()->accounts);
}

ErrorOr<std::string> gnameKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) return namePair("gname=", h->gname);
  return accountPair("gname=", Account::kGroup, info.disk()->gid, info.disk()->accounts);
}

ErrorOr<std::string> flagsKeywordFunc(std::string_view path, const FileMeta& info, Reader*) {
  std::string text;
  if (const ArchiveHeader* h = info.header()) {
    // The archive's own spelling, which may hold any bytes.
    ErrorOr<std::string> encoded = Vis(h->fflags);
    if (!encoded.ok()) return encoded.error();
    text = std::move(encoded).value();
  } else {
    ErrorOr<std::string> disk = diskFlags(path, info);
    if (!disk.ok()) return disk.error();
    text = std::move(disk).value();
  }
  return "flags=" + (text.empty() ? std::string("none") : text);
}

ErrorOr<std::string> xattrKeywordFunc(std::string_view path, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) {
    std::string out;
    for (const auto& [name, value] : h->xattrs)
      if (Error err = appendPair(out, name, value); !err.ok()) return err;
    return out;
  }
  return diskXattrs(path, info);
}

}  // namespace vellum
