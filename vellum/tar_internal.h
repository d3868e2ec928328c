// Internal to the archive reader (tar.cc, tar_tree.cc, tar_builder.cc,
// tar_flatten.cc, tar_check.cc): the archive tree, the manifest builder that
// fills it from members, and the flattening of the tree into manifest lines.
// Not for use outside the library.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vellum/contents.h"
#include "vellum/entry.h"
#include "vellum/error.h"
#include "vellum/keywords.h"
#include "vellum/tar_digests_internal.h"

namespace vellum {

class ExcludePatterns;

// One path of the archive: the values of the last member that named it, or
// a directory that only the paths below it name.
struct ArchiveNode {
  ArchiveNode* parent = nullptr;  // null for the root
  std::string name;               // encoded (archiveName)
  KeyVals keywords;               // the member's pairs, in keyword-list order
  // A directory member's "/set" pairs (SetKeywords); null for a directory no
  // member named, and for non-directories.
  std::unique_ptr<KeyVals> set;
  std::vector<ArchiveNode*> children;  // in the order they were made
  uint32_t id = 0;                     // the order the node was made in; the root is 0
  bool isDir = false;
  bool hardlink = false;  // a hard-link member, given its target's values at the end
  // Left out of the manifest: the reading's exclude patterns match it or a
  // directory above it. Its values stay, for the hard links to it.
  bool excluded = false;

  // True for a directory that no member names, there only for the members
  // below it: the archive records its type and nothing else.
  bool implied() const { return isDir && set == nullptr; }
};

// name encoded as archive trees spell a name component: Vis, and "." and
// ".." written as \056 and \056\056, so that no component of an archive
// path is ever the manifest's go-up token.
ErrorOr<std::string> archiveName(std::string_view name);

// The nodes of one archive, the root "." first. Owns them all; node
// addresses stay put while the tree lives. A child is found by hash of its
// parent and name, never by a walk over the siblings.
class ArchiveTree {
 public:
  ArchiveTree();
  ArchiveTree(const ArchiveTree&) = delete;
  ArchiveTree& operator=(const ArchiveTree&) = delete;

  ArchiveNode* root() { return &nodes_.front(); }
  const ArchiveNode* root() const { return &nodes_.front(); }
  size_t size() const { return nodes_.size(); }
  const ArchiveNode& node(size_t id) const { return nodes_[id]; }

  // The child of dir named name (encoded), or null.
  ArchiveNode* child(const ArchiveNode* dir, std::string_view name) const;
  // A new last child of dir named name (encoded), with no values; dir must
  // have none of that name.
  ArchiveNode* add(ArchiveNode* dir, std::string name);
  // The child of dir named name (encoded), made as by add when there is
  // none (added tells which): one lookup where child and add take two.
  ArchiveNode* childOrAdd(ArchiveNode* dir, std::string name, bool& added);
  // The node at path (plain, as a member names it: cleaned, each component
  // encoded with archiveName), or null; "." and "" give the root.
  const ArchiveNode* find(std::string_view path) const;
  // The decoded path of node from the root ("." for the root).
  std::string path(const ArchiveNode* node) const;
  // Marks the nodes excludedNodes finds for patterns as excluded.
  void exclude(const ExcludePatterns& patterns);
  // Whether exclude marked any node.
  bool anyExcluded() const { return anyExcluded_; }

 private:
  struct Slot {
    size_t hash = 0;
    ArchiveNode* node = nullptr;
  };
  static size_t hashOf(const ArchiveNode* dir, std::string_view name);
  size_t slotOf(size_t hash, const ArchiveNode* dir, std::string_view name) const;

  std::deque<ArchiveNode> nodes_;
  bool anyExcluded_ = false;
  std::vector<Slot> slots_;  // open addressing; a power of two long, at most half full
};

// By node id: whether patterns exclude the node or a directory above it.
// The nodes are matched by their decoded paths, "./a/b" ("." and name "."
// for the root).
std::vector<bool> excludedNodes(const ArchiveTree& tree, const ExcludePatterns& patterns);

// What the transport reads from one member's header.
struct MemberHeader {
  std::string name;  // exactly as the archive spells it
  FileMeta meta;     // its origin is the ArchiveHeader
};

// Builds an archive's tree from its members, one at a time and in archive
// order, and resolves the hard links at the end. Knows nothing of
// libarchive or threads: the transport hands it headers and data.
//
// 1. The last member with a name stands for that path, as an extraction
//    applies it last; a directory member keeps the directory's contents, a
//    non-directory member may not replace a directory that has any.
// 2. A member below a path that holds a non-directory turns that path into
//    a directory, as the member's extraction needs one there.
// 3. A hard link to its own name is that object itself; other hard links
//    take their target's values once every member is in.
// 4. Member data flows once through the content digests, in order; holes
//    are fed as zeros, at most kMaxHoleBytes for the whole run. The digests
//    run on worker threads (MemberDigests) while the members after go on
//    being placed: a member's content pairs fill their places in its node
//    later, and settle waits for the last of them.
class ManifestBuilder {
 public:
  static constexpr uint64_t kMaxHoleBytes = uint64_t{1} << 40;

