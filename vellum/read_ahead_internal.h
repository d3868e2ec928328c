// Internal to the library and its tests: where a test steps into a
// read-ahead stage (read_ahead.h) to widen a moment it could not otherwise
// hit. Not part of the library's interface.
#pragma once

namespace vellum {

// Called, when set, on a stage's producer thread each time its wait finds
// the window full, before the thread blocks, with the stage's lock held: a
// test pauses there so that a stop requested at that moment is seen (or
// lost) for certain. Set only while no stage runs.
struct ReadAheadTestHooks {
  void (*windowFull)() = nullptr;
};
inline ReadAheadTestHooks readAheadTestHooks;

}  // namespace vellum
