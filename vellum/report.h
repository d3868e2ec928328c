// Validation reports: the formats a Result's failures are printed in, and
// the JSON form of a Result and of its entries.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vellum/entry.h"
#include "vellum/json.h"
#include "vellum/result.h"

namespace vellum {

// Builds the whole text of a report in memory; writes nothing.
using ReportFormatter = std::function<std::string(const Result&)>;

// The formats by name: "bsd" (Failure::String per line, with the values'
// unprintable bytes escaped, EscapeUnprintable), "json" (the whole Result on
// one line), "ndjson" (one JSON object per failure and per warning, in the
// order met, each on its line: NDJSONLine) and "path" (the failing paths,
// one per line, encoded as names are in manifests). No name or value can
// break a line of bsd, ndjson or path.
const std::map<std::string, ReportFormatter, std::less<>>& ReportFormats();

// True when name is a key of ReportFormats (exactly, case included).
bool IsReportFormat(std::string_view name);

// The text of the format named name for result; "" for an unknown name.
std::string FormatReport(std::string_view name, const Result& result);

// Appends to out the line "PATH SUFFIX\n" of each entry ("extra" or
// "missing"), the path encoded as names are in manifests (Vis), so that no
// name can forge a line or reach a terminal raw. Stops at the first entry
// whose path cannot be had and returns that error; the lines before it stay.
Error AppendEntryLines(const std::vector<Entry>& entries, std::string_view suffix,
                       std::string* out);

// The same as AppendEntryLines, as ndjson lines:
// {"path":PATH,"kind":KIND} for KIND "extra" or "missing".
Error AppendEntryNDJSON(const std::vector<Entry>& entries, std::string_view kind, std::string* out);

// The ndjson line of one difference, with its line feed:
// {"path","kind":"changed","keyword","expected","got"} for a failure,
// {"path","kind":"warning","message"} for a warning. Paths are encoded as
// names are in manifests (Vis), so that any byte of a name survives.
std::string NDJSONLine(const Failure& f);
std::string NDJSONLine(const Warning& w);

// {"path","keyword","expected","got"}.
OrderedJSON FailureJSON(const Failure& f);

// {"failures":[...],"missing":[...],"extra":[...]}, missing and extra left out
// when empty.
OrderedJSON ResultJSON(const Result& result);

// The members of Entry in field order, Pos and Type as integers, Keywords an
// array. Links of archive trees run both ways (a directory lists its children,
// each child names the directory), so each link member, and each element of
// Children, is the linked entry written without links of its own (its link
// members and Children null); an empty link or Children list is null.
OrderedJSON EntryJSON(const Entry& e);

}  // namespace vellum
