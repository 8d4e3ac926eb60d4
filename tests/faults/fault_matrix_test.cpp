// The fault matrix: every fault the simulated bench offers, on one box of three, crossed
// with the kinds of run (program and verify, program only, verify only, and program and
// verify started by a box's PROGRAM button from the button watch). The expected
// outcome of every cell is written down once, in the table below: the faulty box's verdict
// with its red lines and daily log lines; the other boxes pass whatever the faulty one
// does. From the verdicts follow the yield counters, the LEDs and the status texts of the
// end of the run. Every cell also checks that the run ends within its time limits, leaves
// no worker thread, no open port and no powered socket behind, and writes its daily log
// block to the day's file exactly once.

#include "fault_bench.h"

#include <QRegularExpression>

#include <chrono>
#include <optional>

#include <string>
#include <thread>
#include <vector>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::CountMatching;
using test::FaultBench;
using test::LogLines;
using test::MeasureProcess;
using test::ProcessFigures;
using test::RomFileBytes;

enum class Kind { ProgramVerify, ProgramOnly, VerifyOnly, Button };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::ProgramVerify: return "ProgramVerify";
    case Kind::ProgramOnly: return "ProgramOnly";
    case Kind::VerifyOnly: return "VerifyOnly";
    case Kind::Button: return "Button";
  }
  return "?";
}

// A box's verdict at the end of the run.
enum class Verdict {
  Pass,       // counted as passed, pass LED
  Fail,       // counted as failed, fail LED
  Gone,       // cannot be reopened at the end: counted neither way, no LED
  Untouched,  // never taken into the run (beyond the ten slots)
  NoResult,   // the run ended before any verdict (a chip of the other generation)
};

// What one cell expects of the faulty box.
struct Outcome {
  Verdict verdict = Verdict::Pass;
  QStringList red;     // every red line of the run, in order
  QStringList logged;  // lines its daily log block holds ("####": a thread id)
  bool statusError = false;  // a preparation step set "Status: ERROR!"
};

Outcome Pass() { return {}; }
Outcome Fail(QStringList red, QStringList logged, bool statusError = false) {
  return {Verdict::Fail, std::move(red), std::move(logged), statusError};
}
Outcome Gone(QStringList red, QStringList logged, bool statusError = false) {
  return {Verdict::Gone, std::move(red), std::move(logged), statusError};
}

enum class Hook {
  None,
  UnplugInLoader,      // pulled out as soon as its chip is in the loader (preparation)
  UnplugAtRunEnd,      // pulled out when the run ends, before the boxes are reopened
};

struct Row {
  const char* name;
  QByteArray fault;  // bench lines of the faulty box
  Outcome pv, p, v;  // per kind of run
  std::optional<Outcome> button;  // when a button-started run differs from pv (the watch used the box first)
  Hook hook = Hook::None;
  bool ledsWork = true;      // the box's pins can still be set at the end
  bool staysOpen = false;     // the port cannot be closed
  int boxes = 3;
  int faulty = 1;

  const Outcome& outcome(Kind k) const {
    switch (k) {
      case Kind::ProgramVerify: return pv;
      case Kind::ProgramOnly: return p;
      case Kind::VerifyOnly: return v;
      case Kind::Button: return button ? *button : pv;
    }
    return pv;
  }
};

Row Same(const char* name, QByteArray fault, const Outcome& o) { return Row{name, std::move(fault), o, o, o, std::nullopt}; }
Row PerKind(const char* name, QByteArray fault, const Outcome& pv, const Outcome& p, const Outcome& v) {
  return Row{name, std::move(fault), pv, p, v, std::nullopt};
}
template <typename F>
Row With(Row r, F change) {
  change(r);
  return r;
}

