// EntriesAhead against SpecReader, ahead and not, and its ending while the
// parsing thread waits on a full window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vellum/entries_ahead_internal.h"
#include "vellum/io.h"
#include "vellum/parse.h"
#include "vellum/read_ahead_internal.h"

namespace vellum {
namespace {

using namespace std::chrono_literals;

// A manifest of about n lines: files in nested directories, with "/set"
// lines and ".." that close them, so that Opened and Parent matter.
std::string manifestOf(size_t n) {
  std::string text = "#mtree\n/set type=file uid=0\n. type=dir\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string num = std::to_string(i);
    if (i % 97 == 0) {
      text += "d" + num + " type=dir mode=0755\n";
    } else if (i % 97 == 96) {
      text += "..\n";
    } else if (i % 500 == 0) {
      text += "/set mode=0644\n";
    } else {
      text += "    f" + num + " size=" + num + "\n";
    }
  }
  return text;
}

struct Got {
  std::string line;
  int64_t pos;
  int64_t parent;  // the parent's Pos, -1 for none
  bool opened;
  bool operator==(const Got&) const = default;
};

Got got(const Entry& e, bool opened) {
  return {e.String(), e.Pos, e.Parent ? e.Parent->Pos : -1, opened};
}

// What SpecReader gives of r, and the error that ended it.
std::pair<std::vector<Got>, Error> reference(Reader& r) {
  SpecReader lines(r);
  std::vector<Got> out;
  std::vector<std::unique_ptr<Entry>> keep;  // Parent links stay valid
  for (;;) {
    ErrorOr<std::unique_ptr<Entry>> e = lines.Next();
    if (!e.ok()) return {std::move(out), e.error()};
    if (!e.value()) return {std::move(out), Error()};
    out.push_back(got(*e.value(), lines.Opened()));
    keep.push_back(std::move(e).value());
  }
}

// What EntriesAhead gives of r, handing back each entry that opens no
// directory (to the parsing thread when ahead), and the error that ended it.
std::pair<std::vector<Got>, Error> ahead(Reader& r, bool isAhead) {
  EntriesAhead lines(r, isAhead);
  std::vector<Got> out;
  std::vector<std::unique_ptr<Entry>> open;
  std::vector<std::unique_ptr<Entry>> spent;
  for (;;) {
    bool opened = false;
    ErrorOr<std::unique_ptr<Entry>> e = lines.Next(opened);
    if (!e.ok()) {
      // The error stays.
      bool again = false;
      EXPECT_EQ(lines.Next(again).error().message(), e.error().message());
      return {std::move(out), e.error()};
    }
    if (!e.value()) return {std::move(out), Error()};
    out.push_back(got(*e.value(), opened));
    if (opened) {
      open.push_back(std::move(e).value());
    } else {
      spent.push_back(std::move(e).value());
      if (spent.size() == 100) {
        lines.Recycle(spent);
        // Not ahead, the entries stay with the caller.
        const size_t kept =
            std::count_if(spent.begin(), spent.end(), [](auto& p) { return p != nullptr; });
        EXPECT_EQ(kept, isAhead ? 0u : 100u);
        spent.clear();
      }
    }
  }
}

// Gives its text in reads of at most 4 KiB, then fails.
class FailingReader : public Reader {
 public:
  explicit FailingReader(std::string_view text) : text_(text) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (text_.empty()) return Error::Msg("read manifest: device gone");
    n = std::min({n, text_.size(), size_t{4096}});
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

TEST(EntriesAhead, GivesWhatSpecReaderGivesInOrder) {
  // Empty, under one batch, and several batches and a window's worth.
  for (size_t n : {size_t{0}, size_t{10}, EntriesAhead::kBatch * EntriesAhead::kBatchesAhead * 3}) {
    const std::string text = manifestOf(n);
    StringReader want(text);
    const auto [wantLines, wantErr] = reference(want);
    ASSERT_TRUE(wantErr.ok());
    for (bool isAhead : {false, true}) {
      StringReader r(text);
      const auto [lines, err] = ahead(r, isAhead);
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(lines == wantLines) << n << " lines, ahead " << isAhead;
    }
  }
}

TEST(EntriesAhead, AReadErrorComesAfterTheEntriesBeforeIt) {
  // The failure lands after the third batch has begun.
  const std::string text = manifestOf(EntriesAhead::kBatch * 2 + 100);
  FailingReader want(text);
  const auto [wantLines, wantErr] = reference(want);
  ASSERT_EQ(wantErr.message(), "read manifest: device gone");
  ASSERT_GT(wantLines.size(), EntriesAhead::kBatch * 2);
  for (bool isAhead : {false, true}) {
    FailingReader r(text);
    const auto [lines, err] = ahead(r, isAhead);
    EXPECT_EQ(err.message(), wantErr.message()) << "ahead " << isAhead;
    EXPECT_TRUE(lines == wantLines) << "ahead " << isAhead;
  }
}

// The parsing thread pauses where it has found the window full and has not
// yet blocked: a stop requested there must still wake it.
std::atomic<bool> pausing{false};
void pauseWhenFull() {
  pausing = true;
  std::this_thread::sleep_for(150ms);
  pausing = false;
}

TEST(EntriesAhead, EndsWhenDestroyedAsTheParserFindsTheWindowFull) {
  // More entries than the window and the batch being made hold, so that the
  // parser waits for room.
  const std::string text = manifestOf(EntriesAhead::kBatch * (EntriesAhead::kBatchesAhead + 4));
  StringReader r(text);
  readAheadTestHooks.windowFull = pauseWhenFull;
  auto lines = std::make_unique<EntriesAhead>(r, true);
  bool opened = false;
  ErrorOr<std::unique_ptr<Entry>> first = lines->Next(opened);
  ASSERT_TRUE(first.ok() && first.value());

  // The pause holds the stage's lock, so one seen now began after the batch
  // was taken, with the window full again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pausing) {
    if (std::chrono::steady_clock::now() > deadline) {
      readAheadTestHooks = {};
      FAIL() << "the parser never found the window full";
    }
    std::this_thread::sleep_for(1ms);
  }
  std::promise<void> destroyed;
  std::future<void> ended = destroyed.get_future();
  std::thread destroy([&] {
    lines.reset();
    destroyed.set_value();
  });
  if (ended.wait_for(10s) != std::future_status::ready) {
    // The destructor waits for a thread that will never wake; nothing can
    // end the test cleanly.
    std::fprintf(stderr, "EntriesAhead: destroyed while the window was full, not ended in 10 s\n");
    std::fflush(stderr);
    std::quick_exit(1);
  }
  destroy.join();
  readAheadTestHooks = {};
}

}  // namespace
}  // namespace vellum
