// Manifests and validation results in the forms tests compare them in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/check.h"
#include "vellum/entry.h"
#include "vellum/keyword_set.h"

namespace vellum::testing {

// The hierarchy that text parses to; a parse error fails the running test
// and gives an empty hierarchy.
std::unique_ptr<DirectoryHierarchy> ParseText(std::string_view text);

// The text form of each failure of r, in order.
std::vector<std::string> FailureTexts(const Result& r);

// What a check found, as text: the failures, with warnings the warnings
// ("warning PATH after N: MESSAGE", N the failures before it), then
// "missing PATH", "extra PATH" and "error: MESSAGE" for the error that
// ended it.
std::vector<std::string> OutcomeTexts(const Validation& v, bool withWarnings = false);

// The path of each entry, or "<error text>" for one whose path fails.
std::vector<std::string> EntryPaths(const std::vector<ReportedEntry>& entries);

// The keywords of list, or every keyword for a null list.
KeywordSet KeywordsOrAll(const std::vector<std::string>* list);

}  // namespace vellum::testing
