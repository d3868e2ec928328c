// The manifest model.
//
// A manifest is a DirectoryHierarchy: an ordered list of Entry records, one
// per line of its text form. The same records serve as tree nodes: Parent
// points to the containing directory's entry and, in trees built from
// archives, Children lists the contained entries.
//
// Ownership: a DirectoryHierarchy owns its entries through unique_ptr, so an
// Entry never moves in memory while its owner lives; the links (Parent,
// Children, Prev, Next, Set) are plain non-owning pointers and stay valid when
// Entries grows or is sorted. Whoever links entries of different owners (the
// archive streamer does) must keep the targets' owner alive as long as the
// links are followed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/error.h"

namespace vellum {

// The kind of a manifest line.
enum class EntryType : int {
  SignatureType = 0,  // "#mtree..." signature comment
  BlankType = 1,      // empty line
  CommentType = 2,    // any other "#" line
  SpecialType = 3,    // "/set" or "/unset" directive
  RelativeType = 4,   // a file named by one path component
  DotDotType = 5,     // ".." ends the directory in force
  FullType = 6,       // a file named by a path holding "/"
};

// The name of t ("SpecialType"), or "" for a value outside 0 to 6.
std::string_view String(EntryType t);

struct Entry {
  Entry* Parent = nullptr;
  std::vector<Entry*> Children;
  Entry* Prev = nullptr;
  Entry* Next = nullptr;
  Entry* Set = nullptr;
  int64_t Pos = 0;
  // The number of the manifest line it was read from, counting from 1 (the
  // first physical line of a continued one); 0 when it was read from none.
  int64_t Line = 0;
  std::string Raw;
  std::string Name;  // encoded (vis.h)
  std::vector<std::string> Keywords;
  EntryType Type = EntryType::BlankType;

  // The decoded name (Unvis); fails with "line N: failed to decode: %q",
  // the line this entry was read from (no "line N: " when Line is 0).
  ErrorOr<std::string> DecodedName() const;
  // The path from the manifest's root, decoded: the decoded name joined below
  // the parents' paths (a FullType entry's own name alone), cleaned. Fails
  // as DecodedName when a name does not decode.
  ErrorOr<std::string> Path() const;
  // Parent, possibly null.
  Entry* Ascend() const { return Parent; }
  // The child named name (encoded), the last one of that name; this entry
  // itself for "." and ""; null when there is none.
  Entry* Descend(std::string_view name);
  // The entry reached by the plain relative path (components are encoded and
  // descended one by one); null when there is none.
  Entry* Find(std::string_view path);
  // The entry's manifest line without its line end.
  std::string String() const;
};

// Ascending Pos, for sorting lists of entries.
inline bool byPos(const Entry& a, const Entry& b) { return a.Pos < b.Pos; }

class Writer;

struct DirectoryHierarchy {
  std::vector<std::unique_ptr<Entry>> Entries;

  // Appends e and returns it, still owned by the hierarchy.
  Entry* Append(std::unique_ptr<Entry> e) {
    Entries.push_back(std::move(e));
    return Entries.back().get();
  }

  // Sorts Entries by Pos and writes each entry's line and a line feed to w,
  // one write per line. Returns the bytes of the lines written whole and the
  // first write error, unchanged.
  std::pair<int64_t, Error> WriteTo(Writer& w);
};

}  // namespace vellum
