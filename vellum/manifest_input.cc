#include "vellum/manifest_input.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "vellum/decompress.h"
#include "vellum/utf8_internal.h"

namespace vellum {
namespace {

constexpr size_t kHeadSize = 64 << 10;

// The line feeds in s, eight bytes at a time: the count runs over every
// byte a manifest has.
int64_t lineFeeds(std::string_view s) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t kFeeds = 0x0a0a0a0a0a0a0a0aULL;
  int64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w ^ kFeeds;  // a zero byte where a line feed was
    // The high bit of each byte that is zero, and no other bit; the bits
    // are summed by a multiplication, since a popcount instruction may be
    // missing from the target and its library stand-in is slow.
    const uint64_t high = ~(((x & kLow7) + kLow7) | x | kLow7);
    n += static_cast<int64_t>(((high >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

bool isTextByte(unsigned char c) {
  return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r' || c == '\n';
}

class ManifestReader : public Reader {
 public:
  ManifestReader(Reader& input, std::string name)
      : plain_(NewPlainReader(input)), name_(std::move(name)) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (!started_) {
      if (Error err = start(); !err.ok()) return err_ = err;
    }
    if (headPos_ < head_.size()) {
      const size_t take = std::min(n, head_.size() - headPos_);
      std::memcpy(buf, head_.data() + headPos_, take);
      headPos_ += take;
      if (headPos_ == head_.size()) head_ = std::string();
      return take;
    }
    ErrorOr<size_t> got = plain_->Read(buf, n);
    if (!got.ok()) return err_ = got.error();
    const std::string_view chunk(buf, got.value());
    if (const void* nul = std::memchr(chunk.data(), '\0', chunk.size())) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - chunk.data());
      return err_ = binary(lines_ + 1 + lineFeeds(chunk.substr(0, at)));
    }
    lines_ += lineFeeds(chunk);
    return got;
  }

 private:
  // Reads the first 64 KiB (or all there is) and judges them.
  Error start() {
    started_ = true;
    head_.resize(kHeadSize);
    size_t have = 0;
    while (have < kHeadSize) {
      ErrorOr<size_t> got = plain_->Read(head_.data() + have, kHeadSize - have);
      if (!got.ok()) return got.error();
      if (got.value() == 0) break;
      have += got.value();
    }
    head_.resize(have);
    if (const int64_t line = BinaryDataLine(head_); line != 0) return binary(line);
    lines_ = lineFeeds(head_);
    return Error();
  }

  Error binary(int64_t line) const {
    return Error::Msg(name_ + ": not a manifest (binary data at line " + std::to_string(line) +
                      ")");
  }

  std::unique_ptr<Reader> plain_;
  std::string name_;
  bool started_ = false;
  std::string head_;  // the bytes judged first, until they are read
  size_t headPos_ = 0;
  int64_t lines_ = 0;  // the line feeds in the bytes given out (or judged)
  Error err_;          // sticky: the first error returned
};

}  // namespace

int64_t BinaryDataLine(std::string_view head) {
  size_t other = 0;            // bytes that are no text
  size_t first = head.size();  // where the first of them is
  for (size_t i = 0; i < head.size();) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == 0) {
      first = i;
      other = head.size();  // one NUL decides
      break;
    }
    if (isTextByte(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune r = decodeRune(head.substr(i));
      if (r.width > 0) {
        i += r.width;
        continue;
      }
    }
    if (other++ == 0) first = i;
    ++i;
  }
  if (other == 0 || other * 3 <= head.size()) return 0;
  return 1 + lineFeeds(head.substr(0, first));
}

std::unique_ptr<Reader> NewManifestReader(Reader& input, std::string name) {
  return std::make_unique<ManifestReader>(input, std::move(name));
}

}  // namespace vellum
