// Template bodies of io.h.
#pragma once

#include <memory>

namespace vellum {

template <typename Sink>
Error ReadAll(Reader& r, Sink&& sink, size_t buffer_size) {
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  for (;;) {
    ErrorOr<size_t> n = r.Read(buf.get(), buffer_size);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return Error();
    // The view points into the one buffer, which the next Read overwrites, so a sink must copy
    // what it wants to keep.
    if (Error err = sink(std::string_view(buf.get(), n.value())); !err.ok()) return err;
  }
}

}  // namespace vellum
