/*
 * Recognises gzip, bzip2, lz4 and xz by their first bytes and decodes them on a second thread;
 * other input, zstd included, passes through as it is. The first Read of DecompressingReader calls
 * ReadHead and sniff, then starts decode if a decoder is needed. From then on only that thread
 * reads the input: Source buffers it, the decoder writes through QueueSink, and full blocks travel
 * through BlockQueue to Read, which copies them out and gives them back. The queue is the state
 * both threads share, under its mutex. Errors travel the same way, behind the data already queued.
 */
#include "vellum/decompress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vellum/decompress_internal.h"

namespace vellum {
namespace decompress {

// head holds the bytes already taken from input, so the decoder sees the stream from its first
// byte. It must fit in kSize.
Source::Source(Reader& input, std::string_view head, Sink& sink)
    : input_(input), sink_(sink), buf_(new uint8_t[kSize]) {
  std::memcpy(buf_.get(), head.data(), head.size());
  end_ = head.size();
}

// Adds input behind the unread bytes; false means the end, which is remembered. The unread bytes
// move to the front first, so pointers into the buffer from before the call no longer hold.
ErrorOr<bool> Source::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // With no room left, Read would be asked for 0 bytes, and its 0 would pass for the end of the
  // input.
  if (end_ == kSize) return Error::Msg("decompress: look-ahead beyond the input buffer");
  // The read may block, on a pipe for instance, so what is already decoded goes to the reader
  // first. This is also where a decoder busy with input notices a stop request.
  if (Error err = sink_.Flush(); !err.ok()) return err;
  ErrorOr<size_t> got = input_.Read(reinterpret_cast<char*>(buf_.get() + end_), kSize - end_);
  if (!got.ok()) return got.error();
  if (got.value() == 0) {
    eof_ = true;
    return false;
  }
  end_ += got.value();
  return true;
}

// False means that the input ended with fewer than n bytes unread; those stay available. An n
// above kSize ends in Fill's error once the buffer is full.
ErrorOr<bool> Source::Ensure(size_t n) {
  while (end_ - pos_ < n) {
    ErrorOr<bool> more = Fill();
    if (!more.ok()) return more.error();
    if (!more.value()) return false;
  }
  return true;
}

// Meeting the end only sets eof, so the decoder gets one more turn to give out what it holds.
// Asking again after that means the data was cut off.
Error ReadMore(Source& in, bool& eof, std::string_view format) {
  if (eof) return Error::Msg(std::string(format) + ": unexpected end of data");
  ErrorOr<bool> more = in.Fill();
  if (!more.ok()) return more.error();
  eof = !more.value();
  return Error();
}

// Unlike ReadMore, the end is no error here; the caller sees it in eof.
Error FillWhenEmpty(Source& in, bool& eof) {
  if (!in.Avail().empty() || eof) return Error();
  ErrorOr<bool> more = in.Fill();
  if (!more.ok()) return more.error();
  eof = !more.value();
  return Error();
}

// True at the start of another member, false at a proper end, with nothing or only zeros left;
// anything else is an error.
ErrorOr<bool> NextMember(Source& in, size_t magicSize, StartTest isStart, std::string_view format,
                         std::string_view member) {
  ErrorOr<bool> any = in.Ensure(1);
  if (!any.ok() || !any.value()) return any;
  auto garbage = [&] {
    return Error::Msg(std::string(format) + ": trailing garbage after the last " +
                      std::string(member));
  };
  if (in.Avail()[0] == 0) {
    // Padding, as written by tape tools: zeros must run to the end.
    for (;;) {
      std::span<const uint8_t> bytes = in.Avail();
      if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) {
        return garbage();
      }
      // Dropped before the next Fill, so that padding may be longer than the buffer.
      in.Consume(bytes.size());
      ErrorOr<bool> more = in.Fill();
      if (!more.ok()) return more.error();
      if (!more.value()) return false;
    }
  }
  // Too few bytes are no error yet: isStart checks the size itself, so a short tail is reported as
  // garbage.
  if (ErrorOr<bool> full = in.Ensure(magicSize); !full.ok()) return full.error();
  if (!isStart(in.Avail())) return garbage();
  return true;
}

