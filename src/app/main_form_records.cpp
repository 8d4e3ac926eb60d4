// The window's records of its runs: the run's values gathered as they come, and every run
// that began written to the station database at its end, or when the window's close cuts it
// off (the boxes whose write had started, as interrupted).

#include "app/main_form.h"
#include "app/records_window.h"

#include "base/termination_watch.h"
#include "base/text.h"
#include "link/bridge.h"
#include "log/message_log.h"
#include "records/line_db.h"
#include "records/recorded_serials.h"
#include "records/recorder.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "run/serial_numbers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLabel>

namespace kesto {

void TMainForm::setUpRecords() {
  RecordsConfig config = RecordsConfig::From(settings_, QFileInfo(settingsPath_).absolutePath(), logFolder_);
  log_->setAnnounceRecords(RecordsAnnouncement(config));
  recorder_ = std::make_unique<StationRecorder>(std::move(config));
  connect(run_.get(), &ProgrammingRun::runFinished, this, &TMainForm::recordFinishedRun);
  // Serial numbers: what the records hold is never given out again.
  if (recorder_->config().enabled)
    run_->setSerialRecords([path = recorder_->config().databasePath] {
      const RecordedSerials recorded = ReadRecordedSerials(path);
      SerialRecords r;
      r.ok = recorded.ok;
      r.reason = recorded.reason;
      r.database = path;
      for (const StationDb::SerialBox& b : recorded.boxes) r.boxes.push_back({b.serial, b.verdict});
      return r;
    });

  // The line database gets every run from a thread of its own; the window only hears how many wait.
  const RecordsConfig& c = recorder_->config();
  if (!c.enabled || c.lineDatabase.isEmpty()) return;
  if (const QString refusal = LineDb::Refusal(c.lineDatabase); !refusal.isEmpty()) {
    log_->ShowLine(QStringLiteral("ERROR! [Records] LineDatabase cannot be used: %1. Nothing is sent to the line database.")
                       .arg(refusal),
                   LineColour::Red);
    return;
  }
  lineSender_ = std::make_unique<LineSenderThread>(c.databasePath, c.lineDatabase, [this](const LineStatus& status) {
    QMetaObject::invokeMethod(this, [this, status] { showLineStatus(status); }, Qt::QueuedConnection);
  });
}

void TMainForm::showLineStatus(const LineStatus& status) {
  const QString text = LineWaitingText(status);
  lineWaitingText_ = text;
  LineWaiting->setText(text.section(QStringLiteral(": "), 0, 0));
  // The reason is the database server's own text: in the tool tip as it is, never as markup.
  LineWaiting->setToolTip(text.isEmpty() ? QString()
                                         : QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped().replace(
                                               QLatin1Char('\n'), QStringLiteral("<br>"))));
  LineWaiting->setVisible(!text.isEmpty());
}

QString TMainForm::lineWaitingText() const { return LineWaiting->isVisible() ? lineWaitingText_ : QString(); }

void TMainForm::runEvent(const RunEvent& event) { record_.onEvent(event); }

void TMainForm::recordFinishedRun() {
  if (!record_.begun()) return;  // the button watch ended by itself: no run
  record_.noteImage(ImageFacts::Of(*image_, romFile_));
  const RunEnd end = record_.finish();
  recordRun(record_.boxes(), RunEndWord(end));
}

void TMainForm::recordInterruptedRun() {
  if (!record_.begun()) return;
  record_.noteImage(ImageFacts::Of(*image_, romFile_));
  recordRun(record_.interruptedBoxes(), QStringLiteral("interrupted"));
}

void TMainForm::recordRun(const std::vector<BoxRecord>& boxes, const QString& runEnd) {
  RecordLabels labels;
  labels.station = recorder_->config().station;
  labels.simulated = bridge_->isSimulated();
  if (programTicked()) labels.phasesRequested << TransferPhaseName(TransferPhase::Program);
  if (verifyTicked()) labels.phasesRequested << TransferPhaseName(TransferPhase::Verify);
  labels.programVersion = QCoreApplication::applicationVersion();
  std::uint32_t version = 0;
  if (bridge_->ZB_GetLibraryVersion(&version) == ZB_OK) labels.libraryVersion = QStringLiteral("0x") + Hex(version, 8);
  labels.frontEnd = QStringLiteral("window");
  // As kesto-cli's --operator and --work-order: the session's fields (a job, where the
  // station has one, will give the work order).
  labels.operatorName = operatorName();
  labels.workOrder = workOrder();
  labels.latencyTimerMs = run_->latencyTimer();
  // One unit with the run's other records as far as a request to end the program goes.
  const TerminationWatch::Recording recording;
  const StationRecorder::Outcome outcome = recorder_->record(record_.Row(boxes, labels, runEnd));
  for (const QString& line : outcome.errorLines) log_->ShowLine(line, LineColour::Red);
  record_ = RunRecord();  // recorded once
  if (lineSender_ && outcome.stored) lineSender_->wake();
}

void TMainForm::TBRecordsClick() {
  if (!records_) {
    const QString folder = reportFolder_.isEmpty()
                               ? QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(QStringLiteral("kesto-reports"))
                               : reportFolder_;
    records_ = std::make_unique<RecordsWindow>(recorder_->config().databasePath, folder);
  }
  records_->refresh();  // the runs recorded since it was last shown
  records_->show();
  records_->raise();
  records_->activateWindow();
}

}  // namespace kesto
