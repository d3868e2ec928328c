// Where a manifest built line by line goes: into a DirectoryHierarchy (the
// library's Walk) or straight out as text (the tool's streamed creation), so
// that both get the same lines from one builder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vellum/creator.h"
#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/io.h"

namespace vellum {

// Takes the lines of one manifest in order, as entries or, when it says it
// takes text, as the text of whole lines (what Entry::String gives, each
// with a line feed), whichever is cheaper for it. An entry whose
// opensDirectory is true is a directory's own line; the next unmatched ".."
// closes it.
class ManifestSink {
 public:
  virtual ~ManifestSink() = default;
  virtual bool TakesText() const = 0;
  virtual Error Add(std::unique_ptr<Entry> e, bool opensDirectory) = 0;
  // Only for a sink that takes text.
  virtual Error Write(std::string_view lines) = 0;
};

// Builds the hierarchy that the lines describe, linked as a created manifest
// is: Pos in order, Parent, Set, and the Prev/Next chains of the creator.
class HierarchyBuilder : public ManifestSink {
 public:
  bool TakesText() const override { return false; }
  Error Add(std::unique_ptr<Entry> e, bool opensDirectory) override;
  Error Write(std::string_view) override { return Error::Msg("a hierarchy takes entries"); }
  std::unique_ptr<DirectoryHierarchy> Take() { return std::move(creator_.DH); }

 private:
  HierarchyCreator creator_;
};

// Writes each line and a line feed to w as it comes: what WriteTo writes of
// the hierarchy that HierarchyBuilder would build. Holds no line.
class ManifestWriter : public ManifestSink {
 public:
  explicit ManifestWriter(Writer& w) : w_(w) {}
  bool TakesText() const override { return true; }
  Error Add(std::unique_ptr<Entry> e, bool opensDirectory) override;
  Error Write(std::string_view lines) override { return w_.Write(lines); }

 private:
  Writer& w_;
  std::string line_;
};

}  // namespace vellum
