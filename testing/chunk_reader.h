// A Reader over bytes in memory that gives at most a fixed number of them
// per call, for tests of code that must not care how its input is cut.
// Header-only, so that the fuzz targets can use it without the test
// libraries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum::testing {

class ChunkReader : public Reader {
 public:
  // Gives data chunk bytes at a time (chunk > 0); once all are given, every
  // further read fails with failure, or gives 0 when failure is ok.
  ChunkReader(std::string data, size_t chunk, Error failure = Error())
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min({n, chunk_, data_.size() - pos_});
    if (take == 0 && pos_ == data_.size() && !failure_.ok()) return failure_;
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  Error failure_;
};

}  // namespace vellum::testing
