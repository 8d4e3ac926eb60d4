#pragma once
// A programming run from START to its end, on every box in parallel: the start sequence
// (BitBtnStartClick), the handling of the workers' reports (WMWorker), the end-of-run
// results (ReportResults) and the button-triggered mode (StartButtonWatch, CheckBox7Click).
// No widgets: the window, the headless front-end and the tests drive it through the
// WindowHost of the MessageLog. Window thread only.

#include "link/programmer_link.h"
#include "workers/worker_slots.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kesto {

class Bridge;
class MessageLog;
struct RomImage;
struct SerialSettings;
struct SerialRecords;

class ProgrammingRun : public QObject {
  Q_OBJECT
 public:
  ProgrammingRun(Bridge& bridge, MessageLog& log, RomImage& image, QObject* parent = nullptr);
  // Stops every worker (and waits for its thread) and closes every port.
  ~ProgrammingRun() override;

  // Yield counters: restored from the settings file by the window. They stop at INT_MAX
  // (said in red) rather than wrap.
  int PassCount = 0;
  int FailCount = 0;
  void ShowYield();

  // The settings file that keeps the counters, shared with other programs: from now on the
  // counters are saved there at the end of every run (what this program counted since its
  // last save added to what the file holds then). The counters as they stand now are what
  // the file held when it was read.
  void setYieldFile(const QString& settingsPath);
  // Saves the counters now (also done at the end of every run). False, with a red line, when
  // the file cannot be written; true when there is no file. `first`, when given, writes the
  // run's other records first, with the counters' lock held (YieldFile::save): it is called
  // unless the lock cannot be had, so the counters never hold a run that those records do not.
  bool SaveYield(const std::function<void()>& first = {});
  // Both counters to zero, in the file too (the Reset button).
  bool ResetYield();
  // The last end of a run could not save the counters.
  bool yieldSaveFailed() const;

  // The front-end writes the run's records itself, on runFinished (the counters with
  // SaveYield when the run has results, then the daily log block with CloseDailyLog, and
  // its own): the run's end leaves them to it. By default the run's end writes both.
  void setRecordsDeferred(bool deferred);

  // START (also performed by a box's PROGRAM button).
  void BitBtnStartClick();
  // "Read 'PROGRAM' buttons" clicked.
  void CheckBox7Click();
  void StartButtonWatch();
  // Ends every worker at once and closes every port.
  void StopWorkers();
  void ReportResults();

  // The bridge latency timer that START gives every box's port (1 to 255 ms; default 4).
  // Takes effect at the next START; the button watch keeps its own timer.
  void setLatencyTimer(std::uint8_t ms);
  std::uint8_t latencyTimer() const;

  // Serial numbers from the next START on: `settings` (off when not configured) checked at
  // every START against the image loaded, the journal beside `settingsPath`.
  void setSerialNumbers(const SerialSettings& settings, const QString& settingsPath);
  // How the station's records (its database and spool) are read at every START that gives
  // out values: none of theirs is given out again, and a journal that disagrees with them
  // stops the run before any chip is written. Without it only the journal counts.
  void setSerialRecords(std::function<SerialRecords()> source);
  // The serial number field of a chip as the bench view shows it: where it lies, and the
  // text its bytes read as (empty for a blank field); nothing when serial numbers are off or
  // their settings are refused.
  struct SerialFieldView {
    int address = 0;
    int size = 0;
    std::function<QString(const QByteArray& field)> text;
  };
  std::optional<SerialFieldView> serialFieldView() const;

  // FastVerify: a verify that follows a write runs at the verify speed too. When the last
  // write worker has ended, every ready loader and port is raised to 3 000 000 baud as a
  // verify-only START raises them (speed command, settle, port speed, second sync; the same
  // texts, a box that fails a step dropped) before the verify workers are launched. Off by
  // default: the verify keeps the write's speed. Takes effect at the next phase change.
  void setFastVerify(bool on);
  bool fastVerify() const;
  // Boxes left out of runs (their sockets worn out): asked with each box's slot and its
  // bridge's serial number at every START of the boxes together (in discovery, before the box
  // is opened) and at each start of a box run in the independent mode (before its socket is
  // powered). True leaves the box out of that run as a box that is not there: never powered,
  // no verdict, nothing counted or recorded of it. It shows its own lines. Empty: none.
  void setBoxGate(std::function<bool(int slot, const QString& serialNumber)> leftOut);
  // Exactly `boxes` boxes must be found (0: any number): when another number is, the run
  // ends after the search with RunEnd::BoxCountRefused, before any chip is touched.
  void setExpectedBoxes(int boxes);

