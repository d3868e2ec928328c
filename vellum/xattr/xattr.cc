#include "vellum/xattr/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace vellum::xattr {
namespace {

// Reads what call(buf, size) writes: first its size (size 0), then the
// bytes; an ERANGE means the data grew in between, so it is asked again.
template <typename Call>
ErrorOr<std::string> readSized(Call call, const char* callName, std::string_view shownPath) {
  for (;;) {
    const ssize_t need = call(nullptr, 0);
    if (need < 0) return Error::Sys(callName, shownPath, errno);
    std::string buf(static_cast<size_t>(need), '\0');
    if (need == 0) return buf;
    const ssize_t n = call(buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return Error::Sys(callName, shownPath, errno);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace

ErrorOr<std::vector<std::string>> List(const std::string& path, std::string_view shownPath) {
  ErrorOr<std::string> list =
      readSized([&](char* buf, size_t size) { return ::llistxattr(path.c_str(), buf, size); },
                "llistxattr", shownPath);
  std::vector<std::string> out;
  if (!list.ok()) {
    const int err = list.error().errnum();
    if (err == ENOTSUP || err == EOPNOTSUPP) return out;
    return list.error();
  }
  // NUL-terminated names, one after the other.
  std::string_view names = list.value();
  while (!names.empty()) {
    const size_t nul = names.find('\0');
    if (nul != 0) out.emplace_back(names.substr(0, nul));
    if (nul == std::string_view::npos) break;
    names.remove_prefix(nul + 1);
  }
  return out;
}

ErrorOr<std::string> Get(const std::string& path, const std::string& name,
                         std::string_view shownPath) {
  return readSized(
      [&](char* buf, size_t size) { return ::lgetxattr(path.c_str(), name.c_str(), buf, size); },
      "lgetxattr", shownPath);
}

}  // namespace vellum::xattr
