// Internal to the directory check: directory paths as numbers. Each path is
// known by its parent's number and its last name, so that the paths of a
// deep tree cost memory in proportion to their names, not to the sum of
// their lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellum {

class DirectoryIds {
 public:
  using Id = uint64_t;
  static constexpr Id kDot = 0;  // "."

  // The number of path, as Path gives it ("." for the root, "a/b", or
  // "/a/b" for a name written from "/"), made when new. A path sharing its
  // front with the last one asked costs only the rest.
  Id intern(std::string_view path);
  // The path whose number is id.
  std::string path(Id id) const;

 private:
  struct Node {
    Id parent;
    std::string name;  // "/" for the top of a path written from "/"
  };
  struct KeyHash {
    size_t operator()(const std::pair<Id, std::string_view>& k) const {
      return std::hash<std::string_view>()(k.second) ^ (k.first * 0x9e3779b97f4a7c15);
    }
  };

  Id child(Id parent, std::string_view name);

  std::deque<Node> nodes_ = {{kDot, "."}};  // a deque: the nodes never move
  // By parent and name; the names are views of the nodes' own.
  std::unordered_map<std::pair<Id, std::string_view>, Id, KeyHash> children_;
  // The last path asked, and for each of its names the offset just past it
  // and its number.
  std::string last_;
  std::vector<std::pair<size_t, Id>> lastLevels_;
};

}  // namespace vellum
