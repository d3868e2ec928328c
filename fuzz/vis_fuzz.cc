// Checks that decoding an encoded name gives the name back, that the encoding
// is a clean token, that the C-string routines agree with Vis and Unvis, and
// that decoding arbitrary text never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/vis.h"

namespace {

bool isClean(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '#' || c == '*' || c == '?' || c == '[') return false;
  }
  return true;
}

void checkDecoder(std::string_view input) {
  vellum::ErrorOr<std::string> decoded = vellum::Unvis(input);
  const std::string text(input.substr(0, input.find('\0')));
  std::vector<char> dst(text.size() + 1);
  const int length = vellum::strunvis(dst.data(), text.c_str());
  if ((length < 0) != !decoded.ok()) std::abort();
  if (length >= 0 && std::string(dst.data()) != decoded.value()) std::abort();
}

void checkRoundTrip(std::string_view input) {
  const std::string name(input.substr(0, input.find('\0')));
  vellum::ErrorOr<std::string> encoded = vellum::Vis(name);
  if (!encoded.ok() || !isClean(encoded.value())) std::abort();

  std::vector<char> dst(4 * name.size() + 1);
  const int length = vellum::strvis(dst.data(), name.c_str(), vellum::kVisNameOptions);
  if (std::string_view(dst.data(), static_cast<size_t>(length)) != encoded.value()) std::abort();

  vellum::ErrorOr<std::string> decoded = vellum::Unvis(encoded.value());
  if (!decoded.ok() || decoded.value() != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecoder(input);
  checkRoundTrip(input);
  return 0;
}
