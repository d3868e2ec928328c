#include "vellum/accounts_internal.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vellum/account_files.h"

namespace vellum {
namespace {

// An entry larger than this is not worth the memory, so an ERANGE beyond it
// is reported instead of doubling on without end.
constexpr size_t kMaxBuffer = size_t{1} << 26;
// Ids kept per database: a tree of more distinct owners than this is rare,
// and starting over keeps the memory bounded whatever the tree holds.
constexpr size_t kMaxCached = 4096;

// The database's words in error texts: "user: lookup userid 5: ...".
const char* noun(Account which) { return which == Account::kUser ? "user" : "group"; }

// One getpwuid_r or getgrgid_r into buf; *name points into buf, or is null
// when no entry was found.
int lookupOnce(Account which, uint32_t id, std::vector<char>& buf, const char** name) {
  *name = nullptr;
  if (which == Account::kUser) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(id, &pw, buf.data(), buf.size(), &found);
    if (found != nullptr) *name = found->pw_name;
    return rc;
  }
  struct group gr;
  struct group* found = nullptr;
  const int rc = ::getgrgid_r(id, &gr, buf.data(), buf.size(), &found);
  if (found != nullptr) *name = found->gr_name;
  return rc;
}

// The name of id, nullopt when the database has no entry for it, or the
// lookup's failure.
ErrorOr<std::optional<std::string>> lookup(Account which, uint32_t id) {
  const long hint =
      ::sysconf(which == Account::kUser ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    const char* name = nullptr;
    const int rc = lookupOnce(which, id, buf, &name);
    if (rc == EINTR) continue;
    // A group's entry holds its member list, which may outgrow any hint.
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Some name services report a missing entry as ENOENT or ESRCH.
    if (name == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH))
      return std::optional<std::string>();
    if (rc != 0)
      return Error::Msg(std::string(noun(which)) + ": lookup " + noun(which) + "id " +
                        std::to_string(id) + ": " + std::strerror(rc));
    return std::optional<std::string>(name);
  }
}

// Answers by id, nullopt for an id without an entry.
struct Cache {
  std::mutex mu;
  std::unordered_map<uint32_t, std::optional<std::string>> byId[2];
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

ErrorOr<std::optional<std::string>> accountName(Account which, uint32_t id,
                                                const AccountFiles* files) {
  if (files != nullptr) {
    const std::optional<std::string_view> name =
        which == Account::kUser ? files->UserName(id) : files->GroupName(id);
    if (!name) return std::optional<std::string>();
    return std::optional<std::string>(*name);
  }
  Cache& c = cache();
  auto& byId = c.byId[which == Account::kUser ? 0 : 1];
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = byId.find(id); it != byId.end()) return it->second;
  }
  // Looked up unlocked, so that a slow name service holds up no other
  // thread; two threads that ask for the same new id may both look it up.
  ErrorOr<std::optional<std::string>> found = lookup(which, id);
  if (!found.ok()) return found.error();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (byId.size() >= kMaxCached) byId.clear();
    byId.emplace(id, found.value());
  }
  return found;
}

}  // namespace vellum
