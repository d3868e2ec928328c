// Running the built vellum binary in tests.
#pragma once

#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace vellum::testing {

// Runs the tool built with the tests (VELLUM_BINARY) with args.
ProcessResult RunVellum(std::vector<std::string> args, const ProcessOptions& options = {});

// The path of that binary, as the tool sees its own name.
const std::string& VellumBinary();

// The message of a diagnostic line "YYYY/MM/DD HH:MM:SS message\n", or a
// text saying that err is not one such line.
std::string DiagnosticMessage(const std::string& err);

}  // namespace vellum::testing
