/*
 * Maps numeric user and group ids to names from the account files of a given directory, without
 * asking the running system's account database. Read loads the files and passes their text to
 * FromText, which fills one map from each through parseLines. The lookups return views into those
 * maps, so a view must not outlive the object.
 */
#include "vellum/account_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "vellum/io.h"

namespace vellum {
namespace {

// The name and id of each line of an account file: "name:x:id:...".
void parseLines(std::string_view text, std::unordered_map<uint32_t, std::string>& byId) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t first = line.find(':');
    // A line with an empty name or too few colons is skipped, not reported.
    if (first == 0 || first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // The third colon may be absent: in "staff:x:50" the second is at 7 and third becomes the
    // length, 10, so the id is the 2 characters "50".
    const size_t third = std::min(line.find(':', second + 1), line.size());
    const std::string_view id = line.substr(second + 1, third - second - 1);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // from_chars stops at the first character that is not a digit, so comparing end is what
    // refuses "50a". A number above 4294967295 is refused through ec.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) continue;
    byId.emplace(n, std::string(line.substr(0, first)));  // the first line of an id counts
  }
}

}  // namespace

ErrorOr<std::unique_ptr<const AccountFiles>> AccountFiles::Read(const std::string& dir) {
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  ErrorOr<std::string> passwd = ReadWholeFile(base + "master.passwd");
  // Only a missing master.passwd leads to passwd; one that exists but cannot be read is reported
  // as an error.
  if (!passwd.ok() && passwd.error().errnum() == ENOENT) passwd = ReadWholeFile(base + "passwd");
  if (!passwd.ok()) return passwd.error();
  ErrorOr<std::string> group = ReadWholeFile(base + "group");
  if (!group.ok()) return group.error();
  return FromText(passwd.value(), group.value());
}

std::unique_ptr<const AccountFiles> AccountFiles::FromText(std::string_view passwd,
                                                           std::string_view group) {
  std::unique_ptr<AccountFiles> files(new AccountFiles());
  parseLines(passwd, files->users_);
  parseLines(group, files->groups_);
  return files;
}

std::optional<std::string_view> AccountFiles::UserName(uint32_t uid) const {
  auto it = users_.find(uid);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> AccountFiles::GroupName(uint32_t gid) const {
  auto it = groups_.find(gid);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vellum
