#pragma once
// What one run did to each box, gathered from what the run shows the operator (its lines,
// the status panel, the yield display) and from each box's block count, and turned into
// the per-box verdicts, the final table and the JSON Lines records.
//
// The verdict of a box is the programmer table's SlotReady after the end-of-run report,
// and whether that report could reopen the box: it sets the status panel once per box
// found, in slot order ("Status: OK.", "Status: Error!." or, for a box it could not
// reopen, "Status: Error!"), right after the controls go back to idle.

#include "link/programmer_link.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace kesto {
struct RomImage;
}

namespace kesto::cli {

enum class Verdict { Pass, Fail, NotReopened, Interrupted };
QString VerdictWord(Verdict verdict);  // "pass", "fail", "not_reopened", "interrupted"

// What every JSON line of a station says besides the box's own facts.
struct RecordLabels {
  QString station;         // host name
  bool simulated = false;
  QStringList phasesRequested;
  QString operatorName;    // --operator; empty: null
  QString workOrder;       // --work-order; empty: null
  QString programVersion;
  QString libraryVersion;  // the bridge library's version word, "0x00030118"; empty: null
};

// How a run ended.
enum class RunEnd {
  Results,             // the boxes got their verdicts
  NoOptions,           // neither phase chosen
  ImageNotLoaded,
  NoBox,
  GenerationMismatch,
};
QString RunEndText(RunEnd end);  // for "nothing could run: ..."

// The ROM image file as the run loaded it for programming (one reading of the file).
struct ImageFacts {
  QString fileName;  // without its folder
  qint64 size = -1;  // bytes; -1 when the file could not be loaded
  QString sha256;    // lower-case hex; empty when the file could not be loaded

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
  QString chip;  // "SNX1", "SNX2"; empty when the chip was never identified
  std::vector<PhaseTime> phases;
  int blocksDone = 0;  // in the box's current phase
  QStringList errors;  // the red lines about this box, in order
  Verdict verdict = Verdict::Fail;

  const PhaseTime* currentPhase() const { return phases.empty() ? nullptr : &phases.back(); }
  QStringList phasesDone() const;
  // The first error line; for a box that could not be reopened and showed no error, a
  // sentence that says so; empty for a box that passed.
  QString errorText() const;
};

// Everything about one run, from its start (the controls going to their running set) to
// its end (runFinished).
class RunRecord {
 public:
  RunRecord();

  // A new run starts: everything of the last one is forgotten.
  void begin(const ImageFacts& image);
  bool begun() const { return begun_; }
  // The image facts of the run's own load (known at its end); for an end of run that no
  // start preceded (the button watch ending by itself), also the time.
  void noteImage(const ImageFacts& image);

  // What the run shows, as the window host receives it.
  void onLine(const QString& text);
  void onProgress(int slot, int blocksDone);
  void onControlsEnabled();
  void onStatus(const QString& text);
  void onYieldShown();

  // The run has ended: verdicts from the table, and how it ended.
  RunEnd finish(const ProgrammerTable& table);

  const std::map<int, BoxRecord>& liveBoxes() const { return boxes_; }
  const std::vector<BoxRecord>& boxes() const { return finished_; }
  qint64 elapsedMs() const { return clock_.elapsed(); }
  const QDateTime& startTime() const { return startTime_; }
  const ImageFacts& image() const { return image_; }

  // One JSON object per box (a line of the --json file).
  QJsonObject Json(const BoxRecord& box, const RecordLabels& labels) const;
  // The run was ended from outside (Ctrl-C, a signal) now: the boxes whose write had started,
  // with the verdict Interrupted and their location ids from `table`.
  std::vector<BoxRecord> interruptedBoxes(const ProgrammerTable& table);
  const QString& runId() const { return runId_; }

 private:
  BoxRecord& box(int slot);

  bool begun_ = false;
  QElapsedTimer clock_;
  QDateTime startTime_;
  QDateTime endTime_;
  QString runId_;  // one per run, shared by its boxes' lines
  ImageFacts image_;
  std::map<int, BoxRecord> boxes_;
  std::vector<BoxRecord> finished_;
  QStringList statusTrail_;    // panel 3 since the controls last went idle
  QStringList resultsTrail_;   // the trail when the yield was shown
  bool resultsShown_ = false;
  bool imageNotLoaded_ = false;
  bool generationMismatch_ = false;
  bool noOptions_ = false;
};

}  // namespace kesto::cli
