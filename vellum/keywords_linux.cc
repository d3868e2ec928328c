// The evaluators that ask the system about a file on disk beyond its lstat
// record: the user database (uname) and extended attributes (xattr).
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vellum/keywords_internal.h"
#include "vellum/xattr/xattr.h"

namespace vellum {
namespace {

// The login name of uid, growing the buffer while getpwuid_r asks for more.
ErrorOr<std::string> loginName(uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Some name services report a missing account as ENOENT or ESRCH.
    if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH))
      return Error::Msg("user: unknown userid " + std::to_string(uid));
    if (rc != 0)
      return Error::Msg("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
    return std::string(found->pw_name);
  }
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void appendPair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append("xattr.").append(name).append("=").append(base64(value));
}

ErrorOr<std::string> diskXattrs(const std::string& path) {
  ErrorOr<std::vector<std::string>> names = xattr::List(path);
  if (!names.ok()) return names.error();
  std::string out;
  for (const std::string& name : names.value()) {
    ErrorOr<std::string> value = xattr::Get(path, name);
    if (!value.ok()) return value.error();
    appendPair(out, name, value.value());
  }
  return out;
}

}  // namespace

ErrorOr<std::string> unameKeywordFunc(std::string_view, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) return "uname=" + h->uname;
  ErrorOr<std::string> name = loginName(info.disk()->uid);
  if (!name.ok()) return name.error();
  return "uname=" + name.value();
}

ErrorOr<std::string> xattrKeywordFunc(std::string_view path, const FileMeta& info, Reader*) {
  if (const ArchiveHeader* h = info.header()) {
    std::string out;
    for (const auto& [name, value] : h->xattrs) appendPair(out, name, value);
    return out;
  }
  return diskXattrs(std::string(path));
}

}  // namespace vellum
