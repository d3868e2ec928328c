// The archive tree: nodes found by parent and name through one hash table.
#include <functional>

#include "vellum/excludes.h"
#include "vellum/path.h"
#include "vellum/tar_internal.h"
#include "vellum/vis.h"

namespace vellum {

// Keeps an archive's paths as nodes linked parent to child, found through one open-addressing hash
// table keyed by parent and name. Names are stored in Vis encoding, with "." and ".." as octal
// escapes so that they are not taken for steps in a path. Callers of add and child pass encoded
// names; find encodes plain elements itself, and path decodes them again. A node's id is its index
// in nodes_, which is how excludedNodes reports its answers to exclude.
ErrorOr<std::string> archiveName(std::string_view name) {
  if (name == ".") return std::string("\\056");
  if (name == "..") return std::string("\\056\\056");
  return Vis(name);
}

ArchiveTree::ArchiveTree() {
  // Held as a string: assigning the short literal trips a false -Wrestrict
  // of GCC 12 at -O3.
  static const std::string kRootName = ".";
  ArchiveNode& root = nodes_.emplace_back();
  root.name = kRootName;
  root.isDir = true;
  root.keywords = {"type=dir"};
}

size_t ArchiveTree::hashOf(const ArchiveNode* dir, std::string_view name) {
  const size_t h = std::hash<std::string_view>{}(name);
  return h ^ (static_cast<size_t>(dir->id) * 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Linear probing: gives the slot holding this child, or the empty slot where it belongs. The mask
// needs a power-of-two size, and without a free slot the search for a missing name would never
// end; childOrAdd ensures both by doubling from 64 and staying at most half full.
size_t ArchiveTree::slotOf(size_t hash, const ArchiveNode* dir, std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.node == nullptr || (s.hash == hash && s.node->parent == dir && s.node->name == name))
      return i;
  }
}

ArchiveNode* ArchiveTree::child(const ArchiveNode* dir, std::string_view name) const {
  // Before the first add there are no slots, and the mask in slotOf would wrap around.
  if (slots_.empty()) return nullptr;
  return slots_[slotOf(hashOf(dir, name), dir, name)].node;
}

ArchiveNode* ArchiveTree::add(ArchiveNode* dir, std::string name) {
  bool added = false;
  return childOrAdd(dir, std::move(name), added);
}

ArchiveNode* ArchiveTree::childOrAdd(ArchiveNode* dir, std::string name, bool& added) {
  // Room first, so that the slot found stays the slot to fill.
  if (2 * (nodes_.size() + 1) > slots_.size()) {
    // Made at the new size, then swapped, so that old holds the former entries. The first add
    // makes 64 slots; the table doubles once 32 nodes exist, the root included.
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.node != nullptr) slots_[slotOf(s.hash, s.node->parent, s.node->name)] = s;
  }
  const size_t hash = hashOf(dir, name);
  Slot& slot = slots_[slotOf(hash, dir, name)];
  added = slot.node == nullptr;
  if (!added) return slot.node;
  // The children lists and the slots keep this node's address, so nodes_ must not move its
  // elements as it grows. The caller still has to set isDir and keywords.
  ArchiveNode& node = nodes_.emplace_back();
  node.parent = dir;
  node.name = std::move(name);
  node.id = static_cast<uint32_t>(nodes_.size() - 1);
  dir->children.push_back(&node);
  slot = {hash, &node};
  return &node;
}

const ArchiveNode* ArchiveTree::find(std::string_view path) const {
  const ArchiveNode* cur = root();
  std::string clean = CleanPath(path);
  std::string_view rest = clean;
  if (rest == ".") return cur;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (!element.empty()) {
      ErrorOr<std::string> encoded = archiveName(element);
      if (!encoded.ok()) return nullptr;
      cur = child(cur, encoded.value());
      if (cur == nullptr) return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    rest.remove_prefix(slash + 1);
  }
}

std::string ArchiveTree::path(const ArchiveNode* node) const {
  std::vector<const ArchiveNode*> chain;
  for (const ArchiveNode* n = node; n != nullptr && n->parent != nullptr; n = n->parent)
    chain.push_back(n);
  if (chain.empty()) return ".";
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out.push_back('/');
    const std::string& name = (*it)->name;
    if (name.find('\\') == std::string::npos) {  // nothing to decode
      out += name;
      continue;
    }
    ErrorOr<std::string> plain = Unvis(name);
    out += plain.ok() ? plain.value() : name;
  }
  return out;
}

void ArchiveTree::exclude(const ExcludePatterns& patterns) {
  if (patterns.empty()) return;
  const std::vector<bool> excluded = excludedNodes(*this, patterns);
  for (size_t id = 0; id < excluded.size(); ++id) {
    if (!excluded[id]) continue;
    nodes_[id].excluded = true;
    anyExcluded_ = true;
  }
}

std::vector<bool> excludedNodes(const ArchiveTree& tree, const ExcludePatterns& patterns) {
  // Each entry starts with the root's own answer, so excluding "." excludes the whole tree without
  // a walk.
  std::vector<bool> out(tree.size(), patterns.Excludes(".", "."));
  if (patterns.empty() || out.empty() || out[0]) return out;
  // Depth first with an explicit stack, as deep as the archive nests; the
  // path of the node at hand grows and shrinks in one string.
  struct Frame {
    const ArchiveNode* dir;
    size_t next;
    size_t pathSize;
  };
  std::string path = ".";
  std::vector<Frame> stack = {{tree.root(), 0, path.size()}};
  std::vector<const ArchiveNode*> below;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.dir->children.size()) {
      stack.pop_back();
      continue;
    }
    const ArchiveNode* node = top.dir->children[top.next++];
    // Cuts the path back to this frame's directory: after "./usr/bin/ls" it is "./usr/bin" again
    // before "/cat" is added.
    path.resize(top.pathSize);
    ErrorOr<std::string> plain = Unvis(node->name);
    const std::string& name = plain.ok() ? plain.value() : node->name;
    path.push_back('/');
    path += name;
    if (!patterns.Excludes(path, name)) {
      // The push may move the frames and leave top dangling, so next is advanced before it and top
      // is not used after.
      if (!node->children.empty()) stack.push_back({node, 0, path.size()});
      continue;
    }
    // An excluded node takes everything below it along, without asking the patterns again.
    below.assign(1, node);
    while (!below.empty()) {
      const ArchiveNode* n = below.back();
      below.pop_back();
      out[n->id] = true;
      below.insert(below.end(), n->children.begin(), n->children.end());
    }
  }
  return out;
}

}  // namespace vellum
