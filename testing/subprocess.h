// Runs a program and collects its output, for tests of the built tool.
#pragma once

#include <string>
#include <vector>

namespace vellum::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;             // written to the program's standard input
  std::string cwd;               // working directory; "" keeps the current one
  std::vector<std::string> env;  // extra NAME=value settings
};

// Runs argv[0] with argv, waits for it and returns its status and output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace vellum::testing
