/*
 * Turns the command line into settled options and into the list of keywords that a run works with.
 * The flags fill an Options, and SettleFiles then derives the one or two manifest names from the
 * repeated -f values. CurrentKeywordSet builds the list from -k or a default, widens it by -K and
 * narrows it for -bsd-keywords. AddManifestKeywords takes such a list and appends names that a
 * manifest uses, so it has to come after.
 */
#include "cmd/vellum/options.h"

#include <unordered_set>

#include "vellum/keywords.h"
#include "vellum/quote.h"
#include "vellum/space.h"

namespace vellum::cli {

void RegisterOptions(FlagSet& fs, Options& o) {
  fs.Bool("c", &o.create, "create a directory hierarchy spec");
  // Only files is bound to -f; file and secondFile stay empty until SettleFiles runs.
  fs.Strings("f", &o.files,
             "directory hierarchy spec to validate; given twice, the second spec is checked "
             "against the first as if it described the tree");
  fs.String("p", &o.root, "root path that the hierarchy spec is relative to");
  fs.String("K", &o.addKeywords,
            "Add the specified (delimited by comma or space) keywords to the current set of "
            "keywords");
  fs.String("k", &o.useKeywords,
            "Use the specified (delimited by comma or space) keywords as the current set of "
            "keywords");
  fs.Bool("list-keywords", &o.listKeywords, "List the keywords available");
  fs.String("result-format", &o.resultFormat,
            "output the validation results using the given format (bsd, json, ndjson, path)");
  fs.String("T", &o.tarFile,
            "use tar archive to create or validate a directory hierarchy spec (\"-\" indicates "
            "stdin)");
  fs.Bool("bsd-keywords", &o.bsdKeywords,
          "only operate on keywords that are supported by upstream mtree(8)");
  fs.Bool("list-used", &o.listUsed, "list all the keywords found in a validation manifest");
  fs.Bool("debug", &o.debug, "set the environment variable DEBUG to 1 for the run");
  fs.Bool("version", &o.version, "display the version of this tool");
  fs.Bool("e", &o.noExtra, "do not report objects that the manifest does not list");
  fs.String("N", &o.accountDir,
            "read user and group names from the master.passwd (or passwd) and group files in "
            "this directory, not from the system's databases");
  fs.Bool("x", &o.oneFileSystem, "do not enter directories on another file system than the root's");
  fs.String("X", &o.excludeFile,
            "leave out the objects that a pattern of this file matches (one fnmatch(3) pattern "
            "per line, as mtree(8) reads them)");
}

// Both checks come before the assignments, so a usage error leaves file and secondFile as they
// were.
std::string SettleFiles(Options& o) {
  if (o.files.size() > 2) return "-f cannot be given more than twice: two manifests are compared";
  if (o.files.size() == 2 && o.files[0] == "-" && o.files[1] == "-")
    return "-f - cannot be given twice: standard input is read once";
  o.file = o.files.empty() ? "" : o.files[0];
  o.secondFile = o.files.size() == 2 ? o.files[1] : "";
  return "";
}

// Commas become spaces first, so "size, mode" has one run of separators and yields "size" and
// "mode", with no empty name between them. Duplicates are kept, and a value of separators alone
// gives an empty list.
std::vector<std::string> SplitKeywords(const std::string& value) {
  std::string text = value;
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 0; i < text.size();) {
    // A separator may be wider than one byte, so the index moves on by its full width.
    if (size_t n = SpaceWidthAt(text, i); n > 0) {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
      i += n;
    } else {
      field += text[i++];
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

namespace {

std::string ignoredNotice(const std::string& name) {
  return "INFO: ignoring " + Quote(name) + " as it is not an upstream keyword\n";
}

}  // namespace

std::vector<std::string> CurrentKeywordSet(const Options& o, std::string* notices) {
  std::vector<std::string> set;
  if (!o.useKeywords.empty()) {
    set = SplitKeywords(o.useKeywords);
    // This also covers a -k value such as ",", which names nothing and leaves just "type".
    if (!inSlice("type", set)) set.insert(set.begin(), "type");
  } else {
    set = o.tarFile.empty() ? DefaultKeywords : DefaultTarKeywords;
  }
  if (!o.addKeywords.empty()) {
    for (std::string& name : SplitKeywords(o.addKeywords)) {
      if (!inSlice(name, set)) set.push_back(std::move(name));
    }
  }
  // Filtering comes last so that it covers names from -k, -K and the defaults alike, including the
  // "type" put in above.
  if (o.bsdKeywords) {
    std::vector<std::string> kept;
    for (std::string& name : set) {
      if (Keyword{name}.Bsd()) {
        kept.push_back(std::move(name));
      } else {
        *notices += ignoredNotice(name);
      }
    }
    set = std::move(kept);
  }
  return set;
}

void AddManifestKeywords(const Options& o, const std::vector<std::string>& used,
                         std::vector<std::string>& set, std::string* notices) {
  if (!o.useKeywords.empty()) return;  // -k is the whole list
  // A set, not a search of the list per name: junk read as a manifest
  // uses any number of names.
  std::unordered_set<std::string> inSet(set.begin(), set.end());
  for (const std::string& name : used) {
    // The name is recorded before the checks below, so a rejected name that recurs in used gets a
    // single notice. With set {type, size} and used {size, mode, mode}, at most one "mode" is
    // appended.
    if (name.empty() || !inSet.insert(name).second) continue;
    if (o.bsdKeywords && !Keyword{name}.Bsd()) {
      *notices += ignoredNotice(name);
      continue;
    }
    // Named by no line's pairs in force (the manifest was refused
    // otherwise): nothing can compare it, and it must not fail the list.
    if (IsUnknownKeyword(name)) continue;
    set.push_back(name);
  }
}

}  // namespace vellum::cli
