// The independent mode: every box armed on a thread of its own that watches its PROGRAM
// button and, on a press (or START), runs its box alone from socket power to its verdict.
// The box thread does every exchange with its box and every wait; the window thread handles
// its reports one at a time (the steps' texts, events, the image, the serial number, the
// counters and records), and puts the run's plan into the box's state while it does.

#include "run/run_impl.h"

#include "base/termination_watch.h"
#include "base/text.h"
#include "base/ticks.h"
#include "run/button_watch.h"
#include "workers/flash_workers.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <variant>

namespace kesto {
namespace {

// The steps a box thread reports (TBoxStep::Step).
enum BoxStepId : int {
  kBoxArmed,    // Ok: its port is open and set up for the watch; else Code says which step failed
  kBoxPressed,  // Ok: its button was pressed; else START asked for the run
  kBoxStartSteps,  // + StartStep: START's steps before the identification
  kBoxIdentifyBegin = kBoxStartSteps + kStartStepCount,
  kBoxIdentified,  // Ok: the chip answered (FirstGen); else Code: NoSync or ChipIdFailed
  kBoxLoaderSpeed,  // Verify: to the verify speed, else to the write speed
  kBoxUartSpeed,
  kBoxSpeedSync,   // Code: why the sync failed
  kBoxPhaseBegin,  // Verify: the verify phase, else the write; the body's reports follow
  kBoxVerdict,     // Ok: the box was reopened (LedsOk: its LED set); else the thread ends
  kBoxGone,        // the thread ends: Ok, no longer watching (unticked); else Code (button read)
};

// What a box thread does between its reports.
class BoxThread {
 public:
  BoxThread(WorkerContext& c, BoxRun& box) : c_(c), box_(box), slot_(c.params.SlotIndex) {}

  void run() {
    box_.link = std::make_unique<ProgrammerLink>(
        c_.bridge, [] { SleepMillis(static_cast<std::uint32_t>(kWaitPollMs)); }, c_.stopFlag());
    link_ = box_.link.get();
    // The link outlives this thread (the window closes its port after the join): its waits
    // must no longer look at this thread's stop flag then.
    struct Detach {
      ProgrammerLink& link;
      ~Detach() { link.setStopFlag(nullptr); }
    } detach{*link_};
    link_->table().LocationId[static_cast<std::size_t>(slot_)] = box_.locationId;
    link_->table().ProgrammerCount = slot_ + 1;

    const ZB_HANDLE h = link_->OpenByLocation(box_.locationId);
    if (h == 0) {
      send(kBoxArmed, false, BoxErrorCode::PortOpenFailed);
      return;
    }
    table().PortHandle[static_cast<std::size_t>(slot_)] = h;
    if (!setUpWatch() || !send(kBoxArmed, true)) return;
    for (;;) {
      bool button = false;
      if (!waitForPress(&button)) return;
      if (!send(kBoxPressed, button)) return;
      if (box_.plan.go && !runOnce()) return;
      if (box_.disarm.load(std::memory_order_acquire)) {
        link_->SocketPowerOff(slot_);
        link_->ClosePort(slot_);
        send(kBoxGone, true);
        return;
      }
      // A button still held from the press starts nothing: the watch resumes once it is let go.
      if (!waitForButton(false) || !send(kBoxArmed, true)) return;
    }
  }

 private:
  ProgrammerTable& table() { return link_->table(); }
  ZB_HANDLE handle() { return table().PortHandle[static_cast<std::size_t>(slot_)]; }

  // False when the thread was stopped (it ends at once, without touching its port).
  bool send(int step, bool ok, BoxErrorCode code = BoxErrorCode::NoSync, bool verify = false, bool ledsOk = false) {
    TBoxStep s;
    s.ThreadId = c_.threadId();
    s.Step = step;
    s.Ok = ok;
    s.Code = code;
    s.Verify = verify;
    s.FirstGen = table().ChipIsFirstGen[static_cast<std::size_t>(slot_)];
    s.LedsOk = ledsOk;
    return c_.SendReport(WorkerBoxStep, s);
  }

  // The watch's latency timer and 115200 baud. False: the thread ends (a failure is reported).
  bool setUpWatch() {
    BoxErrorCode failure = BoxErrorCode::NoSync;
    bool ok = true;
    if (c_.bridge.ZB_SetLatencyTimer(handle(), kLatencyButtonWatchMs) != ZB_OK) {
      ok = false;
      failure = BoxErrorCode::LatencyTimerFailed;
    } else if (!link_->ConfigurePort(slot_, static_cast<int>(kBaudIdentify))) {
      ok = false;
      failure = BoxErrorCode::BaudRateFailed;
    }
    if (c_.stopped()) return false;
    if (ok) return true;
    link_->SocketPowerOff(slot_);
    link_->ClosePort(slot_);
    send(kBoxArmed, false, failure);
    return false;
  }

