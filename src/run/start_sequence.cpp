// START: from the press to the launch of the workers, or to the end of a run that could
// launch none.

#include "run/run_impl.h"

#include "base/termination_watch.h"
#include "base/text.h"

#include <functional>

namespace kesto {
namespace {

// One preparation step over all ready slots: the call, its texts ("%d": the slot; "%1": the
// chip's name, in the steps that give one) and what its failure is as a value.
struct SlotStep {
  std::function<bool(int slot)> call;
  const char* logOnSuccess;
  const char* shownOnFailure;
  const char* logOnFailure;
  BoxErrorCode code;
  std::optional<std::uint32_t> baud;
  const char* chipName = nullptr;
};

// The texts of START's steps before the identification, in their order (StartStep).
const StepTexts kStartSteps[kStartStepCount] = {
    {"KESTO: %d - Latency Timer - OK.", "ERROR! KESTO: %d - Failed to setup Latency Timer.",
     "ERROR! KESTO: %d - Failed to setup Latency Timer.", BoxErrorCode::LatencyTimerFailed, std::nullopt},
    {"KESTO: %d - 115200 baud - OK.", "ERROR! KESTO: %d - Failed to change baudrate.",
     "ERROR! KESTO: %d - Failed to change baudrate to 115200 baud.", BoxErrorCode::BaudRateFailed, kBaudIdentify},
    {"KESTO: %d - Socket power-up - OK.", "ERROR! KESTO: %d - Failed to Power-up socket.",
     "ERROR! KESTO: %d - Failed to Power-up socket.", BoxErrorCode::SocketPowerFailed, std::nullopt},
    {"KESTO: %d - Prog_Loader activated - OK.", "ERROR! KESTO: %d - Failed to activate Prog_Loader.",
     "ERROR! KESTO: %d - Failed to activate Prog_Loader.", BoxErrorCode::LoaderEntryFailed, std::nullopt},
};

const SpeedPlan kWriteSpeed{
    &ChipGenerationEntry::speedWrite, static_cast<int>(kBaudWrite),
    "KESTO: %d - %1 Baudrate change to 1M baud - OK.",
    "ERROR! KESTO: %d - Failed to change %1 baudrate to 1M baud.",
    "ERROR! KESTO: %d - Failed to change %1 baudrate to 1M baud",
    "KESTO: %d - UART baudrate to 1M baud - OK.",
    "ERROR! KESTO: %d - Failed to change UART baudrate to 1M baud.",
    "ERROR! KESTO: %d - Failed to change UART baudrate to 1M baud"};
const SpeedPlan kVerifySpeed{
    &ChipGenerationEntry::speedVerify, static_cast<int>(kBaudVerify),
    "KESTO: %d - %1 3M baud - OK.",
    "ERROR! KESTO: %d - Failed to change %1 baudrate to 3M baud.",
    "ERROR! KESTO: %d - Failed to change %1 baudrate to 3M baud.",
    "KESTO: %d - UART 3M baud - OK.",
    "ERROR! KESTO: %d - Failed to change UART baudrate to 3M baud.",
    "ERROR! KESTO: %d - Failed to change UART baudrate to 3M baud."};

}  // namespace

const StepTexts& StartStepTexts(int step) { return kStartSteps[step]; }
const SpeedPlan& SpeedPlanOf(bool verifySpeed) { return verifySpeed ? kVerifySpeed : kWriteSpeed; }
const StepTexts kSpeedSyncTexts{"KESTO: %d - Sync. - OK.", "ERROR! KESTO: %d - Failed to synchronize with chip.",
                                "ERROR! KESTO: %d - Failed to synchronize with chip.", BoxErrorCode::NoSync,
                                std::nullopt};

void ProgrammingRun::Impl::BitBtnStartClick() {
  if (independent) {
    BoxStart();
    return;
  }
  host.clearLog();

  // Options.
  if (!host.programTicked() && !host.verifyTicked()) {
    showRed(QStringLiteral("Please select programming options."));
    append(QStringLiteral("ERROR! Programming options not selecked."));
    host.enableControls();
    finished(RunEnd::NoOptions);
    return;
  }

  host.disableControls();
  event(run_event::RunStarted{});
  StopWorkers();
  startStops = stopCount;
  const Preparing preparing(*this);
  log.OpenDailyLog();
  table().ClearForRun();

  // The image, as the file holds it now.
  const bool loaded = ReloadFile(image, log, host.romFileName());
  if (stoppedSince(startStops)) return;
  if (!loaded) {
    showRed(QStringLiteral("ERROR! ROM File not loaded."));
    showRed(QStringLiteral("Use 'Open File' button to load the file."));
    append(QStringLiteral("ERROR! ROM File not selected."));
    host.enableControls();
    WriteRecords(false);
    finished(RunEnd::ImageNotLoaded);
    return;
  }
  if (!CheckSerialSettings()) return;

  // The boxes.
  link.setBoxGate(boxGate);
  const bool found = link.DiscoverProgrammers();
  link.setBoxGate({});
  if (stoppedSince(startStops)) return;
  if (!found) {
    host.enableControls();
    WriteRecords(false);
    finished(RunEnd::NoBox);
    return;
  }
  // Boxes found count the ones left out of the slots too.
  if (const int found = count() + table().LeftOut + table().LeftOutNoLocation;
      ExpectedBoxes > 0 && found != ExpectedBoxes) {
    const QString text =
        QStringLiteral("ERROR! %1 boxes found, %2 expected. No chip was written.").arg(found).arg(ExpectedBoxes);
    showRed(text);
    append(text);
    link.CloseAllPorts();
    host.enableControls();
    WriteRecords(false);
    finished(RunEnd::BoxCountRefused);
    return;
  }
  if (!AskStartGate()) return;
  if (!CheckSerialsLeft()) return;

  // Preparation, each step over every ready slot before the next step begins.
  const std::function<bool(int)> calls[kStartStepCount] = {
      [this](int s) {
        return bridge.ZB_SetLatencyTimer(table().PortHandle[static_cast<std::size_t>(s)], LatencyTimerMs) == ZB_OK;
      },
      [this](int s) { return link.ConfigurePort(s, static_cast<int>(kBaudIdentify)); },
      [this](int s) { return link.SocketPowerOn(s); },
      [this](int s) { return link.EnterLoader(s); },
  };
  SlotStep steps[kStartStepCount];
  for (int k = 0; k < kStartStepCount; ++k) {
    const StepTexts& t = StartStepTexts(k);
    steps[k] = SlotStep{calls[k], t.logOnSuccess, t.shownOnFailure, t.logOnFailure, t.code, t.baud};
  }
  for (const SlotStep& step : steps) {
    for (int s = 0; s < count(); ++s) {
      if (stoppedSince(startStops)) return;
      if (!table().SlotReady[static_cast<std::size_t>(s)]) continue;
      const bool ok = step.call(s);
      if (stoppedSince(startStops)) return;  // stopped inside the step's wait: its port is closed
      if (ok) {
        append(SlotText(step.logOnSuccess, s));
      } else {
        const QString shown = SlotText(step.shownOnFailure, s);
        showRed(shown);
        append(SlotText(step.logOnFailure, s));
        BoxErrorFields fields;
        fields.baud = step.baud;
        failed(s, step.code, shown, fields);
        setStatus(QStringLiteral("Status: ERROR!"));
        DropSlot(s);
      }
    }
  }

  if (!Identify()) {
    if (!stoppedSince(startStops)) finished(RunEnd::GenerationMismatch);
    return;
  }

  // Every ready box gets its serial number before any chip is written.
  if (!ReserveSerials()) return;

  showGreen(Separator());

  bool launched = false;
  if (host.programTicked()) {
    PrepareSpeed(false, startStops);
    if (stoppedSince(startStops)) return;  // stopped while the speed settled: nothing is launched
    launched = StartWriteWorkers();
  }
  if (stoppedSince(startStops)) return;
  if (!launched && host.verifyTicked()) {
    PrepareSpeed(true, startStops);
    if (stoppedSince(startStops)) return;
    launched = StartVerifyWorkers();
  }
  if (stoppedSince(startStops)) return;
  if (launched) return;  // the workers' reports carry the run on

  FinishWithoutWorkers();
}

bool ProgrammingRun::Impl::Identify() {
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (stoppedSince(startStops)) return false;
    if (!table().SlotReady[i]) continue;
    showGreen(SlotText("KESTO: %d - Reading chip ID...", s));
    const bool answered = link.SyncWithLoader(s);
    if (stoppedSince(startStops)) return false;
    if (!answered) {
      const QString text = SlotText("ERROR! KESTO: %d - Failed to read Chip ID.", s);
      showRed(text);
      append(text);
      BoxErrorFields fields;
      fields.baud = kBaudIdentify;
      failed(s, link.lastSyncFailure(), text, fields);
      DropSlot(s);
      continue;
    }
    const ChipGenerationEntry& chip = GenerationOf(table().ChipIsFirstGen[i]);
    const QLatin1String chipName(chip.name);
    event(run_event::ChipIdentified{s, chip.generation});
    showGreen(SlotText("KESTO: %d - %1 Chip detected.", s).arg(chipName));
    append(SlotText("KESTO: %d - Chip ID = %1.", s).arg(chipName));
    if ((table().ChipIsFirstGen[i] != 0) == (image.ImageIsFirstGen != 0)) continue;

    // The image is for the other generation: the run ends here.
    const QLatin1String imageName(GenerationOf(image.ImageIsFirstGen).name);
    const QString shown = QStringLiteral("ERROR! Can't programm %1 Chip with %2 ROM file.").arg(chipName, imageName);
    showRed(shown);
    showRed(QStringLiteral("Please load %1 ROM file and try again.").arg(chipName));
    append(SlotText("ERROR! KESTO: %d - %1 ROM File loaded.", s).arg(imageName));
    failed(s, BoxErrorCode::GenerationMismatch, shown);
    link.CloseAllPorts();
    host.enableControls();
    WriteRecords(false);
    return false;
  }
  return true;
}

