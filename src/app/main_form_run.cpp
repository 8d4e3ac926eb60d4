// The window's calls into the programming run, all in one place: START, the button watch
// option, the yield counters (held by the run) and the stop of a run when the window closes.

#include "app/main_form.h"
#include "app/records_window.h"

#include "link/bridge.h"
#include "log/message_log.h"
#include "records/recorder.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "station/box_run_records.h"

#include <QCheckBox>

namespace kesto {

// The run goes first: its destructor stops every worker before the log, the image and the
// bridge it uses are released. The box runs' records go before it: a box run the run's end
// still reports is not recorded with a run that is half gone.
TMainForm::~TMainForm() {
  boxRecords_.reset();
  core_.run.reset();
}

void TMainForm::BitBtnStartClick() {
  if (refuseWithoutJob()) return;
  core_.run->BitBtnStartClick();
}

void TMainForm::CheckBox7Click() {
  // Operator mode watches the buttons only for a job.
  if (CheckBox7->isChecked() && refuseWithoutJob()) {
    CheckBox7->setChecked(false);
    return;
  }
  core_.run->CheckBox7Click();
}

void TMainForm::startButtonWatch() { core_.run->StartButtonWatch(); }

void TMainForm::stopRunForClose() {
  core_.run->StopWorkers();
  core_.run->link().CloseAllPorts();
}

int TMainForm::passCount() const { return core_.run->PassCount; }
int TMainForm::failCount() const { return core_.run->FailCount; }

void TMainForm::setYield(int passCount, int failCount) {
  core_.run->PassCount = passCount;
  core_.run->FailCount = failCount;
}

}  // namespace kesto
