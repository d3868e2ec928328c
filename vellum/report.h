// Validation reports: the formats a Result's failures are written in, the
// lines of its extra and missing objects, and the JSON form of its entries.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vellum/entry.h"
#include "vellum/io.h"
#include "vellum/json.h"
#include "vellum/result.h"

namespace vellum {

// Writes the report of a Result to out, record by record: nothing grows
// with the number of differences. Stops at the first write error, which it
// returns, or at an error reading the records back.
using ReportWriter = std::function<Error(const Result&, Writer&)>;

// The formats by name: "bsd" (Failure::String per line, with the values'
// unprintable bytes escaped, EscapeUnprintable), "json" (the whole Result on
// one line: {"failures":[...],"missing":[...],"extra":[...]}, missing and
// extra left out when empty, each entry as EntryJSON), "ndjson" (one JSON
// object per failure and per warning, in the order met, each on its line:
// NDJSONLine) and "path" (the failing paths, one per line, encoded as names
// are in manifests). No name or value can break a line of bsd, ndjson or
// path.
const std::map<std::string, ReportWriter, std::less<>>& ReportFormats();

// True when name is a key of ReportFormats (exactly, case included).
bool IsReportFormat(std::string_view name);

// Writes the report of the format named name for result to out; nothing
// for an unknown name.
Error WriteReport(std::string_view name, const Result& result, Writer& out);

// The text WriteReport writes, in memory; "" for an unknown name.
std::string FormatReport(std::string_view name, const Result& result);

// Writes the line "PATH extra\n" of each extra entry, then "PATH missing\n"
// of each missing one (as ndjson: {"path":PATH,"kind":KIND}), the path
// encoded as names are in manifests (Vis), so that no name can forge a line
// or reach a terminal raw. Stops at the first entry whose path could not be
// had and returns that error; the lines before it stay written.
Error WriteEntryLines(const Result& result, bool ndjson, Writer& out);

// The ndjson line of one difference, with its line feed:
// {"path","kind":"changed","keyword","expected","got"} for a failure,
// {"path","kind":"warning","message"} for a warning. Paths are encoded as
// names are in manifests (Vis), so that any byte of a name survives.
std::string NDJSONLine(const Failure& f);
std::string NDJSONLine(const Warning& w);

// {"path","keyword","expected","got"}.
OrderedJSON FailureJSON(const Failure& f);

// The members of Entry in field order, Pos and Type as integers, Keywords an
// array. Links of archive trees run both ways (a directory lists its children,
// each child names the directory), so each link member, and each element of
// Children, is the linked entry written without links of its own (its link
// members and Children null); an empty link or Children list is null.
OrderedJSON EntryJSON(const Entry& e);

}  // namespace vellum