  // keywords as the caller names them; see tarKeywords. workers as for
  // MemberDigests: 1 computes every digest on the caller's thread. The
  // nodes that excludes (when set) matches are marked excluded by finish;
  // it must outlive finish.
  explicit ManifestBuilder(const std::vector<std::string>& keywords, size_t workers = 1,
                           const ExcludePatterns* excludes = nullptr);
  ~ManifestBuilder();
  ManifestBuilder(const ManifestBuilder&) = delete;
  ManifestBuilder& operator=(const ManifestBuilder&) = delete;

  // "Unknown keyword %q for file \".\"" for the first keyword without an
  // evaluator that is not a value-less one; else ok. Check before reading.
  Error keywordError() const;

  // Begins the next member. When it returns true in wantsData, the member's
  // data is to be handed over (data, hole) before endMember; else endMember
  // follows at once. Fails on a member that cannot stand in the archive
  // ("archive member %d has an empty name", ...).
  Error beginMember(MemberHeader h, bool& wantsData);
  Error data(std::string_view chunk);
  Error hole(uint64_t n);
  Error endMember();

  // Where the archive's next read should land, so that the member data read
  // there reaches the digests without a copy (see MemberDigests::readBuffer);
  // empty when no keyword reads contents.
  std::span<char> readBuffer();

  // Ends the member in progress, if any, without a place in the tree, waits
  // for every digest and fills in its pairs. Returns the first digest error,
  // which comes before anything the reading met later (readingErr), else
  // readingErr. A call of the methods above that fails because a digest did
  // is only made good here.
  Error settle(Error readingErr);

  // settle, then resolves the hard links and marks the excluded nodes; call
  // once, after the last member.
  // Fails with "hard link %q: target %q is not in the archive", "... is a
  // directory" or "hard link %q: the links form a cycle".
  Error finish();

  const ArchiveTree& tree() const { return tree_; }
  // The keyword list the tree's pairs were computed for (tarKeywords).
  const std::vector<std::string>& keywords() const { return keywords_; }

 private:
  struct Evaluator {
    std::string_view name;
    const KeywordFunc* fn;  // null for a content keyword: its pair comes from digests_
    size_t row = 0;         // a content keyword's index in digests_.keywords()
  };
  // A node's content pairs still being computed: where they go in its list.
  struct Pending {
    ArchiveNode* node;
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // (index in keywords, row)
  };
  struct Link {
    ArchiveNode* node;
    std::string name;    // the link member's name, raw
    std::string target;  // the header's link name, raw
  };

  ErrorOr<ArchiveNode*> reachDir(std::string_view cleanDir);
  Error place(MemberHeader& h, const std::string& clean);
  void evaluate(const std::vector<Evaluator>& evs, const MemberHeader& h, bool contents,
                KeyVals& out);
  void claim(ArchiveNode* node);
  void applyDone();
  Error resolve(const Link& link, ArchiveNode*& target) const;

  std::vector<std::string> keywords_;
  std::vector<Evaluator> evaluators_;
  std::vector<Evaluator> setEvaluators_;
  Error keywordErr_;
  const ExcludePatterns* excludes_;
  MemberDigests digests_;
  bool dataOpen_ = false;  // the member in progress gives the digests its data
  std::unordered_map<uint64_t, Pending> pending_;               // by member number
  std::unordered_map<const ArchiveNode*, uint64_t> pendingOf_;  // node: its member
  std::vector<std::pair<uint32_t, uint32_t>> slots_;            // scratch
  bool countLinks_ = false;
  ArchiveTree tree_;
  uint64_t members_ = 0;
  uint64_t holes_ = 0;  // hashed so far, over every member
  // The member in progress.
  MemberHeader current_;
  std::string currentClean_;
  bool currentData_ = false;
  // Hard-link members in archive order; a node replaced since is skipped.
  std::vector<Link> links_;
  std::unordered_map<const ArchiveNode*, size_t> linkOf_;  // node: its entry in links_
  // The directory of the last member, by its cleaned path, and the node
  // and end of each name along it: the next member's directory is reached
  // from where the two part, so that a deep tree costs no walk from the
  // root per member.
  std::string lastDirPath_;
  std::vector<std::pair<size_t, ArchiveNode*>> lastDirNodes_;
  KeyVals made_;  // scratch
};

// Receives the lines of a flattened tree one at a time. The entry is valid
// during the call only; its Parent is null, Pos its line number.
using LineSink = std::function<Error(const Entry& line, const ArchiveNode* node)>;

// The manifest lines of the tree for keywords, depth first: per directory a
// blank line, the "# path" comment, "/set" or "/unset" as needed, the
// directory, its non-directories (last made first), its subdirectories, the
// comment again and "..". Each node is written without the pairs that the
// "/set" in force states; an excluded node is not written, nor anything
// below it. Changes nothing in the tree. Returns the first error of sink.
// node is null for lines that are no node.
Error flatten(const ArchiveTree& tree, const std::vector<std::string>& keywords,
              const LineSink& sink);

// The pairs of self that are not in that, in self's order; that itself when
// self is empty (an entry without pairs of its own repeats the set's).
KeyVals setDifference(const KeyVals& self, const KeyVals& that);

// The keyword list an archive is read with: each name once, "time" turned
// into "tar_time" (or dropped when "tar_time" is listed too).
std::vector<std::string> tarKeywords(const std::vector<std::string>& keywords);

}  // namespace vellum
