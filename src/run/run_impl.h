#pragma once
// Inside of ProgrammingRun: the state of the window side of a run and the steps of a run,
// split over start_sequence.cpp (START), phase_launch.cpp (the worker launchers),
// worker_events.cpp (the workers' reports and the end of a run) and run_results.cpp.

#include "run/programming_run.h"

#include "base/app_settings.h"
#include "base/window_host.h"
#include "link/programmer_link.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/serial_numbers.h"
#include "workers/report_channel.h"
#include "workers/worker_slots.h"

#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kesto {

// Operator texts: "%d" is the slot index.
QString SlotText(const char* format, int slot);
// "Time elapsed: %d ms." up to 1000 ms, "Time elapsed: %d.%.3d s." above.
QString ElapsedTimeText(std::uint32_t ms);

constexpr int kLaunchSpacingMs = 10;

// The texts of a step of a box's start ("%d": the slot; "%1": the chip's name where the step
// gives one) and what its failure is as a value.
struct StepTexts {
  const char* logOnSuccess;
  const char* shownOnFailure;
  const char* logOnFailure;
  BoxErrorCode code;
  std::optional<std::uint32_t> baud;
};
// START's steps before the identification, in their order.
enum StartStep { kStepLatencyTimer, kStepIdentifyBaud, kStepSocketPower, kStepLoaderEntry, kStartStepCount };
const StepTexts& StartStepTexts(int step);
// The speed change before a transfer phase: write at 1M, or verify at 3M (alone, or after the
// write with FastVerify). In the loader's texts "%1" is the chip's name; the loader's
// argument is the field of its generation's entry.
struct SpeedPlan {
  std::uint32_t ChipGenerationEntry::*argument;
  int baud;
  const char* loaderOk;
  const char* loaderShown;
  const char* loaderLog;
  const char* uartOk;
  const char* uartShown;
  const char* uartLog;
};
const SpeedPlan& SpeedPlanOf(bool verifySpeed);
// The second sync after a speed change (its baud is the plan's).
extern const StepTexts kSpeedSyncTexts;

// Time between two looks at the device list for boxes plugged in while the boxes are armed
// (the independent mode).
constexpr int kBoxRescanMs = 2000;

// One box of the independent mode: its number's location id, its thread's link, the plan the
// window gives its run and what the window knows of the run. The window thread writes the
// plan only while it handles one of the box thread's reports (the box thread waits in its
// send meanwhile), and the box thread reads it only after a send returned; the link is the
// box thread's while the thread runs, the window's once it is joined.
struct BoxRun {
  std::uint32_t locationId = 0;  // 0: the number was never given
  QString serialNumber;          // its bridge's, as the device list gave it (window thread only)
  std::unique_ptr<ProgrammerLink> link;
  // Set by the window, read by the box thread at any time.
  std::atomic<bool> startRequested{false};  // START: run as if the button were pressed
  std::atomic<bool> disarm{false};          // after the run in progress, no more watching

  // The plan (see above).
  struct Plan {
    bool go = false;       // the run goes on
    bool program = false;  // write (and verify if `verify`)
    bool verify = false;
    bool fastVerify = false;
    std::uint8_t latencyMs = kLatencyRunMs;
    bool ok = false;  // every step and phase so far succeeded
    TWorkerParams verifyParams;  // FieldAt, FieldSize and ReadBack of a verify-only read-back
  } plan;
  std::shared_ptr<const RomImage> image;     // as the file gave it at the run's start
  std::shared_ptr<const RomImage> boxImage;  // what the box writes and verifies (with its serial number)

  // Window thread only.
  ProgrammingRun::BoxState state;
  bool armed = false;    // its thread watches its button (or is being set up to)
  bool running = false;  // between boxRunStarted and its verdict (or its end without one)
  // The verdict was handled and the box thread answered; its records (counters, daily log
  // block, boxRunFinished, the serial value's outcome) follow once the report's handling is over.
  bool recordsPending = false;
  bool setUpFailed = false;  // its watch could not be set up: not tried again while it stays listed
  std::optional<TransferPhase> phase;
  std::uint32_t phaseStartTick = 0;
  std::optional<SerialPlan> serialPlan;
  std::optional<SerialValue> serial;
  bool writeBegan = false;
  std::optional<Verdict> verdict;
  QByteArray readBack;
  bool gateOpen = false;  // the start's gate let this run go and has not been answered
};

struct ProgrammingRun::Impl {
  Impl(ProgrammingRun& run, Bridge& bridge, MessageLog& log, RomImage& image);

  ProgrammingRun& q;
  Bridge& bridge;
  MessageLog& log;
  RomImage& image;
  WindowHost& host;
  ProgrammerLink link;
  ReportChannel channel;
  // Before the workers: the box threads use them until they are joined.
  std::array<std::shared_ptr<BoxRun>, kMaxProgrammers> boxes{};
  WorkerSlots workers{channel};  // after the channel: stopped and joined before it goes

