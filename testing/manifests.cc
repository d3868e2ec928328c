#include "testing/manifests.h"

#include <gtest/gtest.h>

#include "vellum/io.h"
#include "vellum/parse.h"

namespace vellum::testing {

std::unique_ptr<DirectoryHierarchy> ParseText(std::string_view text) {
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = ParseSpec(r);
  if (!dh.ok()) ADD_FAILURE() << dh.error().message();
  return dh.ok() ? std::move(dh).value() : std::make_unique<DirectoryHierarchy>();
}

std::vector<std::string> FailureTexts(const Result& r) {
  std::vector<std::string> out;
  for (const Failure& f : r.Failures()) out.push_back(f.String());
  return out;
}

std::vector<std::string> EntryPaths(const std::vector<ReportedEntry>& entries) {
  std::vector<std::string> out;
  for (const ReportedEntry& e : entries)
    out.push_back(e.PathError.ok() ? e.Path : "<" + e.PathError.message() + ">");
  return out;
}

KeywordSet KeywordsOrAll(const std::vector<std::string>* list) {
  return list == nullptr ? KeywordSet::All() : KeywordSet(*list);
}

}  // namespace vellum::testing
