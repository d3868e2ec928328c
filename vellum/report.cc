/*
 * Streams a Result as text in a named format and turns entries and failures into JSON. WriteReport
 * looks the name up in ReportFormats and runs the writer found there, which is called back with
 * one record at a time and writes it through a ReportOut. That object keeps the first write error,
 * so a writer can emit small pieces with add and look at the outcome at its next put.
 * WriteEntryLines works the same way outside the table of formats, for extra and missing objects
 * alone.
 */
#include "vellum/report.h"

#include "vellum/quote.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

// Declared early because linkJSON and childrenJSON call it and it calls them.
OrderedJSON entryJSON(const Entry& e, bool withLinks);

OrderedJSON linkJSON(const Entry* link, bool withLinks) {
  if (!withLinks || link == nullptr) return nullptr;
  // Passing false ends the recursion after one step. A file's Parent is written as a full entry,
  // but that entry's own Parent and Children are null; following them would lead back to the file
  // and never end.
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
  // Set to an array first, so an entry without keywords gives [] and not null.
  j["Keywords"] = OrderedJSON::array();
  for (const std::string& kv : e.Keywords) j["Keywords"].push_back(kv);
  j["Type"] = static_cast<int>(e.Type);
  return j;
}

// Writes text to out unless an earlier write failed.
class ReportOut {
 public:
  // Keeps a reference, so the Writer must outlive this object.
  explicit ReportOut(Writer& out) : out_(out) {}
  Error put(std::string_view text) {
    // Once a write has failed, err_ stays set: nothing more reaches out_, and each later put
    // returns that first error.
    if (err_.ok()) err_ = out_.Write(text);
    return err_;
  }
  // put, for a write whose error the next put returns.
  void add(std::string_view text) { (void)put(text); }

 private:
  Writer& out_;
  Error err_;
};

Error ignoreWarning(const Warning&) { return Error(); }

// path encoded as a name; a path too long to encode (2^28 bytes) quoted.
std::string encodedPath(const std::string& path) {
  ErrorOr<std::string> encoded = Vis(path);
  return encoded.ok() ? std::move(encoded).value() : Quote(path);
}

Error bsdReport(const Result& result, Writer& w) {
  ReportOut out(w);
  std::string line;
  return result.ForEachChange(
      [&](const Failure& f) {
        // One buffer serves all failures; clearing it keeps its memory for the next line.
        line.clear();
        line.append(Quote(f.Path)).append(": keyword ").append(Quote(f.Keyword));
        line.append(": expected ").append(EscapeUnprintable(f.Expected));
        line.append("; got ").append(EscapeUnprintable(f.Got)).append("\n");
        return out.put(line);
      },
      ignoreWarning);
}

// The entries of one list as JSON array elements after the member name.
Error jsonEntries(std::string_view member, size_t count,
                  Error (Result::*forEach)(const std::function<Error(const ReportedEntry&)>&) const,
                  const Result& result, ReportOut& out) {
  // An empty list leaves out the whole member, its leading comma included.
  if (count == 0) return Error();
  // The comma can be written unasked because the failures member always stands before this one.
  out.add(",\"");
  out.add(member);
  out.add("\":[");
  bool first = true;
  Error err = (result.*forEach)([&](const ReportedEntry& e) {
    if (!first) out.add(",");
    first = false;
    // The entry is already JSON text and goes out as it is. An entry without any becomes null,
    // since an empty element would make the array invalid.
    return out.put(e.JSON.empty() ? std::string_view("null") : std::string_view(e.JSON));
  });
  if (!err.ok()) return err;
  return out.put("]");
}

