// The keywords a run was asked for, resolved against the keyword table once.
//
// A set is either the names the user gave, as given (order and duplicates
// kept, unknown names too: the walker and the archive reader refuse them
// before they start, a validation through RefuseUnknownKeywords), or All(),
// every keyword. The walker
// evaluates the names in order; the checks ask whether a manifest's keyword
// is selected and whether any content keyword is.
//
// A set is immutable; copies share one resolved state, so it is cheap to copy
// and safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellum/error.h"
#include "vellum/keyword_table.h"

namespace vellum {

class KeywordSet {
 public:
  // No keyword at all.
  KeywordSet();
  // The keywords names names, in its order, duplicates and unknown names kept.
  explicit KeywordSet(std::vector<std::string> names);
  // Every keyword of the table.
  static KeywordSet All();

  // True for All().
  bool all() const { return state_->all; }
  // The names as given; empty for All(), which a walk never gets.
  const std::vector<std::string>& names() const { return state_->names; }
  // The row of each of names(), in its order; null for an unknown name.
  const std::vector<const KeywordRow*>& rows() const { return state_->rows; }

  // True when name, or another name of its row, is in the set; always for
  // All(). An unknown name is selected only by itself.
  bool selects(std::string_view name) const;
  // The same for a row of the table.
  bool selects(const KeywordRow& row) const {
    return state_->all || ((state_->selected >> KeywordIndex(row)) & 1) != 0;
  }
  // True when name itself is one of names() (tar_time, not time, asks for
  // whole seconds); false for All().
  bool has(std::string_view name) const;
  // True when a keyword of the set reads what; every kind for All().
  bool reads(KeywordReads what) const {
    return state_->all || ((state_->reads >> static_cast<unsigned>(what)) & 1) != 0;
  }
  // True when a content keyword (cksum, a digest) is in the set, or for All().
  bool readsContents() const { return reads(KeywordReads::kContents); }

  // The list the older interfaces take: null for All(), else &names().
  const std::vector<std::string>* listOrNull() const {
    return state_->all ? nullptr : &state_->names;
  }

 private:
  struct State {
    bool all = false;
    std::vector<std::string> names;
    std::vector<const KeywordRow*> rows;
    uint64_t selected = 0;  // bit KeywordIndex(row) for each row named
    uint32_t reads = 0;     // bit KeywordReads of each row named
  };
  explicit KeywordSet(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

// "Unknown keyword %q for file %q": a keyword without an evaluator, named
// where it is first used.
Error unknownKeywordError(std::string_view keyword, std::string_view path);

// unknownKeywordError for the first name of keywords that IsUnknownKeyword,
// named at root, the path the run starts from; ok when every name is known
// (always for All()). A validation asks before it reads anything.
Error RefuseUnknownKeywords(const KeywordSet& keywords, std::string_view root);

}  // namespace vellum