// The texts of the faulty box (slot 1).
const QString kDash = QString(40, QLatin1Char('-'));
const QString kOpen = QStringLiteral("ERROR! KESTO: 1 - Failed to open port.");
const QString kLatency = QStringLiteral("ERROR! KESTO: 1 - Failed to setup Latency Timer.");
const QString kBaudShown = QStringLiteral("ERROR! KESTO: 1 - Failed to change baudrate.");
const QString kBaudLogged = QStringLiteral("ERROR! KESTO: 1 - Failed to change baudrate to 115200 baud.");
const QString kPower = QStringLiteral("ERROR! KESTO: 1 - Failed to Power-up socket.");
const QString kLoader = QStringLiteral("ERROR! KESTO: 1 - Failed to activate Prog_Loader.");
const QString kChipId = QStringLiteral("ERROR! KESTO: 1 - Failed to read Chip ID.");
const QString kSpeed1M = QStringLiteral("ERROR! KESTO: 1 - Failed to change SNX2 baudrate to 1M baud.");
const QString kSpeed3M = QStringLiteral("ERROR! KESTO: 1 - Failed to change SNX2 baudrate to 3M baud.");
const QString kUart1M = QStringLiteral("ERROR! KESTO: 1 - Failed to change UART baudrate to 1M baud.");
const QString kUart3M = QStringLiteral("ERROR! KESTO: 1 - Failed to change UART baudrate to 3M baud.");
const QString kSync = QStringLiteral("ERROR! KESTO: 1 - Failed to synchronize with chip.");
const QString kWriteFailed = QStringLiteral("ERROR! KESTO: 1 - Failed to write Flash.");
const QString kVerifyFailed = QStringLiteral("ERROR! KESTO: 1 - Failed to verify Flash.");
const QString kVerifyError = QStringLiteral("ERROR! KESTO: 1 - Verify error!\fAddr: 0x0012A | File: 0xFF | Buffer: 0x0A");
const QString kOperationFailed = QStringLiteral("KESTO: 1 - Operation failed.");
const QString kOperationFailedLogged = QStringLiteral("Thr_ID: #### | KESTO: 1 - Operation failed.");