  bool buttonRead(bool* pressed) {
    std::uint32_t status = 0;
    if (c_.bridge.ZB_GetModemStatus(handle(), &status) != ZB_OK) return false;
    *pressed = ((status & 0xFFu) & kButtonPressedBit) != 0;
    return true;
  }

  void lost() {
    link_->SocketPowerOff(slot_);
    link_->ClosePort(slot_);
    send(kBoxGone, false, BoxErrorCode::ButtonReadFailed);
  }

  // A press of the button or START's request. False: stopped, or the box is gone.
  bool waitForPress(bool* button) {
    for (;;) {
      if (c_.stopped()) return false;
      if (box_.startRequested.exchange(false, std::memory_order_acq_rel)) {
        *button = false;
        return true;
      }
      bool pressed = false;
      if (!buttonRead(&pressed)) {
        lost();
        return false;
      }
      if (pressed) {
        *button = true;
        return true;
      }
      if (!c_.Pause(kButtonPollMs)) return false;
    }
  }

  // Until the button is (`pressed`) or is not held. False: stopped, or the box is gone.
  bool waitForButton(bool pressed) {
    for (;;) {
      if (c_.stopped()) return false;
      bool now = false;
      if (!buttonRead(&now)) {
        lost();
        return false;
      }
      if (now == pressed) return true;
      if (!c_.Pause(kButtonPollMs)) return false;
    }
  }

  // One run of the box. False: the thread ends (stopped, or the box could not be reopened).
  bool runOnce() {
    const BoxRun::Plan plan = box_.plan;
    const std::function<bool()> steps[kStartStepCount] = {
        [this, &plan] { return c_.bridge.ZB_SetLatencyTimer(handle(), plan.latencyMs) == ZB_OK; },
        [this] { return link_->ConfigurePort(slot_, static_cast<int>(kBaudIdentify)); },
        [this] { return link_->SocketPowerOn(slot_); },
        [this] { return link_->EnterLoader(slot_); },
    };
    for (int k = 0; k < kStartStepCount; ++k) {
      const bool ok = steps[k]();
      if (c_.stopped() || !send(kBoxStartSteps + k, ok)) return false;
      if (!ok) return finish();
    }
    if (!send(kBoxIdentifyBegin, true)) return false;
    const bool answered = link_->SyncWithLoader(slot_);
    if (c_.stopped() || !send(kBoxIdentified, answered, link_->lastSyncFailure())) return false;
    if (!box_.plan.go) return rearm();  // no verdict: the run ended without a chip written
    if (!box_.plan.ok) return finish();

    if (!changeSpeed(!plan.program)) return false;
    if (!box_.plan.ok) return finish();
    if (plan.program) {
      if (!transfer(false)) return false;
      if (!box_.plan.ok) return finish();
    }
    if (plan.verify) {
      if (plan.program && plan.fastVerify) {
        if (!changeSpeed(true)) return false;
        if (!box_.plan.ok) return finish();
      }
      if (!plan.program || box_.plan.ok) {
        if (!transfer(true)) return false;
      }
    }
    return finish();
  }

  // The loader's speed, the settle time, the port's speed and the second sync. False:
  // stopped. A failing step leaves plan.ok false (the window's handling) and the rest out.
  bool changeSpeed(bool verify) {
    const SpeedPlan& speed = SpeedPlanOf(verify);
    const ChipGenerationEntry& chip = GenerationOf(table().ChipIsFirstGen[static_cast<std::size_t>(slot_)]);
    bool ok = link_->SetLoaderSpeed(slot_, chip, chip.*speed.argument);
    if (c_.stopped() || !send(kBoxLoaderSpeed, ok, BoxErrorCode::SpeedChangeFailed, verify)) return false;
    if (!ok) return true;
    link_->WaitMillis(kSpeedSettleMs);
    if (c_.stopped()) return false;
    ok = link_->ConfigurePort(slot_, speed.baud);
    if (c_.stopped() || !send(kBoxUartSpeed, ok, BoxErrorCode::BaudRateFailed, verify)) return false;
    if (!ok) return true;
    ok = link_->SyncWithLoader(slot_);
    return !c_.stopped() && send(kBoxSpeedSync, ok, link_->lastSyncFailure(), verify);
  }

  // A write or verify phase: the generation's body on this thread, with the box's image.
  bool transfer(bool verify) {
    if (!send(kBoxPhaseBegin, true, BoxErrorCode::NoSync, verify)) return false;
    const ChipGenerationEntry& chip = GenerationOf(table().ChipIsFirstGen[static_cast<std::size_t>(slot_)]);
    TWorkerParams params = verify ? box_.plan.verifyParams : TWorkerParams{};
    params.PortHandle = handle();
    params.SlotIndex = slot_;
    params.BlockCount = box_.boxImage->BlockCount;
    WorkerContext context = c_.With(params, box_.boxImage.get());
    (verify ? VerifyWorkerOf(chip) : WriteWorkerOf(chip))(context);
    return !c_.stopped();
  }

