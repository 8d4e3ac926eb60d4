#pragma once
// The records of the independent mode's box runs, once for both front-ends: each box run
// (ProgrammingRun::boxRunStarted .. boxRunFinished) has a RunRecord of its own, fed by the
// run's events and progress routed by their slot, and recorded at its end with RecordRunEnd
// (the box's daily log block selected), as a run of one box: its own run id, its station
// database row, JSON lines, counters and line database hand-over. A stop that cuts box runs
// short records each one in progress with RecordRunCutShort.
//
// The boxes' facts of the last discovery (BoxFound, which comes outside any box run) are
// kept per slot and given to each new run of that box. Window thread only.

#include "link/bridge.h"
#include "records/run_record.h"
#include "station/run_end_record.h"

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kesto {

class MessageLog;
class ProgrammingRun;
struct RomImage;

class BoxRunRecords : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // The labels of every box run's records: the front-end's (its mode, "independent", is
    // set over them here).
    std::function<RecordLabels()> labels;
    // The front-end's stores for the records of `record`, made with `labels` (its JSON lines
    // are that record's with those labels).
    std::function<RunEndStores(RunRecord& record, const RecordLabels& labels)> stores;
    // The image file the runs load (the full path), for each run's image facts.
    std::function<QString()> imagePath;
    // The image box `slot`'s run loaded at its start (ProgrammingRun::boxRunImage); empty or
    // null: the run's image facts are the file's name alone.
    std::function<const RomImage*(int slot)> image;
    // After each box run's records (optional): the front-end's own messages and exit status.
    std::function<void(int slot, const RunRecord& record, RunEnd end, const RunEndRecorded& recorded)> recorded;
  };

  // Connects to the run's box signals.
  BoxRunRecords(ProgrammingRun& run, MessageLog& log, Hooks hooks, QObject* parent = nullptr);
  ~BoxRunRecords() override;

  // Every event the run hands the front-end's host (WindowHost::runEvent), and every box's
  // progress (ProgrammingRun::slotProgress), in the mode.
  void onEvent(const RunEvent& event);
  void onProgress(int slot, int blocksDone);

  // The program is ending: every box run in progress recorded as cut short (its boxes whose
  // write had started, as interrupted), by slot, with what of each was recorded. Called after
  // the run's StopWorkers; each box run is recorded once, at its end or here. Whether a further
  // request to end may end the program in the middle is the caller's (a
  // TerminationWatch::Recording around it, or none).
  struct CutShort {
    int slot = 0;
    RunEndRecorded recorded;
  };
  std::vector<CutShort> recordCutShort();

  // Box `slot`'s run in progress, or its last one after it ended (for the live lines and the
  // window's tiles); null when the box has had none. Valid until that box's next run begins.
  const RunRecord* record(int slot) const;
  bool inProgress(int slot) const;
  bool anyInProgress() const;

 private:
  void started(int slot);
  void finished(int slot, RunEnd end);
  RecordLabels labels() const;
  void noteImage(int slot);

  ProgrammingRun& run_;
  MessageLog& log_;
  Hooks hooks_;
  std::array<std::unique_ptr<RunRecord>, kMaxProgrammers> records_{};
  std::array<bool, kMaxProgrammers> inProgress_{};
  std::array<std::optional<RunEvent>, kMaxProgrammers> found_{};
};

}  // namespace kesto
