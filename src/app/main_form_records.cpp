// The window's records of its runs: the run's values gathered as they come, and every run
// written to the station database at its end (also the end of a button watch that ended by
// itself), or when the window's close cuts it off (the boxes whose write had started, as
// interrupted).

#include "app/main_form.h"
#include "app/records_window.h"

#include "base/termination_watch.h"
#include "base/text.h"
#include "link/bridge.h"
#include "log/message_log.h"
#include "records/recorded_serials.h"
#include "records/recorder.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "run/serial_numbers.h"
#include "station/box_run_records.h"
#include "station/run_end_record.h"
#include "station/station_notices.h"
#include "station/station_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLabel>

namespace kesto {

void TMainForm::setUpRecords() {
  RecordsConfig config = runOptions_.records;
  core_.log->setAnnounceRecords(RecordsAnnouncement(config));
  recorder_ = std::make_unique<StationRecorder>(std::move(config));
  // The run, told what the settings say (the counters saved at the end of every run). Its end
  // leaves its counters and daily log block to recordFinishedRun, which writes them after the
  // station database.
  core_.run = MakeStationRun(*core_.bridge, *core_.log, *core_.image, runOptions_, recorder_.get());
  connect(core_.run.get(), &ProgrammingRun::runFinished, this, &TMainForm::recordFinishedRun);
  if (runOptions_.independentBoxes) {
    // Each box run is a run of its own, recorded as it ends with the window's stores.
    BoxRunRecords::Hooks hooks;
    hooks.labels = [this] { return recordLabels(); };
    hooks.stores = [this](RunRecord&, const RecordLabels&) { return recordStores(); };
    hooks.imagePath = [this] { return romFile_; };
    hooks.image = [this](int slot) { return core_.run->boxRunImage(slot); };
    hooks.recorded = [this](int, const RunRecord& record, RunEnd end, const RunEndRecorded&) {
      auditRunEnd(record, end);
      if (end == RunEnd::ImageNotLoaded) recordJobImageRefused();  // a job's image refused at a box run's start
    };
    boxRecords_ = std::make_unique<BoxRunRecords>(*core_.run, *core_.log, std::move(hooks));
    connect(core_.run.get(), &ProgrammingRun::slotProgress, boxRecords_.get(), &BoxRunRecords::onProgress);
    setUpIndependentBoxes();
  }

  // The line database gets every run from a thread of its own; the window only hears how many wait.
  const RecordsConfig& c = recorder_->config();
  if (!LineDatabaseUsable(c, *core_.log)) return;
  lineSender_ = std::make_unique<LineSenderThread>(c.databasePath, c.lineDatabase, [this](const LineStatus& status) {
    QMetaObject::invokeMethod(this, [this, status] { showLineStatus(status); }, Qt::QueuedConnection);
  });
}

void TMainForm::showLineStatus(const LineStatus& status) {
  for (const LineSetAside& run : status.setAside) core_.log->ShowLine(QStringLiteral("ERROR! ") + LineSetAsideText(run), LineColour::Red);
  const QString text = LineWaitingText(status);
  lineWaitingText_ = text;
  LineWaiting->setText(LineWaitingLabel(status));
  // The reason is the database server's own text: in the tool tip as it is, never as markup.
  LineWaiting->setToolTip(text.isEmpty() ? QString()
                                         : QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped().replace(
                                               QLatin1Char('\n'), QStringLiteral("<br>"))));
  LineWaiting->setVisible(!text.isEmpty());
}

QString TMainForm::lineWaitingText() const { return LineWaiting->isVisible() ? lineWaitingText_ : QString(); }

// The independent mode's box runs get their boxes' events; a run's own start and end (a START
// that could not run) stay the window's run, as ever.
void TMainForm::runEvent(const RunEvent& event) {
  if (boxRecords_ && !std::holds_alternative<run_event::RunStarted>(event) && !std::holds_alternative<run_event::RunEnded>(event))
    boxRecords_->onEvent(event);
  else
    record_.onEvent(event);
}

