// Turning the archive tree into manifest lines: depth first, with "/set" and
// "/unset" lines, without changing the tree.
#include <algorithm>

#include "vellum/creator.h"
#include "vellum/tar_internal.h"

namespace vellum {

KeyVals setDifference(const KeyVals& self, const KeyVals& that) {
  if (self.empty()) return that;
  KeyVals out;
  out.reserve(self.size());
  for (const std::string& kv : self)
    if (std::find(that.begin(), that.end(), kv) == that.end()) out.push_back(kv);
  return out;
}

namespace {

bool allIn(const KeyVals& pairs, const KeyVals& in) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const std::string& kv) {
    return std::find(in.begin(), in.end(), kv) != in.end();
  });
}

class Flattener {
 public:
  Flattener(const ArchiveTree& tree, const std::vector<std::string>& keywords, const LineSink& sink)
      : tree_(tree), keywords_(keywords), sink_(sink) {}

  Error run() {
    // Depth first with an explicit stack: an archive may nest far deeper
    // than the call stack would allow. A frame's order lists the node's
    // non-directories, last made first, then its directories.
    struct Frame {
      const ArchiveNode* node;
      std::vector<const ArchiveNode*> order;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](const ArchiveNode* node) -> Error {
      if (Error err = head(node); !err.ok()) return err;
      if (!node->isDir) return tail(node);
      Frame f{node, {}, 0};
      f.order.reserve(node->children.size());
      for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
        if (!(*it)->isDir && !(*it)->excluded) f.order.push_back(*it);
      for (const ArchiveNode* c : node->children)
        if (c->isDir && !c->excluded) f.order.push_back(c);
      stack.push_back(std::move(f));
      return Error();
    };
    if (tree_.root()->excluded) return Error();
    if (Error err = open(tree_.root()); !err.ok()) return err;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.order.size()) {
        if (Error err = open(top.order[top.next++]); !err.ok()) return err;
      } else {
        const ArchiveNode* node = top.node;
        stack.pop_back();
        if (Error err = tail(node); !err.ok()) return err;
      }
    }
    return Error();
  }

 private:
  Error emit(EntryType type, std::string name, const ArchiveNode* node = nullptr) {
    line_.Type = type;
    line_.Name = std::move(name);
    line_.Raw.clear();
    line_.Keywords.clear();
    return sink_(line_, node);
  }
  Error emitComment(const ArchiveNode* node) {
    line_.Type = EntryType::CommentType;
    line_.Name.clear();
    line_.Raw = "# " + oneLineComment(tree_.path(node));
    line_.Keywords.clear();
    return sink_(line_, nullptr);
  }

  // A directory's blank line, comment and any "/set" or "/unset"; then the
  // node itself, stripped of the pairs that the set in force states.
  Error head(const ArchiveNode* node) {
    if (node->isDir) {
      if (Error err = emit(EntryType::BlankType, ""); !err.ok()) return err;
      if (Error err = emitComment(node); !err.ok()) return err;
      if (node->set != nullptr) {
        if (!haveSet_ || !allIn(*node->set, setPairs_)) {
          KeyVals pairs = tarDefaultSetKeywords;
          pairs.insert(pairs.end(), node->set->begin(), node->set->end());
          setPairs_ = keywordSelector(pairs, keywords_);
          haveSet_ = true;
          line_.Type = EntryType::SpecialType;
          line_.Name = "/set";
          line_.Raw.clear();
          line_.Keywords = setPairs_;
          if (Error err = sink_(line_, nullptr); !err.ok()) return err;
        }
      } else if (haveSet_) {
        haveSet_ = false;
        setPairs_.clear();
        // "all" spelled out: libarchive's reader refuses an "/unset" that
        // names nothing.
        line_.Type = EntryType::SpecialType;
        line_.Name = "/unset";
        line_.Raw.clear();
        line_.Keywords = {"all"};
        if (Error err = sink_(line_, nullptr); !err.ok()) return err;
      }
    }
    line_.Type = EntryType::RelativeType;
    line_.Name = node->name;
    line_.Raw.clear();
    line_.Keywords = haveSet_ ? setDifference(node->keywords, setPairs_) : node->keywords;
    return sink_(line_, node);
  }

  // A directory's comment again and "..".
  Error tail(const ArchiveNode* node) {
    if (!node->isDir) return Error();
    if (Error err = emitComment(node); !err.ok()) return err;
    return emit(EntryType::DotDotType, "..");
  }

  const ArchiveTree& tree_;
  const std::vector<std::string>& keywords_;
  const LineSink& sink_;
  bool haveSet_ = false;
  KeyVals setPairs_;  // of the "/set" in force
  Entry line_;        // scratch: the line handed to the sink
};

}  // namespace

Error flatten(const ArchiveTree& tree, const std::vector<std::string>& keywords,
              const LineSink& sink) {
  return Flattener(tree, keywords, sink).run();
}

}  // namespace vellum