// A step of the preparation that fails: the same line shown and logged.
Outcome Step(const QString& text, bool statusError = true) { return Fail({text}, {text}, statusError); }
Outcome Step(const QString& shown, const QString& logged) { return Fail({shown}, {logged}, true); }
Outcome Worker(const QString& error) { return Fail({error, kOperationFailed}, {kOperationFailedLogged}); }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // The port.
      Same("PortDoesNotOpen", "FailOpen=1", Gone({kOpen, kDash}, {kOpen}, true)),
      Same("OpenCallFails", "FailCalls=ZB_OpenEx", Gone({kOpen, kDash}, {kOpen}, true)),
      // (A button-started run opens the box a second time, after the watch: there the
      // second opening is the run's own; a port the watch could not close stays taken.)
      With(Same("ReopenAtRunEndFails", "FailCalls=ZB_OpenEx@2", Gone({}, {})),
           [](Row& r) { r.button = Gone({kOpen, kDash}, {kOpen}, true); }),
      With(Same("CloseFails", "FailCalls=ZB_Close", Gone({}, {})),
           [](Row& r) {
             r.staysOpen = true;
             r.button = Gone({kOpen, kDash}, {kOpen}, true);
           }),
      // Configuration calls, at identification speed and at transfer speed.
      Same("LatencyTimerCall", "FailCalls=ZB_SetLatencyTimer", Step(kLatency)),
      Same("BaudRateCall", "FailCalls=ZB_SetBaudRate", Step(kBaudShown, kBaudLogged)),
      Same("DataCharacteristicsCall", "FailCalls=ZB_SetDataCharacteristics", Step(kBaudShown, kBaudLogged)),
      Same("FlowControlCall", "FailCalls=ZB_SetFlowControl", Step(kBaudShown, kBaudLogged)),
      Same("TimeoutsCall", "FailCalls=ZB_SetTimeouts", Step(kBaudShown, kBaudLogged)),
      With(PerKind("BaudRateCallAtTransferSpeed", "FailCalls=ZB_SetBaudRate@2", Step(kUart1M, kUart1M.chopped(1)),
                   Step(kUart1M, kUart1M.chopped(1)), Step(kUart3M)),
           [](Row& r) { r.button = Step(kBaudShown, kBaudLogged); }),
      Same("Rate115200Refused", "FailBaud=115200", Step(kBaudShown, kBaudLogged)),
      PerKind("Rate1MRefused", "FailBaud=1000000", Step(kUart1M, kUart1M.chopped(1)), Step(kUart1M, kUart1M.chopped(1)),
              Pass()),
      PerKind("Rate3MRefused", "FailBaud=3000000", Pass(), Pass(), Step(kUart3M)),
      // Line calls.
      Same("SetDtrCall", "FailCalls=ZB_SetDtr", Step(kPower)),
      Same("SetRtsCall", "FailCalls=ZB_SetRts", Step(kPower)),
      Same("ClrDtrCall", "FailCalls=ZB_ClrDtr", Pass()),  // RTS still goes down: the socket is off
      Same("ClrRtsCall", "FailCalls=ZB_ClrRts", Pass()),
      With(Same("SetBitModeCall", "FailCalls=ZB_SetBitMode", Step(kLoader)), [](Row& r) { r.ledsWork = false; }),
      With(Same("SetBitModeCallForLeds", "FailCalls=ZB_SetBitMode@3", Pass()), [](Row& r) { r.ledsWork = false; }),
      With(Same("GetBitModeCall", "FailCalls=ZB_GetBitMode", Pass()), [](Row& r) { r.ledsWork = false; }),
      Same("GetModemStatusCall", "FailCalls=ZB_GetModemStatus", Pass()),
      // The byte link, at each step of the exchange.
      Same("PurgeCall", "FailCalls=ZB_Purge", Pass()),
      Same("WriteCallAtIdentification", "FailCalls=ZB_Write", Step(kChipId, false)),
      Same("ReadCallAtIdentification", "FailCalls=ZB_Read", Step(kChipId, false)),
      Same("QueueStatusCallAtIdentification", "FailCalls=ZB_GetQueueStatus", Step(kChipId, false)),
      PerKind("WriteCallAtSpeedCommand", "FailCalls=ZB_Write@4", Step(kSpeed1M, kSpeed1M.chopped(1)),
              Step(kSpeed1M, kSpeed1M.chopped(1)), Step(kSpeed3M)),
      Same("WriteCallAtSecondSync", "FailCalls=ZB_Write@5", Step(kSync)),
      PerKind("WriteCallInTransfer", "FailCalls=ZB_Write@8", Worker(kWriteFailed), Worker(kWriteFailed),
              Worker(kVerifyFailed)),
      PerKind("ReadCallInTransfer", "FailCalls=ZB_Read@5", Worker(kWriteFailed), Worker(kWriteFailed),
              Worker(kVerifyFailed)),
      // The chip and its loader.
      Same("MuteChip", "Mute=1", Step(kChipId, false)),
      Same("NoProbeAnswer", "IgnoreProbes=-1", Step(kChipId, false)),
      Same("FirstProbeUnanswered", "IgnoreProbes=1", Pass()),
      PerKind("NoWriteAckAtFirstBlock", "NoWriteAckFromBlock=0", Worker(kWriteFailed), Worker(kWriteFailed), Pass()),
      PerKind("NoWriteAckAtMiddleBlock", "NoWriteAckFromBlock=2", Worker(kWriteFailed), Worker(kWriteFailed), Pass()),
      PerKind("NoWriteAckAtLastBlock", "NoWriteAckFromBlock=3", Worker(kWriteFailed), Worker(kWriteFailed), Pass()),
      PerKind("StuckFlashByte", "StuckBytes=0x12A:0x0A", Worker(kVerifyError), Pass(), Worker(kVerifyError)),
      // Unplugged at each stage of a run.
      With(Same("UnpluggedInPreparation", "", Gone({kChipId}, {kChipId})), [](Row& r) { r.hook = Hook::UnplugInLoader; }),
      PerKind("UnpluggedWhileWriting", "UnplugAfterWrites=2", Gone({kWriteFailed, kOperationFailed}, {kOperationFailedLogged}),
              Gone({kWriteFailed, kOperationFailed}, {kOperationFailedLogged}), Pass()),
      PerKind("UnpluggedWhileVerifying", "UnplugAfterReads=2",
              Gone({kVerifyFailed, kOperationFailed}, {kOperationFailedLogged}), Pass(),
              Gone({kVerifyFailed, kOperationFailed}, {kOperationFailedLogged})),
      With(Same("UnpluggedBeforeReopening", "", Gone({}, {})), [](Row& r) { r.hook = Hook::UnplugAtRunEnd; }),
      // Bytes nobody asked for.
      Same("StrayBytesBeforeSyncAndProbe", "StrayBytes=0x00,0x55\nStrayBefore=sync,probe", Pass()),
      Same("StrayBytesBeforeAcks", "StrayBytes=0x00,0x55\nStrayBefore=ack", Pass()),
      PerKind("StrayBytesBeforeBlocks", "StrayBytes=0x00,0x55\nStrayBefore=block", Worker(kVerifyFailed), Pass(),
              Worker(kVerifyFailed)),
      Same("FloodAfterSync", "FloodBytes=300\nFloodAfter=sync", Pass()),
      Same("FloodAfterProbe", "FloodBytes=300\nFloodAfter=probe", Pass()),
      Same("FloodAfterAcks", "FloodBytes=300\nFloodAfter=ack", Pass()),
      PerKind("FloodAfterBlocks", "FloodBytes=300\nFloodAfter=block", Worker(kVerifyFailed), Pass(),
              Worker(kVerifyFailed)),
      Same("BytesAtLoaderEntry", "EntryBytes=0xFF,0xFA", Pass()),
      // A line that echoes passes for a first-generation loader: the image does not fit and
      // the run ends before any box is counted.
      Same("EchoingLine", "Echo=1",
           Outcome{Verdict::NoResult,
                   {"ERROR! Can't programm SNX1 Chip with SNX2 ROM file.", "Please load SNX1 ROM file and try again."},
                   {"KESTO: 1 - Chip ID = SNX1.", "ERROR! KESTO: 1 - SNX2 ROM File loaded."}}),
      // One box more than the table holds: the eleventh is left out and told about.
      With(Same("ElevenBoxes", "",
                Outcome{Verdict::Untouched,
                        {"ERROR! 1 more 'KESTO-1A' boxes found than the 10 slots - they are left out."},
                        {"ERROR! 1 more 'KESTO-1A' boxes found than the 10 slots - they are left out."}}),
           [](Row& r) {
             r.boxes = 11;
             r.faulty = 10;
           }),
  };
  return rows;
}

