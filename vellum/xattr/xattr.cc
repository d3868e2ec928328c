#include "vellum/xattr/xattr.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace vellum::xattr {

ErrorOr<std::vector<std::string>> List(const std::string& path) {
  std::array<char, kBufferSize> buf;
  ssize_t n = ::listxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::Errno(errno);
  std::string_view names(buf.data(), static_cast<size_t>(n));
  while (!names.empty() && names.back() == '\0') names.remove_suffix(1);
  std::vector<std::string> out;
  if (names.empty()) return out;
  for (;;) {
    size_t nul = names.find('\0');
    out.emplace_back(names.substr(0, nul));
    if (nul == std::string_view::npos) break;
    names.remove_prefix(nul + 1);
  }
  return out;
}

ErrorOr<std::string> Get(const std::string& path, const std::string& name) {
  std::array<char, kBufferSize> buf;
  ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::Errno(errno);
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace vellum::xattr
