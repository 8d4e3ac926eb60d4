// The window's jobs: a job file opened with "Open File" (or remembered from the last session)
// puts its phases in the option boxes, greyed while it is loaded, gives the run its other
// options, and requires its image of every load; a .rom opened leaves it. The settings keep
// their own values: a job never writes its options into them.

#include "app/main_form.h"

#include "base/text.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "records/recorder.h"
#include "station/audit_trail.h"
#include "station/job_file.h"
#include "station/station_quantity.h"

#include <QCheckBox>
#include <QFileInfo>

namespace kesto {

bool TMainForm::openJob(const QString& path) {
  leaveJob();
  jobFile_ = QFileInfo(path).absoluteFilePath();
  // Until the job is taken the file named is the job's own, which no load takes for an image.
  romFile_ = jobFile_;
  JobFileRead read = ReadJobFile(jobFile_);
  QString refusal = read.error;
  // The window's mode is the settings', chosen at its start.
  if (read.loaded && read.loaded->job.independentBoxes != independentBoxes())
    refusal = QStringLiteral("ERROR! Job file \"%1\" - [Run] IndependentBoxes=%2: this window runs %3 ([Settings] "
                             "IndependentBoxes=%4).")
                  .arg(FileNameOnly(jobFile_), read.loaded->job.independentBoxes ? QStringLiteral("1") : QStringLiteral("0"),
                       independentBoxes() ? QStringLiteral("each box on its own") : QStringLiteral("every box together"),
                       independentBoxes() ? QStringLiteral("1") : QStringLiteral("0"));
  if (!refusal.isEmpty()) {
    core_.log->ShowLine(refusal, LineColour::Red);
    core_.log->AppendLogText(refusal);
    setRomLabel(QStringLiteral("ROM File not loaded."));
    recordJobAudit(JobRefusedAudit(refusal));
    return false;
  }
  job_ = std::move(read.loaded);
  settingsPhases_ = Phases{CheckBox1->isChecked(), CheckBox2->isChecked()};
  CheckBox1->setChecked(job_->job.program);
  CheckBox2->setChecked(job_->job.verify);
  jobOptions_ = runOptions_;
  ApplyJob(*jobOptions_, *job_);
  ApplyRunChoices(*core_.run, *jobOptions_);
  SetQuantityGate(*core_.run, *jobOptions_, *core_.log);
  ExpectJobImage(*core_.image, *job_);
  romFile_ = job_->imagePath();
  core_.log->ShowLine(QStringLiteral("Job \"%1\" revision \"%2\" (%3): image \"%4\".")
                          .arg(job_->job.name, job_->job.revision, FileNameOnly(jobFile_), FileNameOnly(romFile_)),
                      LineColour::Green);
  lockJobOptions();
  showStationTitle();
  recordJobAudit(JobLoadedAudit(*job_));
  return true;
}

bool TMainForm::loadJobImage() {
  if (LoadChosenFile(*core_.image, *core_.log, romFile_)) return true;
  recordJobImageRefused();
  return false;
}

// The loader's line is the last of its kind in the log (a box run of the independent mode
// adds to the lines of the others).
void TMainForm::recordJobImageRefused() {
  if (!job_) return;
  QString refused;
  for (int i = logLineCount() - 1; i >= 0 && refused.isEmpty(); --i)
    if (logLineColour(i) == LineColour::Red && logLineText(i).startsWith(QLatin1String("ERROR! File: "))) refused = logLineText(i);
  recordJobAudit(JobRefusedAudit(refused));
}

void TMainForm::recordJobAudit(const AuditEntry& entry) {
  if (const QString line = RecordJobAudit(recorder_->config(), QLatin1String(kAuditWindow), entry); !line.isEmpty())
    core_.log->ShowLine(line, LineColour::Red);
}

void TMainForm::leaveJob() {
  if (jobFile_.isEmpty()) return;
  const bool taken = job_.has_value();
  job_.reset();
  jobOptions_.reset();
  jobFile_.clear();
  core_.image->ExpectedSha256.clear();
  core_.image->ExpectedGeneration.reset();
  if (settingsPhases_) {
    CheckBox1->setChecked(settingsPhases_->program);
    CheckBox2->setChecked(settingsPhases_->verify);
    settingsPhases_.reset();
  }
  CheckBox1->setEnabled(true);
  CheckBox2->setEnabled(true);
  if (taken) {
    ApplyRunChoices(*core_.run, runOptions_);
    SetQuantityGate(*core_.run, runOptions_, *core_.log);
  }
  applyOperatorLocks();
  showStationTitle();
}

void TMainForm::lockJobOptions() {
  if (!job_) return;
  CheckBox1->setEnabled(false);
  CheckBox2->setEnabled(false);
}

}  // namespace kesto
