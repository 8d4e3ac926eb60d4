// The launchers of a transfer phase: one worker per ready slot, 10 ms apart.

#include "run/run_impl.h"

#include "base/ticks.h"
#include "workers/flash_workers.h"

#include <QEventLoop>
#include <QTimer>

namespace kesto {
namespace {

// The pause after each launch. The window's timers and repaints go on meanwhile; the
// operator's input waits for the end of the pause, and the workers' reports for the end of
// the launcher (the channel is held).
void PauseAfterLaunch() {
  QEventLoop pause;
  QTimer::singleShot(kLaunchSpacingMs, Qt::PreciseTimer, &pause, &QEventLoop::quit);
  pause.exec(QEventLoop::ExcludeUserInputEvents);
}

// No report is handled before the launcher has launched every worker of the phase.
class HeldReports {
 public:
  explicit HeldReports(ReportChannel& channel) : channel_(channel) { channel_.hold(); }
  ~HeldReports() { channel_.release(); }
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

 private:
  ReportChannel& channel_;
};

}  // namespace

bool ProgrammingRun::Impl::StartWriteWorkers() { return LaunchPhase(false); }
bool ProgrammingRun::Impl::StartVerifyWorkers() { return LaunchPhase(true); }

bool ProgrammingRun::Impl::LaunchPhase(bool verify) {
  VerifyPhase = verify ? 1 : 0;
  host.setGaugeRange(0, image.ImageSize);
  host.setGaugePosition(0);
  if (!verify) host.repaintWindow();
  RunStartTick = GetTickCount32();

  bool started = false;
  const std::uint64_t stops = stopCount;
  const HeldReports held(channel);
  for (int s = 0; s < count(); ++s) {
    // Stopped during a pause (the window closing): launch nothing more on closed ports.
    if (stoppedSince(stops)) return false;
    const auto i = static_cast<std::size_t>(s);
    table().BlockAcked[i] = 0;
    if (!table().SlotReady[i]) continue;
    host.setGaugeVisible(true);
    const ChipGenerationEntry& generation = GenerationOf(table().ChipIsFirstGen[i]);
    const WorkerBody body = verify ? VerifyWorkerOf(generation) : WriteWorkerOf(generation);
    TWorkerParams params{table().PortHandle[i], s, image.BlockCount};
    // A box with a serial number works on its own copy of the image. A verify-only run with
    // serial numbers reads each chip's field back instead of comparing it.
    const RomImage* boxImageOf = boxImage[i] ? boxImage[i].get() : &image;
    if (verify && serialPlan && !boxImage[i] && !host.programTicked()) {
      serialReadBack[i] = QByteArray(serialPlan->size(), '\xFF');
      params.FieldAt = serialPlan->address();
      params.FieldSize = serialPlan->size();
      params.ReadBack = reinterpret_cast<std::uint8_t*>(serialReadBack[i].data());
    }
    if (workers.Launch(s, body, params, bridge, boxImageOf)) {
      if (!verify) writeBegan[i] = true;
      const QString text = SlotText(verify ? "KESTO: %d - Verifying Flash." : "KESTO: %d - Writting Flash.", s);
      showGreen(text);
      append(text);
      table().SlotReady[i] = 1;
      started = true;
      const TransferPhase phase = verify ? TransferPhase::Verify : TransferPhase::Program;
      workerPhase[i] = phase;
      event(run_event::PhaseStarted{s, phase});
    } else {
      const QString text = SlotText(verify ? "ERROR! KESTO: %d - Failed to initialize Verify process."
                                           : "ERROR! KESTO: %d - Failed to initialize write process.",
                                    s);
      showRed(text);
      append(text);
      BoxErrorFields fields;
      fields.phase = verify ? TransferPhase::Verify : TransferPhase::Program;
      failed(s, BoxErrorCode::ThreadStartFailed, text, fields);
      table().SlotReady[i] = 0;
      link.SocketPowerOff(s);
      link.ClosePort(s);
    }
    PauseAfterLaunch();
  }
  return started;
}

}  // namespace kesto