  // The verdict: socket off and port closed, the box reopened by its location id, its LED,
  // then the watch again. False: stopped, or not reopened (the thread ends).
  bool finish() {
    link_->SocketPowerOff(slot_);
    link_->ClosePort(slot_);
    const ZB_HANDLE h = link_->OpenByLocation(box_.locationId);
    if (h == 0) {
      send(kBoxVerdict, false);
      return false;
    }
    table().PortHandle[static_cast<std::size_t>(slot_)] = h;
    const bool leds = link_->SetLeds(slot_, box_.plan.ok ? kLedsPass : kLedsFail);
    link_->SocketPowerOff(slot_);
    if (c_.stopped() || !send(kBoxVerdict, true, BoxErrorCode::NoSync, false, leds)) return false;
    return setUpWatch();
  }

  // A run that ended without a verdict: socket off, the watch set up again.
  bool rearm() {
    link_->SocketPowerOff(slot_);
    return setUpWatch();
  }

  WorkerContext& c_;
  BoxRun& box_;
  const int slot_;
  ProgrammerLink* link_ = nullptr;
};

const QString kDescription = QString::fromLatin1(kKestoDescription);

QString NodeText(const char* field, std::size_t size) {
  const char* end = std::find(field, field + size, '\0');
  return QString::fromLatin1(field, static_cast<qsizetype>(end - field));
}

}  // namespace

// ---- Slots and arming --------------------------------------------------------------------

int ProgrammingRun::Impl::SlotForLocation(std::uint32_t locationId) {
  for (int s = 0; s < kMaxProgrammers; ++s)
    if (boxes[static_cast<std::size_t>(s)] && box(s).locationId == locationId) return s;
  for (int s = 0; s < kMaxProgrammers; ++s) {
    auto& b = boxes[static_cast<std::size_t>(s)];
    if (b) continue;
    b = std::make_shared<BoxRun>();
    b->locationId = locationId;
    return s;
  }
  return -1;
}

bool ProgrammingRun::Impl::AnyBoxThread() const { return workers.AnyRunning(kWorkerSlotCount); }

void ProgrammingRun::Impl::SetBoxState(int slot, BoxPhase phase, int percent, bool armed) {
  BoxRun& b = box(slot);
  if (b.state.phase == phase && b.state.percent == percent && b.state.armed == armed) return;
  b.state = {phase, percent, armed};
  emit q.boxStateChanged(slot);
}

bool ProgrammingRun::Impl::LaunchBox(int slot) {
  BoxRun& b = box(slot);
  b.disarm.store(false);
  b.startRequested.store(false);
  std::shared_ptr<BoxRun> shared = boxes[static_cast<std::size_t>(slot)];
  const TWorkerParams params{0, slot, 0};
  const bool launched = workers.Launch(
      slot, WorkerFunction([shared](WorkerContext& c) { BoxThread(c, *shared).run(); }), params, bridge, nullptr);
  if (!launched) {
    const QString text = SlotText("ERROR! KESTO: %d - Failed to initialize Read button process.", slot);
    showRed(text);
    append(text);
    failed(slot, BoxErrorCode::ThreadStartFailed, text);
    b.armed = false;
    b.setUpFailed = true;
    SetBoxState(slot, BoxPhase::Idle, 0, false);
    return false;
  }
  b.armed = true;
  if (b.state.phase == BoxPhase::Absent) SetBoxState(slot, BoxPhase::Idle, 0, false);
  return true;
}

void ProgrammingRun::Impl::ArmBoxes() {
  if (preparingNow()) return;
  // Asked for now: a box whose watch could not be set up before is tried again.
  for (auto& b : boxes)
    if (b) b->setUpFailed = false;
  if (AnyBoxThread()) {
    RescanBoxes();
    rescanTimer.start(kBoxRescanMs);
    return;
  }
  const Preparing preparing(*this);
  const std::uint64_t stops = stopCount;
  table().ClearForRun();
  link.setSlotAssigner([this](std::uint32_t locationId) { return SlotForLocation(locationId); });
  const bool found = link.DiscoverProgrammers();
  link.setSlotAssigner({});
  if (stoppedSince(stops)) return;  // stopped while discovery waited
  rescanTimer.start(kBoxRescanMs);  // boxes plugged in later are armed too
  if (!found) return;
  append(Separator());
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (table().LocationId[i] == 0) continue;
    if (!table().SlotReady[i]) {
      box(s).setUpFailed = true;  // said in red by discovery
      continue;
    }
    link.ClosePort(s);  // the box's thread opens it by its location id
    table().SlotReady[i] = 0;
    box(s).serialNumber = table().SerialNumber[i];
    LaunchBox(s);
  }
}