  std::uint8_t LatencyTimerMs = kLatencyRunMs;  // START gives it to every ready port first
  int ExpectedBoxes = 0;  // 0: any number; else the run ends before any write unless so many are found
  std::function<bool(int, const QString&)> boxGate;  // the boxes left out of a start (setBoxGate)
  bool FastVerify = false;  // the change from write to verify raises the speed (setFastVerify)
  std::uint8_t VerifyPhase = 0;
  std::uint32_t RunStartTick = 0;
  // Counts StopWorkers calls. The steps of a run handle window messages while they wait, and
  // a message handled there may stop the run (the window closing); a step that finds the
  // count changed since it began goes no further: the stopped run counts no result.
  std::uint64_t stopCount = 0;
  bool stoppedSince(std::uint64_t count) const { return stopCount != count; }

  // The start sequence or the setup of the button watch is on the window thread's stack
  // (waiting, with window messages handled meanwhile) and has not been stopped since.
  bool preparing = false;
  std::uint64_t preparingStops = 0;
  bool preparingNow() const { return preparing && !stoppedSince(preparingStops); }
  // Marks the window thread as preparing for the life of the object; nests.
  class Preparing {
   public:
    explicit Preparing(Impl& d) : d_(d), wasPreparing_(d.preparing), wasStops_(d.preparingStops) {
      d_.preparing = true;
      d_.preparingStops = d_.stopCount;
    }
    ~Preparing() {
      d_.preparing = wasPreparing_;
      d_.preparingStops = wasStops_;
    }
    Preparing(const Preparing&) = delete;
    Preparing& operator=(const Preparing&) = delete;

   private:
    Impl& d_;
    bool wasPreparing_;
    std::uint64_t wasStops_;
  };

  ProgrammerTable& table() { return link.table(); }
  int count() { return table().ProgrammerCount; }

  void showGreen(const QString& text) { log.ShowLine(text, LineColour::Green); }
  void showRed(const QString& text) { log.ShowLine(text, LineColour::Red); }
  void append(const QString& text) { log.AppendLogText(text); }
  void setStatus(const QString& text) { host.setStatusPanel(3, text); }

  // The values beside the texts (base/run_event.h).
  void event(const RunEvent& e) { host.runEvent(e); }
  // Slot `slot` failed for `code`; `shown` is the red line the run showed for it.
  void failed(int slot, BoxErrorCode code, const QString& shown, const BoxErrorFields& fields = {}) {
    event(run_event::BoxFailed{slot, {code, fields, shown}});
  }
  // The run ends now: its end as a value, then runFinished.
  void finished(RunEnd end);
  // The transfer phase of each slot's running worker; none for a button watcher.
  std::array<std::optional<TransferPhase>, kMaxProgrammers> workerPhase{};

  // Dropping a slot: socket off, port closed, out of the run.
  void DropSlot(int slot);
  void StopWorkers();

  // Start sequence (START). `startStops` is stopCount after its own StopWorkers.
  void BitBtnStartClick();
  std::uint64_t startStops = 0;
  bool Identify();                   // false: generation mismatch or stop, the run has ended
  // Loader speed, settle, UART speed, second sync over every ready slot: to the write speed,
  // or to the verify speed (a verify-only START, or the change to verify with FastVerify).
  // Goes no further once the run is stopped since `stops`.
  void PrepareSpeed(bool verifySpeed, std::uint64_t stops);
  void FinishWithoutWorkers();

  // The button watch (button_watch.cpp).
  void StartButtonWatch();
  void CheckBox7Click();
  void OnWorkerButton(const WorkerReport& report);
  // One setup step of the watch over every ready slot; a slot that fails it is dropped.
  void WatchStep(const std::function<bool(int slot)>& call, const char* logOnSuccess, const char* shownOnFailure,
                 const char* logOnFailure, BoxErrorCode code, const BoxErrorFields& fields = {});

  // Launchers.
  bool StartWriteWorkers();
  bool StartVerifyWorkers();
  bool LaunchPhase(bool verify);

  // Reports.
  void WMWorker(WorkerReport& report);
  void OnWorkerDone(const WorkerReport& report);
  void OnWorkerProgress(const WorkerReport& report);
  void OnWorkerError(const WorkerReport& report);
  void EndOfRun();

