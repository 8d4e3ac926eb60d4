#pragma once
// Chips per hour of a station worked by the bench's simulated operator (`[Bench]
// OperatorSwapMs`), in gang mode (every box run together, each run started by the operator's
// press of PROGRAM once every socket holds a blank chip) and in the independent mode (each
// box run alone, started by the operator's press right after its swap).

#include <QString>

#include <algorithm>
#include <vector>

namespace kesto::bench {

enum class OperatorMode {
  Gang,
  Independent,
  // The independent mode on a bench whose box 0 never answers (its loader mute): its every
  // run fails, the operator swaps its chip all the same; the other boxes are measured.
  IndependentOneFailing,
};
QString OperatorModeName(OperatorMode mode);  // gang, independent, failing

struct OperatorSetup {
  OperatorMode mode = OperatorMode::Gang;
  int boxes = 10;
  int swapMs = 3000;
  double periodSeconds = 60;  // operator time measured, from every box's first verdict on
  QString romFile;            // the full SNX2 image
  int latencyMs = 1;
};

struct OperatorFigures {
  bool ok = false;
  QString problem;
  OperatorSetup setup;
  int runs = 0;              // runs measured (gang: of every box; independent: box runs)
  long long chips = 0;       // chips passed in them
  long long failed = 0;      // box runs failed in them (the failing box's)
  double seconds = 0;        // from the first verdict measured from to the last chip's
  double runSeconds = 0;     // median, the operator's press to the run's (box's) verdict
  // The boxes whose chips count: all but the failing one.
  int workingBoxes() const { return setup.mode == OperatorMode::IndependentOneFailing ? setup.boxes - 1 : setup.boxes; }
  double chipsPerHour() const { return seconds > 0 ? static_cast<double>(chips) * 3600.0 / seconds : 0; }
  // Swaps an hour the operator can make.
  double operatorLimit() const { return 3600.0 * 1000.0 / setup.swapMs; }
  // Of those, the ones that go to the working boxes: the operator swaps the failing box's
  // chips too.
  double operatorShare() const { return operatorLimit() * workingBoxes() / setup.boxes; }
  // What the gang mode makes at most with one operator: the run, then every chip swapped.
  double gangLimit() const {
    return runSeconds > 0 ? setup.boxes * 3600.0 / (runSeconds + setup.boxes * setup.swapMs / 1000.0) : 0;
  }
  // What the working boxes make at most, each run again as soon as its chip is swapped.
  double boxesLimit() const {
    return runSeconds > 0 ? workingBoxes() * 3600.0 / (runSeconds + setup.swapMs / 1000.0) : 0;
  }
  double lowerLimit() const { return std::min(operatorShare(), boxesLimit()); }
};

// Runs the station until `periodSeconds` have passed since every box's first verdict and,
// in gang mode, one more run has ended: full image, program and verify with FastVerify, on
// `boxes` SNX2 boxes in wire timing at real speed.
OperatorFigures MeasureOperator(const OperatorSetup& setup);

}  // namespace kesto::bench
