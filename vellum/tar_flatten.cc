// Turning the archive tree into a manifest: hard links take their targets'
// values, then the tree is written out depth first with "/set" and "/unset"
// lines.
#include <algorithm>

#include "vellum/log.h"
#include "vellum/tar_internal.h"

namespace vellum {

void HardlinkTable::add(std::string target, std::string link) {
  auto [it, fresh] = index_.try_emplace(target, targets_.size());
  if (fresh) targets_.emplace_back(std::move(target), std::vector<std::string>{});
  targets_[it->second].second.push_back(std::move(link));
}

void resolveHardlinks(Entry* root, const HardlinkTable& hardlinks, bool countlinks) {
  if (root == nullptr) return;
  for (const auto& [target, links] : hardlinks.targets()) {
    Entry* targetNode = root->Find(target);
    if (targetNode == nullptr) {
      LogLine(target + " does not exist in this tree");
      continue;
    }
    const std::string nlink = "nlink=" + std::to_string(links.size() + 1);
    for (const std::string& link : links) {
      Entry* linkNode = root->Find(link);
      if (linkNode == nullptr) {
        LogLine(link + " does not exist in this tree");
        continue;
      }
      linkNode->Keywords = targetNode->Keywords;
      if (countlinks) linkNode->Keywords.push_back(nlink);
    }
    if (countlinks) targetNode->Keywords.push_back(nlink);
  }
}

void subtractSet(KeyVals& self, const KeyVals& that) {
  if (self.empty()) {
    self = that;
    return;
  }
  std::erase_if(self, [&](const std::string& kv) {
    return std::find(that.begin(), that.end(), kv) != that.end();
  });
}

KeyVals setDifference(const KeyVals& self, const KeyVals& that) {
  KeyVals out = self;
  subtractSet(out, that);
  return out;
}

namespace {

Entry* appendCopy(dhCreator& creator, Entry& e) {
  e.Pos = static_cast<int64_t>(creator.DH->Entries.size());
  return creator.append(std::make_unique<Entry>(e));
}

Entry* appendNew(dhCreator& creator, EntryType type, std::string name) {
  auto e = std::make_unique<Entry>();
  e->Type = type;
  e->Name = std::move(name);
  return creator.append(std::move(e));
}

bool allIn(const KeyVals& pairs, const KeyVals& in) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const std::string& kv) {
    return std::find(in.begin(), in.end(), kv) != in.end();
  });
}

// The lines before a node's children: for a directory its blank line,
// comment and any "/set" or "/unset"; then the node itself, stripped of the
// pairs that the set in force states.
void flattenHead(Entry* node, dhCreator& creator, const std::vector<std::string>& keywords) {
  if (node->Prev != nullptr) {
    appendNew(creator, EntryType::BlankType, "");
    appendCopy(creator, *node->Prev);
    if (node->Set != nullptr) {
      if (creator.curSet == nullptr || !allIn(node->Set->Keywords, creator.curSet->Keywords)) {
        KeyVals pairs = tarDefaultSetKeywords;
        pairs.insert(pairs.end(), node->Set->Keywords.begin(), node->Set->Keywords.end());
        Entry* set = appendNew(creator, EntryType::SpecialType, "/set");
        set->Keywords = keywordSelector(pairs, keywords);
        creator.curSet = set;
      }
    } else if (creator.curSet != nullptr) {
      appendNew(creator, EntryType::SpecialType, "/unset");
      creator.curSet = nullptr;
    }
  }
  node->Set = creator.curSet;
  if (creator.curSet != nullptr) subtractSet(node->Keywords, creator.curSet->Keywords);
  appendCopy(creator, *node);
}

// The lines after a directory's children: its comment again and "..".
void flattenTail(Entry* node, dhCreator& creator) {
  if (node->Prev == nullptr) return;
  appendCopy(creator, *node->Prev);
  appendNew(creator, EntryType::DotDotType, "..");
}

}  // namespace

void flatten(Entry* node, dhCreator* creator, const std::vector<std::string>& keywords) {
  if (node == nullptr || creator == nullptr) return;
  // Depth first with an explicit stack: an archive may nest far deeper than
  // the call stack would allow.
  struct Frame {
    Entry* node;
    size_t next;
  };
  std::vector<Frame> stack;
  flattenHead(node, *creator, keywords);
  stack.push_back({node, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->Children.size()) {
      Entry* child = top.node->Children[top.next++];
      if (child == nullptr) continue;
      flattenHead(child, *creator, keywords);
      stack.push_back({child, 0});
    } else {
      flattenTail(top.node, *creator);
      stack.pop_back();
    }
  }
}

}  // namespace vellum
