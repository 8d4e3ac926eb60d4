#pragma once
// "The window" of the headless front-end: the run's window host on a terminal. Message
// lines go to standard output as they come (coloured on a terminal), the option boxes are
// the command line's, and the run's progress is drawn as one line per box in the terminal's
// live area. Redirected, the progress of a long phase is printed now and then as a plain
// line per box instead. What the run did to each box (its run events) goes to the RunRecord
// of the current run, or, when the boxes run on their own, to the records of each box's run
// (station/box_run_records.h), whose phases and times the box's line then shows. Window
// thread only.

#include "base/termination_watch.h"
#include "base/window_host.h"
#include "cli/live_lines.h"
#include "records/run_record.h"
#include "cli/terminal_output.h"

#include <QString>
#include <QTimer>

#include <cstdint>
#include <map>
#include <vector>

namespace kesto {
class BoxRunRecords;
struct RomImage;
}

namespace kesto::cli {

class CliHost : public WindowHost {
 public:
  struct Choices {
    bool program = true;
    bool verify = true;
    bool readButtons = false;
    QString romFile;  // full path
  };

  CliHost(TerminalOutput& out, RunRecord& record, const RomImage& image, Choices choices);

  // The boxes run on their own: the run's events go to `records` (which outlives this host's
  // use of it), and each box's line shows its own run. Null: every box in the one run.
  void setBoxRecords(BoxRunRecords* records) { boxRecords_ = records; }

  // Whether the window thread is inside one of the run's waits (events handled from
  // inside the run's code rather than from the main loop).
  bool insideWait() const { return waitDepth_ > 0; }
  // Prints a held empty line and takes the live area away (before the final table); it
  // stays away until the next run starts.
  void settle();
  // Redraws the progress lines; without `force` at most ten times a second. Redirected:
  // prints the progress lines that are due.
  void refreshLive(bool force);

  // A redirected run prints a box's progress in a phase that has run this long, at 25, 50
  // and 75 % and at least this often, never twice within kPipedProgressMinMs.
  static constexpr std::uint32_t kPipedProgressMinMs = 5000;
  static constexpr std::uint32_t kPipedProgressQuietMs = 30000;

  // WindowHost.
  void addLogLine(const QString& text, LineColour colour) override;
  void focusLog() override {}
  int logLineCount() const override { return static_cast<int>(lines_.size()); }
  QString logLineText(int index) const override;
  void removeLastLogLine() override;
  void setLastLogLineText(const QString& text) override;
  void clearLog() override;
  void repaintLog() override { refreshLive(true); }
  void setStatusPanel(int panel, const QString& text) override;
  QString statusPanel(int panel) const override;
  void setGaugeRange(int minimum, int maximum) override;
  void setGaugePosition(int position) override;
  int gaugePosition() const override { return gaugePosition_; }
  void setGaugeVisible(bool) override {}
  void repaintWindow() override { refreshLive(true); }
  void disableControls() override;
  void enableControls() override;
  bool startEnabled() const override { return controlsEnabled_; }
  bool programTicked() const override { return choices_.program; }
  bool verifyTicked() const override { return choices_.verify; }
  // A request to end the program keeps the watch from starting again after a run.
  bool readButtonsTicked() const override { return choices_.readButtons && TerminationWatch::received() == 0; }
  QString romFileName() const override { return choices_.romFile; }
  void setRomLabel(const QString&) override {}
  void showYield(int passCount, int failCount) override;
  bool isActiveWindow() const override { return true; }
  void processEvents(int maxWaitMs = 0) override;
  void runEvent(const RunEvent& event) override;

  int shownPassCount() const { return shownPass_; }
  int shownFailCount() const { return shownFail_; }

 private:
  struct Line {
    QString text;
    LineColour colour;
    bool printed;       // an empty line is held back until it is known not to be the busy line
    bool busy = false;  // the held line turned out to be the busy line: never printed
  };
  // Where a box of the redirected run last got a progress line.
  struct Printed {
    std::size_t phase = 0;  // index + 1 of the phase; 0: none yet
    std::uint32_t tick = 0;
    int quarter = 0;
    QString runId;  // of the box's run, when the boxes run on their own (each its own)
  };
  void printHeld();
  // Box `slot` in the run its line shows (its own run's when the boxes run on their own).
  const BoxRecord* liveBox(int slot) const;
  std::vector<BoxProgress> boxProgress() const;
  QStringList liveLines() const;
  void printDueProgress();

  TerminalOutput& out_;
  RunRecord& record_;
  BoxRunRecords* boxRecords_ = nullptr;
  const RomImage& image_;
  Choices choices_;
  std::vector<Line> lines_;
  QString busyText_;  // the busy line's stars while it is shown
  QString panels_[4];
  int gaugeMinimum_ = 0, gaugeMaximum_ = 100, gaugePosition_ = 0;
  bool controlsEnabled_ = true;
  int shownPass_ = 0, shownFail_ = 0;
  int waitDepth_ = 0;
  bool settled_ = false;
  std::uint32_t lastDraw_ = 0;
  std::map<int, Printed> printed_;
  QTimer ticker_;  // the elapsed times go on while no box reports
};

}  // namespace kesto::cli
