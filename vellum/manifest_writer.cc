/*
 * Turns manifest lines that arrive one at a time into linked entries or into text.
 * HierarchyBuilder keeps its place between calls in creator_, so lines must come in manifest
 * order; ManifestWriter keeps no place.
 */
#include "vellum/manifest_writer.h"

namespace vellum {

Error HierarchyBuilder::Add(std::unique_ptr<Entry> e, bool opensDirectory) {
  switch (e->Type) {
    case EntryType::SpecialType:
      creator_.curSet = creator_.append(std::move(e));
      break;
    case EntryType::DotDotType:
      creator_.append(std::move(e));
      if (creator_.curDir != nullptr) creator_.curDir = creator_.curDir->Parent;
      break;
    case EntryType::RelativeType: {
      e->Parent = creator_.curDir;
      e->Set = creator_.curSet;
      // A directory chains to the directory it is in, a file to the file
      // before it.
      Entry*& chain = opensDirectory ? creator_.curDir : creator_.curEnt;
      e->Prev = chain;
      // e is null after the move, so Prev is read back through the pointer that append returns.
      Entry* added = creator_.append(std::move(e));
      if (added->Prev != nullptr) added->Prev->Next = added;
      chain = added;
      break;
    }
    default:
      creator_.append(std::move(e));
      break;
  }
  return Error();
}

Error ManifestWriter::Add(std::unique_ptr<Entry> e, bool) {
  line_ = e->String();
  line_.push_back('\n');
  return w_.Write(line_);
}

}  // namespace vellum
