// The launchers of a transfer phase: one worker per ready slot, 10 ms apart.

#include "run/run_impl.h"

#include "base/ticks.h"
#include "workers/flash_workers.h"

#include <chrono>
#include <thread>

namespace kesto {

bool ProgrammingRun::Impl::StartWriteWorkers() { return LaunchPhase(false); }
bool ProgrammingRun::Impl::StartVerifyWorkers() { return LaunchPhase(true); }

bool ProgrammingRun::Impl::LaunchPhase(bool verify) {
  VerifyPhase = verify ? 1 : 0;
  host.setGaugeRange(0, image.ImageSize);
  host.setGaugePosition(0);
  if (!verify) host.repaintWindow();
  RunStartTick = GetTickCount32();

  bool started = false;
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    table().BlockAcked[i] = 0;
    if (!table().SlotReady[i]) continue;
    host.setGaugeVisible(true);
    const bool firstGen = table().ChipIsFirstGen[i] != 0;
    const WorkerBody body = verify ? (firstGen ? VerifyFirstGenWorker : VerifySecondGenWorker)
                                   : (firstGen ? WriteFirstGenWorker : WriteSecondGenWorker);
    const TWorkerParams params{table().PortHandle[i], s, image.BlockCount};
    if (workers.Launch(s, body, params, bridge, &image)) {
      const QString text = SlotText(verify ? "KESTO: %d - Verifying Flash." : "KESTO: %d - Writting Flash.", s);
      showGreen(text);
      append(text);
      table().SlotReady[i] = 1;
      started = true;
    } else {
      const QString text = SlotText(verify ? "ERROR! KESTO: %d - Failed to initialize Verify process."
                                           : "ERROR! KESTO: %d - Failed to initialize write process.",
                                    s);
      showRed(text);
      append(text);
      table().SlotReady[i] = 0;
      link.SocketPowerOff(s);
      link.ClosePort(s);
    }
    // A plain pause: no report is handled before the launcher has finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLaunchSpacingMs));
  }
  return started;
}

}  // namespace kesto