void ProgrammingRun::Impl::PrepareSpeed(bool verifySpeed, std::uint64_t stops) {
  const SpeedPlan& plan = SpeedPlanOf(verifySpeed);

  auto forReadySlots = [this, stops](const std::function<bool(int)>& call, const std::function<SlotStep(int)>& texts) {
    for (int s = 0; s < count(); ++s) {
      if (stoppedSince(stops)) return;
      if (!table().SlotReady[static_cast<std::size_t>(s)]) continue;
      const SlotStep t = texts(s);
      const auto text = [&t, s](const char* format) {
        const QString line = SlotText(format, s);
        return t.chipName ? line.arg(QLatin1String(t.chipName)) : line;
      };
      const bool ok = call(s);
      if (stoppedSince(stops)) return;
      if (ok) {
        append(text(t.logOnSuccess));
      } else {
        const QString shown = text(t.shownOnFailure);
        showRed(shown);
        append(text(t.logOnFailure));
        BoxErrorFields fields;
        fields.baud = t.baud;
        // The sync step's code stands for either way SyncWithLoader fails: it says which.
        failed(s, t.code == BoxErrorCode::NoSync ? link.lastSyncFailure() : t.code, shown, fields);
        DropSlot(s);
        setStatus(QStringLiteral("Status: ERROR!"));
      }
    }
  };

  // The loader first, in its generation's words.
  const auto chipOf = [this](int s) -> const ChipGenerationEntry& {
    return GenerationOf(table().ChipIsFirstGen[static_cast<std::size_t>(s)]);
  };
  forReadySlots(
      [this, &plan, &chipOf](int s) {
        const ChipGenerationEntry& chip = chipOf(s);
        return link.SetLoaderSpeed(s, chip, chip.*plan.argument);
      },
      [&plan, &chipOf](int s) {
        return SlotStep{nullptr, plan.loaderOk, plan.loaderShown, plan.loaderLog, BoxErrorCode::SpeedChangeFailed,
                        static_cast<std::uint32_t>(plan.baud), chipOf(s).name};
      });
  link.WaitMillis(kSpeedSettleMs);
  forReadySlots([this, &plan](int s) { return link.ConfigurePort(s, plan.baud); },
                [&plan](int) {
                  return SlotStep{nullptr, plan.uartOk, plan.uartShown, plan.uartLog, BoxErrorCode::BaudRateFailed,
                                  static_cast<std::uint32_t>(plan.baud)};
                });
  forReadySlots([this](int s) { return link.SyncWithLoader(s); },
                [&plan](int) {
                  return SlotStep{nullptr, kSpeedSyncTexts.logOnSuccess, kSpeedSyncTexts.shownOnFailure,
                                  kSpeedSyncTexts.logOnFailure, kSpeedSyncTexts.code,
                                  static_cast<std::uint32_t>(plan.baud)};
                });
}