void ProgrammingRun::Impl::RescanBoxes() {
  // Never inside a start sequence's wait nor inside the handling of a report.
  if (!independent || preparingNow() || channel.handling()) return;
  std::uint32_t listed = 0;
  if (bridge.ZB_CreateDeviceInfoList(&listed) != ZB_OK || listed == 0 || listed > kMaxListedDevices) return;
  std::vector<ZbDeviceInfoNode> nodes(listed);
  std::uint32_t filled = listed;
  if (bridge.ZB_GetDeviceInfoList(nodes.data(), &filled) != ZB_OK) return;
  nodes.resize(std::min(filled, listed));
  std::vector<std::uint32_t> seen;
  for (const ZbDeviceInfoNode& node : nodes) {
    if (node.Type != ZB_DEVICE_TYPE_KESTO || node.LocId == 0 ||
        NodeText(node.Description, sizeof node.Description) != kDescription)
      continue;
    seen.push_back(node.LocId);
    if (node.ftHandle != 0) continue;  // open: by its own thread, or by another program
    const int slot = SlotForLocation(node.LocId);
    if (slot < 0) {
      if (std::find(leftOutShown.begin(), leftOutShown.end(), node.LocId) != leftOutShown.end()) continue;
      leftOutShown.push_back(node.LocId);
      const QString text = QStringLiteral("ERROR! %1 more '%2' boxes found than the %3 slots - they are left out.")
                               .arg(1)
                               .arg(kDescription)
                               .arg(kMaxProgrammers);
      showRed(text);
      append(text);
      continue;
    }
    if (workers.entry(slot).Running || box(slot).setUpFailed) continue;
    box(slot).serialNumber = NodeText(node.SerialNumber, sizeof node.SerialNumber);
    event(run_event::BoxFound{slot, node.LocId, box(slot).serialNumber,
                              NodeText(node.Description, sizeof node.Description)});
    LaunchBox(slot);
  }
  // A box whose watch could not be set up is tried again once it has left the list.
  for (auto& b : boxes)
    if (b && b->setUpFailed && std::find(seen.begin(), seen.end(), b->locationId) == seen.end())
      b->setUpFailed = false;
}

void ProgrammingRun::Impl::BoxStart() {
  if (!host.programTicked() && !host.verifyTicked()) {
    showRed(QStringLiteral("Please select programming options."));
    append(QStringLiteral("ERROR! Programming options not selecked."));
    return;
  }
  bool anyArmed = false;
  for (const auto& b : boxes) anyArmed = anyArmed || (b && b->armed);
  if (!anyArmed) ArmBoxes();
  for (const auto& b : boxes)
    if (b && b->armed && !b->running) b->startRequested.store(true, std::memory_order_release);
}

void ProgrammingRun::Impl::DisarmBoxes() {
  rescanTimer.stop();
  for (int s = 0; s < kMaxProgrammers; ++s) {
    if (!boxes[static_cast<std::size_t>(s)]) continue;
    BoxRun& b = box(s);
    if (!b.armed) continue;
    if (b.running) {
      b.disarm.store(true, std::memory_order_release);  // it ends after its verdict
      continue;
    }
    workers.StopWorker(s);
    if (b.link) {
      b.link->SocketPowerOff(s);
      b.link->ClosePort(s);
    }
    b.armed = false;
    SetBoxState(s, b.state.phase == BoxPhase::Absent ? BoxPhase::Absent : BoxPhase::Idle, 0, false);
  }
}

void ProgrammingRun::Impl::CloseBoxes(bool notify) {
  rescanTimer.stop();
  for (int s = 0; s < kMaxProgrammers; ++s) {
    if (!boxes[static_cast<std::size_t>(s)]) continue;
    BoxRun& b = box(s);
    if (b.link) {
      b.link->SocketPowerOff(s);
      b.link->ClosePort(s);
    }
    if (b.running) {
      // Cut short: no verdict, nothing counted; its value is never given again.
      b.running = false;
      b.phase.reset();
      CloseStartGate(s, -1);
      SettleBoxSerial(s);
    }
    b.armed = false;
    if (notify) SetBoxState(s, b.state.phase == BoxPhase::Absent ? BoxPhase::Absent : BoxPhase::Idle, 0, false);
  }
  if (notify) ShowBoxGauge();
}

// ---- Reports -----------------------------------------------------------------------------

void ProgrammingRun::Impl::OnBoxReport(WorkerReport& report) {
  const int slot = workers.FindWorkerSlot(report.token, kWorkerSlotCount);
  if (slot < 0 || !boxes[static_cast<std::size_t>(slot)]) {
    append(QStringLiteral("ERROR! Invalid thread ID."));
    return;
  }
  BoxRun& b = box(slot);
  // The lines of a box's run go to its own daily log block; the watch's to the gang's.
  const MessageLog::SelectedBlock selected(log, b.running ? slot : MessageLog::kGangBlock);
  switch (report.code) {
    case WorkerBoxStep:
      if (const auto* step = std::get_if<TBoxStep>(&report.record)) OnBoxStep(slot, *step);
      break;
    case WorkerProgress: {
      const auto* progress = std::get_if<TThreadProgress>(&report.record);
      if (!progress || !b.phase || !b.boxImage) break;
      const long long bytes = static_cast<long long>(progress->BlocksDone) * kBlockSize;
      const int size = std::max(b.boxImage->ImageSize, 1);
      const int percent = static_cast<int>(std::clamp<long long>(bytes * 100 / size, 0, 100));
      SetBoxState(slot, *b.phase == TransferPhase::Verify ? BoxPhase::Verifying : BoxPhase::Writing, percent, false);
      emit q.slotProgress(slot, progress->BlocksDone);
      ShowBoxGauge();
      break;
    }
    case WorkerError: {
      const auto* error = std::get_if<TThreadError>(&report.record);
      const QString shown = SlotText("ERROR! KESTO: %d - ", slot) + (error ? error->Text : QString());
      showRed(shown);
      if (error) {
        BoxErrorFields fields = error->Fields;
        fields.phase = b.phase;
        failed(slot, error->Code, shown, fields);
      }
      b.plan.ok = false;
      break;
    }
    case WorkerDone: OnBoxPhaseDone(slot, report); break;
    default: break;
  }
}

