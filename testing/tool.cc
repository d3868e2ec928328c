/*
 * Runs the built binary through RunProcess and extracts the message from a timestamped diagnostic
 * line.
 */
#include "testing/tool.h"

#include <regex>

namespace vellum::testing {

const std::string& VellumBinary() {
  static const std::string binary = VELLUM_BINARY;
  return binary;
}

ProcessResult RunVellum(std::vector<std::string> args, const ProcessOptions& options) {
  args.insert(args.begin(), VellumBinary());
  return RunProcess(args, options);
}

std::string DiagnosticMessage(const std::string& err) {
  // The dot does not match a newline, so text of two lines is refused as a whole.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");
  std::smatch m;
  if (!std::regex_match(err, m, stamp)) return "<not a diagnostic line: " + err + ">";
  return m[1];
}

}  // namespace vellum::testing