Error jsonReport(const Result& result, Writer& w) {
  ReportOut out(w);
  out.add("{\"failures\":[");
  bool first = true;
  Error err = result.ForEachChange(
      [&](const Failure& f) {
        if (!first) out.add(",");
        first = false;
        return out.put(DumpJSON(FailureJSON(f)));
      },
      ignoreWarning);
  if (!err.ok()) return err;
  // A failed add here is not lost: ReportOut keeps the error, and the final put returns it even
  // when both lists are empty. With no differences at all the pieces join to {"failures":[]} and a
  // line feed.
  out.add("]");
  if (err = jsonEntries("missing", result.MissingCount(), &Result::ForEachMissing, result, out);
      !err.ok())
    return err;
  if (err = jsonEntries("extra", result.ExtraCount(), &Result::ForEachExtra, result, out);
      !err.ok())
    return err;
  return out.put("}\n");
}

// The failures and the warnings as met.
Error ndjsonReport(const Result& result, Writer& w) {
  ReportOut out(w);
  // Unlike the other formats, this one writes warnings too. Both callbacks share one ReportOut, so
  // a failed write in either stops the output of both.
  return result.ForEachChange([&](const Failure& f) { return out.put(NDJSONLine(f)); },
                              [&](const Warning& x) { return out.put(NDJSONLine(x)); });
}

Error pathReport(const Result& result, Writer& w) {
  ReportOut out(w);
  return result.ForEachChange([&](const Failure& f) { return out.put(encodedPath(f.Path) + "\n"); },
                              ignoreWarning);
}

// The lines of one list of entries, up to the first whose path failed.
Error entryLines(Error (Result::*forEach)(const std::function<Error(const ReportedEntry&)>&) const,
                 const Result& result, std::string_view kind, bool ndjson, ReportOut& out) {
  return (result.*forEach)([&](const ReportedEntry& e) -> Error {
    // Checked before anything of the entry is written, so an entry without a usable path leaves no
    // partial line behind.
    if (!e.PathError.ok()) return e.PathError;
    if (!ndjson) {
      std::string line = encodedPath(e.Path);
      line.append(" ").append(kind).append("\n");
      return out.put(line);
    }
    OrderedJSON j = OrderedJSON::object();
    j["path"] = encodedPath(e.Path);
    j["kind"] = kind;
    return out.put(DumpJSON(j) + "\n");
  });
}

}  // namespace

const std::map<std::string, ReportWriter, std::less<>>& ReportFormats() {
  // Built on the first call and shared afterwards; C++ makes that first construction safe between
  // threads. std::less<> lets find and contains take a string_view without building a std::string.
  static const std::map<std::string, ReportWriter, std::less<>> formats = {
      {"bsd", bsdReport},
      {"json", jsonReport},
      {"ndjson", ndjsonReport},
      {"path", pathReport},
  };
  return formats;
}

bool IsReportFormat(std::string_view name) { return ReportFormats().contains(name); }

Error WriteReport(std::string_view name, const Result& result, Writer& out) {
  auto format = ReportFormats().find(name);
  // An unknown name gives an ok result and no output, so a caller that must tell it from an empty
  // report asks IsReportFormat first.
  return format == ReportFormats().end() ? Error() : format->second(result, out);
}

std::string FormatReport(std::string_view name, const Result& result) {
  StringWriter out;
  (void)WriteReport(name, result, out);
  // Errors are not passed on here; a caller that needs them uses WriteReport with a StringWriter
  // of its own.
  return out.text;
}

Error WriteEntryLines(const Result& result, bool ndjson, Writer& w) {
  ReportOut out(w);
  // Extra entries come first, and an error among them means the missing ones are not written at
  // all.
  if (Error err = entryLines(&Result::ForEachExtra, result, "extra", ndjson, out); !err.ok())
    return err;
  return entryLines(&Result::ForEachMissing, result, "missing", ndjson, out);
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
  // The path goes in unencoded, whereas NDJSONLine encodes it.
  j["path"] = f.Path;
  j["keyword"] = f.Keyword;
  j["expected"] = f.Expected;
  j["got"] = f.Got;
  return j;
}

// Only this outermost entry is written with its links.
OrderedJSON EntryJSON(const Entry& e) { return entryJSON(e, true); }

}  // namespace vellum