void ProgrammingRun::Impl::BoxStepOutcome(int slot, const StepTexts& texts, bool ok, BoxErrorCode code,
                                          std::optional<std::uint32_t> baud, const char* chipName) {
  const auto text = [slot, chipName](const char* format) {
    const QString line = SlotText(format, slot);
    return chipName ? line.arg(QLatin1String(chipName)) : line;
  };
  if (ok) {
    append(text(texts.logOnSuccess));
    return;
  }
  const QString shown = text(texts.shownOnFailure);
  showRed(shown);
  append(text(texts.logOnFailure));
  BoxErrorFields fields;
  fields.baud = baud;
  failed(slot, code, shown, fields);
  setStatus(QStringLiteral("Status: ERROR!"));
  box(slot).plan.ok = false;
}

void ProgrammingRun::Impl::OnBoxStep(int slot, const TBoxStep& step) {
  BoxRun& b = box(slot);
  switch (step.Step) {
    case kBoxArmed: {
      if (step.Ok) {
        b.armed = true;
        const BoxPhase phase =
            b.state.phase == BoxPhase::Passed || b.state.phase == BoxPhase::Failed ? b.state.phase : BoxPhase::Idle;
        SetBoxState(slot, phase, phase == BoxPhase::Idle ? 0 : b.state.percent, true);
        const QString text = SlotText("KESTO: %d - Waiting for button.", slot);
        showGreen(text);
        append(text);
        return;
      }
      if (step.Code == BoxErrorCode::PortOpenFailed) {
        const QString text = SlotText("ERROR! KESTO: %d - Failed to open port.", slot);
        showRed(text);
        append(text);
        failed(slot, BoxErrorCode::PortOpenFailed, text);
      } else {
        const StepTexts& texts =
            StartStepTexts(step.Code == BoxErrorCode::LatencyTimerFailed ? kStepLatencyTimer : kStepIdentifyBaud);
        BoxStepOutcome(slot, texts, false, texts.code,
                       step.Code == BoxErrorCode::BaudRateFailed ? std::optional<std::uint32_t>(kBaudIdentify)
                                                                 : std::nullopt);
      }
      workers.ReleaseWorker(slot);  // its last report
      b.armed = false;
      b.setUpFailed = true;
      SetBoxState(slot, BoxPhase::Idle, 0, false);
      return;
    }
    case kBoxPressed: OnBoxPressed(slot, step.Ok); return;
    case kBoxIdentifyBegin: showGreen(SlotText("KESTO: %d - Reading chip ID...", slot)); return;
    case kBoxIdentified: OnBoxIdentified(slot, step); return;
    case kBoxLoaderSpeed:
    case kBoxUartSpeed:
    case kBoxSpeedSync: {
      const SpeedPlan& plan = SpeedPlanOf(step.Verify);
      const auto baud = static_cast<std::uint32_t>(plan.baud);
      if (step.Step == kBoxLoaderSpeed) {
        const StepTexts texts{plan.loaderOk, plan.loaderShown, plan.loaderLog, BoxErrorCode::SpeedChangeFailed, baud};
        BoxStepOutcome(slot, texts, step.Ok, texts.code, baud, GenerationOf(step.FirstGen).name);
      } else if (step.Step == kBoxUartSpeed) {
        const StepTexts texts{plan.uartOk, plan.uartShown, plan.uartLog, BoxErrorCode::BaudRateFailed, baud};
        BoxStepOutcome(slot, texts, step.Ok, texts.code, baud);
      } else {
        BoxStepOutcome(slot, kSpeedSyncTexts, step.Ok, step.Code, baud);
      }
      return;
    }
    case kBoxPhaseBegin: {
      const TransferPhase phase = step.Verify ? TransferPhase::Verify : TransferPhase::Program;
      const QString text = SlotText(step.Verify ? "KESTO: %d - Verifying Flash." : "KESTO: %d - Writting Flash.", slot);
      showGreen(text);
      append(text);
      if (!step.Verify) b.writeBegan = true;
      b.phase = phase;
      b.phaseStartTick = GetTickCount32();
      event(run_event::PhaseStarted{slot, phase});
      SetBoxState(slot, step.Verify ? BoxPhase::Verifying : BoxPhase::Writing, 0, false);
      ShowBoxGauge();
      return;
    }
    case kBoxVerdict: OnBoxVerdict(slot, step); return;
    case kBoxGone: {
      workers.ReleaseWorker(slot);  // its last report
      b.armed = false;
      if (!step.Ok) {
        const QString shown = SlotText("ERROR! KESTO: %d - ", slot) + ButtonReadFailedText();
        showRed(shown);
        failed(slot, BoxErrorCode::ButtonReadFailed, shown);
        SetBoxState(slot, BoxPhase::Absent, 0, false);
      } else {
        SetBoxState(slot, b.state.phase, b.state.percent, false);
      }
      return;
    }
    default:
      if (step.Step >= kBoxStartSteps && step.Step < kBoxStartSteps + kStartStepCount) {
        const StepTexts& texts = StartStepTexts(step.Step - kBoxStartSteps);
        BoxStepOutcome(slot, texts, step.Ok, texts.code, texts.baud);
      }
      return;
  }
}

