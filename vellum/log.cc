#include "vellum/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vellum {

std::string LogText(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];  // room for any int year, so the format cannot truncate
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line.append(message).append("\n");
  return line;
}

void LogLine(std::string_view message) {
  std::string line = LogText(message);
  // A diagnostic that cannot be written has nowhere else to go.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace vellum
