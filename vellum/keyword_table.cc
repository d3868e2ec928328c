// The keyword table, its lookup, and everything of keywords.h that is read
// off it: the fixed lists, the evaluator map, canonical names.
#include "vellum/keyword_table.h"

#include <openssl/types.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "vellum/contents.h"
#include "vellum/keywords.h"
#include "vellum/keywords_internal.h"

namespace vellum {
namespace {

// ---- The digest evaluators, one per digest row ----

// "<keyword>=<lower-case hex digest of r>" for a regular file, "" for others.
ErrorOr<std::string> digestPair(std::string_view keyword, const EVP_MD* md, const FileMeta& info,
                                Reader* r) {
  if (!info.IsRegular()) return std::string();
  // The same state that feeds several digests from one read.
  DigestState state(std::string(keyword), md);
  if (Error err = state.Start(); !err.ok()) return err;
  Error err = ReadAll(*r, [&](std::string_view chunk) { return state.Update(chunk); });
  if (!err.ok()) return err;
  return state.Finish();
}

// A name as a template argument, so that each digest row gets an evaluator
// of its own without one being written by hand.
template <size_t N>
struct FixedName {
  char text[N] = {};
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedName keyword>
ErrorOr<std::string> digestKeywordFunc(std::string_view, const FileMeta& info, Reader* r) {
  // Fetched once; a digest that is not available fails on use.
  static const EVP_MD* const md = DigestAlgorithm(keyword.view());
  return digestPair(keyword.view(), md, info, r);
}

// ---- The table ----

using enum KeywordReads;
using enum ComparisonKind;

// The row of a keyword with an evaluator.
constexpr KeywordRow evaluated(std::array<std::string_view, 3> names, KeywordEvaluator evaluate,
                               KeywordReads reads, ComparisonKind comparison, uint8_t lists) {
  KeywordRow row;
  row.names = names;
  row.evaluate = evaluate;
  row.reads = reads;
  row.comparison = comparison;
  row.lists = lists;
  return row;
}

// The row of a digest, its canonical name first, and its OpenSSL algorithm.
template <FixedName keyword>
constexpr KeywordRow digest(std::string_view alias, std::string_view alias2,
                            std::string_view algorithm) {
  KeywordRow row = evaluated({keyword.view(), alias, alias2}, digestKeywordFunc<keyword>, kContents,
                             kHex, kBsdList);
  row.digest = algorithm;
  return row;
}

// The row of a name without an evaluator: a word without a value, or a name
// only known.
constexpr KeywordRow unevaluated(std::string_view name, bool valueless, uint8_t lists) {
  KeywordRow row;
  row.names = {name};
  row.valueless = valueless;
  row.lists = lists;
  return row;
}

constexpr uint8_t kDefaultTarBsd = kDefaultList | kTarList | kBsdList;

// The default list's keywords come first, in its order, then the tar list's
// own; the fixed lists are read off this order.
// clang-format off
constexpr KeywordRow kRows[] = {
    //        names                evaluator           reads        comparison  lists
    evaluated({"size"},            sizeKeywordFunc,    kStat,       kDecimal,   kDefaultTarBsd),
    evaluated({"type"},            typeKeywordFunc,    kStat,       kType,      kDefaultTarBsd),
    evaluated({"uid"},             uidKeywordFunc,     kStat,       kDecimal,   kDefaultTarBsd | kSetList),
    evaluated({"gid"},             gidKeywordFunc,     kStat,       kDecimal,   kDefaultTarBsd | kSetList),
    evaluated({"mode"},            modeKeywordFunc,    kStat,       kOctal,     kDefaultTarBsd),
    evaluated({"link"},            linkKeywordFunc,    kLinkTarget, kName,      kDefaultTarBsd),
    evaluated({"nlink"},           nlinkKeywordFunc,   kStat,       kDecimal,   kDefaultList | kBsdList),
    evaluated({"time"},            timeKeywordFunc,    kStat,       kTime,      kDefaultList | kBsdList),
    evaluated({"tar_time"},        tartimeKeywordFunc, kStat,       kTime,      kTarList),
    evaluated({"uname"},           unameKeywordFunc,   kOwners,     kName,      kBsdList),
    evaluated({"gname"},           gnameKeywordFunc,   kOwners,     kName,      kBsdList),
    evaluated({"cksum"},           cksumKeywordFunc,   kContents,   kDecimal,   kBsdList),
    evaluated({"flags"},           flagsKeywordFunc,   kObject,     kFlags,     kBsdList),
    evaluated({"xattr", "xattrs"}, xattrKeywordFunc,   kObject,     kText,      0),
    evaluated({"device"},          deviceKeywordFunc,  kStat,       kDevice,    kBsdList),
    //     canonical name       aliases                   algorithm
    digest<"md5digest">(       "md5",    "",             "MD5"),
    digest<"ripemd160digest">( "rmd160", "rmd160digest", "RIPEMD160"),
    digest<"sha1digest">(      "sha1",   "",             "SHA1"),
    digest<"sha256digest">(    "sha256", "",             "SHA256"),
    digest<"sha384digest">(    "sha384", "",             "SHA384"),
    digest<"sha512digest">(    "sha512", "",             "SHA512"),
    //          name        valueless  lists
    unevaluated("ignore",   true,      kBsdList),
    unevaluated("optional", true,      kBsdList),
    unevaluated("nochange", true,      kBsdList),
    unevaluated("tags",     false,     kBsdList),  // known to BSD mtree(8), not evaluated here
};
// clang-format on

constexpr size_t kRowCount = std::size(kRows);
static_assert(kRowCount <= 64, "KeywordSet keeps a bit per row in 64");

// The constant loops below take each string_view by reference: GCC 12
// refuses a copy of one out of a constant array in a constant expression.
constexpr size_t countNames() {
  size_t n = 0;
  for (const KeywordRow& row : kRows)
    for (const std::string_view& name : row.names) n += !name.empty();
  return n;
}
constexpr size_t kNameCount = countNames();

constexpr size_t longestName() {
  size_t n = 0;
  for (const KeywordRow& row : kRows)
    for (const std::string_view& name : row.names) n = std::max(n, name.size());
  return n;
}
constexpr size_t kLongestName = longestName();

// Each row's facts hang together.
constexpr bool rowsAreWellFormed() {
  for (const KeywordRow& row : kRows) {
    if (row.canonical().empty()) return false;
    for (size_t i = 1; i < row.names.size(); ++i)
      if (row.names[i].empty() && i + 1 < row.names.size() && !row.names[i + 1].empty())
        return false;
    // Only unevaluated() rows read nothing. (evaluate is not tested here: under
    // the sanitizers GCC takes no function's address for a non-null constant.)
    if (!row.digest.empty() && row.reads != kContents) return false;
    if (row.valueless && row.reads != kNothing) return false;
  }
  return true;
}
static_assert(rowsAreWellFormed(), "a keyword row is inconsistent");

constexpr bool namesAreUnique() {
  std::array<std::string_view, kNameCount> names{};
  size_t n = 0;
  for (const KeywordRow& row : kRows)
    for (const std::string_view& name : row.names)
      if (!name.empty()) names[n++] = name;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (names[i] == names[j]) return false;
  return true;
}
static_assert(namesAreUnique(), "a keyword name belongs to two rows, or twice to one");

// ---- The lookup: a perfect hash over every name, found at compile time ----

// A name of up to 16 bytes as two words and its length: equal keys are equal
// names. The words overlap for names shorter than 16 bytes.
struct NameKey {
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t size = 0;
  constexpr bool operator==(const NameKey&) const = default;
};
static_assert(kLongestName <= 16, "NameKey holds names of up to 16 bytes");

template <typename Word>
constexpr Word loadWord(const char* p) {
  if (std::is_constant_evaluated()) {
    Word w = 0;
    for (size_t i = 0; i < sizeof(Word); ++i)
      w |= static_cast<Word>(static_cast<unsigned char>(p[i])) << (8 * i);
    return w;
  }
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(Word) == 8) w = __builtin_bswap64(w);
    if constexpr (sizeof(Word) == 4) w = __builtin_bswap32(w);
  }
  return w;
}

// name is 1 to 16 bytes long.
constexpr NameKey keyOf(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  if (n >= 8) return {loadWord<uint64_t>(p), loadWord<uint64_t>(p + n - 8), n};
  if (n >= 4) return {loadWord<uint32_t>(p), loadWord<uint32_t>(p + n - 4), n};
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0, n};
}

