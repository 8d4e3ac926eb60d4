// The button-triggered mode: the watch of every box's PROGRAM button while the window is
// idle, the press that starts a run, and the option that turns the watch on and off.

#include "run/button_watch.h"

#include "run/run_impl.h"

#include "base/text.h"
#include "base/ticks.h"

namespace kesto {

void ButtonWatchWorker(WorkerContext& c) {
  const ZB_HANDLE h = c.params.PortHandle;
  for (;;) {
    if (c.stopped()) return;
    std::uint32_t status = 0;
    if (c.bridge.ZB_GetModemStatus(h, &status) != ZB_OK) return c.ReportFailure(ButtonReadFailedText(), BoxErrorCode::ButtonReadFailed);
    if ((status & 0xFFu) & kButtonPressedBit) {
      // The window handles the press (and the whole start sequence) while this send waits;
      // the watcher then ends without any further report.
      c.SendReport(WorkerButton, TButtonPress{c.threadId(), 1});
      return;
    }
    if (!c.Pause(kButtonPollMs)) return;
  }
}

void ProgrammingRun::Impl::StartButtonWatch() {
  if (independent) {
    ArmBoxes();
    return;
  }
  // Never two watchers on one slot, and never a watch over a run: while a watch or a run has
  // workers running, or a start sequence or watch setup is still preparing its boxes, the
  // boxes stay with it and nothing is started.
  if (workers.AnyRunning(kWorkerSlotCount) || preparingNow()) return;
  const Preparing preparing(*this);
  const std::uint64_t stops = stopCount;

  RunStartTick = GetTickCount32();
  const bool found = link.DiscoverProgrammers();
  if (stoppedSince(stops)) return;  // stopped while discovery waited (option unticked, START, close)
  if (!found) {
    host.enableControls();
    return;
  }

  BoxErrorFields identifyBaud;
  identifyBaud.baud = kBaudIdentify;
  append(Separator());
  WatchStep(
      [this](int s) {
        return bridge.ZB_SetLatencyTimer(table().PortHandle[static_cast<std::size_t>(s)], kLatencyButtonWatchMs) ==
               ZB_OK;
      },
      "KESTO: %d - Latency Timer - OK.", "ERROR! KESTO: %d - Failed to setup Latency Timer.",
      "ERROR! KESTO: %d - Failed to setup Latency Timer.", BoxErrorCode::LatencyTimerFailed);
  append(Separator());
  WatchStep([this](int s) { return link.ConfigurePort(s, static_cast<int>(kBaudIdentify)); },
            "KESTO: %d - 115200 baud - OK.", "ERROR! KESTO: %d - Failed to change baudrate.",
            "ERROR! KESTO: %d - Failed to change baudrate to 115200 baud.", BoxErrorCode::BaudRateFailed,
            identifyBaud);
  append(Separator());

  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (!table().SlotReady[i]) continue;
    const TWorkerParams params{table().PortHandle[i], s, 0};
    workerPhase[i].reset();
    if (workers.Launch(s, ButtonWatchWorker, params, bridge, nullptr)) {
      const QString text = SlotText("KESTO: %d - Waiting for button.", s);
      showGreen(text);
      append(text);
    } else {
      const QString text = SlotText("ERROR! KESTO: %d - Failed to initialize Read button process.", s);
      showRed(text);
      append(text);
      failed(s, BoxErrorCode::ThreadStartFailed, text);
      DropSlot(s);
    }
  }
}

void ProgrammingRun::Impl::WatchStep(const std::function<bool(int slot)>& call, const char* logOnSuccess,
                                     const char* shownOnFailure, const char* logOnFailure, BoxErrorCode code,
                                     const BoxErrorFields& fields) {
  for (int s = 0; s < count(); ++s) {
    if (!table().SlotReady[static_cast<std::size_t>(s)]) continue;
    if (call(s)) {
      append(SlotText(logOnSuccess, s));
    } else {
      const QString shown = SlotText(shownOnFailure, s);
      showRed(shown);
      append(SlotText(logOnFailure, s));
      failed(s, code, shown, fields);
      setStatus(QStringLiteral("Status: ERROR!"));
      DropSlot(s);
    }
  }
}

void ProgrammingRun::Impl::OnWorkerButton(const WorkerReport& report) {
  const int slot = workers.FindWorkerSlot(report.token, count());
  if (slot < 0) {
    showRed(QStringLiteral("Error - Invalid Thread ID: -1"));
    append(SlotText("KESTO: %d - Invalid Thread ID.", -1));
    return;
  }
  showGreen(QStringLiteral("Thread: %1 - Button pressed.").arg(slot + 1));  // boxes count from 1 on screen
  append(SlotText("KESTO: %d - Button pressed.", slot));

  // The watcher that reported waits in its send and ends by itself afterwards; every other
  // watcher is stopped (their presses, if any, never reach this handler), so one run starts.
  workers.ReleaseWorker(slot);
  StopWorkers();
  link.CloseAllPorts();
  BitBtnStartClick();
}

void ProgrammingRun::Impl::CheckBox7Click() {
  if (independent) {
    if (!host.readButtonsTicked())
      DisarmBoxes();
    else if (host.isActiveWindow())
      ArmBoxes();
    return;
  }
  if (!host.readButtonsTicked()) {
    StopWorkers();
    return;
  }
  if (host.isActiveWindow()) StartButtonWatch();
}

void ProgrammingRun::StartButtonWatch() { d_->StartButtonWatch(); }
void ProgrammingRun::CheckBox7Click() { d_->CheckBox7Click(); }

}  // namespace kesto