// Also the way out when every box was dropped during preparation: results are still reported and
// the counters saved, unlike the earlier ends, which pass false to WriteRecords.
void ProgrammingRun::Impl::FinishWithoutWorkers() {
  link.CloseAllPorts();
  host.enableControls();
  host.setGaugeVisible(false);
  ReportResults();
  WriteRecords(true);
  finished(RunEnd::Results);
}

// With recordsDeferred set, nothing is saved and the daily log stays open.
void ProgrammingRun::Impl::WriteRecords(bool counters) {
  if (recordsDeferred) return;
  // Held until the method returns, so saving the counters and closing the log both fall within it.
  const TerminationWatch::Recording recording;
  if (counters) SaveYield();
  log.CloseDailyLog();
}

bool ProgrammingRun::Impl::AskStartGate() {
  if (!startGate.ask) return true;
  int boxes = 0;
  for (int s = 0; s < count(); ++s) boxes += table().SlotReady[static_cast<std::size_t>(s)] ? 1 : 0;
  const QString refusal = startGate.ask(-1, boxes);
  if (refusal.isEmpty()) {
    gateOpen = true;
    return true;
  }
  showRed(refusal);
  append(refusal);
  link.CloseAllPorts();
  host.enableControls();
  WriteRecords(false);
  finished(RunEnd::QuantityRefused);
  return false;
}

void ProgrammingRun::Impl::CloseStartGate(int slot, int passed) {
  bool& open = slot < 0 ? gateOpen : box(slot).gateOpen;
  if (!open) return;
  open = false;
  if (startGate.ended) startGate.ended(slot, passed);
}

void ProgrammingRun::Impl::finished(RunEnd end) {
  // What the START's boxes passed, before the front-end's records of the run.
  int passed = 0;
  for (const std::optional<Verdict>& v : verdictOf) passed += v == Verdict::Pass ? 1 : 0;
  CloseStartGate(-1, end == RunEnd::Results ? passed : 0);
  event(run_event::RunEnded{end});
  emit q.runFinished();
  // The values' outcomes after the front-end's records of the run: a program that ends in
  // between leaves them reserved (never given again), not passed without a record.
  SettleSerials();
}

}  // namespace kesto
