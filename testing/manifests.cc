/*
 * Turns manifest text into a hierarchy, and the results of a check into flat lists of strings that
 * a test can compare in one expectation. OutcomeTexts builds on FailureTexts and EntryPaths and
 * appends its groups in a fixed order, which expected lists have to follow.
 */
#include "testing/manifests.h"

#include <gtest/gtest.h>

#include "vellum/io.h"
#include "vellum/parse.h"

namespace vellum::testing {

std::unique_ptr<DirectoryHierarchy> ParseText(std::string_view text) {
  StringReader r(text);
  ErrorOr<std::unique_ptr<DirectoryHierarchy>> dh = ParseSpec(r);
  if (!dh.ok()) ADD_FAILURE() << dh.error().message();
  // ADD_FAILURE does not stop the test, so after a parse error an empty hierarchy is returned for
  // the test to go on with.
  return dh.ok() ? std::move(dh).value() : std::make_unique<DirectoryHierarchy>();
}

std::vector<std::string> FailureTexts(const Result& r) {
  std::vector<std::string> out;
  for (const Failure& f : r.Failures()) out.push_back(f.String());
  return out;
}

std::vector<std::string> OutcomeTexts(const Validation& v, bool withWarnings) {
  std::vector<std::string> out = FailureTexts(v.result);
  if (withWarnings) {
    for (const Warning& w : v.result.Warnings())
      out.push_back("warning " + w.Path + " after " + std::to_string(w.failuresBefore) + ": " +
                    w.Message);
  }
  for (const std::string& p : EntryPaths(v.result.Missing())) out.push_back("missing " + p);
  for (const std::string& p : EntryPaths(v.result.Extra())) out.push_back("extra " + p);
  if (!v.err.ok()) out.push_back("error: " + v.err.message());
  return out;
}

std::vector<std::string> EntryPaths(const std::vector<ReportedEntry>& entries) {
  std::vector<std::string> out;
  for (const ReportedEntry& e : entries)
    out.push_back(e.PathError.ok() ? e.Path : "<" + e.PathError.message() + ">");
  return out;
}

KeywordSet KeywordsOrAll(const std::vector<std::string>* list) {
  // Null and empty differ: an empty list is passed on as it is and does not stand for all
  // keywords.
  return list == nullptr ? KeywordSet::All() : KeywordSet(*list);
}

}  // namespace vellum::testing