// The run's records at its end (station/run_end_record.h): the station database (or its
// spool) first, with the counters' lock held, then the yield counters (when the run has
// results), the daily log block and the spool's runs; the line database's sender is woken
// once the run is in the database. Also the end of a button watch that ended by itself (its
// last watcher lost its box): its boxes got their verdicts, LEDs and counts as at the end of a run.
void TMainForm::recordFinishedRun() {
  record_.noteImage(ImageFacts::Of(*core_.image, romFile_));
  const RunEnd end = record_.finish();
  RecordRunEnd(record_, end, recordLabels(), recordStores());
  auditRunEnd(record_, end);
  record_ = RunRecord();  // recorded once
  if (end == RunEnd::ImageNotLoaded) recordJobImageRefused();  // a job's image refused at START
}

void TMainForm::auditRunEnd(const RunRecord& record, RunEnd end) {
  RecordRunAudit(recorder_->config(), QString::fromLatin1(kAuditWindow), record.image(),
                 end == RunEnd::Results ? &(jobOptions_ ? jobOptions_->serial : runOptions_.serial) : nullptr,
                 [this](const QString& line) { core_.log->ShowLine(line, LineColour::Red); });
}

void TMainForm::auditChange(const AuditEntry& entry) {
  QString reason;
  if (!RecordAudit(recorder_->config(), QString::fromLatin1(kAuditWindow), entry, &reason))
    core_.log->ShowLine(AuditFailureLine(recorder_->config(), entry, reason), LineColour::Red);
}

void TMainForm::auditImageLoaded() {
  const QString sha256 = QString::fromLatin1(core_.image->Sha256.toHex());
  QString reason;
  if (!RecordImageLoaded(recorder_->config(), QString::fromLatin1(kAuditWindow), core_.image->FileName, sha256, &reason))
    core_.log->ShowLine(AuditFailureLine(recorder_->config(),
                                         {QString::fromLatin1(kAuditImageLoaded), {},
                                          QStringLiteral("%1 (SHA-256 %2)").arg(core_.image->FileName, sha256)},
                                         reason),
                        LineColour::Red);
}

// The close of the window cut the run short: the boxes whose write had started, as interrupted
// (every box run in progress, each as a run of its own).
void TMainForm::recordInterruptedRun() {
  if (boxRecords_) {
    const TerminationWatch::Recording recording;
    boxRecords_->recordCutShort();
  }
  if (!record_.begun()) return;
  record_.noteImage(ImageFacts::Of(*core_.image, romFile_));
  const TerminationWatch::Recording recording;
  RecordRunCutShort(record_, recordLabels(), recordStores());
  record_ = RunRecord();  // recorded once
}

// The station's stores of a run's end with the window's part: its red lines on the screen,
// its line database's sender.
RunEndStores TMainForm::recordStores() {
  RunEndStores stores(*recorder_, *core_.log);
  stores.counters = [this](const std::function<void()>& first) { return core_.run->SaveYield(first); };
  stores.showError = [this](const QString& line) { core_.log->ShowLine(line, LineColour::Red); };
  stores.handOver = [this](const RunEndRecorded&) {
    if (lineSender_) lineSender_->wake();
  };
  return stores;
}

RecordLabels TMainForm::recordLabels() const {
  StationFacts facts;
  facts.frontEnd = QStringLiteral("window");
  facts.station = recorder_->config().station;
  facts.simulated = core_.bridge->isSimulated();
  facts.program = programTicked();
  facts.verify = verifyTicked();
  std::uint32_t version = 0;
  if (core_.bridge->ZB_GetLibraryVersion(&version) == ZB_OK) facts.library.word = version;
  facts.latencyTimerMs = core_.run->latencyTimer();
  facts.job = jobOptions_ ? jobOptions_->job : runOptions_.job;
  RecordLabels labels = StationRecordLabels(facts);
  // As kesto-cli's --operator and --work-order: the session's fields (a job, where the
  // station has one, will give the work order).
  labels.operatorName = operatorName();
  labels.workOrder = workOrder();
  return labels;
}

void TMainForm::TBRecordsClick() {
  if (!records_) {
    const QString folder = reportFolder_.isEmpty()
                               ? QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(QStringLiteral("kesto-reports"))
                               : reportFolder_;
    // A station on the simulated bench shows its own runs; one of real boxes leaves them out.
    records_ = std::make_unique<RecordsWindow>(recorder_->config().databasePath, folder,
                                               core_.bridge->isSimulated() ? SimulatedRuns::Include : SimulatedRuns::Exclude);
    records_->setSocketLife(runOptions_.socketLife);
  }
  records_->refresh();  // the runs recorded since it was last shown
  records_->show();
  records_->raise();
  records_->activateWindow();
}

}  // namespace kesto