// The image: four blocks of an SNX2 file whose chip byte 0x12A is 0xFF (for the stuck byte).
QByteArray MatrixImage() {
  QByteArray file = RomFileBytes(4 * kBlockSize, false);
  file[0x12A ^ 1] = static_cast<char>(0xFF);
  return file;
}

constexpr int kBlocks = 4;
// The longest a cell may take in the program's ticks: discovery, two synchronisations per
// box, one worker time-out, with room for the machine's own pace (the clock runs 20 times
// faster than real time, so slow machines see their delays multiplied).
constexpr std::uint32_t kCellTickLimit = 60000;

using Cell = std::tuple<std::size_t, Kind>;

class FaultMatrix : public FaultBench, public ::testing::WithParamInterface<Cell> {};

QString StatusOf(Verdict v) {
  switch (v) {
    case Verdict::Pass: return QStringLiteral("Status: OK.");
    case Verdict::Fail: return QStringLiteral("Status: Error!.");
    default: return QStringLiteral("Status: Error!");
  }
}

TEST_P(FaultMatrix, TheFaultyBoxGetsItsVerdictAndTheOthersPass) {
  const Row& row = Rows()[std::get<0>(GetParam())];
  const Kind kind = std::get<1>(GetParam());
  const Outcome& expect = row.outcome(kind);
  const ProcessFigures before = MeasureProcess();

  std::vector<const char*> chips(static_cast<std::size_t>(row.boxes), "SNX2");
  std::vector<QByteArray> extras(static_cast<std::size_t>(row.boxes));
  extras[static_cast<std::size_t>(row.faulty)] = row.fault;
  makeBench(BenchText(chips, extras));
  writeRom(MatrixImage());
  const QByteArray chipImage = ChipBytes(romBytes, false);
  host.program = kind != Kind::VerifyOnly;
  host.verify = kind != Kind::ProgramOnly;
  if (kind == Kind::VerifyOnly)
    for (int i = 0; i < row.boxes; ++i) box(i).setFlash(0, chipImage);

  SimBox& faulty = box(row.faulty);
  bool unplugged = false;
  if (row.hook == Hook::UnplugInLoader)
    host.onEvents = [&] {
      if (!unplugged && faulty.inLoader()) {
        faulty.unplug();
        unplugged = true;
      }
    };
  if (row.hook == Hook::UnplugAtRunEnd)
    host.onEnable = [&] {
      faulty.unplug();
      unplugged = true;
    };

  int watchStatusCount = 0;  // status texts of the watch's setup, before the run
  const std::uint32_t startTick = clock.now();
  if (kind == Kind::Button) {
    // The watch of every box, then a press on the first box's button, let go as soon as
    // the press is seen.
    host.readButtons = true;
    run->CheckBox7Click();
    ASSERT_EQ(run->workerSlots().entry(0).Running, 1) << "the first box is not watched";
    watchStatusCount = static_cast<int>(host.statusHistory.size());
    box(0).pressButton();
    host.onLine = [this](const QString& text) {
      if (text.endsWith(QStringLiteral(" - Button pressed."))) box(0).releaseButton();
    };
    ASSERT_TRUE(pumpUntilFinished(finished, 120000)) << "the run did not end";
    host.onLine = nullptr;
  } else {
    ASSERT_TRUE(start()) << "the run did not end";
  }
  const std::uint32_t ticks = clock.now() - startTick;
  EXPECT_LE(ticks, kCellTickLimit) << "the run took longer than its limits allow";
  if (row.hook != Hook::None) {
    EXPECT_TRUE(unplugged) << "the box was never pulled out";
  }
  host.onEvents = nullptr;
  host.onEnable = nullptr;

  // After a run that reached its workers the watch goes on; it ends when the option is
  // unticked.
  if (kind == Kind::Button) {
    EXPECT_EQ(run->workerSlots().entry(0).Running == 1, expect.verdict != Verdict::NoResult)
        << "the watch did not start again after the run";
    host.readButtons = false;
    run->CheckBox7Click();
    EXPECT_FALSE(run->workersRunning());
  }

  // Red lines: the faulty box's, nobody else's.
  EXPECT_EQ(redAtRunEnd, expect.red);

  // Verdicts, counters, LEDs and status texts.
  const bool counted = expect.verdict != Verdict::NoResult;
  int pass = 0, fail = 0;
  QStringList statuses;
  for (int i = 0; i < row.boxes; ++i) {
    SCOPED_TRACE(i);
    const bool isFaulty = i == row.faulty;
    const Verdict v = isFaulty ? expect.verdict : counted ? Verdict::Pass : Verdict::NoResult;
    if (v == Verdict::Pass) ++pass;
    if (v == Verdict::Fail) ++fail;
    if (v == Verdict::Pass || v == Verdict::Fail || v == Verdict::Gone) statuses << StatusOf(v);
    const bool ledsWork = !isFaulty || row.ledsWork;
    EXPECT_EQ(box(i).passLed(), v == Verdict::Pass && ledsWork);
    EXPECT_EQ(box(i).failLed(), v == Verdict::Fail && ledsWork);
    EXPECT_FALSE(box(i).powered());
    EXPECT_EQ(box(i).handle() != 0, isFaulty && row.staysOpen);
    if (!isFaulty && counted && kind != Kind::VerifyOnly) {
      EXPECT_EQ(box(i).flash().left(chipImage.size()), chipImage) << "a healthy box was not programmed";
    }
  }
  if (expect.verdict == Verdict::Untouched) {
    EXPECT_EQ(faulty.callCount(ZbCall::OpenEx), 0);
    EXPECT_EQ(faulty.blocksWritten() + faulty.blocksRead(), 0);
  }
  EXPECT_EQ(run->PassCount, pass);
  EXPECT_EQ(run->FailCount, fail);
  if (counted) {
    EXPECT_EQ(host.shownPass, pass);
    EXPECT_EQ(host.shownFail, fail);
    ASSERT_GE(statusAtRunEnd.size(), statuses.size());
    EXPECT_EQ(statusAtRunEnd.mid(statusAtRunEnd.size() - statuses.size()), statuses);
  } else {
    EXPECT_EQ(host.shownPass, -1) << "a run ended by the image counted boxes";
  }
  // (The run's own status texts: the watch's setup before a button-started run has its own.)
  const QStringList runStatuses = statusAtRunEnd.mid(watchStatusCount);
  EXPECT_EQ(runStatuses.contains(QStringLiteral("Status: ERROR!")), expect.statusError)
      << runStatuses.join(" / ").toStdString();

  // The window is idle again, nothing runs.
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_FALSE(host.gaugeVisible);
  EXPECT_FALSE(run->workersRunning());

  // The daily log: one block in the day's file, exactly the run's text.
  const QByteArray file = dailyLogFileBytes();
  EXPECT_EQ(file, dailyTextAtRunEnd.toLocal8Bit());
  const QStringList lines = LogLines(QString::fromLocal8Bit(file));
  EXPECT_EQ(lines.count(QString(40, QLatin1Char('*'))), 1);
  for (const QString& l : expect.logged) EXPECT_EQ(CountMatching(lines, l), 1) << l.toStdString();
  const int phases = !counted ? 0 : (kind == Kind::ProgramVerify || kind == Kind::Button) ? 2 : 1;
  for (int i = 0; i < row.boxes; ++i) {
    if (i == row.faulty) continue;
    EXPECT_EQ(CountMatching(lines, QStringLiteral("Thr_ID: #### | KESTO: %1 - Operation successful.").arg(i)), phases)
        << "box " << i;
  }

  // Nothing left behind once the run is gone.
  run.reset();
  bench.reset();
  const ProcessFigures after = MeasureProcess();
  if (before.threads >= 0) {
    // No more threads than before the run (fewer when one the process had then, not the
    // run's, has ended meanwhile: on a busy machine it can still be ending at the start).
    EXPECT_LE(after.threads, before.threads) << "worker threads left running";
  }
  if (before.handles >= 0) {
    EXPECT_EQ(after.handles, before.handles) << "handles left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Combine(::testing::Range<std::size_t>(0, Rows().size()),
                       ::testing::Values(Kind::ProgramVerify, Kind::ProgramOnly, Kind::VerifyOnly, Kind::Button)),
    [](const ::testing::TestParamInfo<Cell>& info) {
      return std::string(Rows()[std::get<0>(info.param)].name) + "_" + KindName(std::get<1>(info.param));
    });