// Four slots a name at least, so that a seed without collisions comes soon.
constexpr size_t kSlotBits = std::bit_width(4 * kNameCount - 1);
constexpr size_t kSlotCount = size_t{1} << kSlotBits;

constexpr size_t slotOf(const NameKey& k, uint64_t seed) {
  uint64_t x = (k.head ^ seed) * 0x9e3779b97f4a7c15u;
  x ^= (k.tail + k.size) * 0xc2b2ae3d27d4eb4fu;
  return static_cast<size_t>(x >> (64 - kSlotBits));
}

struct NameEntry {
  NameKey key;
  uint8_t row = 0;
  uint8_t nameIndex = 0;  // 0: the canonical name
};
static_assert(kRowCount <= 255 && kNameCount < 255);

constexpr std::array<NameEntry, kNameCount> kEntries = [] {
  std::array<NameEntry, kNameCount> entries{};
  size_t n = 0;
  for (size_t r = 0; r < kRowCount; ++r)
    for (size_t i = 0; i < kRows[r].names.size(); ++i)
      if (!kRows[r].names[i].empty())
        entries[n++] = {keyOf(kRows[r].names[i]), static_cast<uint8_t>(r), static_cast<uint8_t>(i)};
  return entries;
}();

constexpr uint64_t kNoSeed = ~uint64_t{0};

