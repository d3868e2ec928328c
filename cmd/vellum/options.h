// The tool's options and the current keyword set they settle.
#pragma once

#include <string>
#include <vector>

#include "cmd/vellum/flags.h"

namespace vellum::cli {

struct Options {
  bool create = false;               // -c
  std::string file;                  // the first -f
  std::string secondFile;            // the second -f: compared with the first
  std::vector<std::string> files;    // -f, each as given
  std::string root;                  // -p
  std::string addKeywords;           // -K
  std::string useKeywords;           // -k
  bool listKeywords = false;         // -list-keywords
  std::string resultFormat = "bsd";  // -result-format
  std::string tarFile;               // -T
  bool bsdKeywords = false;          // -bsd-keywords
  bool listUsed = false;             // -list-used
  bool debug = false;                // -debug
  bool version = false;              // -version
  bool noExtra = false;              // -e
  std::string accountDir;            // -N
  bool oneFileSystem = false;        // -x
  std::string excludeFile;           // -X
};

// Registers every option of o with fs, with its help text.
void RegisterOptions(FlagSet& fs, Options& o);

// Fills file and secondFile from files; the message of a usage error when
// files holds more than two, or "-" twice; "" when they are fine.
std::string SettleFiles(Options& o);

// The value of -k or -K cut into names at commas and runs of white space.
std::vector<std::string> SplitKeywords(const std::string& value);

// The current keyword set of o. notices receives the -bsd-keywords lines
// ("INFO: ignoring %q as it is not an upstream keyword\n").
std::vector<std::string> CurrentKeywordSet(const Options& o, std::string* notices);

// Widens the keyword set of a validation without -k by the keyword names
// that the manifest uses (used), so that every value the manifest records is
// compared; -bsd-keywords still keeps only upstream names, with its notice,
// and unknown names are left out.
void AddManifestKeywords(const Options& o, const std::vector<std::string>& used,
                         std::vector<std::string>& set, std::string* notices);

}  // namespace vellum::cli
