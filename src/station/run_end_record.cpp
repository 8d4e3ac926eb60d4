#include "station/run_end_record.h"

#include "base/shared_file.h"
#include "base/termination_watch.h"
#include "log/message_log.h"

#include <QStringList>

namespace kesto {
namespace {

// The run's row into the station database (or its spool), its red lines shown.
void Store(RunEndRecorded& r, const RunEndStores& stores, const RunRow& row) {
  r.outcome = stores.recorder.store(row);
  if (stores.showError)
    for (const QString& line : r.outcome.errorLines) stores.showError(line);
  r.database = r.outcome.recorded();
  const bool enabled = stores.recorder.config().enabled;
  r.store = !enabled               ? RunEndRecorded::Store::Off
            : r.outcome.stored     ? RunEndRecorded::Store::Database
            : r.outcome.spooled    ? RunEndRecorded::Store::Spool
                                   : RunEndRecorded::Store::Neither;
  r.reached = r.outcome.stored && enabled;
}

void CloseDayBlock(RunEndRecorded& r, const RunEndStores& stores) {
  stores.log.CloseDailyLog();
  r.dayBlock = !stores.log.recordFailed();
}

// After the run's own records: the runs that wait in the spool, when the run reached the
// database (the spool waits for one that does).
void TakeInSpool(RunEndRecorded& r, const RunEndStores& stores) {
  if (!r.reached) return;
  const StationRecorder::Outcome in = stores.recorder.takeInSpool();
  if (stores.showError)
    for (const QString& line : in.errorLines) stores.showError(line);
  r.outcome.spoolTakenIn = in.spoolTakenIn;
  if (in.lineWaiting) {  // what waits for the line database now, the spool's runs too
    r.outcome.lineWaiting = in.lineWaiting;
    r.outcome.lineOldestWaitingMs = in.lineOldestWaitingMs;
  }
}

}  // namespace

RunEndRecorded RecordRunEnd(RunRecord& record, RunEnd end, const RecordLabels& labels, const RunEndStores& stores) {
  const TerminationWatch::Recording recording;
  RunEndRecorded r;
  r.kind = end == RunEnd::Results ? RunEndRecorded::Kind::Results : RunEndRecorded::Kind::NoVerdicts;
  r.jsonWanted = static_cast<bool>(stores.jsonLines);
  if (end == RunEnd::Results) {
    // The station database (or its spool) gets the run first, with the counters' lock held.
    std::vector<BoxRecord> boxes = record.boxes();
    bool stored = false;
    const auto store = [&] {
      Store(r, stores, record.Row(boxes, labels, record.endWord(end)));
      stored = true;
    };
    if (stores.counters)
      r.counters = stores.counters(store);
    else
      store();
    if (!stored) {
      // The counters' lock was not had; when the waits were given up (a second request to
      // end the program), the other records give the boxes as interrupted, since the
      // counters do not hold them.
      r.interrupted = LockWaitsGivenUp() && !r.counters;
      if (r.interrupted)
        for (BoxRecord& b : boxes) b.verdict = Verdict::Interrupted;
      Store(r, stores, record.Row(boxes, labels, r.interrupted ? QStringLiteral("interrupted") : record.endWord(end)));
    }
    CloseDayBlock(r, stores);
    if (stores.jsonLines) r.json = stores.jsonLines(boxes);
  } else {
    // A run that ended before any box got a verdict: the run alone, for how it ended.
    Store(r, stores, record.Row({}, labels, record.endWord(end)));
    CloseDayBlock(r, stores);
  }
  TakeInSpool(r, stores);
  if (stores.handOver && r.reached) stores.handOver(r);
  return r;
}

RunEndRecorded RecordRunCutShort(RunRecord& record, const RecordLabels& labels, const RunEndStores& stores) {
  RunEndRecorded r;
  r.kind = RunEndRecorded::Kind::CutShort;
  r.counters = false;
  r.dayBlock = false;
  r.jsonWanted = static_cast<bool>(stores.jsonLines);
  r.interrupted = true;
  if (!record.begun()) return r;
  const std::vector<BoxRecord> boxes = record.interruptedBoxes();
  r.boxLines = static_cast<int>(boxes.size());
  Store(r, stores, record.Row(boxes, labels, QStringLiteral("interrupted")));
  if (stores.jsonLines) r.json = stores.jsonLines(boxes);
  if (stores.handOver && r.reached) stores.handOver(r);
  return r;
}

// "; the run was recorded" or what of it was and was not: each of the run's records by name,
// with what it holds where that is not the boxes' own verdicts.
QString RunEndRecorded::said() const {
  const bool cutShort = kind == Kind::CutShort;
  const QString asInterrupted = cutShort ? (boxLines > 0 ? QStringLiteral(" (its boxes whose write had started, as interrupted)")
                                                         : QStringLiteral(" (the run as interrupted, without boxes)"))
                                : interrupted ? QStringLiteral(" (its boxes as interrupted)")
                                              : QString();
  QStringList done, notDone;
  if (kind != Kind::NoVerdicts) (counters ? done : notDone) << QStringLiteral("yield counters");
  (dayBlock ? done : notDone) << QStringLiteral("daily log block");
  if (jsonWanted && kind != Kind::NoVerdicts) {
    if (cutShort && boxLines == 0)
      notDone << QStringLiteral("JSON lines (no box had started its write)");
    else
      (json ? done : notDone) << QStringLiteral("JSON lines") + asInterrupted;
  }
  switch (store) {
    case Store::None: break;
    case Store::Database: done << QStringLiteral("station database") + asInterrupted; break;
    case Store::Spool: done << QStringLiteral("station database's spool file") + asInterrupted; break;
    case Store::Off: notDone << QStringLiteral("station database (run records are off)"); break;
    case Store::Neither: notDone << QStringLiteral("station database"); break;
  }
  if (!cutShort && notDone.isEmpty() && store != Store::Spool) return QStringLiteral("; the run was recorded.");
  QString text = cutShort ? QStringLiteral("; the run in progress was cut short:") : QStringLiteral("; the run's records were being written:");
  if (!done.isEmpty()) text += QStringLiteral(" recorded: ") + done.join(QStringLiteral(", ")) + QLatin1Char(';');
  if (notDone.isEmpty()) {
    text.chop(1);
    return text + QLatin1Char('.');
  }
  return text + QStringLiteral(" not recorded: ") + notDone.join(QStringLiteral(", ")) + QLatin1Char('.');
}

}  // namespace kesto
