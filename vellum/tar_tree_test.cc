#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vellum/path.h"
#include "vellum/tar.h"
#include "vellum/tar_internal.h"
#include "vellum/vis.h"

namespace vellum {
namespace {

struct Header {
  std::string name;
  bool isDir;
};

// A root like the streamer's, and entries made as it makes them; each entry
// carries "h=<header name>" so that the tree shows which header filled a node.
class Tree {
 public:
  Tree() {
    auto comment = std::make_unique<Entry>();
    comment->Type = EntryType::CommentType;
    comment->Raw = "# .";
    auto root = std::make_unique<Entry>();
    root->Name = ".";
    root->Type = EntryType::RelativeType;
    root->Keywords = {"type=dir"};
    root->Prev = tree.adopt(std::move(comment));
    this->root = tree.adopt(std::move(root));
  }

  Error put(const Header& h) { return populateTree(tree, root, entryFor(h.name), h.name, h.isDir); }

  static std::unique_ptr<Entry> entryFor(const std::string& name) {
    auto e = std::make_unique<Entry>();
    e->Name = Vis(BaseName(name)).value();
    e->Type = EntryType::RelativeType;
    e->Keywords = {"h=" + name};
    return e;
  }

  ArchiveTree tree;
  Entry* root;
};

// name<comment>[pairs](children), checking every child's Parent on the way.
std::string render(const Entry* n) {
  std::string out = n->Name;
  if (n->Prev != nullptr) out += "<" + n->Prev->Raw + ">";
  if (!n->Keywords.empty()) {
    out += "[";
    for (size_t i = 0; i < n->Keywords.size(); ++i) out += (i ? "," : "") + n->Keywords[i];
    out += "]";
  }
  if (!n->Children.empty()) {
    out += "(";
    for (size_t i = 0; i < n->Children.size(); ++i) {
      EXPECT_EQ(n->Children[i]->Parent, n) << n->Children[i]->Name << " in " << n->Name;
      out += (i ? " " : "") + render(n->Children[i]);
    }
    out += ")";
  }
  return out;
}

TEST(PopulateTree, PlacesEntriesAndMakesMissingDirectories) {
  struct Case {
    const char* what;
    std::vector<Header> headers;
    std::string tree;
  };
  const Case cases[] = {
      {"files go to the front, new directories to the end",
       {{"./a", false}, {"./b", false}, {"./d/", true}, {"./d/x", false}, {"./c", false}},
       ".<# .>[type=dir](c[h=./c] b[h=./b] a[h=./a] d<# d>[h=./d/](x[h=./d/x]))"},
      {"intermediate directories with their comments",
       {{"usr/bin/ls", false}, {"usr/bin/cat", false}},
       ".<# .>[type=dir](usr<# usr>[type=dir](bin<# usr/bin>[type=dir](cat[h=usr/bin/cat] "
       "ls[h=usr/bin/ls])))"},
      {"a later directory header fills the node",
       {{"./usr/bin/ls", false}, {"./usr/", true}},
       ".<# .>[type=dir](usr<# usr>[h=./usr/](bin<# usr/bin>[type=dir](ls[h=./usr/bin/ls])))"},
      {"the second header of a directory wins",
       {{"./d", true}, {"d/", true}},
       ".<# .>[type=dir](d<# d>[h=d/])"},
      {"the same file twice gives two nodes, the later first",
       {{"./f", false}, {"f", false}},
       ".<# .>[type=dir](f[h=f] f[h=./f])"},
      {"./ fills the root", {{"./", true}}, ".<# .>[h=./]"},
      {"a rooted name is placed below the root",
       {{"/etc/passwd", false}},
       ".<# .>[type=dir](etc<# etc>[type=dir](passwd[h=/etc/passwd]))"},
      {"names are encoded, comments are not",
       {{"my dir/f", false}},
       ".<# .>[type=dir](my\\040dir<# my dir>[type=dir](f[h=my dir/f]))"},
      {"a line break cannot split a comment",
       {{"a\nb/f", false}},
       ".<# .>[type=dir](a\\012b<# a\\012b>[type=dir](f[h=a\nb/f]))"},
      {"a file can hold entries",
       {{"a", false}, {"a/b", false}},
       ".<# .>[type=dir](a[h=a](b[h=a/b]))"},
      {"a leading .. is a name like any other",
       {{"../x", false}},
       ".<# .>[type=dir](..<# ..>[type=dir](x[h=../x]))"},
      {"a file name under a file-made path finds the first node of that name",
       {{"a", false}, {"a", false}, {"a/b", false}},
       ".<# .>[type=dir](a[h=a] a[h=a](b[h=a/b]))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const Header& h : c.headers) ASSERT_TRUE(t.put(h).ok()) << h.name;
    t.tree.settle();
    EXPECT_EQ(render(t.root), c.tree);
  }
}

TEST(PopulateTree, DirectoryHeaderBringsItsSet) {
  Tree t;
  Entry set;
  auto e = Tree::entryFor("./d/");
  e->Set = &set;
  ASSERT_TRUE(populateTree(t.tree, t.root, std::move(e), "./d/", true).ok());
  t.tree.settle();
  ASSERT_EQ(t.root->Children.size(), 1u);
  EXPECT_EQ(t.root->Children[0]->Set, &set);
}

TEST(PopulateTree, RefusesMissingEntriesAndRootsThatAreNoDirectory) {
  Tree t;
  Entry bare;
  struct Case {
    Entry* root;
    bool withEntry;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, true, "cannot populate or insert nil Entry's"},
      {t.root, false, "cannot populate or insert nil Entry's"},
      {&bare, true, "root needs to be an Entry associated with a directory"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Entry> e = c.withEntry ? Tree::entryFor("a") : nullptr;
    EXPECT_EQ(populateTree(t.tree, c.root, std::move(e), "a", false).message(), c.message);
  }
}

// The placement rules applied directly to Children, as a reference for the
// indexed tree.
class ReferenceTree {
 public:
  ReferenceTree() {
    root_.Name = ".";
    root_.Prev = &rootComment_;
    root_.Keywords = {"type=dir"};
  }
  void put(const Header& h) {
    std::string path = CleanPath(h.name);
    if (!h.isDir) path = DirName(path);
    Entry* cur = &root_;
    if (h.isDir || path != ".") {
      size_t start = 0;
      for (;;) {
        const size_t slash = path.find('/', start);
        const std::string element = path.substr(start, slash - start);
        if (!element.empty() && element != ".") {
          const std::string encoded = Vis(element).value();
          Entry* next = cur->Descend(encoded);
          if (next == nullptr) {
            next = make(encoded, cur, {"type=dir"});
            next->Prev = &rootComment_;
            cur->Children.push_back(next);
          }
          cur = next;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    if (h.isDir) {
      cur->Keywords = {"h=" + h.name};
    } else {
      Entry* e = make(Vis(BaseName(h.name)).value(), cur, {"h=" + h.name});
      cur->Children.insert(cur->Children.begin(), e);
    }
  }
  // Like render, with the comments left out.
  static std::string shape(const Entry* n) {
    std::string out = n->Name + "[" + (n->Keywords.empty() ? "" : n->Keywords[0]) + "]";
    if (!n->Children.empty()) {
      out += "(";
      for (const Entry* c : n->Children) out += shape(c) + " ";
      out += ")";
    }
    return out;
  }
  const Entry* root() const { return &root_; }

 private:
  Entry* make(std::string name, Entry* parent, std::vector<std::string> kws) {
    nodes_.push_back(std::make_unique<Entry>());
    Entry* e = nodes_.back().get();
    e->Name = std::move(name);
    e->Parent = parent;
    e->Keywords = std::move(kws);
    return e;
  }
  Entry root_;
  Entry rootComment_;
  std::vector<std::unique_ptr<Entry>> nodes_;
};

TEST(PopulateTree, MatchesThePlainRulesOnRandomArchives) {
  const char* names[] = {"a",    "./a",    "a/",    "b",   "a/b", "./a/b/c", "b/a",   "/a",
                         "../a", "a/../b", "c/d/e", "c/d", "./",  ".",       "d e/f", "a//b/"};
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    Tree t;
    ReferenceTree ref;
    const int n = 1 + static_cast<int>(rng() % 12);
    std::string trace;
    for (int i = 0; i < n; ++i) {
      Header h{names[rng() % std::size(names)], rng() % 3 == 0};
      trace += h.name + (h.isDir ? "(dir) " : " ");
      ASSERT_TRUE(t.put(h).ok());
      ref.put(h);
      if (rng() % 4 == 0) t.tree.settle();  // building goes on after a settle
    }
    t.tree.settle();
    ASSERT_EQ(ReferenceTree::shape(t.root), ReferenceTree::shape(ref.root())) << trace;
  }
}

TEST(Filter, ListsSubdirectoriesFirstFilesInFrontDirectoriesAtTheEnd) {
  Tree t;
  for (const char* f : {"./c", "./b", "./d/x"}) ASSERT_TRUE(t.put({f, false}).ok());
  ASSERT_TRUE(t.put({"./d/", true}).ok());
  t.tree.settle();
  auto names = [](const std::vector<Entry>& list) {
    std::string out;
    for (const Entry& e : list) out += e.Name + " ";
    return out;
  };
  // The root's children are b, c, d (holding x).
  EXPECT_EQ(names(filter(t.root, [](const Entry&) { return true; })), "c b x d ");
  EXPECT_EQ(names(filter(t.root, [](const Entry& e) { return e.Name != "d"; })), "c b x ");
  EXPECT_EQ(names(filter(t.root, [](const Entry& e) { return e.Name == "x"; })), "x ");
  Entry leaf;
  EXPECT_TRUE(filter(&leaf, [](const Entry&) { return true; }).empty());
  EXPECT_TRUE(filter(nullptr, [](const Entry&) { return true; }).empty());
}

TEST(Filter, ExampleOrder) {
  // Children c, b (files) and d (a directory holding x), none matched.
  Entry root, c, b, d, x, comment;
  c.Name = "c";
  b.Name = "b";
  d.Name = "d";
  x.Name = "x";
  root.Prev = &comment;
  d.Prev = &comment;
  root.Children = {&c, &b, &d};
  d.Children = {&x};
  std::string got;
  for (const Entry& e : filter(&root, [](const Entry&) { return true; })) got += e.Name;
  EXPECT_EQ(got, "bcxd");
}

TEST(SetDifference, KeepsWhatTheSetDoesNotSay) {
  struct Case {
    KeyVals self, that, want;
  };
  const Case cases[] = {
      {{"size=1", "mode=0644", "uid=0"}, {"uid=0", "mode=0664"}, {"size=1", "mode=0644"}},
      {{}, {"type=file", "uid=0"}, {"type=file", "uid=0"}},
      {{"uid=0"}, {"uid=0"}, {}},
      {{"uid=0"}, {}, {"uid=0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(setDifference(c.self, c.that), c.want);
}

TEST(TarKeywords, TimeBecomesTarTimeAndEachNameComesOnce) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"size", "time"}, {"size", "tar_time"}},
      {{"time", "tar_time"}, {"tar_time"}},
      {{"tar_time", "time"}, {"tar_time"}},
      {{"type", "type"}, {"type"}},
      {{"time", "size", "time"}, {"tar_time", "size"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tarKeywords(c.in), c.want);
}

}  // namespace
}  // namespace vellum