// A busy machine is no fault of a box: a window thread that is kept from running for a long
// while at every pass (here 150 ms, far more than the 100 ms that two seconds of the sped-up
// clock last) still makes as many rounds of the synchronisation as a quiet one. The loader
// that needs a second probe passes.
using SlowMachine = FaultBench;

TEST_F(SlowMachine, APausedWindowThreadDoesNotTurnIntoATimeOut) {
  makeBench(BenchText({"SNX2", "SNX2"}, {"IgnoreProbes=1", "IgnoreProbes=1"}));
  writeRom(RomFileBytes(2 * kBlockSize, false));
  host.verify = false;
  int slowPasses = 0;
  host.onEvents = [&] {
    if (run->workersRunning() || slowPasses >= 40) return;  // the preparation only, bounded
    ++slowPasses;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  ASSERT_TRUE(start());
  host.onEvents = nullptr;
  EXPECT_GT(slowPasses, 1) << "the preparation never waited";
  EXPECT_TRUE(redAtRunEnd.isEmpty()) << redAtRunEnd.join(QLatin1Char('\n')).toStdString();
  const QStringList daily = LogLines(dailyTextAtRunEnd);
  EXPECT_EQ(CountMatching(daily, QStringLiteral("KESTO: 0 - Chip ID = SNX2.")), 1);
  EXPECT_EQ(CountMatching(daily, QStringLiteral("KESTO: 1 - Chip ID = SNX2.")), 1) << dailyTextAtRunEnd.toStdString();
}

// The table's rows name every fault key of the bench file, so that a fault added to the
// bench without a row here is noticed.
TEST(FaultMatrixTable, CoversEveryFaultOfTheBench) {
  QString all;
  for (const Row& r : Rows()) all += QString::fromLatin1(r.fault) + QLatin1Char('\n');
  for (const char* key : {"FailOpen=", "FailCalls=", "FailBaud=", "Mute=", "IgnoreProbes=", "NoWriteAckFromBlock=",
                          "StuckBytes=", "UnplugAfterWrites=", "UnplugAfterReads=", "StrayBytes=", "StrayBefore=",
                          "FloodBytes=", "FloodAfter=", "EntryBytes=", "Echo="})
    EXPECT_TRUE(all.contains(QLatin1String(key))) << key;
  for (const char* kind : {"sync", "probe", "ack", "block"}) {
    EXPECT_TRUE(all.contains(QStringLiteral("StrayBefore=%1").arg(QLatin1String(kind))) ||
                all.contains(QStringLiteral("StrayBefore=sync,%1").arg(QLatin1String(kind))))
        << kind;
    EXPECT_TRUE(all.contains(QStringLiteral("FloodAfter=%1").arg(QLatin1String(kind)))) << kind;
  }
  for (std::size_t c = 0; c < kZbCallCount; ++c) {
    const auto call = static_cast<ZbCall>(c);
    if (call == ZbCall::CreateDeviceInfoList || call == ZbCall::GetDeviceInfoList || call == ZbCall::GetLibraryVersion)
      continue;  // calls of the bench, not of a box
    EXPECT_TRUE(all.contains(QStringLiteral("FailCalls=%1").arg(QLatin1String(ZbCallName(call))))) << ZbCallName(call);
  }
}

}  // namespace
}  // namespace kesto
