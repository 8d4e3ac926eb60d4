#pragma once
// The bound of the tests' long waits: once one has run out, the rest of the program's waits
// are short.

#include <gtest/gtest.h>

#include <algorithm>

namespace kesto::test {

// A long wait of the program that ran out (a run that never ended: the window never got its
// workers' reports, the report channel broken) makes every later wait of the program short:
// the binary then fails fast, test by test, instead of waiting out every limit until the
// test runner's own time-out. A short wait that runs out (a pause with events handled) is
// no sign of that.
constexpr int kWaitAfterAHangMs = 2000;
inline bool& AWaitRanOut() {
  static bool ranOut = false;
  return ranOut;
}
// The limit of a wait: `limitMs`, or the short bound once a long wait has run out.
inline int WaitLimit(int limitMs) { return AWaitRanOut() ? std::min(limitMs, kWaitAfterAHangMs) : limitMs; }
// The wait of `limitMs` has run out (`quietMs` > 0: given up after that long with nothing new
// shown).
inline void WaitRanOut(int limitMs, int quietMs = 0) {
  if (limitMs <= kWaitAfterAHangMs) return;
  if (!AWaitRanOut()) {
    if (quietMs > 0)
      ADD_FAILURE() << "a wait of " << limitMs << " ms gave up after " << quietMs
                    << " ms in which the window showed nothing new: later waits of this program are cut to "
                    << kWaitAfterAHangMs << " ms";
    else
      ADD_FAILURE() << "a wait of " << limitMs << " ms ran out: later waits of this program are cut to "
                    << kWaitAfterAHangMs << " ms";
  }
  AWaitRanOut() = true;
}

}  // namespace kesto::test