void ProgrammingRun::Impl::OnBoxPressed(int slot, bool button) {
  FinishBoxRecords(slot);  // the last run's records before the next run begins
  BoxRun& b = box(slot);
  b.plan = BoxRun::Plan{};
  if (button) {
    showGreen(QStringLiteral("Thread: %1 - Button pressed.").arg(slot + 1));  // boxes count from 1 on screen
    append(SlotText("KESTO: %d - Button pressed.", slot));
  }
  if (!host.programTicked() && !host.verifyTicked()) {
    showRed(QStringLiteral("Please select programming options."));
    append(QStringLiteral("ERROR! Programming options not selecked."));
    return;
  }
  // A box left out (its socket worn out) is never powered: no run, nothing counted.
  if (boxGate && boxGate(slot, b.serialNumber)) return;
  const std::uint64_t stops = stopCount;
  b.running = true;
  b.verdict.reset();
  b.serial.reset();
  b.serialPlan.reset();
  b.writeBegan = false;
  b.readBack.clear();
  b.phase.reset();
  b.image.reset();
  b.boxImage.reset();
  SetBoxState(slot, BoxPhase::Identifying, 0, false);
  emit q.boxRunStarted(slot);
  if (stoppedSince(stops)) return;
  const MessageLog::SelectedBlock selected(log, slot);
  log.OpenDailyLog();

  // The image, as the file holds it now; the box works on its own copy.
  const bool loaded = ReloadFile(image, log, host.romFileName());
  if (stoppedSince(stops)) return;  // stopped while the file loaded: the run is cut short
  if (!loaded) {
    showRed(QStringLiteral("ERROR! ROM File not loaded."));
    showRed(QStringLiteral("Use 'Open File' button to load the file."));
    append(QStringLiteral("ERROR! ROM File not selected."));
    EndBoxRunEarly(slot, RunEnd::ImageNotLoaded);
    return;
  }
  b.image = std::make_shared<const RomImage>(image);
  b.boxImage = b.image;
  if (serialSettings) {
    QStringList refusals;
    b.serialPlan = SerialPlan::Make(*serialSettings, b.image.get(), &refusals);
    if (!b.serialPlan) {
      for (const QString& line : refusals) {
        showRed(line);
        append(line);
      }
      EndBoxRunEarly(slot, RunEnd::SerialRefused);
      return;
    }
    viewPlan = b.serialPlan;
  }
  if (startGate.ask) {
    const QString refusal = startGate.ask(slot, 1);
    if (!refusal.isEmpty()) {
      showRed(refusal);
      append(refusal);
      EndBoxRunEarly(slot, RunEnd::QuantityRefused);
      return;
    }
    b.gateOpen = true;
  }
  b.plan.go = true;
  b.plan.ok = true;
  b.plan.program = host.programTicked();
  b.plan.verify = host.verifyTicked();
  b.plan.fastVerify = FastVerify;
  b.plan.latencyMs = LatencyTimerMs;
  if (b.serialPlan && !b.plan.program) {
    // A verify-only run reads the chip's field back instead of comparing it.
    b.readBack = QByteArray(b.serialPlan->size(), '\xFF');
    b.plan.verifyParams.FieldAt = b.serialPlan->address();
    b.plan.verifyParams.FieldSize = b.serialPlan->size();
    b.plan.verifyParams.ReadBack = reinterpret_cast<std::uint8_t*>(b.readBack.data());
  }
}

void ProgrammingRun::Impl::EndBoxRunEarly(int slot, RunEnd end) {
  BoxRun& b = box(slot);
  b.plan.go = false;
  b.running = false;
  CloseStartGate(slot, 0);
  WriteRecords(false);
  SetBoxState(slot, BoxPhase::Idle, 0, false);
  emit q.boxRunFinished(slot, end);
  SettleBoxSerial(slot);
}

