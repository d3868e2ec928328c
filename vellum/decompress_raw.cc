// Data that is not an archive, compressed in a format that the tool has no
// decoder of its own for, decoded by libarchive's raw format.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <string>

#include "vellum/decompress.h"
#include "vellum/decompress_internal.h"

namespace vellum {
namespace {

constexpr size_t kChunk = 256 << 10;

// The format whose magic number the bytes begin with, or "" for none that
// libarchive is left to decode.
std::string_view rawFormat(std::string_view head) {
  if (head.starts_with("\x28\xb5\x2f\xfd")) return "zstd";
  if (head.starts_with("\x02\x21\x4c\x18")) return "lz4";  // the legacy format
  return "";
}

// The bytes taken for sniffing, then the rest of the input.
class ReplayReader : public Reader {
 public:
  ReplayReader(std::string head, Reader& rest) : head_(std::move(head)), rest_(rest) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      const size_t take = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  Reader& rest_;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive's raw format over input: one entry, the decoded data.
class RawReader : public Reader {
 public:
  RawReader(Reader& input, std::string_view format)
      : input_(input), format_(format), chunk_(new char[kChunk]) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (!a_) {
      if (Error err = open(); !err.ok()) return err_ = err;
    }
    const la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) return err_ = failure();
    return static_cast<size_t>(got);
  }

 private:
  Error open() {
    a_.reset(archive_read_new());
    if (!a_) return Error::Msg(format_ + ": cannot allocate a reader");
    // Only the filters that decode in-process, none that would start a
    // program.
    archive_read_support_filter_xz(a_.get());
    archive_read_support_filter_zstd(a_.get());
    archive_read_support_filter_lz4(a_.get());
    archive_read_support_format_raw(a_.get());
    archive_read_set_callback_data(a_.get(), this);
    archive_read_set_read_callback(a_.get(), &RawReader::readCallback);
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) return failure();
    archive_entry* ae = nullptr;
    if (archive_read_next_header(a_.get(), &ae) != ARCHIVE_OK) return failure();
    return Error();
  }

  static la_ssize_t readCallback(archive* a, void* ctx, const void** buffer) {
    auto* self = static_cast<RawReader*>(ctx);
    ErrorOr<size_t> n = self->input_.Read(self->chunk_.get(), kChunk);
    if (!n.ok()) {
      self->inputErr_ = n.error();
      archive_set_error(a, EIO, "%s", self->inputErr_.message().c_str());
      return -1;
    }
    *buffer = self->chunk_.get();
    return static_cast<la_ssize_t>(n.value());
  }

  // The input's own error, unchanged, or libarchive's, named by the format.
  Error failure() const {
    if (!inputErr_.ok()) return inputErr_;
    const char* text = archive_error_string(a_.get());
    return Error::Msg(format_ + ": " + (text != nullptr ? text : "invalid compressed data"));
  }

  Reader& input_;
  std::string format_;
  std::unique_ptr<char[]> chunk_;
  std::unique_ptr<archive, ArchiveFree> a_;
  Error inputErr_;
  Error err_;  // sticky: the first error returned
};

// Sniffs the input on the first Read and then reads through the decoder
// for it.
class PlainReader : public Reader {
 public:
  explicit PlainReader(Reader& input) : input_(input) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (!decoded_) {
      std::string head;
      bool skipped = false;
      if (Error err = decompress::ReadHead(input_, kSniffSize, head, &skipped); !err.ok())
        return err_ = err;
      const std::string_view format = rawFormat(head);
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()),
                                           head.size());
      if (skipped && !head.empty() && !decompress::IsZstdStart(bytes) &&
          !decompress::IsLz4Start(bytes)) {
        return err_ = Error::Msg("skippable frame: not followed by a zstd or lz4 frame");
      }
      replay_ = std::make_unique<ReplayReader>(std::move(head), input_);
      if (format.empty()) {
        decoded_ = NewDecompressingReader(*replay_);
      } else {
        decoded_ = std::make_unique<RawReader>(*replay_, format);
      }
    }
    return decoded_->Read(buf, n);
  }

 private:
  static constexpr size_t kSniffSize = 6;
  Reader& input_;
  Error err_;  // sticky: a failure to read the head
  std::unique_ptr<ReplayReader> replay_;
  std::unique_ptr<Reader> decoded_;  // last: it reads from replay_
};

}  // namespace

std::unique_ptr<Reader> NewPlainReader(Reader& input) {
  return std::make_unique<PlainReader>(input);
}

}  // namespace vellum