bool IsGzipStart(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == 0x1f && b[1] == 0x8b && b[2] == 8;
}

bool IsBzip2Start(std::span<const uint8_t> b) {
  // "BZh", the block size, then a block's or the stream end's magic.
  static constexpr uint8_t kBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static constexpr uint8_t kEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  // Four header bytes and six of magic. An empty bzip2 stream has the end magic right after its
  // header, so both must be accepted.
  return b.size() >= 10 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' &&
         b[3] <= '9' &&
         (std::memcmp(b.data() + 4, kBlock, 6) == 0 || std::memcmp(b.data() + 4, kEnd, 6) == 0);
}

bool IsLz4Start(std::span<const uint8_t> b) {
  // A frame (0x184D2204) or a skippable frame (0x184D2A50 to 0x184D2A5F),
  // little-endian. The legacy format is left to libarchive.
  if (b.size() < 4 || b[2] != 0x4d || b[3] != 0x18) return false;
  // On disk a frame starts 04 22 4d 18. The mask accepts the sixteen first bytes 50 to 5f of
  // skippable frames.
  return (b[0] == 0x04 && b[1] == 0x22) || ((b[0] & 0xf0) == 0x50 && b[1] == 0x2a);
}

bool IsXzStart(std::span<const uint8_t> b) {
  static constexpr uint8_t kMagic[] = {0xfd, '7', 'z', 'X', 'Z', 0};
  return b.size() >= 6 && std::memcmp(b.data(), kMagic, 6) == 0;
}

bool IsZstdStart(std::span<const uint8_t> b) {
  return b.size() >= 4 && b[0] == 0x28 && b[1] == 0xb5 && b[2] == 0x2f && b[3] == 0xfd;
}

bool IsSkippableFrame(std::span<const uint8_t> b) {
  return b.size() >= 4 && (b[0] & 0xf0) == 0x50 && b[1] == 0x2a && b[2] == 0x4d && b[3] == 0x18;
}

// Leaves in head the first bytes that follow any leading skippable frames, max(n, 8) of them or
// fewer if the input ends. Nothing beyond head is taken from input, so the caller can carry on
// reading there.
Error ReadHead(Reader& input, size_t n, std::string& head, bool* skipped) {
  *skipped = false;
  head.clear();
  const auto bytes = [&] {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  };
  // Reads until head holds want bytes or the input ends.
  const auto fill = [&](size_t want) -> Error {
    char tmp[16];
    while (head.size() < want) {
      ErrorOr<size_t> got = input.Read(tmp, std::min(sizeof tmp, want - head.size()));
      if (!got.ok()) return got.error();
      if (got.value() == 0) break;
      head.append(tmp, got.value());
    }
    return Error();
  };
  const Error cut = Error::Msg("skippable frame: unexpected end of data");
  std::unique_ptr<char[]> drop;
  constexpr size_t kHeader = 8;
  constexpr size_t kDropSize = 64 << 10;
  for (;;) {
    if (Error err = fill(std::max(n, kHeader)); !err.ok()) return err;
    if (!IsSkippableFrame(bytes())) return Error();
    if (head.size() < kHeader) return cut;
    *skipped = true;
    // Widened before shifting: a byte promoted to int and shifted by 24 could reach the sign bit.
    const uint64_t size = uint64_t{bytes()[4]} | uint64_t{bytes()[5]} << 8 |
                          uint64_t{bytes()[6]} << 16 | uint64_t{bytes()[7]} << 24;
    // The whole frame is in head already. With 10 bytes read and size 2, all 10 are erased and the
    // loop fills head again.
    if (head.size() - kHeader >= size) {
      head.erase(0, kHeader + size);
      continue;
    }
    // With 10 bytes read and size 100, two content bytes are in head, so 98 are still to be read
    // and dropped.
    uint64_t left = size - (head.size() - kHeader);
    head.clear();
    if (!drop) drop.reset(new char[kDropSize]);
    while (left > 0) {
      ErrorOr<size_t> got = input.Read(drop.get(), std::min<uint64_t>(left, kDropSize));
      if (!got.ok()) return got.error();
      if (got.value() == 0) return cut;
      left -= got.value();
    }
  }
}

