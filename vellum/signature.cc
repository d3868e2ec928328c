// The header comments of created manifests.
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "vellum/path.h"
#include "vellum/creator.h"

namespace vellum {
namespace {

// Builds the comment entries that head a created manifest: the user, the machine, the tree and the
// date. signatureEntries asks one helper for each value, and commentLine turns label and value
// into an entry holding a single "#" line. A helper that cannot find its value returns nullopt and
// its line is left out, so a failed lookup does not stop the others.
constexpr size_t kLabelWidth = 16;

std::unique_ptr<Entry> commentLine(std::string_view label, std::string_view value) {
  auto e = std::make_unique<Entry>();
  e->Type = EntryType::CommentType;
  e->Raw.reserve(1 + kLabelWidth + value.size());
  e->Raw.push_back('#');
  // Pads on the left so that values start in one column: "user: " has 6 characters and gets 10
  // spaces. The test keeps the unsigned subtraction from wrapping on a longer label.
  if (label.size() < kLabelWidth) e->Raw.append(kLabelWidth - label.size(), ' ');
  e->Raw.append(label);
  e->Raw.append(oneLineComment(value));
  return e;
}

// The login name of the process's real user.
std::optional<std::string> userName() {
  // sysconf gives -1 when it knows no limit; 1024 is then just a first size, which the loop
  // doubles on ERANGE until the buffer reaches 1 MiB.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A zero rc with a null found means the user id has no passwd entry.
    if (rc != 0 || found == nullptr) return std::nullopt;
    // Copied, since pw_name points into buf.
    return std::string(pw.pw_name);
  }
}

std::optional<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
  return std::string(buf);
}

std::optional<std::string> workingDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// "." and ".." name the working directory and its parent; other roots are
// shown as given, cleaned, and a relative one stays relative.
std::optional<std::string> treeName(std::string_view root) {
  std::string cleaned = CleanPath(root);
  if (cleaned != "." && cleaned != "..") return cleaned;
  std::optional<std::string> cwd = workingDirectory();
  if (!cwd) return std::nullopt;
  // getcwd's path has no symbolic links, so its textual parent is the real one.
  return cleaned == ".." ? DirName(*cwd) : CleanPath(*cwd);
}

// "Thu Feb 9 14:03:27 2017" in local time, with English names whatever the
// locale says.
std::string dateText(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm = {};
  if (::localtime_r(&now, &tm) == nullptr) ::gmtime_r(&now, &tm);
  char buf[64];
  // tm_year counts from 1900, so 117 prints as 2017; widening before the addition avoids int
  // overflow.
  std::snprintf(buf, sizeof buf, "%s %s %d %02d:%02d:%02d %04lld", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(tm.tm_year) + 1900);
  return buf;
}

}  // namespace

std::vector<std::unique_ptr<Entry>> signatureEntries(std::string_view root) {
  std::vector<std::unique_ptr<Entry>> out;
  if (std::optional<std::string> user = userName()) out.push_back(commentLine("user: ", *user));
  if (std::optional<std::string> host = hostName()) out.push_back(commentLine("machine: ", *host));
  if (std::optional<std::string> tree = treeName(root)) out.push_back(commentLine("tree: ", *tree));
  out.push_back(commentLine("date: ", dateText(std::time(nullptr))));
  return out;
}

}  // namespace vellum
