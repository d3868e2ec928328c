// User and group names taken from the account files of another system, in
// place of this system's databases, as the BSD mtree utility's -N DIR does:
// a manifest written on a system whose groups are "wheel" and "operator"
// then compares by its own names on a host that has other ones.
//
// The files are read once, whole; afterwards an AccountFiles is immutable
// and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vellum/error.h"

namespace vellum {

class AccountFiles {
 public:
  // The names in dir/master.passwd (BSD's ten fields), or when there is no
  // such file in dir/passwd (seven fields), and in dir/group. Each line
  // gives a name (the first field) and an id (the third); for an id named
  // twice the first line counts, as a lookup would find it. Blank lines,
  // comments and lines without a numeric id are passed over. Fails with
  // "open PATH: ..." or "read PATH: ..." for a file that cannot be read.
  static ErrorOr<std::unique_ptr<const AccountFiles>> Read(const std::string& dir);

  // The files of the given texts, as Read parses them.
  static std::unique_ptr<const AccountFiles> FromText(std::string_view passwd,
                                                      std::string_view group);

  // The name of the user id or the group id, or none when the files name
  // no such id.
  std::optional<std::string_view> UserName(uint32_t uid) const;
  std::optional<std::string_view> GroupName(uint32_t gid) const;

 private:
  AccountFiles() = default;

  std::unordered_map<uint32_t, std::string> users_;
  std::unordered_map<uint32_t, std::string> groups_;
};

}  // namespace vellum
