/*
 * Looks up the effective user and group, not the real ones, and puts their ids and names into
 * text.
 */
#include "testing/running_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <utility>

namespace vellum::testing {

std::string RunningUserName() {
  // The record belongs to the C library and a later lookup may overwrite it, so the name is copied
  // out at once.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

std::string RunningGroupName() {
  const group* gr = ::getgrgid(::getegid());
  return gr != nullptr ? gr->gr_name : "";
}

std::string ExpandRunningUser(std::string text) {
  const std::pair<std::string, std::string> vars[] = {{"$uid", std::to_string(::geteuid())},
                                                      {"$gid", std::to_string(::getegid())},
                                                      {"$uname", RunningUserName()},
                                                      {"$gname", RunningGroupName()}};
  // No variable name is a prefix of another, so their order does not matter. For user id 1000,
  // "uid=$uid" becomes "uid=1000".
  for (const auto& [name, value] : vars)
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
      text.replace(at, name.size(), value);
  return text;
}

}  // namespace vellum::testing