  // The start's gate (a job's quantity), asked on the window thread before a start powers any
  // box: `ask` with -1 and the number of boxes that will be powered at a START of every box
  // together, with the box's slot and 1 at each box run's start in the independent mode. An
  // empty answer lets the start go on; a line refuses it: the line in red, and the run (or the
  // box run) ends as RunEnd::QuantityRefused with no box powered. Each start it let go is
  // answered once with `ended` (same slot): how many of its boxes passed, or -1 when it was cut
  // short (stopped) and which of its chips were written is not known. None: every start goes on.
  struct StartGate {
    std::function<QString(int slot, int boxes)> ask;
    std::function<void(int slot, int passed)> ended;
  };
  void setStartGate(StartGate gate);

  ProgrammerLink& link();
  bool workersRunning() const;

  // Boxes that run on their own ([Settings] IndependentBoxes, --independent). Off (the
  // default): every press of a PROGRAM button and START run all boxes together, as ever.
  // On: the watch of the buttons ("Read 'PROGRAM' buttons", CheckBox7Click) arms every box
  // found, each on a thread of its own; a press of box n's button runs box n alone, from
  // socket power to its verdict (its texts, LED, yield count, daily log block and records),
  // then box n watches its button again (once it has been let go). START arms the boxes when
  // they are not armed and starts every idle box at once, as if each button were pressed. A
  // box never waits for another: each one's steps and waits run on its own thread, the
  // window thread only handles their reports, one at a time. Box numbers (slots) are kept
  // by location id for the life of the object: a box plugged in again keeps its number, a
  // new box gets the lowest number never given. StopWorkers stops every box at once (every
  // run in progress is cut short, every socket powered off, every port closed). Unticking
  // the option ends the watch of every idle box; a box whose run is in progress ends it and
  // then no longer watches. Changed only while no box runs and no watch is armed.
  void setIndependentBoxes(bool on);
  bool independentBoxes() const;

  // A box's state in the independent mode, as the window shows it at a glance.
  enum class BoxPhase { Absent, Idle, Identifying, Writing, Verifying, Passed, Failed };
  struct BoxState {
    BoxPhase phase = BoxPhase::Absent;
    int percent = 0;  // of the phase under way (Writing, Verifying), 0..100
    bool armed = false;  // its button is watched (Idle, Passed, Failed)
  };
  BoxState boxState(int slot) const;
  // Box `slot`'s run is in progress (between boxRunStarted and boxRunFinished).
  bool boxRunning(int slot) const;
  bool anyBoxRunning() const;
  // The image box `slot`'s run in progress (or its last run) loaded at its start, as the
  // file gave it (without the box's serial number); null before its first run.
  const RomImage* boxRunImage(int slot) const;

  // The worker table, and the tick count at the start of the current phase.
  const WorkerSlots& workerSlots() const;
  std::uint32_t RunStartTick() const;
  // Replaces how worker threads are started (tests: a thread that cannot be started).
  void setThreadStart(WorkerSlots::ThreadStart start);

 signals:
  // A run ended in the handling of its workers' reports or in the start sequence
  // (after the end-of-run steps, when the daily log has been written, unless the records
  // are deferred to the front-end).
  void runFinished();
  // A box's worker finished another block of the current phase (its own count, before the
  // gauge, which follows the slowest box). For front-ends that show every box.
  void slotProgress(int slot, int blocksDone);

  // The independent mode. Box `slot`'s state changed.
  void boxStateChanged(int slot);
  // Box `slot`'s run began (its button or START). Every RunEvent with that slot from here
  // to boxRunFinished is of that box's run; the run's start and end come as these two
  // signals, never as RunStarted / RunEnded events.
  void boxRunStarted(int slot);
  // Box `slot`'s run ended as `end` (Results: its verdict given, LED lit and counted). It is
  // emitted with that box's daily log block selected in the message log, so a front-end that
  // writes the records itself (setRecordsDeferred) writes that block with CloseDailyLog and
  // the counters with SaveYield, as at runFinished; otherwise both are written before it.
  void boxRunFinished(int slot, kesto::RunEnd end);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace kesto
