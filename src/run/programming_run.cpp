#include "run/programming_run.h"

#include "run/run_impl.h"

namespace kesto {

// Plain text replacement, not printf: slot 3 turns "KESTO: %d - Verifying Flash." into "KESTO: 3 -
// Verifying Flash.", and -1 is accepted too.
QString SlotText(const char* format, int slot) {
  return QString::fromLatin1(format).replace(QLatin1String("%d"), QString::number(slot));
}

ProgrammingRun::Impl::Impl(ProgrammingRun& run, Bridge& bridge, MessageLog& log, RomImage& image)
    : q(run), bridge(bridge), log(log), image(image), host(log.host()), link(bridge, log) {
  channel.setHandler([this](WorkerReport& report) { WMWorker(report); });
  QObject::connect(&rescanTimer, &QTimer::timeout, [this] { RescanBoxes(); });
  recordsTimer.setSingleShot(true);
  recordsTimer.setInterval(0);
  QObject::connect(&recordsTimer, &QTimer::timeout, [this] { FinishAllBoxRecords(); });
}

// Clearing SlotReady makes the later loops over the slots, such as WatchStep, pass this box over
// while the others go on.
void ProgrammingRun::Impl::DropSlot(int slot) {
  link.SocketPowerOff(slot);
  link.ClosePort(slot);
  table().SlotReady[static_cast<std::size_t>(slot)] = 0;
}

void ProgrammingRun::Impl::StopWorkers() {
  // Box runs that have their verdicts are recorded as such, never cut short.
  if (independent) FinishAllBoxRecords();
  ++stopCount;
  link.RequestStop();  // a wait of the window thread under way ends at its next poll
  // In the independent mode every box thread, whatever slot: joined before its port is closed.
  workers.StopWorkers(independent ? kWorkerSlotCount : count());
  if (independent) CloseBoxes();
  link.CloseAllPorts();
  CloseStartGate(-1, -1);  // a START cut short: which of its chips were written is not known
  // Values of a run cut off here: a chip whose write began is never given its value again.
  SettleSerials();
}

void ProgrammingRun::Impl::ShowYield() { host.showYield(q.PassCount, q.FailCount); }

ProgrammingRun::ProgrammingRun(Bridge& bridge, MessageLog& log, RomImage& image, QObject* parent)
    : QObject(parent), d_(std::make_unique<Impl>(*this, bridge, log, image)) {}

ProgrammingRun::~ProgrammingRun() {
  // Every worker, whatever the table says now; joined before any port is closed.
  d_->workers.StopWorkers(kWorkerSlotCount);
  d_->CloseBoxes(false);
  d_->link.CloseAllPorts();
  d_->SettleSerials();
}

void ProgrammingRun::ShowYield() { d_->ShowYield(); }
void ProgrammingRun::setYieldFile(const QString& settingsPath) {
  d_->yieldFile = std::make_unique<YieldFile>(settingsPath, PassCount, FailCount);
}
bool ProgrammingRun::SaveYield(const std::function<void()>& first) { return d_->SaveYield(first); }
bool ProgrammingRun::ResetYield() {
  PassCount = 0;
  FailCount = 0;
  d_->saturationShown = false;
  if (!d_->yieldFile) return true;
  const YieldFile::Saved saved = d_->yieldFile->reset();
  d_->ShowYieldSaved(saved);
  return saved.ok;
}
bool ProgrammingRun::yieldSaveFailed() const { return d_->yieldSaveFailed; }
void ProgrammingRun::setRecordsDeferred(bool deferred) { d_->recordsDeferred = deferred; }
void ProgrammingRun::BitBtnStartClick() { d_->BitBtnStartClick(); }
void ProgrammingRun::StopWorkers() { d_->StopWorkers(); }
void ProgrammingRun::ReportResults() { d_->ReportResults(); }
void ProgrammingRun::setLatencyTimer(std::uint8_t ms) { d_->LatencyTimerMs = ms; }
std::uint8_t ProgrammingRun::latencyTimer() const { return d_->LatencyTimerMs; }
void ProgrammingRun::setFastVerify(bool on) { d_->FastVerify = on; }
bool ProgrammingRun::fastVerify() const { return d_->FastVerify; }
void ProgrammingRun::setExpectedBoxes(int boxes) { d_->ExpectedBoxes = boxes; }
void ProgrammingRun::setStartGate(StartGate gate) { d_->startGate = std::move(gate); }
void ProgrammingRun::setBoxGate(std::function<bool(int, const QString&)> leftOut) { d_->boxGate = std::move(leftOut); }
ProgrammerLink& ProgrammingRun::link() { return d_->link; }
bool ProgrammingRun::workersRunning() const { return d_->workers.AnyRunning(kWorkerSlotCount); }
const WorkerSlots& ProgrammingRun::workerSlots() const { return d_->workers; }
std::uint32_t ProgrammingRun::RunStartTick() const { return d_->RunStartTick; }
void ProgrammingRun::setThreadStart(WorkerSlots::ThreadStart start) { d_->workers.setThreadStart(std::move(start)); }

}  // namespace kesto
