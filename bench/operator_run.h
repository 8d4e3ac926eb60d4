#pragma once
// Chips per hour of a station worked by the bench's simulated operator (`[Bench]
// OperatorSwapMs`) in gang mode: every box run together, each run started by the operator's
// press of PROGRAM once every socket holds a blank chip.

#include <QString>

#include <vector>

namespace kesto::bench {

struct OperatorSetup {
  int boxes = 10;
  int swapMs = 3000;
  double periodSeconds = 60;  // operator time measured, from the first run's last verdict on
  QString romFile;            // the full SNX2 image
  int latencyMs = 1;
};

struct OperatorFigures {
  bool ok = false;
  QString problem;
  OperatorSetup setup;
  int runs = 0;              // runs measured (after the first)
  long long chips = 0;       // chips finished in them
  double seconds = 0;        // from the first run's last verdict to the last run's
  double runSeconds = 0;     // median, the operator's press to the run's last verdict
  double chipsPerHour() const { return seconds > 0 ? static_cast<double>(chips) * 3600.0 / seconds : 0; }
  double operatorLimit() const { return 3600.0 * 1000.0 / setup.swapMs; }
  // What the gang mode makes at most with one operator: the run, then every chip swapped.
  double gangLimit() const {
    return runSeconds > 0 ? setup.boxes * 3600.0 / (runSeconds + setup.boxes * setup.swapMs / 1000.0) : 0;
  }
  double boxesLimit() const {
    return runSeconds > 0 ? setup.boxes * 3600.0 / (runSeconds + setup.swapMs / 1000.0) : 0;
  }
};

// Runs the station until `periodSeconds` have passed since the first run's verdicts and one
// more run has ended: full image, program and verify with FastVerify, on `boxes` SNX2 boxes
// in wire timing at real speed.
OperatorFigures MeasureOperatorGang(const OperatorSetup& setup);

}  // namespace kesto::bench
