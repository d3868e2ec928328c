#include "vellum/report.h"

#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

OrderedJSON entryJSON(const Entry& e, bool withLinks);

OrderedJSON linkJSON(const Entry* link, bool withLinks) {
  if (!withLinks || link == nullptr) return nullptr;
  return entryJSON(*link, false);
}

OrderedJSON childrenJSON(const Entry& e, bool withLinks) {
  if (!withLinks || e.Children.empty()) return nullptr;
  OrderedJSON children = OrderedJSON::array();
  for (const Entry* child : e.Children) children.push_back(entryJSON(*child, false));
  return children;
}

OrderedJSON entryJSON(const Entry& e, bool withLinks) {
  OrderedJSON j = OrderedJSON::object();
  j["Parent"] = linkJSON(e.Parent, withLinks);
  j["Children"] = childrenJSON(e, withLinks);
  j["Prev"] = linkJSON(e.Prev, withLinks);
  j["Next"] = linkJSON(e.Next, withLinks);
  j["Set"] = linkJSON(e.Set, withLinks);
  j["Pos"] = e.Pos;
  j["Raw"] = e.Raw;
  j["Name"] = e.Name;
  j["Keywords"] = OrderedJSON::array();
  for (const std::string& kv : e.Keywords) j["Keywords"].push_back(kv);
  j["Type"] = static_cast<int>(e.Type);
  return j;
}

OrderedJSON entriesJSON(const std::vector<Entry>& entries) {
  OrderedJSON list = OrderedJSON::array();
  for (const Entry& e : entries) list.push_back(EntryJSON(e));
  return list;
}

std::string bsdReport(const Result& result) {
  std::string text;
  for (const Failure& f : result.Failures) {
    text.append(Quote(f.Path)).append(": keyword ").append(Quote(f.Keyword));
    text.append(": expected ").append(EscapeUnprintable(f.Expected));
    text.append("; got ").append(EscapeUnprintable(f.Got)).append("\n");
  }
  return text;
}

// path encoded as a name; a path too long to encode (2^28 bytes) quoted.
std::string encodedPath(const std::string& path) {
  ErrorOr<std::string> encoded = Vis(path);
  return encoded.ok() ? std::move(encoded).value() : Quote(path);
}

std::string jsonReport(const Result& result) { return DumpJSON(ResultJSON(result)) + "\n"; }

// The failures and the warnings as met: a warning after the failures found
// before it.
std::string ndjsonReport(const Result& result) {
  std::string text;
  auto warning = result.Warnings.begin();
  for (size_t i = 0; i <= result.Failures.size(); ++i) {
    for (; warning != result.Warnings.end() && warning->failuresBefore <= i; ++warning)
      text.append(NDJSONLine(*warning));
    if (i < result.Failures.size()) text.append(NDJSONLine(result.Failures[i]));
  }
  for (; warning != result.Warnings.end(); ++warning) text.append(NDJSONLine(*warning));
  return text;
}

std::string pathReport(const Result& result) {
  std::string text;
  for (const Failure& f : result.Failures) text.append(encodedPath(f.Path)).append("\n");
  return text;
}

}  // namespace

const std::map<std::string, ReportFormatter, std::less<>>& ReportFormats() {
  static const std::map<std::string, ReportFormatter, std::less<>> formats = {
      {"bsd", bsdReport},
      {"json", jsonReport},
      {"ndjson", ndjsonReport},
      {"path", pathReport},
  };
  return formats;
}

bool IsReportFormat(std::string_view name) { return ReportFormats().contains(name); }

std::string FormatReport(std::string_view name, const Result& result) {
  auto format = ReportFormats().find(name);
  return format == ReportFormats().end() ? std::string() : format->second(result);
}

Error AppendEntryLines(const std::vector<Entry>& entries, std::string_view suffix,
                       std::string* out) {
  for (const Entry& e : entries) {
    ErrorOr<std::string> path = e.Path();
    if (!path.ok()) return path.error();
    out->append(encodedPath(path.value())).append(" ").append(suffix).append("\n");
  }
  return Error();
}

Error AppendEntryNDJSON(const std::vector<Entry>& entries, std::string_view kind,
                        std::string* out) {
  for (const Entry& e : entries) {
    ErrorOr<std::string> path = e.Path();
    if (!path.ok()) return path.error();
    OrderedJSON j = OrderedJSON::object();
    j["path"] = encodedPath(path.value());
    j["kind"] = kind;
    out->append(DumpJSON(j)).append("\n");
  }
  return Error();
}

std::string NDJSONLine(const Failure& f) {
  OrderedJSON j = OrderedJSON::object();
  j["path"] = encodedPath(f.Path);
  j["kind"] = "changed";
  j["keyword"] = f.Keyword;
  j["expected"] = f.Expected;
  j["got"] = f.Got;
  return DumpJSON(j) + "\n";
}

std::string NDJSONLine(const Warning& w) {
  OrderedJSON j = OrderedJSON::object();
  j["path"] = encodedPath(w.Path);
  j["kind"] = "warning";
  j["message"] = w.Message;
  return DumpJSON(j) + "\n";
}

OrderedJSON FailureJSON(const Failure& f) {
  OrderedJSON j = OrderedJSON::object();
  j["path"] = f.Path;
  j["keyword"] = f.Keyword;
  j["expected"] = f.Expected;
  j["got"] = f.Got;
  return j;
}

OrderedJSON ResultJSON(const Result& result) {
  OrderedJSON j = OrderedJSON::object();
  j["failures"] = OrderedJSON::array();
  for (const Failure& f : result.Failures) j["failures"].push_back(FailureJSON(f));
  if (!result.Missing.empty()) j["missing"] = entriesJSON(result.Missing);
  if (!result.Extra.empty()) j["extra"] = entriesJSON(result.Extra);
  return j;
}

OrderedJSON EntryJSON(const Entry& e) { return entryJSON(e, true); }

}  // namespace vellum
