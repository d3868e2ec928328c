// The archive tree: placing entries made from archive headers under the root,
// and listing the nodes of a subtree.
#include <algorithm>
#include <deque>
#include <functional>

#include "vellum/path.h"
#include "vellum/tar.h"
#include "vellum/tar_internal.h"
#include "vellum/vis.h"

namespace vellum {

Entry* ArchiveTree::adopt(std::unique_ptr<Entry> e) {
  nodes_.push_back(std::move(e));
  return nodes_.back().get();
}

size_t ArchiveTree::NameIndex::slotOf(size_t hash, std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.node == nullptr || (s.hash == hash && s.node->Name == name)) return i;
  }
}

Entry* ArchiveTree::NameIndex::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  return slots_[slotOf(std::hash<std::string_view>{}(name), name)].node;
}

void ArchiveTree::NameIndex::add(Entry* node) {
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.node != nullptr) slots_[slotOf(s.hash, s.node->Name)] = s;
  }
  const size_t hash = std::hash<std::string_view>{}(node->Name);
  Slot& s = slots_[slotOf(hash, node->Name)];
  if (s.node != nullptr) return;
  s = {hash, node};
  ++count_;
}

ArchiveTree::Waiting& ArchiveTree::waiting(Entry* dir) {
  auto [it, fresh] = waiting_.try_emplace(dir);
  if (fresh) {
    // Children already in place stay between the two groups; Descend, which
    // searches from the end, would find the last of each name among them.
    for (auto c = dir->Children.rbegin(); c != dir->Children.rend(); ++c) it->second.byName.add(*c);
  }
  return it->second;
}

Entry* ArchiveTree::child(Entry* dir, std::string_view name) {
  return waiting(dir).byName.find(name);
}

// A name's first node is the one Descend finds: a later node of that name is
// either placed at the front, so the search from the end meets it last, or
// never made, because a directory node is only made for a name not present.
void ArchiveTree::pushFront(Entry* dir, Entry* e) {
  Waiting& w = waiting(dir);
  w.front.push_back(e);
  w.byName.add(e);
}

void ArchiveTree::pushBack(Entry* dir, Entry* e) {
  Waiting& w = waiting(dir);
  w.back.push_back(e);
  w.byName.add(e);
}

void ArchiveTree::settle() {
  for (auto& [dir, w] : waiting_) {
    if (w.front.empty() && w.back.empty()) continue;
    std::vector<Entry*> children;
    children.reserve(w.front.size() + dir->Children.size() + w.back.size());
    children.assign(w.front.rbegin(), w.front.rend());
    children.insert(children.end(), dir->Children.begin(), dir->Children.end());
    children.insert(children.end(), w.back.begin(), w.back.end());
    dir->Children = std::move(children);
  }
  waiting_.clear();
  lastNode_ = nullptr;
}

Entry* ArchiveTree::lastFound(const Entry* root, std::string_view path) const {
  return (lastNode_ != nullptr && root == lastRoot_ && path == lastPath_) ? lastNode_ : nullptr;
}

void ArchiveTree::setLastFound(const Entry* root, std::string_view path, Entry* node) {
  lastRoot_ = root;
  lastPath_ = path;
  lastNode_ = node;
}

namespace {

// A directory node for a name element that no header has named yet.
ErrorOr<Entry*> makeDirNode(ArchiveTree& tree, Entry* parent, std::string encoded) {
  auto node = std::make_unique<Entry>();
  node->Name = std::move(encoded);
  node->Type = EntryType::RelativeType;
  node->Parent = parent;
  node->Keywords = {"type=dir"};
  ErrorOr<std::string> path = node->Path();
  if (!path.ok()) return path.error();
  auto comment = std::make_unique<Entry>();
  comment->Type = EntryType::CommentType;
  // A name holding a line break must not split the comment into lines that
  // would read back as entries of their own.
  comment->Raw = "# " + oneLineComment(path.value());
  node->Prev = tree.adopt(std::move(comment));
  Entry* linked = tree.adopt(std::move(node));
  tree.pushBack(parent, linked);
  return linked;
}

// The node that the cleaned path names below root, made where missing.
ErrorOr<Entry*> reachDir(ArchiveTree& tree, Entry* root, const std::string& path) {
  if (Entry* hit = tree.lastFound(root, path)) return hit;
  Entry* cur = root;
  std::string_view rest = path;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    ErrorOr<std::string> encoded = Vis(element);
    if (!encoded.ok()) return encoded.error();
    if (!element.empty() && element != ".") {
      Entry* next = tree.child(cur, encoded.value());
      if (next == nullptr) {
        ErrorOr<Entry*> made = makeDirNode(tree, cur, std::move(encoded).value());
        if (!made.ok()) return made.error();
        next = made.value();
      }
      cur = next;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  tree.setLastFound(root, path, cur);
  return cur;
}

void placeFirst(ArchiveTree& tree, Entry* dir, std::unique_ptr<Entry> e) {
  e->Parent = dir;
  tree.pushFront(dir, tree.adopt(std::move(e)));
}

}  // namespace

Error populateTree(ArchiveTree& tree, Entry* root, std::unique_ptr<Entry> e,
                   std::string_view headerName, bool headerIsDir) {
  if (root == nullptr || e == nullptr) return Error::Msg("cannot populate or insert nil Entry's");
  if (root->Prev == nullptr)
    return Error::Msg("root needs to be an Entry associated with a directory");

  std::string path = CleanPath(headerName);
  if (!headerIsDir) {
    path = DirName(path);
    if (path == ".") {
      placeFirst(tree, root, std::move(e));
      return Error();
    }
  }
  ErrorOr<Entry*> dir = reachDir(tree, root, path);
  if (!dir.ok()) return dir.error();
  if (!headerIsDir) {
    placeFirst(tree, dir.value(), std::move(e));
  } else {
    // The node keeps its name, comment, parent and children.
    dir.value()->Keywords = std::move(e->Keywords);
    dir.value()->Set = e->Set;
  }
  return Error();
}

namespace {

// One level of filter, as a deque so that the front insertions stay cheap.
std::deque<Entry> filterLevel(const Entry* node, const std::function<bool(const Entry&)>& keep) {
  std::deque<Entry> out;
  if (node == nullptr || (node->Children.empty() && node->Prev == nullptr)) return out;
  for (const Entry* child : node->Children) {
    if (child == nullptr) continue;
    const bool isDir = child->Prev != nullptr;
    if (isDir) {
      std::deque<Entry> below = filterLevel(child, keep);
      std::move(below.begin(), below.end(), std::back_inserter(out));
    }
    if (!keep(*child)) continue;
    if (isDir) {
      out.push_back(*child);
    } else {
      out.push_front(*child);
    }
  }
  return out;
}

}  // namespace

std::vector<Entry> filter(const Entry* node, const std::function<bool(const Entry&)>& keep) {
  std::deque<Entry> out = filterLevel(node, keep);
  return std::vector<Entry>(std::make_move_iterator(out.begin()),
                            std::make_move_iterator(out.end()));
}

}  // namespace vellum
