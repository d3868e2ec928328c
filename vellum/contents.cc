/*
 * Computes a file's digests and cksum from one pass over its bytes, with OpenSSL behind the
 * digests. The constructor of ContentDigests turns keyword names into rows, one for each canonical
 * content keyword, and DigestAlgorithm supplies the algorithms from a list built once for the
 * process. Start resets the rows, Update and UpdateZeros feed the same bytes to each row, Finish
 * writes the pair texts and Pair looks one up; ReadAll runs that order over a Reader. The first
 * error ends the call that meets it.
 */
#include "vellum/contents.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "vellum/cksum.h"
#include "vellum/keyword_table.h"
#include "vellum/progress.h"

namespace vellum {

bool ReadsContents(std::string_view name) {
  const KeywordRow* row = FindKeyword(name);
  return row != nullptr && row->reads == KeywordReads::kContents;
}

namespace {

// ERR_get_error takes the oldest error off the calling thread's queue, so stale errors left there
// would be reported in place of the real one.
Error openSslError(std::string_view keyword) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Error::Msg(std::string(keyword) + ": " + text);
}

std::string lowerHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: the byte 0x3a becomes 3, then a.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Fetched once; RIPEMD-160 lives in the legacy provider on some OpenSSL 3
// builds, so that provider is loaded (keeping the default one) when the
// default set lacks it.
EVP_MD* fetchDigest(const char* algorithm) {
  EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  if (!md) {
    // The failed fetch left its errors in the queue, where openSslError would later pick them up
    // for an unrelated failure.
    ERR_clear_error();
    if (OSSL_PROVIDER_try_load(nullptr, "legacy", 1) != nullptr)
      md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    ERR_clear_error();
  }
  return md;
}

}  // namespace

const EVP_MD* DigestAlgorithm(std::string_view canonical) {
  // Every digest of the table by row, fetched at the first call. Neither the
  // list nor the digests are ever freed: they live as long as the process.
  static const std::vector<EVP_MD*>* const fetched = [] {
    // One slot for each table row, null where the row has no digest or OpenSSL cannot supply it,
    // so that KeywordIndex can be used as the index directly.
    auto* mds = new std::vector<EVP_MD*>;
    for (const KeywordRow& row : KeywordRows())
      mds->push_back(row.digest.empty() ? nullptr : fetchDigest(std::string(row.digest).c_str()));
    return mds;
  }();
  const KeywordRow* row = FindCanonicalKeyword(canonical);
  return row == nullptr ? nullptr : (*fetched)[KeywordIndex(*row)];
}

// A null md or a failed EVP_MD_CTX_new is kept as it is; Start reports either, since a constructor
// has no Error to return.
DigestState::DigestState(std::string keyword, const EVP_MD* md)
    : keyword_(std::move(keyword)), md_(md), ctx_(EVP_MD_CTX_new()) {}

DigestState::~DigestState() { EVP_MD_CTX_free(ctx_); }

// Initialises the same context again, which also discards whatever an abandoned file left in it.
Error DigestState::Start() {
  if (md_ == nullptr) return Error::Msg(keyword_ + ": digest not available");
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) return openSslError(keyword_);
  return Error();
}

Error DigestState::Update(std::string_view chunk) {
  if (EVP_DigestUpdate(ctx_, chunk.data(), chunk.size()) != 1) return openSslError(keyword_);
  return Error();
}

// EVP_DigestFinal_ex ends the computation, so Start must come before the next Update. len is the
// algorithm's own size: 32 bytes for SHA-256, written as 64 hex digits.
ErrorOr<std::string> DigestState::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return openSslError(keyword_);
  return keyword_ + "=" + lowerHex(digest, len);
}

// One canonical content keyword: a digest or the cksum register, and the
// pair of the last file.
struct ContentDigests::Row {
  std::string keyword;  // canonical
  std::optional<DigestState> digest;
  uint32_t crc = 0;
  uint64_t length = 0;
  std::string pair;
};