void ProgrammingRun::Impl::OnBoxIdentified(int slot, const TBoxStep& step) {
  BoxRun& b = box(slot);
  if (!step.Ok) {
    const QString text = SlotText("ERROR! KESTO: %d - Failed to read Chip ID.", slot);
    showRed(text);
    append(text);
    BoxErrorFields fields;
    fields.baud = kBaudIdentify;
    failed(slot, step.Code, text, fields);
    b.plan.ok = false;
    return;
  }
  const ChipGenerationEntry& chip = GenerationOf(step.FirstGen);
  const QLatin1String chipName(chip.name);
  event(run_event::ChipIdentified{slot, chip.generation});
  showGreen(SlotText("KESTO: %d - %1 Chip detected.", slot).arg(chipName));
  append(SlotText("KESTO: %d - Chip ID = %1.", slot).arg(chipName));
  if ((step.FirstGen != 0) != (b.image->ImageIsFirstGen != 0)) {
    // The image is for the other generation: this box fails, the others go on.
    const QLatin1String imageName(GenerationOf(b.image->ImageIsFirstGen).name);
    const QString shown = QStringLiteral("ERROR! Can't programm %1 Chip with %2 ROM file.").arg(chipName, imageName);
    showRed(shown);
    showRed(QStringLiteral("Please load %1 ROM file and try again.").arg(chipName));
    append(SlotText("ERROR! KESTO: %d - %1 ROM File loaded.", slot).arg(imageName));
    failed(slot, BoxErrorCode::GenerationMismatch, shown);
    b.plan.ok = false;
    return;
  }

  // The box's serial number, reserved before its chip is written.
  if (b.serialPlan && b.plan.program && serialJournal) {
    const auto refuse = [this, slot](const QString& text, RunEnd end) {
      showRed(text);
      append(text);
      EndBoxRunEarly(slot, end);
    };
    SerialJournal::Fold fold;
    QString reason;
    if (!serialJournal->read(&fold, &reason)) {
      refuse(QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be read: %2")
                 .arg(QDir::toNativeSeparators(serialJournal->path()), reason),
             RunEnd::SerialRefused);
      return;
    }
    std::optional<SerialRecords> records;
    if (serialRecordsSource) records = serialRecordsSource();
    if (const QString refusal = serialJournal->refusal(*b.serialPlan, fold, records ? &*records : nullptr);
        !refusal.isEmpty()) {
      refuse(refusal, RunEnd::SerialRefused);
      return;
    }
    std::vector<SerialValue> values;
    SerialJournal::Status after;
    QString refusal;
    if (!serialJournal->reserve(*b.serialPlan, {slot}, records ? &*records : nullptr, &values, &after, &reason,
                                &refusal) ||
        values.size() != 1) {
      const bool exhausted = refusal.isEmpty() && after.total > 0 && after.left < 1;
      refuse(!refusal.isEmpty() ? refusal
             : exhausted
                 ? QStringLiteral("ERROR! Serial numbers: %1 left, %2 boxes found. No chip was written.")
                       .arg(after.left)
                       .arg(1)
                 : QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be written: %2")
                       .arg(QDir::toNativeSeparators(serialJournal->path()), reason),
             exhausted ? RunEnd::SerialsExhausted : RunEnd::SerialRefused);
      return;
    }
    b.serial = values[0];
    auto copy = std::make_shared<RomImage>(*b.image);
    b.serialPlan->Place(values[0], copy->buffer.data());
    b.boxImage = std::move(copy);
    const QString text = SlotText("KESTO: %d - Serial number ", slot) + values[0].text + QLatin1Char('.');
    showGreen(text);
    append(text);
    event(run_event::SerialAssigned{slot, values[0].text});
  }
  showGreen(Separator());
}

void ProgrammingRun::Impl::OnBoxPhaseDone(int slot, const WorkerReport& report) {
  BoxRun& b = box(slot);
  if (!b.phase) return;
  const TransferPhase phase = *b.phase;
  b.phase.reset();
  event(run_event::PhaseEnded{slot, phase, b.plan.ok});
  const QString threadId = ZeroPadded(report.threadId, 4);
  const char* outcome = b.plan.ok ? "KESTO: %d - Operation successful." : "KESTO: %d - Operation failed.";
  log.ShowLine(SlotText(outcome, slot), b.plan.ok ? LineColour::Green : LineColour::Red);
  append(QStringLiteral("Thr_ID: %1 | ").arg(threadId) + SlotText(outcome, slot));
  if (b.plan.ok && phase == TransferPhase::Verify && b.serialPlan && !b.readBack.isEmpty())
    ShowSerialRead(slot, *b.serialPlan, b.readBack);
  const QString elapsed = ElapsedTimeText(TicksSince(b.phaseStartTick, GetTickCount32()));
  log.ShowLine(elapsed, LineColour::Navy);
  append(elapsed);
  showGreen(Separator());
  append(Separator());
  ShowBoxGauge();
}

