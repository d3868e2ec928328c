// Internal to the walker and its tests: where a test steps into a walk to
// change the tree at a moment it could not otherwise hit. Not part of the
// library's interface.
#pragma once

namespace vellum {

// Called, when set, on the thread that lists a directory: after the
// listing, before the lstat of its objects (listed), and after those
// (examined), with the directory's descriptor. Set only while no walk runs.
struct WalkTestHooks {
  void (*listed)(int dirFd) = nullptr;
  void (*examined)(int dirFd) = nullptr;
};
inline WalkTestHooks walkTestHooks;

}  // namespace vellum