constexpr uint64_t findSeed() {
  for (uint64_t seed = 0; seed < 100000; ++seed) {
    std::array<bool, kSlotCount> taken{};
    bool clash = false;
    for (const NameEntry& e : kEntries) {
      const size_t slot = slotOf(e.key, seed);
      clash = clash || taken[slot];
      taken[slot] = true;
    }
    if (!clash) return seed;
  }
  return kNoSeed;
}
constexpr uint64_t kSeed = findSeed();
static_assert(kSeed != kNoSeed, "no seed places every keyword name in a slot of its own");

// Per slot, 1 + the index of its entry, or 0.
constexpr std::array<uint8_t, kSlotCount> kSlots = [] {
  std::array<uint8_t, kSlotCount> slots{};
  for (size_t i = 0; i < kNameCount; ++i)
    slots[slotOf(kEntries[i].key, kSeed)] = static_cast<uint8_t>(i + 1);
  return slots;
}();

const NameEntry* findName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return nullptr;
  const NameKey key = keyOf(name);
  const uint8_t at = kSlots[slotOf(key, kSeed)];
  if (at == 0) return nullptr;
  const NameEntry& e = kEntries[at - 1];
  return e.key == key ? &e : nullptr;
}

// A bit per length and first byte of a name, folded into 64 bits: the bits of
// every alias are set, so a name whose bit is clear is no alias and is its
// own canonical name. Most names a manifest uses (type, uid, time, link...)
// are told so without a lookup.
constexpr unsigned aliasBit(size_t size, unsigned char first) {
  return static_cast<unsigned>((size * 7 + first) & 63);
}
constexpr uint64_t kAliasBits = [] {
  uint64_t bits = 0;
  for (const KeywordRow& row : kRows)
    for (size_t i = 1; i < row.names.size(); ++i)
      if (const std::string_view& alias = row.names[i]; !alias.empty())
        bits |= uint64_t{1} << aliasBit(alias.size(), static_cast<unsigned char>(alias[0]));
  return bits;
}();

// Every name of the value-less rows.
constexpr size_t countValuelessNames() {
  size_t n = 0;
  for (size_t r = 0; r < kRowCount; ++r)
    for (size_t i = 0; i < kRows[r].names.size(); ++i)
      if (kRows[r].valueless && !kRows[r].names[i].empty()) ++n;
  return n;
}
constexpr size_t kValuelessCount = countValuelessNames();
constexpr std::array<std::string_view, kValuelessCount> valuelessNames() {
  std::array<std::string_view, kValuelessCount> names{};
  size_t n = 0;
  for (size_t r = 0; r < kRowCount; ++r)
    for (size_t i = 0; i < kRows[r].names.size(); ++i)
      if (kRows[r].valueless && !kRows[r].names[i].empty()) names[n++] = kRows[r].names[i];
  return names;
}
constexpr std::array<std::string_view, kValuelessCount> kValuelessNames = valuelessNames();

// ---- Orders kept from before the table ----

// BsdKeywords has always listed its names so: sorted, but for "ignore".
// clang-format off
constexpr std::string_view kBsdOrder[] = {
    "cksum", "device", "flags", "ignore", "gid", "gname", "link", "md5", "md5digest", "mode",
    "nlink", "nochange", "optional", "ripemd160digest", "rmd160", "rmd160digest", "sha1",
    "sha1digest", "sha256", "sha256digest", "sha384", "sha384digest", "sha512", "sha512digest",
    "size", "tags", "time", "type", "uid", "uname"};
// clang-format on

// KeywordFuncs has always been filled in this order. The iteration order of
// an unordered_map follows the order of insertion, and -list-keywords prints
// it, so the map keeps being filled so.
constexpr std::string_view kFuncsOrder[] = {
    "size",         "type",       "time",        "link",         "uid",
    "gid",          "nlink",      "uname",       "mode",         "tar_time",
    "cksum",        "xattr",      "xattrs",      "gname",        "flags",
    "md5",          "md5digest",  "rmd160",      "rmd160digest", "ripemd160digest",
    "sha1",         "sha1digest", "sha256",      "sha256digest", "sha384",
    "sha384digest", "sha512",     "sha512digest"};