  // The independent mode (box_runs.cpp).
  bool independent = false;
  QTimer rescanTimer;
  // Fires once the handling of a verdict's report is over: the records that wait follow. A
  // timer of the window thread, not a posted call: only the box threads post to its queue.
  QTimer recordsTimer;
  BoxRun& box(int slot) { return *boxes[static_cast<std::size_t>(slot)]; }
  // The slot of a location id: its own, else the lowest never given; -1 when all ten are.
  int SlotForLocation(std::uint32_t locationId);
  bool AnyBoxThread() const;
  // Discovery and a thread for every box found (the watch's arming); only the boxes not
  // armed yet when some are.
  void ArmBoxes();
  // The device list looked at once: every box listed free and not armed gets its thread.
  void RescanBoxes();
  bool LaunchBox(int slot);
  void BoxStart();  // START in the mode
  void DisarmBoxes();  // the option unticked
  // After StopWorkers' join: every box's socket off and port closed, runs in progress cut.
  void CloseBoxes(bool notify = true);
  std::vector<std::uint32_t> leftOutShown;  // boxes beyond the ten numbers, said in red once
  void OnBoxReport(WorkerReport& report);
  void OnBoxStep(int slot, const TBoxStep& step);
  void OnBoxPressed(int slot, bool button);
  void OnBoxIdentified(int slot, const TBoxStep& step);
  void OnBoxVerdict(int slot, const TBoxStep& step);
  void OnBoxPhaseDone(int slot, const WorkerReport& report);
  void EndBoxRunEarly(int slot, RunEnd end);  // no verdict: image, serial numbers
  void SettleBoxSerial(int slot);
  // The records of box `slot`'s run whose verdict was handled; nothing when none wait. Called
  // right after the verdict's report, and before anything that must find them written: the
  // box's next run, and a stop.
  void FinishBoxRecords(int slot);
  void FinishAllBoxRecords();
  void BoxStepOutcome(int slot, const StepTexts& texts, bool ok, BoxErrorCode code, std::optional<std::uint32_t> baud,
                      const char* chipName = nullptr);
  void SetBoxState(int slot, ProgrammingRun::BoxPhase phase, int percent, bool armed);
  void ShowBoxGauge();

  // The start's gate (ProgrammingRun::StartGate). A START of every box together: asked after
  // the boxes were found, false (the run ended) when refused. `gateOpen`: the START it let go
  // has not been answered; a box run's is its BoxRun's.
  ProgrammingRun::StartGate startGate;
  bool gateOpen = false;
  bool AskStartGate();
  // Answers the gate for the START (slot -1) or box run it let go; nothing when it let none.
  void CloseStartGate(int slot, int passed);

  void ReportResults();
  // The verdict ReportResults gave each slot of the run.
  std::array<std::optional<Verdict>, kMaxProgrammers> verdictOf{};

  // Serial numbers (serial_numbers.h). The settings and journal stay for the program's life;
  // the plan, each box's value and image copy for one run.
  std::optional<SerialSettings> serialSettings;
  std::unique_ptr<SerialJournal> serialJournal;
  std::optional<SerialPlan> serialPlan;
  std::optional<SerialPlan> viewPlan;  // what the bench view reads: the last plan that held
  std::array<std::optional<SerialValue>, kMaxProgrammers> serialOf{};
  std::array<bool, kMaxProgrammers> writeBegan{};
  std::array<std::unique_ptr<RomImage>, kMaxProgrammers> boxImage{};
  std::array<QByteArray, kMaxProgrammers> serialReadBack{};
  // What the station's records hold (the front-end's reader), read at each start.
  std::function<SerialRecords()> serialRecordsSource;
  std::optional<SerialRecords> serialRecords;
  // At START, after the image is loaded: false (the run ended) when the settings are refused.
  bool CheckSerialSettings();
  // After discovery: false (the run ended) when fewer values are left than boxes found.
  bool CheckSerialsLeft();
  // After identification: a value and an image copy for every ready box; false (the run
  // ended) when they cannot be had.
  bool ReserveSerials();
  // Every value of the run gets its outcome in the journal: its box's verdict; interrupted
  // for a box whose write began and that got no verdict (the run was stopped); unused for a
  // box dropped before its write began. Nothing when the run's values are settled already.
  void SettleSerials();
  // A verify worker of a read-back run passed: its field's value, or blank.
  void ShowSerialFound(int slot);
  // The serial number field a verify read back from box `slot`'s chip: its value, or blank.
  void ShowSerialRead(int slot, const SerialPlan& plan, const QByteArray& field);
  // Ends a run that could not get its serial numbers.
  void EndForSerials(RunEnd end, bool portsOpen);

  void ShowYield();
  // One more box for a counter; at INT_MAX it stays there and says so in red (once a run).
  void Count(int& counter, const char* name);
  bool SaveYield(const std::function<void()>& first = {});
  void ShowYieldSaved(const YieldFile::Saved& saved);
  // The run's records at its end: the counters (when it has results) and the daily log
  // block, as one unit as far as a request to end the program goes; nothing when the
  // front-end writes them itself (recordsDeferred).
  void WriteRecords(bool counters);
  bool recordsDeferred = false;
  std::unique_ptr<YieldFile> yieldFile;
  bool yieldSaveFailed = false;
  bool saturationShown = false;
};

}  // namespace kesto
