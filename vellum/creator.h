// What every builder of a new manifest shares, the directory walker and the
// archive streamer alike: the state of a manifest under construction, its
// header comments, and the one-line form of a comment's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/entry.h"
#include "vellum/parse.h"

namespace vellum {

// The state of one manifest under construction, shared by the directory
// walker and the archive streamer. The entries are owned by DH; the other
// fields point into it.
struct HierarchyCreator {
  std::unique_ptr<DirectoryHierarchy> DH = std::make_unique<DirectoryHierarchy>();
  Entry* curSet = nullptr;  // the "/set" entry in force
  Entry* curDir = nullptr;  // the innermost open directory
  Entry* curEnt = nullptr;  // the last non-directory added

  // Sets e's Pos to the number of entries so far and appends it.
  Entry* append(std::unique_ptr<Entry> e);
};

// The header comments of a created manifest ("#%16s%s": user, machine, tree,
// date), each left out when its value cannot be had (the date always comes).
std::vector<std::unique_ptr<Entry>> signatureEntries(std::string_view root);

// Where oneLineComment cuts its text: room is left within the parser's line
// limit for a label before it, its last escapes and the line end.
inline constexpr size_t kMaxCommentText = kMaxLineLength - 64;

// s with each line feed and carriage return written as the octal escapes
// \012 and \015, so that a comment holding it stays one line; a backslash
// that would end it written \134, so that no reader continues it; cut after
// kMaxCommentText bytes, so that it reads back.
std::string oneLineComment(std::string_view s);

}  // namespace vellum
