// The manifest builder: members evaluated and placed in the archive tree,
// hard links resolved once every member is in.
#include <algorithm>
#include <iterator>

#include "vellum/excludes.h"
#include "vellum/keyword_set.h"
#include "vellum/path.h"
#include "vellum/quote.h"
#include "vellum/tar_internal.h"

namespace vellum {

std::vector<std::string> tarKeywords(const std::vector<std::string>& keywords) {
  const bool hasTarTime = inSlice("tar_time", keywords);
  std::vector<std::string> out;
  for (const std::string& kw : keywords) {
    std::string name = kw;
    if (name == "time") {
      if (hasTarTime) continue;
      name = "tar_time";
    }
    if (!inSlice(name, out)) out.push_back(std::move(name));
  }
  return out;
}

ManifestBuilder::ManifestBuilder(const std::vector<std::string>& keywords, size_t workers,
                                 const ExcludePatterns* excludes)
    : keywords_(tarKeywords(keywords)), excludes_(excludes), digests_(keywords_, workers) {
  const auto& funcs = KeywordFuncs();
  for (const std::string& kw : keywords_) {
    if (IsValuelessKeyword(kw)) continue;
    auto it = funcs.find(kw);
    if (it == funcs.end()) {
      if (keywordErr_.ok()) keywordErr_ = unknownKeywordError(kw, ".");
      continue;
    }
    if (!ReadsContents(kw)) {
      evaluators_.push_back({it->first, &it->second});
      continue;
    }
    const auto& rows = digests_.keywords();
    const size_t row = static_cast<size_t>(
        std::find(rows.begin(), rows.end(), CanonicalKeyword(kw)) - rows.begin());
    evaluators_.push_back({it->first, nullptr, row});
  }
  for (const std::string& kw : SetKeywords) {
    auto it = funcs.find(kw);
    if (it != funcs.end()) setEvaluators_.push_back({it->first, &it->second});
  }
  countLinks_ = inSlice("nlink", keywords_);
}

ManifestBuilder::~ManifestBuilder() = default;

Error ManifestBuilder::keywordError() const { return keywordErr_; }

// The directory at the cleaned path, made where missing; a non-directory on
// the way becomes a directory, as the members below it need one there.
ErrorOr<ArchiveNode*> ManifestBuilder::reachDir(std::string_view cleanDir) {
  // The names shared with the last directory: those ending within the
  // common front where cleanDir ends or goes on with a "/", and still
  // directories (a member may have replaced one since).
  size_t kept = 0;
  if (cleanDir != ".") {
    const size_t same = CommonPrefixLength(cleanDir, lastDirPath_);
    while (kept < lastDirNodes_.size()) {
      const auto [end, node] = lastDirNodes_[kept];
      if (end > same || (end < cleanDir.size() && cleanDir[end] != '/') || !node->isDir) break;
      ++kept;
    }
  }
  lastDirNodes_.resize(kept);
  ArchiveNode* cur = kept == 0 ? tree_.root() : lastDirNodes_.back().second;
  const size_t start = kept == 0 ? 0 : lastDirNodes_.back().first + 1;
  std::string_view rest = start >= cleanDir.size() ? std::string_view() : cleanDir.substr(start);
  if (cleanDir != "." && !rest.empty()) {
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view element = rest.substr(0, slash);
      if (!element.empty()) {
        ErrorOr<std::string> encoded = archiveName(element);
        if (!encoded.ok()) return encoded.error();
        bool added = false;
        ArchiveNode* next = tree_.childOrAdd(cur, std::move(encoded).value(), added);
        if (added) {
          next->keywords = {"type=dir"};
          next->isDir = true;
        } else if (!next->isDir) {
          claim(next);
          next->isDir = true;
          next->hardlink = false;
          next->keywords = {"type=dir"};
          next->set.reset();
        }
        cur = next;
        lastDirNodes_.emplace_back(slash == std::string_view::npos
                                       ? cleanDir.size()
                                       : static_cast<size_t>(rest.data() - cleanDir.data()) + slash,
                                   cur);
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  lastDirPath_ = cleanDir;
  return cur;
}

namespace {
// A failed digest stops the reading; settle reports its own error.
Error digestsFailed() { return Error::Msg("content digests failed"); }
}  // namespace

Error ManifestBuilder::beginMember(MemberHeader h, bool& wantsData) {
  ++members_;
  wantsData = false;
  if (digests_.hasDone()) applyDone();
  if (digests_.failed()) return digestsFailed();
  if (h.name.empty()) {
    return Error::Msg("archive member " + std::to_string(members_) + " has an empty name");
  }
  current_ = std::move(h);
  currentClean_ = CleanPath(current_.name);
  const ArchiveHeader* origin = current_.meta.header();
  currentData_ = !digests_.empty() && current_.meta.IsRegular() && origin->typeflag != '1';
  if (currentData_) {
    digests_.begin(members_);
    dataOpen_ = true;
  }
  wantsData = currentData_;
  return Error();
}

Error ManifestBuilder::data(std::string_view chunk) {
  if (!currentData_) return Error();
  if (digests_.failed()) return digestsFailed();
  digests_.data(chunk);
  return Error();
}

Error ManifestBuilder::hole(uint64_t n) {
  if (!currentData_ || n == 0) return Error();
  if (n > kMaxHoleBytes - holes_) {
    return Error::Msg(Quote(current_.name) + ": more than 1 TiB of sparse holes to hash");
  }
  holes_ += n;
  if (digests_.failed()) return digestsFailed();
  digests_.zeros(n);
  return Error();
}

Error ManifestBuilder::endMember() {
  if (currentData_) {
    digests_.end();
    dataOpen_ = false;
  }
  return place(current_, currentClean_);
}

std::span<char> ManifestBuilder::readBuffer() {
  if (digests_.empty()) return {};
  return digests_.readBuffer();
}

Error ManifestBuilder::settle(Error readingErr) {
  if (dataOpen_) {
    digests_.abandon();
    dataOpen_ = false;
  }
  Error err = digests_.wait();
  applyDone();
  return err.ok() ? readingErr : err;
}

// node's pairs are replaced: the digests of the member it held no longer
// belong there.
void ManifestBuilder::claim(ArchiveNode* node) {
  if (pendingOf_.empty()) return;
  auto it = pendingOf_.find(node);
  if (it == pendingOf_.end()) return;
  pending_.erase(it->second);
  pendingOf_.erase(it);
}

void ManifestBuilder::applyDone() {
  for (MemberDigests::Done& done : digests_.takeDone()) {
    auto it = pending_.find(done.member);
    if (it == pending_.end()) continue;
    Pending& p = it->second;
    for (auto [index, row] : p.slots) p.node->keywords[index] = done.pairs[row];
    pendingOf_.erase(p.node);
    pending_.erase(it);
  }
}

void ManifestBuilder::evaluate(const std::vector<Evaluator>& evs, const MemberHeader& h,
                               bool contents, KeyVals& out) {
  StringReader nothing("");
  const bool isDir = h.meta.IsDir();
  made_.clear();
  slots_.clear();
  for (const Evaluator& ev : evs) {
    if (isDir && ev.name == "size") continue;
    if (ev.fn == nullptr) {
      // Content keywords describe regular files only, as their evaluators
      // do; the pair takes its place once computed.
      if (contents) {
        slots_.emplace_back(static_cast<uint32_t>(made_.size()), static_cast<uint32_t>(ev.row));
        made_.emplace_back();
      }
      continue;
    }
    ErrorOr<std::string> kv = (*ev.fn)(h.name, h.meta, &nothing);
    // The header's fields cannot fail to evaluate; a value that did is left out.
    if (kv.ok() && !kv.value().empty()) made_.push_back(std::move(kv).value());
  }
  // Sized exactly: the list lives as long as the tree.
  out.assign(std::make_move_iterator(made_.begin()), std::make_move_iterator(made_.end()));
}

Error ManifestBuilder::place(MemberHeader& h, const std::string& clean) {
  const ArchiveHeader* origin = h.meta.header();
  const bool isLink = origin->typeflag == '1';
  // A hard link is of its target's type, whatever its mode field tells.
  const bool isDir = !isLink && h.meta.IsDir();
  if (isLink && CleanPath(origin->linkname) == clean) {
    // GNU tar stores a name listed twice as a hard link to itself: the same
    // object, already in the tree.
    if (tree_.find(clean) != nullptr) return Error();
    return Error::Msg("hard link " + Quote(h.name) + ": target " + Quote(origin->linkname) +
                      " is not in the archive");
  }

  ArchiveNode* node = nullptr;
  if (clean == "." || clean == "/") {
    if (!isDir) {
      return Error::Msg(Quote(h.name) + ": a non-directory member replaces a directory with " +
                        "contents");
    }
    node = tree_.root();
  } else {
    ErrorOr<ArchiveNode*> dir = reachDir(DirName(clean));
    if (!dir.ok()) return dir.error();
    ErrorOr<std::string> name = archiveName(BaseName(clean));
    if (!name.ok()) return name.error();
    bool added = false;
    node = tree_.childOrAdd(dir.value(), std::move(name).value(), added);
    if (!added && node->isDir && !isDir && !node->children.empty()) {
      return Error::Msg(Quote(h.name) + ": a non-directory member replaces a directory with " +
                        "contents");
    }
  }

  claim(node);
  node->isDir = isDir;
  node->hardlink = isLink;
  node->set.reset();
  if (isLink) {
    // Its values are its target's, given at the end.
    node->keywords.clear();
    auto [it, fresh] = linkOf_.try_emplace(node, links_.size());
    if (fresh) {
      links_.push_back({node, h.name, origin->linkname});
    } else {
      links_[it->second] = {node, h.name, origin->linkname};
    }
    return Error();
  }
  linkOf_.erase(node);
  evaluate(evaluators_, h, currentData_, node->keywords);
  if (!slots_.empty()) {
    pending_[members_] = {node, slots_};
    pendingOf_[node] = members_;
  }
  if (isDir) {
    node->set = std::make_unique<KeyVals>();
    evaluate(setEvaluators_, h, false, *node->set);
  }
  return Error();
}

// The node that link's chain of hard links ends at.
Error ManifestBuilder::resolve(const Link& link, ArchiveNode*& target) const {
  const Link* at = &link;
  std::vector<const ArchiveNode*> passed = {link.node};
  for (;;) {
    const ArchiveNode* found = tree_.find(at->target);
    if (found == nullptr) {
      return Error::Msg("hard link " + Quote(at->name) + ": target " + Quote(at->target) +
                        " is not in the archive");
    }
    if (found->isDir) {
      return Error::Msg("hard link " + Quote(at->name) + ": target " + Quote(at->target) +
                        " is a directory");
    }
    if (!found->hardlink) {
      target = const_cast<ArchiveNode*>(found);
      return Error();
    }
    if (std::find(passed.begin(), passed.end(), found) != passed.end()) {
      return Error::Msg("hard link " + Quote(link.name) + ": the links form a cycle");
    }
    passed.push_back(found);
    at = &links_[linkOf_.at(found)];
  }
}

Error ManifestBuilder::finish() {
  if (Error err = settle(Error()); !err.ok()) return err;
  std::vector<std::pair<ArchiveNode*, ArchiveNode*>> resolved;  // link, target
  std::unordered_map<ArchiveNode*, size_t> names;               // target: its links
  for (const Link& link : links_) {
    if (!link.node->hardlink) continue;  // replaced by a later member
    auto own = linkOf_.find(link.node);
    if (own == linkOf_.end() || &links_[own->second] != &link) continue;
    ArchiveNode* target = nullptr;
    if (Error err = resolve(link, target); !err.ok()) return err;
    resolved.emplace_back(link.node, target);
    ++names[target];
  }
  for (auto& [link, target] : resolved) {
    link->keywords = target->keywords;
    if (countLinks_) link->keywords.push_back("nlink=" + std::to_string(names[target] + 1));
  }
  // Targets last: their lists are what the links copied.
  for (auto& [link, target] : resolved) {
    if (!countLinks_ || names[target] == 0) continue;
    target->keywords.push_back("nlink=" + std::to_string(names[target] + 1));
    names[target] = 0;
  }
  for (auto& [link, target] : resolved) link->hardlink = false;
  if (excludes_ != nullptr) tree_.exclude(*excludes_);
  return Error();
}

}  // namespace vellum
