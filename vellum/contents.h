// The content keywords (cksum and the six digests) of one regular file,
// computed side by side from a single pass over its contents.
//
// A keyword list may name several content keywords; reading the contents
// once and updating every digest context and the cksum register with each
// chunk gives exactly the values, and the read errors, that evaluating them
// one by one from fresh readers gives. The digest evaluators of KeywordFuncs
// are built on the same states (DigestState), so both paths share one code.
//
// A ContentDigests belongs to one thread at a time; it is reused from file
// to file (Start ... Finish).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

class Progress;

// True when the evaluator of keyword name reads a file's contents: cksum and
// the digests, under any of their names (KeywordReads::kContents in the
// keyword table).
bool ReadsContents(std::string_view name);

// One message digest in progress; reusable.
class DigestState {
 public:
  // keyword is the canonical name written in pairs and in OpenSSL errors.
  DigestState(std::string keyword, const EVP_MD* md);
  ~DigestState();
  DigestState(const DigestState&) = delete;
  DigestState& operator=(const DigestState&) = delete;

  Error Start();
  Error Update(std::string_view chunk);
  // "<keyword>=<lower-case hex digest>".
  ErrorOr<std::string> Finish();

 private:
  std::string keyword_;
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_ = nullptr;
};

// The digest algorithm behind a canonical digest keyword (md5digest,
// sha256digest...), as its row of the keyword table names it, fetched once;
// null when it is not one or not available.
const EVP_MD* DigestAlgorithm(std::string_view canonical);

// Every content keyword of a keyword list, fed from one read.
class ContentDigests {
 public:
  // The content keywords among names (aliases count once per row), in the
  // order of first use.
  explicit ContentDigests(const std::vector<std::string>& names);
  ~ContentDigests();
  ContentDigests(const ContentDigests&) = delete;
  ContentDigests& operator=(const ContentDigests&) = delete;

  // True when names held no content keyword.
  bool empty() const { return rows_.empty(); }

  // Begins a new file's contents.
  Error Start();
  // The next bytes of the contents.
  Error Update(std::string_view chunk);
  // n zero bytes, as the holes of a sparse archive member read.
  Error UpdateZeros(uint64_t n);
  // Ends the contents; every value can then be had from Pair.
  Error Finish();
  // Start, r read to its end through Update, Finish. The first read error is
  // returned unchanged. Counts the bytes read in progress, when set.
  Error ReadAll(Reader& r, Progress* progress = nullptr);

  // The pair text that the evaluator of name gives for the contents since
  // Start, after a successful Finish; "" for a name that is not among the
  // content keywords of this set.
  const std::string& Pair(std::string_view name) const;

 private:
  struct Row;
  std::vector<std::unique_ptr<Row>> rows_;
};

}  // namespace vellum
