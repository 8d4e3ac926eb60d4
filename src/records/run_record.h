#pragma once
// What one run did to each box, gathered from the values the run hands its host (the boxes
// found, their chips, phases, failures with their codes and facts, LEDs and verdicts, and
// how the run ended: base/run_event.h) and from each box's block count, and turned into
// the final table and the JSON Lines records. No text the run shows is read back.

#include "base/run_event.h"
#include "records/run_row.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kesto {
struct RomImage;
}

namespace kesto {

// What every JSON line of a station says besides the box's own facts.
struct RecordLabels {
  QString station;         // host name
  bool simulated = false;
  QStringList phasesRequested;
  QString operatorName;    // --operator; empty: null
  QString workOrder;       // --work-order; empty: null
  QString programVersion;
  QString libraryVersion;  // the bridge library's version word, "0x00030118"; empty: null
  QString frontEnd;        // "window", "cli" (the station database's records)
  std::optional<int> latencyTimerMs;
  // "gang": the boxes run together; "independent": each box's run is a run of its own.
  QString mode = QStringLiteral("gang");
  // The job the session runs under (empty: none, and the records carry no job keys): its name,
  // revision and the job file's SHA-256 (lower-case hex).
  QString jobName;
  QString jobRevision;
  QString jobSha256;
  QString osUser;  // the operating-system account the program runs under
};

QString RunEndText(RunEnd end);  // for "nothing could run: ..."
QString RunEndWord(RunEnd end);  // the records' word: "results", "no_box", ...

// The ROM image file as the run loaded it for programming (one reading of the file).
struct ImageFacts {
  QString fileName;  // without its folder
  qint64 size = -1;  // bytes; -1 when the file could not be loaded
  QString sha256;    // lower-case hex; empty when the file could not be loaded
  QString generation;  // "SNX1", "SNX2"; empty when the file could not be loaded

  // The image's facts when `image` holds a load of `path`; its name alone otherwise.
  static ImageFacts Of(const RomImage& image, const QString& path);
};

struct PhaseTime {
  QString name;  // "program" or "verify"
  qint64 startMs = 0;
  qint64 endMs = -1;  // -1 while the phase runs
  bool ok = false;
};

struct BoxRecord {
  int slot = 0;
  std::uint32_t locationId = 0;
  QString serialNumber;
  QString description;
  QString chip;  // "SNX1", "SNX2"; empty when the chip was never identified
  std::vector<PhaseTime> phases;
  int blocksDone = 0;               // in the box's current phase
  std::vector<BoxError> failures;   // in order; the first one is the box's error
  std::optional<bool> passLed;      // the LED lit at the end: true the pass LED, false the fail LED
  Verdict verdict = Verdict::Fail;
  bool judged = false;              // the end of the run gave the verdict
  QString serial;                   // the serial number written into its chip; empty: none
  QString serialFound;              // a verify-only run's read-back; empty with serialRead: blank
  bool serialRead = false;

  const PhaseTime* currentPhase() const { return phases.empty() ? nullptr : &phases.back(); }
  QStringList phasesDone() const;
  const BoxError* firstError() const { return failures.empty() ? nullptr : &failures.front(); }
  // The red line of the first error; for a box that could not be reopened and showed no
  // error, a sentence that says so; empty for a box that passed.
  QString errorText() const;
};

// Everything about one run, from its start to its end (runFinished).
class RunRecord {
 public:
  RunRecord();

  // A new run starts: everything of the last one is forgotten.
  void begin();
  bool begun() const { return begun_; }
  // The image facts of the run's own load (known at its end); for an end of run that no
  // start preceded (the button watch ending by itself), also the time.
  void noteImage(const ImageFacts& image);

  // What the run did, as the window host receives it.
  void onEvent(const RunEvent& event);
  void onProgress(int slot, int blocksDone);

  // The run has ended: the boxes that got a verdict, and how it ended.
  RunEnd finish();
  // The records' word for that end: RunEndWord, but "watch_ended" for the end of a button
  // watch that no press began (its last watcher lost its box), which gives the boxes their
  // verdicts (and counts them) as the end of a run does.
  QString endWord(RunEnd end) const;

  const std::map<int, BoxRecord>& liveBoxes() const { return boxes_; }
  const std::vector<BoxRecord>& boxes() const { return finished_; }
  qint64 elapsedMs() const { return clock_.elapsed(); }
  const QDateTime& startTime() const { return startTime_; }
  const QDateTime& endTime() const { return endTime_; }
  const ImageFacts& image() const { return image_; }

  // One JSON object per box (a line of the --json file).
  QJsonObject Json(const BoxRecord& box, const RecordLabels& labels) const;
  // The run was ended from outside (Ctrl-C, a signal) now: the boxes whose write had started,
  // with the verdict Interrupted.
  std::vector<BoxRecord> interruptedBoxes();
  const QString& runId() const { return runId_; }

  // The run as the station database keeps it: `boxes` (those of boxes() or of
  // interruptedBoxes()), and `runEnd`, the word of how it ended.
  RunRow Row(const std::vector<BoxRecord>& boxes, const RecordLabels& labels, const QString& runEnd) const;

 private:
  BoxRecord& box(int slot);

  bool begun_ = false;
  QElapsedTimer clock_;
  QDateTime startTime_;
  QDateTime endTime_;
  QString runId_;  // one per run, shared by its boxes' lines
  ImageFacts image_;
  std::map<int, BoxRecord> boxes_;
  // Each box's serial number, given before its write: its `serial` once its write begins (a
  // box dropped before that wrote none, and its value goes back to the journal as unused).
  std::map<int, QString> serialGiven_;
  std::vector<BoxRecord> finished_;
  std::optional<RunEnd> end_;
};

}  // namespace kesto