namespace {

// Four blocks of 1 MiB bound how far the decoder can run ahead of the reader.
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kBlocks = 4;

// The fixed set of output blocks, passed between the decoder thread (which
// fills free blocks) and the reading side (which empties full ones), in
// order. The decoder waits with its stop token, so that the reader's
// destruction ends a decoder waiting for a free block.
class BlockQueue {
 public:
  struct Block {
    std::unique_ptr<char[]> data{new char[kBlockSize]};
    size_t size = 0;
  };

  // The lists hold pointers into blocks_, which must therefore never be resized.
  BlockQueue() : blocks_(kBlocks) {
    for (Block& b : blocks_) free_.push_back(&b);
  }

  // A free block, or nullptr once stop is requested.
  Block* AcquireFree(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The wait returns the predicate's value, so a block that is free is handed out even after a
    // stop request; the next Flush then ends the decoder.
    if (!changed_.wait(lock, stop, [&] { return !free_.empty(); })) return nullptr;
    Block* b = free_.front();
    free_.pop_front();
    b->size = 0;
    return b;
  }
  void PushFull(Block* b) {
    std::lock_guard lock(mu_);
    full_.push_back(b);
    // Both sides wait on the one condition variable, so all waiters are woken and each tests its
    // own condition.
    changed_.notify_all();
  }
  // Ends the data: err, or the end when err is ok.
  void Finish(Error err) {
    std::lock_guard lock(mu_);
    done_ = true;
    err_ = std::move(err);
    changed_.notify_all();
  }

  // The next full block, or nullptr at the end, with *err set to how it ended.
  Block* PopFull(Error* err) {
    std::unique_lock lock(mu_);
    // Full blocks come before done_, so the data queued ahead of an error is still delivered.
    // done_ stays set, and later calls get the same end again.
    changed_.wait(lock, [&] { return !full_.empty() || done_; });
    if (full_.empty()) {
      *err = err_;
      return nullptr;
    }
    Block* b = full_.front();
    full_.pop_front();
    return b;
  }
  void Release(Block* b) {
    std::lock_guard lock(mu_);
    free_.push_back(b);
    changed_.notify_all();
  }

 private:
  std::vector<Block> blocks_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Block*> free_;
  std::deque<Block*> full_;
  bool done_ = false;
  Error err_;
};

// The decoder thread's Sink over the queue.
class QueueSink : public Sink {
 public:
  QueueSink(BlockQueue& queue, std::stop_token stop) : queue_(queue), stop_(std::move(stop)) {}
  ~QueueSink() override {
    if (block_ != nullptr) queue_.Release(block_);
  }

  // The span is never empty, because Commit hands a block over as soon as it is full.
  ErrorOr<std::span<char>> Space() override {
    if (block_ == nullptr) {
      block_ = queue_.AcquireFree(stop_);
      if (block_ == nullptr) return Error::ClosedPipe();
    }
    return std::span<char>(block_->data.get() + block_->size, kBlockSize - block_->size);
  }
  // Must follow a Space call, with n no larger than the span it gave.
  void Commit(size_t n) override {
    block_->size += n;
    if (block_->size == kBlockSize) {
      queue_.PushFull(block_);
      block_ = nullptr;
    }
  }
  Error Flush() override {
    if (stop_.stop_requested()) return Error::ClosedPipe();
    // An empty block is kept for the next Space instead of being sent.
    if (block_ != nullptr && block_->size > 0) {
      queue_.PushFull(block_);
      block_ = nullptr;
    }
    return Error();
  }

