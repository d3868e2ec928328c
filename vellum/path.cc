#include "vellum/path.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vellum {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // out[0, floor) can never be removed by "..": the root "/" or a run of
  // leading ".." elements of a relative path.
  size_t floor = 0;
  size_t r = 0;
  if (rooted) {
    out.push_back('/');
    r = floor = 1;
  }
  while (r < n) {
    const bool endsAt1 = r + 1 == n || p[r + 1] == '/';
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && endsAt1) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        // Drop the last element and the "/" before it.
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  const size_t most = std::min(a.size(), b.size());
  size_t i = 0;
  // Long fronts (the paths of a deep tree) a block at a time, then eight
  // bytes at a time, then the rest one by one.
  constexpr size_t kBlock = 256;
  for (; i + kBlock <= most; i += kBlock) {
    if (std::memcmp(a.data() + i, b.data() + i, kBlock) != 0) break;
  }
  for (; i + 8 <= most; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < most && a[i] == b[i]) ++i;
  return i;
}

bool IsPlainElement(std::string_view p) {
  return !p.empty() && p != "." && p != ".." && p.find('/') == std::string_view::npos;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

}  // namespace vellum
