// Error values and ErrorOr<T>.
//
// Every fallible operation of the library returns an Error (empty on success)
// or an ErrorOr<T> (a value or an Error). An Error carries the text that the
// tool prints as a diagnostic: the system's own message text, or for a failed
// system call "call path: strerror". Errors cost nothing on success.
//
// The validation outcome is called Result (check.h); the value-or-error
// template is therefore named ErrorOr.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vellum {

class [[nodiscard]] Error {
 public:
  // Which kind of error this is; most callers only ask ok().
  enum class Code {
    kNone,       // success
    kMessage,    // a message of the system's own
    kSystem,     // a failed system call; errnum() tells which
    kClosedPipe  // an in-memory pipe whose read end was closed
  };

  Error() = default;  // success

  // An error with the given text.
  static Error Msg(std::string text) { return Error(Code::kMessage, std::move(text), 0); }
  // "call path: strerror(errnum)", e.g. "lstat /srv/x: No such file or directory".
  static Error Sys(std::string_view call, std::string_view path, int errnum) {
    std::string text;
    text.reserve(call.size() + path.size() + 40);
    text.append(call).append(" ").append(path).append(": ").append(std::strerror(errnum));
    return Error(Code::kSystem, std::move(text), errnum);
  }
  // The bare strerror text of errnum (for calls whose errors name no path).
  static Error Errno(int errnum) { return Error(Code::kSystem, std::strerror(errnum), errnum); }
  // Reading from or writing to a pipe whose read end is closed.
  static Error ClosedPipe() {
    return Error(Code::kClosedPipe, "io: read/write on closed pipe", 0);
  }

  bool ok() const { return code_ == Code::kNone; }
  Code code() const { return code_; }
  int errnum() const { return errnum_; }
  const std::string& message() const { return message_; }

 private:
  Error(Code code, std::string message, int errnum)
      : code_(code), errnum_(errnum), message_(std::move(message)) {}

  Code code_ = Code::kNone;
  int errnum_ = 0;
  std::string message_;
};

// A value of type T or an Error that is not ok().
template <typename T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // error must not be ok(): a failure without a reason is a programming
  // error, so it aborts here, in every build, instead of surfacing later as
  // an empty diagnostic.
  ErrorOr(Error error)  // NOLINT: implicit by design
      : state_(std::in_place_type<Error>, std::move(error)) {
    if (std::get<Error>(state_).ok()) std::abort();
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  // The value; only when ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  // The error; an empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vellum
