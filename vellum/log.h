// Diagnostic lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written with one write.
#pragma once

#include <string>
#include <string_view>

namespace vellum {

// The line for message, stamped with the current local date and time.
std::string LogText(std::string_view message);
// Writes LogText(message) to standard error.
void LogLine(std::string_view message);

}  // namespace vellum