constexpr const KeywordRow* rowNamed(std::string_view name) {
  for (const KeywordRow& row : kRows)
    for (const std::string_view& n : row.names)
      if (!n.empty() && n == name) return &row;
  return nullptr;
}

constexpr bool ordersMatchTheTable() {
  for (const std::string_view& name : kBsdOrder)
    if (const KeywordRow* row = rowNamed(name); row == nullptr || !row->in(kBsdList)) return false;
  for (const std::string_view& name : kFuncsOrder)
    if (const KeywordRow* row = rowNamed(name); row == nullptr || row->reads == kNothing)
      return false;
  return true;
}
static_assert(ordersMatchTheTable(), "a name of a kept order has no row of its kind");

// The canonical names of the rows of list, in table order.
std::vector<std::string> canonicalNamesIn(KeywordList list) {
  std::vector<std::string> out;
  for (const KeywordRow& row : kRows)
    if (row.in(list)) out.emplace_back(row.canonical());
  return out;
}

// Every name of the rows of list: first those of order, in its order, then
// the others in table order.
std::vector<std::string> allNamesIn(KeywordList list, std::span<const std::string_view> order) {
  std::vector<std::string> out(order.begin(), order.end());
  for (const KeywordRow& row : kRows) {
    if (!row.in(list)) continue;
    for (std::string_view name : row.names)
      if (!name.empty() && std::find(order.begin(), order.end(), name) == order.end())
        out.emplace_back(name);
  }
  return out;
}

}  // namespace

std::span<const KeywordRow> KeywordRows() { return kRows; }

size_t KeywordIndex(const KeywordRow& row) { return static_cast<size_t>(&row - kRows); }

const KeywordRow* FindKeyword(std::string_view name) {
  const NameEntry* e = findName(name);
  return e == nullptr ? nullptr : &kRows[e->row];
}

const KeywordRow* FindCanonicalKeyword(std::string_view name) {
  const NameEntry* e = findName(name);
  return e == nullptr || e->nameIndex != 0 ? nullptr : &kRows[e->row];
}

bool ReadsStatOnly(std::string_view name) {
  const KeywordRow* row = FindKeyword(name);
  return row != nullptr && row->readsStatOnly();
}

// ---- What keywords.h offers from the table ----

const std::vector<std::string> DefaultKeywords = canonicalNamesIn(kDefaultList);
const std::vector<std::string> DefaultTarKeywords = canonicalNamesIn(kTarList);
const std::vector<std::string> BsdKeywords = allNamesIn(kBsdList, kBsdOrder);
const std::vector<std::string> SetKeywords = canonicalNamesIn(kSetList);
const std::vector<std::string> defaultSetKeywords = {"type=file", "nlink=1", "flags=none",
                                                     "mode=0664"};
const std::vector<std::string> tarDefaultSetKeywords = {"type=file", "flags=none", "mode=0664"};

bool Keyword::Default() const {
  const KeywordRow* row = FindCanonicalKeyword(name);
  return row != nullptr && row->in(kDefaultList);
}

bool Keyword::Bsd() const {
  const KeywordRow* row = FindKeyword(name);
  return row != nullptr && row->in(kBsdList);
}

bool IsValuelessKeyword(std::string_view name) {
  // Asked of every pair a check compares: the few value-less names are
  // compared directly, most names failing on their size.
  for (std::string_view word : kValuelessNames)
    if (word == name) return true;
  return false;
}

bool IsUnknownKeyword(std::string_view name) {
  const KeywordRow* row = FindKeyword(name);
  return row == nullptr || (row->evaluate == nullptr && !row->valueless);
}

const std::unordered_map<std::string, KeywordFunc>& KeywordFuncs() {
  static const std::unordered_map<std::string, KeywordFunc> funcs = [] {
    std::unordered_map<std::string, KeywordFunc> table;
    for (std::string_view name : kFuncsOrder) table.emplace(name, FindKeyword(name)->evaluate);
    // Names of rows added since, in table order; emplace keeps the first.
    for (const KeywordRow& row : kRows) {
      if (row.evaluate == nullptr) continue;
      for (std::string_view name : row.names)
        if (!name.empty()) table.emplace(name, row.evaluate);
    }
    return table;
  }();
  return funcs;
}

std::string_view CanonicalKeyword(std::string_view name) {
  if (name.empty() ||
      ((kAliasBits >> aliasBit(name.size(), static_cast<unsigned char>(name[0]))) & 1) == 0)
    return name;
  const KeywordRow* row = FindKeyword(name);
  return row == nullptr ? name : row->canonical();
}

}  // namespace vellum