void ProgrammingRun::Impl::OnBoxVerdict(int slot, const TBoxStep& step) {
  BoxRun& b = box(slot);
  saturationShown = false;
  Verdict verdict = Verdict::NotReopened;
  if (!step.Ok) {
    // Unplugged or held by another program: no verdict, no LED; its thread ends.
    setStatus(QStringLiteral("Status: Error!"));
    failed(slot, BoxErrorCode::BoxUnplugged, QString());
    workers.ReleaseWorker(slot);
    b.armed = false;
  } else if (b.plan.ok) {
    Count(q.PassCount, "PassCount");
    setStatus(QStringLiteral("Status: OK."));
    event(run_event::LedsSet{slot, true, step.LedsOk});
    verdict = Verdict::Pass;
  } else {
    Count(q.FailCount, "FailCount");
    setStatus(QStringLiteral("Status: Error!."));
    event(run_event::LedsSet{slot, false, step.LedsOk});
    verdict = Verdict::Fail;
  }
  b.verdict = verdict;
  event(run_event::BoxVerdict{slot, verdict});
  ShowYield();
  b.running = false;
  b.phase.reset();
  SetBoxState(slot, verdict == Verdict::Pass ? BoxPhase::Passed : BoxPhase::Failed, 0, false);
  ShowBoxGauge();
  // The box thread goes back to its button as soon as this report is answered: writing the
  // records (a database, the counters' file, the daily log, each synced to the disk) waits
  // for the end of the handling, so that no box watches its button late, whoever's records
  // are being written.
  b.recordsPending = true;
  recordsTimer.start();
}

void ProgrammingRun::Impl::FinishBoxRecords(int slot) {
  if (slot < 0 || slot >= kMaxProgrammers || !boxes[static_cast<std::size_t>(slot)]) return;
  BoxRun& b = box(slot);
  if (!b.recordsPending) return;
  b.recordsPending = false;
  CloseStartGate(slot, b.verdict == Verdict::Pass ? 1 : 0);
  const MessageLog::SelectedBlock selected(log, slot);
  WriteRecords(true);
  emit q.boxRunFinished(slot, RunEnd::Results);
  SettleBoxSerial(slot);
}

void ProgrammingRun::Impl::FinishAllBoxRecords() {
  for (int s = 0; s < kMaxProgrammers; ++s) FinishBoxRecords(s);
}

void ProgrammingRun::Impl::SettleBoxSerial(int slot) {
  BoxRun& b = box(slot);
  if (!b.serial || !b.serialPlan || !serialJournal) return;
  SerialOutcome outcome = SerialOutcome::Unused;
  if (b.writeBegan) {
    if (!b.verdict)
      outcome = SerialOutcome::Interrupted;
    else
      outcome = *b.verdict == Verdict::Pass ? SerialOutcome::Pass : SerialOutcome::Fail;
  }
  const std::vector<SerialJournal::Outcome> outcomes{{slot, *b.serial, outcome}};
  b.serial.reset();
  QString reason;
  if (!serialJournal->record(*b.serialPlan, outcomes, &reason)) {
    const QString text = QStringLiteral("ERROR! Serial numbers: the outcomes could not be written to %1: %2")
                             .arg(QDir::toNativeSeparators(serialJournal->path()), reason);
    showRed(text);
    append(text);
  }
}

void ProgrammingRun::Impl::ShowBoxGauge() {
  int slowest = -1;
  for (const auto& b : boxes)
    if (b && b->running && b->phase) slowest = slowest < 0 ? b->state.percent : std::min(slowest, b->state.percent);
  if (slowest < 0) {
    host.setGaugeVisible(false);
    return;
  }
  host.setGaugeRange(0, 100);
  host.setGaugeVisible(true);
  host.setGaugePosition(slowest);
}

// ---- The interface ------------------------------------------------------------------------

void ProgrammingRun::setIndependentBoxes(bool on) {
  if (d_->workers.AnyRunning(kWorkerSlotCount) || anyBoxRunning()) return;
  d_->independent = on;
}
bool ProgrammingRun::independentBoxes() const { return d_->independent; }

ProgrammingRun::BoxState ProgrammingRun::boxState(int slot) const {
  if (slot < 0 || slot >= kMaxProgrammers || !d_->boxes[static_cast<std::size_t>(slot)]) return {};
  return d_->boxes[static_cast<std::size_t>(slot)]->state;
}

bool ProgrammingRun::boxRunning(int slot) const {
  if (slot < 0 || slot >= kMaxProgrammers || !d_->boxes[static_cast<std::size_t>(slot)]) return false;
  return d_->boxes[static_cast<std::size_t>(slot)]->running;
}

bool ProgrammingRun::anyBoxRunning() const {
  for (const auto& b : d_->boxes)
    if (b && b->running) return true;
  return false;
}

const RomImage* ProgrammingRun::boxRunImage(int slot) const {
  if (slot < 0 || slot >= kMaxProgrammers || !d_->boxes[static_cast<std::size_t>(slot)]) return nullptr;
  return d_->boxes[static_cast<std::size_t>(slot)]->image.get();
}

}  // namespace kesto