ContentDigests::ContentDigests(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const KeywordRow* keyword = FindKeyword(name);
    if (keyword == nullptr || keyword->reads != KeywordReads::kContents) continue;
    const std::string_view canonical = keyword->canonical();
    // Aliases share a row: md5 and md5digest have one canonical name, so the bytes are hashed once
    // for both.
    const bool known = std::any_of(rows_.begin(), rows_.end(),
                                   [&](const auto& row) { return row->keyword == canonical; });
    if (known) continue;
    auto row = std::make_unique<Row>();
    row->keyword = std::string(canonical);
    // The content keyword that is no digest is the checksum.
    if (!keyword->digest.empty()) row->digest.emplace(row->keyword, DigestAlgorithm(canonical));
    rows_.push_back(std::move(row));
  }
}

ContentDigests::~ContentDigests() = default;

// An unavailable digest shows up here, not in the constructor, and stops the whole set from
// starting.
Error ContentDigests::Start() {
  for (auto& row : rows_) {
    row->pair.clear();
    row->crc = 0;
    row->length = 0;
    if (row->digest) {
      if (Error err = row->digest->Start(); !err.ok()) return err;
    }
  }
  return Error();
}

Error ContentDigests::Update(std::string_view chunk) {
  for (auto& row : rows_) {
    if (row->digest) {
      if (Error err = row->digest->Update(chunk); !err.ok()) return err;
    } else {
      // The register alone is not enough: cksumFinish also needs the total length, so both are
      // carried from chunk to chunk.
      row->crc = cksumUpdate(row->crc, chunk);
      row->length += chunk.size();
    }
  }
  return Error();
}

Error ContentDigests::UpdateZeros(uint64_t n) {
  static const std::string kZeros(1 << 16, '\0');
  while (n > 0) {
    // Feeds the zeros in steps of at most 65536 bytes: n = 100000 takes 65536, then 34464.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, kZeros.size()));
    if (Error err = Update(std::string_view(kZeros).substr(0, step)); !err.ok()) return err;
    n -= step;
  }
  return Error();
}

Error ContentDigests::Finish() {
  for (auto& row : rows_) {
    if (row->digest) {
      ErrorOr<std::string> pair = row->digest->Finish();
      if (!pair.ok()) return pair.error();
      row->pair = std::move(pair).value();
    } else {
      // A uint32_t has at most 10 decimal digits, so to_chars cannot run out of room.
      char digits[16];
      const uint32_t sum = cksumFinish(row->crc, row->length);
      char* end = std::to_chars(digits, digits + sizeof digits, sum).ptr;
      row->pair = "cksum=" + std::string(digits, static_cast<size_t>(end - digits));
    }
  }
  return Error();
}

// After a read error the pairs stay empty: Start has cleared them and Finish has not run, so no
// value of a partial file can be taken for a whole one.
Error ContentDigests::ReadAll(Reader& r, Progress* progress) {
  // One buffer per thread, reused from file to file: files are read on
  // many threads at once, most of them small.
  constexpr size_t kBuffer = 256 << 10;
  thread_local std::unique_ptr<char[]> buffer(new char[kBuffer]);
  if (Error err = Start(); !err.ok()) return err;
  for (;;) {
    ErrorOr<size_t> n = r.Read(buffer.get(), kBuffer);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    if (progress != nullptr) progress->AddBytes(n.value());
    if (Error err = Update(std::string_view(buffer.get(), n.value())); !err.ok()) return err;
  }
  return Finish();
}

// The reference leads into the row, whose text the next Start clears; a caller that needs the
// value longer must copy it.
const std::string& ContentDigests::Pair(std::string_view name) const {
  static const std::string kNone;
  const KeywordRow* keyword = FindKeyword(name);
  if (keyword == nullptr) return kNone;
  const std::string_view canonical = keyword->canonical();
  for (const auto& row : rows_)
    if (row->keyword == canonical) return row->pair;
  return kNone;
}

}  // namespace vellum
