// The workers' reports on the window thread, and the end of a phase and of a run.

#include "run/run_impl.h"

#include "base/text.h"
#include "base/ticks.h"

#include <variant>

namespace kesto {
namespace {

const QString kInvalidThreadShown = QStringLiteral("Error - Invalid Thread ID: -1");

}  // namespace

QString ElapsedTimeText(std::uint32_t ms) {
  if (ms <= 1000) return QStringLiteral("Time elapsed: %1 ms.").arg(ms);
  return QStringLiteral("Time elapsed: %1.%2 s.").arg(ms / 1000).arg(ZeroPadded(ms % 1000, 3));
}

void ProgrammingRun::Impl::WMWorker(WorkerReport& report) {
  if (independent) {
    OnBoxReport(report);  // box_runs.cpp
    return;
  }
  switch (report.code) {
    case WorkerDone: OnWorkerDone(report); break;
    case WorkerProgress: OnWorkerProgress(report); break;
    case WorkerButton: OnWorkerButton(report); break;
    case WorkerError: OnWorkerError(report); break;
    default: break;
  }
  // The record goes with the report: released once, whatever the path.
}

void ProgrammingRun::Impl::OnWorkerDone(const WorkerReport& report) {
  const int slot = workers.FindWorkerSlot(report.token, count());
  if (slot < 0) {
    append(QStringLiteral("ERROR! Invalid thread ID."));
    return;
  }
  workers.ReleaseWorker(slot);
  const bool stillRunning = workers.AnyRunning(count());
  const auto i = static_cast<std::size_t>(slot);
  if (workerPhase[i]) event(run_event::PhaseEnded{slot, *workerPhase[i], table().SlotReady[i] != 0});
  workerPhase[i].reset();

  const QString threadId = ZeroPadded(report.threadId, 4);
  if (table().SlotReady[static_cast<std::size_t>(slot)]) {
    showGreen(SlotText("KESTO: %d - Operation successful.", slot));
    append(QStringLiteral("Thr_ID: %1 | ").arg(threadId) + SlotText("KESTO: %d - Operation successful.", slot));
    if (VerifyPhase == 1) ShowSerialFound(slot);
  } else {
    showRed(SlotText("KESTO: %d - Operation failed.", slot));
    append(QStringLiteral("Thr_ID: %1 | ").arg(threadId) + SlotText("KESTO: %d - Operation failed.", slot));
  }
  if (stillRunning) return;

  // The phase has ended.
  const QString elapsed = ElapsedTimeText(TicksSince(RunStartTick, GetTickCount32()));
  log.ShowLine(elapsed, LineColour::Navy);
  append(elapsed);
  showGreen(Separator());
  append(Separator());

  bool anyReady = false;
  for (int s = 0; s < count(); ++s) anyReady = anyReady || table().SlotReady[static_cast<std::size_t>(s)];
  const std::uint64_t stops = stopCount;
  if (VerifyPhase == 0 && host.verifyTicked() && anyReady) {
    if (FastVerify) {
      // The loaders that have just written their last block go to the verify speed; the
      // window handles its messages in these waits, as during START.
      const Preparing preparing(*this);
      PrepareSpeed(true, stops);
    }
    if (!stoppedSince(stops) && StartVerifyWorkers()) return;
  }
  if (stoppedSince(stops)) return;  // stopped while the verify phase was prepared or launched: no result

  EndOfRun();
}

void ProgrammingRun::Impl::EndOfRun() {
  link.CloseAllPorts();
  host.enableControls();
  host.setGaugeVisible(false);
  ReportResults();
  // A crash, a power cut or the session's end must not take a shift's yield with it.
  WriteRecords(true);
  finished(RunEnd::Results);
  if (host.readButtonsTicked()) q.StartButtonWatch();
}

void ProgrammingRun::Impl::OnWorkerProgress(const WorkerReport& report) {
  const int slot = workers.FindWorkerSlot(report.token, count());
  if (slot < 0) {
    showRed(kInvalidThreadShown);
    return;
  }
  table().BlockAcked[static_cast<std::size_t>(slot)] = 1;
  const auto* progress = std::get_if<TThreadProgress>(&report.record);
  if (progress) emit q.slotProgress(slot, progress->BlocksDone);
  // The gauge follows the slowest box: it waits until every running worker has reported
  // a block since it last moved.
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (workers.entry(s).Running && !table().BlockAcked[i]) return;
  }
  const long long position = progress ? static_cast<long long>(progress->BlocksDone) * kBlockSize : 0;
  if (position > host.gaugePosition()) host.setGaugePosition(static_cast<int>(position));
  for (int s = 0; s < count(); ++s) table().BlockAcked[static_cast<std::size_t>(s)] = 0;
}

void ProgrammingRun::Impl::OnWorkerError(const WorkerReport& report) {
  const int slot = workers.FindWorkerSlot(report.token, count());
  if (slot < 0) {
    showRed(kInvalidThreadShown);
    return;
  }
  const auto* error = std::get_if<TThreadError>(&report.record);
  const QString shown = SlotText("ERROR! KESTO: %d - ", slot) + (error ? error->Text : QString());
  showRed(shown);
  if (error) {
    BoxErrorFields fields = error->Fields;
    fields.phase = workerPhase[static_cast<std::size_t>(slot)];
    failed(slot, error->Code, shown, fields);
  }
  table().SlotReady[static_cast<std::size_t>(slot)] = 0;
}

}  // namespace kesto