 private:
  BlockQueue& queue_;
  std::stop_token stop_;
  BlockQueue::Block* block_ = nullptr;
};

enum class Format { kPlain, kGzip, kBzip2, kLz4, kXz };

Format sniff(std::span<const uint8_t> head) {
  if (IsGzipStart(head)) return Format::kGzip;
  if (IsBzip2Start(head)) return Format::kBzip2;
  if (IsLz4Start(head)) return Format::kLz4;
  if (IsXzStart(head)) return Format::kXz;
  return Format::kPlain;
}

class DecompressingReader : public Reader {
 public:
  explicit DecompressingReader(Reader& input) : input_(input) {}
  // The decoder may be waiting for a free block, so the stop request must come before the join. If
  // it is inside input_.Read, the join lasts until that call returns.
  ~DecompressingReader() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (block_ != nullptr) queue_.Release(block_);
  }

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    // Answered before start, so a zero-length read touches neither the input nor the queue.
    if (n == 0) return size_t{0};
    if (!started_) {
      if (Error err = start(); !err.ok()) {
        err_ = err;
        return err;
      }
    }
    if (format_ == Format::kPlain) return readPlain(buf, n);
    return readDecoded(buf, n);
  }

 private:
  // The longest test, IsBzip2Start, needs ten bytes.
  static constexpr size_t kSniffSize = 10;

  // Reads the magic number and starts the decoder for it.
  Error start() {
    bool skipped = false;
    if (Error err = ReadHead(input_, kSniffSize, head_, &skipped); !err.ok()) return err;
    started_ = true;
    const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(head_.data()),
                                        head_.size());
    // ReadHead has dropped leading skippable frames, so IsLz4Start can match only a real frame
    // here. Input made up of skippable frames alone leaves head empty and reads as plain, empty
    // data.
    format_ = sniff(head);
    // Only zstd and lz4 know skippable frames; zstd is left to libarchive.
    if (skipped && !head.empty() && format_ != Format::kLz4 && !IsZstdStart(head)) {
      return Error::Msg("skippable frame: not followed by a zstd or lz4 frame");
    }
    if (format_ == Format::kPlain) return Error();
    thread_ = std::jthread([this](std::stop_token stop) { decode(std::move(stop)); });
    return Error();
  }

  // The decoder thread.
  void decode(std::stop_token stop) {
    Error err;
    {
      QueueSink sink(queue_, stop);
      Source in(input_, head_, sink);
      switch (format_) {
        case Format::kGzip:
          err = DecodeGzip(in, sink);
          break;
        case Format::kBzip2:
          err = DecodeBzip2(in, sink);
          break;
        case Format::kLz4:
          err = DecodeLz4(in, sink);
          break;
        case Format::kXz:
          err = DecodeXz(in, sink);
          break;
        case Format::kPlain:
          break;
      }
      // Sends the last, partly filled block; it must come before Finish, after which the reader
      // takes an empty queue for the end.
      if (err.ok()) err = sink.Flush();
    }
    queue_.Finish(std::move(err));
  }

  ErrorOr<size_t> readPlain(char* buf, size_t n) {
    // The sniffed bytes were taken from the input and must be given out first: with ten of them
    // and n = 4, the calls return 4, 4 and 2 before input_ is read again.
    if (headPos_ < head_.size()) {
      size_t take = std::min(n, head_.size() - headPos_);
      std::memcpy(buf, head_.data() + headPos_, take);
      headPos_ += take;
      return take;
    }
    ErrorOr<size_t> got = input_.Read(buf, n);
    if (!got.ok()) err_ = got.error();
    return got;
  }

  ErrorOr<size_t> readDecoded(char* buf, size_t n) {
    while (block_ == nullptr || blockPos_ == block_->size) {
      // Given back before waiting for the next one, so that the decoder has a block to fill.
      if (block_ != nullptr) queue_.Release(block_);
      blockPos_ = 0;
      Error end;
      block_ = queue_.PopFull(&end);
      if (block_ == nullptr) {
        // At a proper end err_ stays ok, and a later Read asks the queue again and gets 0 once
        // more.
        err_ = end;
        if (!end.ok()) return end;
        return size_t{0};
      }
    }
    size_t take = std::min(n, block_->size - blockPos_);
    std::memcpy(buf, block_->data.get() + blockPos_, take);
    blockPos_ += take;
    return take;
  }

  Reader& input_;
  bool started_ = false;
  Format format_ = Format::kPlain;
  std::string head_;  // the bytes read for sniffing
  size_t headPos_ = 0;
  Error err_;  // sticky: the first error returned
  BlockQueue queue_;
  BlockQueue::Block* block_ = nullptr;  // the block being read
  size_t blockPos_ = 0;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace
}  // namespace decompress

// The reader keeps a reference to input, which must outlive it. Nothing is read until the first
// Read.
std::unique_ptr<Reader> NewDecompressingReader(Reader& input) {
  return std::make_unique<decompress::DecompressingReader>(input);
}

}  // namespace vellum
