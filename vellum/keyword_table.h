// The keyword table: one row per keyword, holding every fact about it that
// the walker, the writers and the checks act on.
//
// 1. Names. A row has one or more names; the first is canonical, the one its
//    pairs are written under (md5 and md5digest write md5digest=...). A name
//    belongs to one row only. FindKeyword finds the row of any name, exactly,
//    byte for byte.
// 2. What its evaluator reads (KeywordReads), so that an engine knows what to
//    open or keep for an object before evaluating it.
// 3. How two of its values compare (ComparisonKind).
// 4. For a digest, the OpenSSL name of its algorithm.
// 5. Which fixed keyword lists name it (DefaultKeywords, DefaultTarKeywords,
//    BsdKeywords, SetKeywords; see keywords.h).
//
// Keywords without an evaluator have rows too: the value-less words (ignore,
// optional, nochange) and the name that BSD mtree(8) knows but vellum does
// not evaluate (tags).
//
// The table is a constant, built at compile time; every lookup is safe from
// any thread and allocates nothing. Adding a keyword means adding its row
// (keyword_table.cc) and writing its evaluator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vellum/error.h"

namespace vellum {

struct FileMeta;
class Reader;

// An evaluator as the table holds it: the KeywordFunc signature (keywords.h)
// as a plain function.
using KeywordEvaluator = ErrorOr<std::string> (*)(std::string_view path, const FileMeta& info,
                                                  Reader* r);

// What a keyword's evaluator reads of an object on disk, beyond the lstat
// record it is given.
enum class KeywordReads : uint8_t {
  kNothing,     // no evaluator: a value-less word, or a name vellum does not evaluate
  kStat,        // the lstat information alone (size, type, mode, time...)
  kOwners,      // the lstat information and the user and group databases (uname, gname)
  kContents,    // the contents of a regular file (cksum, the digests)
  kObject,      // the object itself, reached through its directory (flags, xattr)
  kLinkTarget,  // a symbolic link's target, reached through its directory (link)
};

// How a manifest's value and the value found are compared (SameValue in
// compare.h says what each means).
enum class ComparisonKind : uint8_t {
  kText,     // byte for byte
  kDecimal,  // unsigned or signed decimal numbers
  kOctal,    // octal numbers
  kTime,     // seconds and nanoseconds
  kName,     // the decoded texts (Unvis)
  kHex,      // hexadecimal, whatever the case
  kType,     // file types, "block" and "device" being one
  kFlags,    // comma-separated sets of flag names
  kDevice,   // device numbers, as (major, minor) whatever their form
};

// The fixed lists a row can belong to, as bits of KeywordRow::lists.
enum KeywordList : uint8_t {
  kDefaultList = 1 << 0,  // DefaultKeywords: what a walk of a directory writes
  kTarList = 1 << 1,      // DefaultTarKeywords: what a walk of an archive writes
  kBsdList = 1 << 2,      // BsdKeywords: names BSD mtree(8) knows
  kSetList = 1 << 3,      // SetKeywords: what "/set" lines carry
};

// One keyword.
struct KeywordRow {
  // Every name of the keyword, the canonical one first; unused places are "".
  std::array<std::string_view, 3> names;
  // The evaluator; null for a row of KeywordReads::kNothing.
  KeywordEvaluator evaluate = nullptr;
  KeywordReads reads = KeywordReads::kNothing;
  ComparisonKind comparison = ComparisonKind::kText;
  uint8_t lists = 0;  // KeywordList bits
  // True for the words that take no value and describe no file information.
  bool valueless = false;
  // The OpenSSL name of a digest's algorithm (EVP_MD_fetch); "" for others.
  std::string_view digest;

  // The name the evaluator writes its pairs under.
  constexpr std::string_view canonical() const { return names[0]; }
  constexpr bool in(KeywordList list) const { return (lists & list) != 0; }
  // True when the evaluator reads nothing but the lstat record (the owner
  // databases aside): the object need not be reached again to evaluate it.
  constexpr bool readsStatOnly() const {
    return reads == KeywordReads::kStat || reads == KeywordReads::kOwners;
  }
};

// Every row, in table order: the default list's keywords first, in its order.
std::span<const KeywordRow> KeywordRows();

// The position of row in KeywordRows(); row must be one of its rows.
size_t KeywordIndex(const KeywordRow& row);

// The row with name among its names, or null. Exact: no case folding, no
// prefix; "" and unknown names find nothing.
const KeywordRow* FindKeyword(std::string_view name);

// The row whose canonical name is name, or null: md5digest finds its row,
// md5 finds none.
const KeywordRow* FindCanonicalKeyword(std::string_view name);

// True when name has a row whose evaluator reads only the lstat record
// (KeywordRow::readsStatOnly); false for names without an evaluator.
bool ReadsStatOnly(std::string_view name);

}  // namespace vellum
