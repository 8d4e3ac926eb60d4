#pragma once
// One whole run through the code the window runs (ProgrammingRun on a headless window),
// from START to the end of the run, on a simulated bench in wire timing, with what it cost.

#include "base/latency_timer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace kesto {
class SimBridge;
}

namespace kesto::bench {

enum class ImageKind { Full, Small };
// ProgramFastVerify: program and verify with FastVerify, the verify at the verify speed.
enum class RunMode { ProgramVerify, ProgramFastVerify, VerifyOnly };
// Waits of the window thread that handle window messages, measured on their own.
enum class WaitKind {
  DiscoveryNoBox,  // discovery's 10-second wait for a box that is not plugged in
  SyncMuteChip,    // the 2-second synchronisation wait for a chip that never answers
};

struct PhaseFigures {
  bool present = false;
  std::uint32_t baud = 0;
  double seconds = 0;       // from the launch (the gauge set up) to the phase's elapsed-time line
  double floorSeconds = 0;  // the bench's timing model: blocks x least time of a block
  double ratio() const { return floorSeconds > 0 ? seconds / floorSeconds : 0; }
};

struct RunFigures {
  bool ok = false;
  QString problem;  // why the run does not count, when !ok

  double startSeconds = 0;  // START to the launch of the first phase
  PhaseFigures write;
  PhaseFigures verify;
  double runSeconds = 0;  // START to the end of the run
  double verdictSeconds = 0;  // START to the last verdict (every box's LED lit, the yield shown)
  double cpuSeconds = 0;  // processor time of the process during the run (user + system)
  double maxLateMs = 0;   // the largest lateness of a 20 ms timer on the window thread
  QString lateWhere;      // what the run was doing then: start, write, verify, end
  double ownLateMs = -1;  // the same less the window thread's wait for a processor (-1: unknown)
  double referenceLateMs = 0;  // the same on an idle thread of its own: the machine's share
  long long reports = 0;  // worker reports handled by the window thread
  long long wakes = 0;    // times the window thread was woken to hand reports over
  // With the bench view's readings (RunSetup::viewReadings): how many there were, and the
  // window thread's time in them (every box's State read under its lock), in seconds.
  long long viewReadings = 0;
  double viewReadingSeconds = 0;
  double viewReadingUs() const { return viewReadings > 0 ? viewReadingSeconds * 1e6 / static_cast<double>(viewReadings) : 0; }

  double cpuPerSecond() const { return runSeconds > 0 ? cpuSeconds / runSeconds : 0; }
  double reportsPerSecond() const { return runSeconds > 0 ? static_cast<double>(reports) / runSeconds : 0; }
  double transferSeconds() const { return write.seconds + verify.seconds; }
};

struct RunSetup {
  int boxes = 1;
  ImageKind image = ImageKind::Full;
  RunMode mode = RunMode::ProgramVerify;
  QString romFile;
  int latencyMs = kLatencyTimerDefaultMs;  // the bridge latency timer the run gives the ports
  int limitSeconds = 600;  // a run that has not ended by then is stopped and does not count
  // Through the library backend on the bench built as a library (kesto_simbridge beside
  // this program), which polls the ports' queues, instead of the bench inside the program.
  bool viaLibrary = false;
  // The bench view's readings during the run (the bench inside the program only): every
  // box's State, read on the window thread at the view's refresh period, as the open view
  // does before it paints.
  bool viewReadings = false;
  // Serial numbers on: every box gets its own value (a counter, journal in a fresh folder).
  bool serialNumbers = false;
};

// The bench view's refresh period (app/bench_view.h: kBenchViewRefreshMs).
constexpr int kViewRefreshMs = 50;

// A whole run on `boxes` SNX2 boxes in wire timing with the bench's default timing. For a
// verify-only run the chips hold the image beforehand (through the library: in the bench's
// flash files).
RunFigures MeasureRun(const RunSetup& setup);

// START on a bench that makes the run spend its time in one wait.
RunFigures MeasureWait(WaitKind kind, const QString& romFile, int latencyMs);

// The bench file text: `boxes` SNX2 boxes in wire timing, each with `deviceLines` added.
QByteArray WireBenchText(int boxes, const QByteArray& deviceLines = {});

}  // namespace kesto::bench
