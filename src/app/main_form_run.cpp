// The window's calls into the programming run, all in one place: START, the button watch
// option, the yield counters (held by the run) and the stop of a run when the window closes.

#include "app/main_form.h"
#include "app/records_window.h"

#include "link/bridge.h"
#include "log/message_log.h"
#include "records/recorder.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"

namespace kesto {

// The run goes first: its destructor stops every worker before the log, the image and the
// bridge it uses are released.
TMainForm::~TMainForm() { run_.reset(); }

void TMainForm::BitBtnStartClick() { run_->BitBtnStartClick(); }

void TMainForm::CheckBox7Click() { run_->CheckBox7Click(); }

void TMainForm::startButtonWatch() { run_->StartButtonWatch(); }

void TMainForm::stopRunForClose() {
  run_->StopWorkers();
  run_->link().CloseAllPorts();
}

int TMainForm::passCount() const { return run_->PassCount; }
int TMainForm::failCount() const { return run_->FailCount; }

void TMainForm::setYield(int passCount, int failCount) {
  run_->PassCount = passCount;
  run_->FailCount = failCount;
}

}  // namespace kesto
