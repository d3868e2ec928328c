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
  for (const Failure& f : r.Failures) out.push_back(f.String());
  return out;
}

std::vector<std::string> EntryPaths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    ErrorOr<std::string> p = e.Path();
    out.push_back(p.ok() ? p.value() : "<" + p.error().message() + ">");
  }
  return out;
}

KeywordSet KeywordsOrAll(const std::vector<std::string>* list) {
  return list == nullptr ? KeywordSet::All() : KeywordSet(*list);
}

}  // namespace vellum::testing
