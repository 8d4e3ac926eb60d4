// Runs that end early or lose boxes: no options, no image, no box, a chip of the other
// generation, a box failing a preparation step, write and verify failures, an unplugged
// box, and worker threads that cannot be started.

#include "run_fixture.h"

#include <QFileInfo>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::RomFileBytes;
using test::RunFixture;
using test::SlotText;

// The options are checked before anything else has an effect: no box is opened and no log folder
// is made, although bench and image are both ready.
TEST_F(RunFixture, WithNeitherOptionTickedNothingIsTouched) {
  makeBench(BenchText({"SNX2"}));
  writeRom(RomFileBytes(256, false));
  host.program = false;
  host.verify = false;

  ASSERT_TRUE(start());

  // The assertion on the whole count shows that not even a heading or a discovery line precedes
  // the message.
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_TRUE(host.has(QStringLiteral("Please select programming options."), LineColour::Red));
  // The log line is worded differently from the screen line and is compared letter for letter,
  // line end included. It is read from the log's text because this run leaves no file.
  EXPECT_TRUE(log.DailyLogText().endsWith(QStringLiteral("ERROR! Programming options not selecked.\r\n")));
  EXPECT_EQ(bench->callCount(ZbCall::OpenEx), 0);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("Log_Files"))));
  EXPECT_EQ(host.enableCount, 1);  // the idle set again (START gets the focus back)
  // The controls are enabled once without having been disabled, since the run ends before it would
  // lock them.
  EXPECT_EQ(host.disableCount, 0);
}

// The image is loaded before the boxes are opened, so a missing file costs no access to the
// hardware.
TEST_F(RunFixture, AnImageThatCannotBeLoadedEndsTheRunBeforeAnyBox) {
  makeBench(BenchText({"SNX2"}));
  host.romFile = dir.filePath(QStringLiteral("missing.rom"));

  ASSERT_TRUE(start());

  const QStringList red = host.texts(LineColour::Red);
  // Loading may show red lines of its own first, so only the last two are compared; the size check
  // keeps the start index of mid() from going negative.
  ASSERT_GE(red.size(), 2);
  EXPECT_EQ(red.mid(red.size() - 2),
            (QStringList{"ERROR! ROM File not loaded.", "Use 'Open File' button to load the file."}));
  EXPECT_EQ(bench->callCount(ZbCall::OpenEx), 0);
  EXPECT_TRUE(host.controlsEnabled);
  // Unlike the run without options, this one does write its daily log file.
  QFile f(dailyLogFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().endsWith("ERROR! ROM File not selected.\r\n"));
  // No yield may be shown for a run that ends before its results; the tests of the other early
  // ends expect the same -1.
  EXPECT_EQ(host.shownPass, -1);
}

TEST_F(RunFixture, WithNoBoxTheRunEndsAfterDiscovery) {
  makeBench(BenchText({}));
  writeRom(RomFileBytes(256, false));

  ASSERT_TRUE(start());

  // Comparing the full list of red lines also shows that the missing hardware is reported once and
  // brings no further error.
  EXPECT_EQ(host.texts(LineColour::Red), QStringList{"ERROR! 'KESTO-1A' hardware not connected."});
  EXPECT_TRUE(dailyLogHas(QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.")));
  EXPECT_TRUE(QFileInfo::exists(dailyLogFile()));
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_EQ(host.shownPass, -1);
}

// Chips are identified slot by slot and the first wrong one stops the run, so slots 0 and 1 are
// read and accepted, slot 2 ends it and slot 3 is left alone.
TEST_F(RunFixture, AChipOfTheOtherGenerationOnSlotTwoOfFourEndsTheRun) {
  makeBench(BenchText({"SNX2", "SNX2", "SNX1", "SNX2"}));
  writeRom(RomFileBytes(1024, false));
  // A yield from earlier runs: the check for 3 at the end shows that a run ended this way neither
  // resets nor adds to it.
  run->PassCount = 3;

  ASSERT_TRUE(start());

  const QStringList shown = host.texts();
  // The order is exact because identification runs in slot order, before any worker can mix the
  // lines of several boxes.
  const QStringList tail = {"KESTO: 0 - Reading chip ID...",
                            "KESTO: 0 - SNX2 Chip detected.",
                            "KESTO: 1 - Reading chip ID...",
                            "KESTO: 1 - SNX2 Chip detected.",
                            "KESTO: 2 - Reading chip ID...",
                            "KESTO: 2 - SNX1 Chip detected.",
                            "ERROR! Can't programm SNX1 Chip with SNX2 ROM file.",
                            "Please load SNX1 ROM file and try again."};
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_EQ(shown.mid(shown.size() - tail.size()), tail);
  // Entries 6 and 7 of the tail are the two error lines, and they must be the only red ones.
  EXPECT_EQ(host.texts(LineColour::Red), tail.mid(6));
  const QStringList logged = dailyLogLines();
  // The log words the outcome its own way: it names the slot and the generation of the loaded
  // image, while the screen names both generations and the remedy.
  EXPECT_EQ(logged.mid(logged.size() - 4),
            (QStringList{"KESTO: 0 - Chip ID = SNX2.", "KESTO: 1 - Chip ID = SNX2.", "KESTO: 2 - Chip ID = SNX1.",
                         "ERROR! KESTO: 2 - SNX2 ROM File loaded."}));

  EXPECT_TRUE(box(3).hostBytes().isEmpty());  // slot 3 was never identified
  const auto failures = host.eventsOf<run_event::BoxFailed>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].slot, 2);
  EXPECT_EQ(failures[0].error.code, BoxErrorCode::GenerationMismatch);
  // The value handed to the host carries the first of the two red lines, not the advice that
  // follows it.
  EXPECT_EQ(failures[0].error.text, tail[6]);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>().empty());
  // Every box must be switched off, dark and closed, including slots 0 and 1 whose chips were
  // right: the mismatch ends the run for all, and no box gets a pass or fail light.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(box(i).powered()) << i;
    EXPECT_FALSE(box(i).passLed() || box(i).failLed()) << i;
    EXPECT_EQ(box(i).handle(), 0u) << i;
  }
  EXPECT_EQ(run->PassCount, 3);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_EQ(host.shownPass, -1);
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_FALSE(run->workersRunning());
  EXPECT_TRUE(QFileInfo::exists(dailyLogFile()));
}

// One preparation step made to fail on box 1, with the traces it must leave.
struct StepFailure {
  const char* name;
  QByteArray fault;  // bench lines of box 1
  const char* shown;
  // Kept apart from the shown text because the two can differ: the log adds the rate when the
  // serial settings fail, and has no full stop when the UART speed change fails.
  const char* logged;
  bool statusError;  // the step sets "Status: ERROR!"
  // False for the loader entry case: its fault makes ZB_SetBitMode fail, and the fail LED is then
  // expected to stay dark.
  bool ledWorks;     // the fault leaves the box's pins usable
};

void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

// Gives the parameterized cases a suite name of their own beside the plain RunFixture tests.
class PreparationStep : public RunFixture, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(PreparationStep, ABoxThatFailsAStepIsDroppedAndTheOtherGoesOn) {
  const StepFailure& c = GetParam();
  makeBench(BenchText({"SNX2", "SNX2"}, {{}, c.fault}));
  writeRom(RomFileBytes(512, false));

  ASSERT_TRUE(start());

  EXPECT_TRUE(host.has(QString::fromLatin1(c.shown), LineColour::Red));
  // The step's error is the only red line. A box dropped here never had a worker, so no "Operation
  // failed." line follows as it does after a failed write.
  EXPECT_EQ(host.texts(LineColour::Red).size(), 1) << host.texts(LineColour::Red).join('\n').toStdString();
  EXPECT_TRUE(dailyLogHas(QString::fromLatin1(c.logged)));
  // Checked in both directions: the status must appear for the steps that set it and must be
  // absent for the chip ID step, which does not.
  EXPECT_EQ(host.statusHistory.contains(QStringLiteral("Status: ERROR!")), c.statusError);
  EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 1 - Writting Flash.")));
  EXPECT_FALSE(box(1).powered());
  EXPECT_EQ(box(1).blocksWritten(), 0);
  // Only the 512 bytes of the image are compared, after conversion to the chip's byte order, as
  // the flash may be longer than the image.
  EXPECT_EQ(box(0).flash().left(512), ChipBytes(romBytes, false).left(512));
  EXPECT_EQ(run->PassCount, 1);
  // A box dropped in preparation still counts as failed in the yield, though nothing was written
  // to it.
  EXPECT_EQ(run->FailCount, 1);
  EXPECT_TRUE(box(0).passLed());
  EXPECT_EQ(box(1).failLed(), c.ledWorks);
  EXPECT_FALSE(box(1).passLed());
}

// FailBaud acts on one rate only. With 115200 the first serial setup fails; with 1000000 that
// setup succeeds and the fault shows only at the later speed change, after the chip has been
// identified.
INSTANTIATE_TEST_SUITE_P(
    Steps, PreparationStep,
    ::testing::Values(
        StepFailure{"LatencyTimer", "FailCalls=ZB_SetLatencyTimer", "ERROR! KESTO: 1 - Failed to setup Latency Timer.",
                    "ERROR! KESTO: 1 - Failed to setup Latency Timer.", true, true},
        StepFailure{"SerialSettings", "FailBaud=115200", "ERROR! KESTO: 1 - Failed to change baudrate.",
                    "ERROR! KESTO: 1 - Failed to change baudrate to 115200 baud.", true, true},
        StepFailure{"SocketPower", "FailCalls=ZB_SetDtr", "ERROR! KESTO: 1 - Failed to Power-up socket.",
                    "ERROR! KESTO: 1 - Failed to Power-up socket.", true, true},
        StepFailure{"LoaderEntry", "FailCalls=ZB_SetBitMode", "ERROR! KESTO: 1 - Failed to activate Prog_Loader.",
                    "ERROR! KESTO: 1 - Failed to activate Prog_Loader.", true, false},
        StepFailure{"ChipId", "Mute=1", "ERROR! KESTO: 1 - Failed to read Chip ID.",
                    "ERROR! KESTO: 1 - Failed to read Chip ID.", false, true},
        StepFailure{"UartSpeed", "FailBaud=1000000", "ERROR! KESTO: 1 - Failed to change UART baudrate to 1M baud.",
                    "ERROR! KESTO: 1 - Failed to change UART baudrate to 1M baud", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunFixture, WhenEveryBoxFailsThePreparationTheRunEndsWithoutWorkers) {
  makeBench(BenchText({"SNX2", "SNX2"}, {"FailCalls=ZB_SetLatencyTimer", "FailCalls=ZB_SetLatencyTimer"}));
  writeRom(RomFileBytes(512, false));

  ASSERT_TRUE(start());

  // Navy is the colour of the elapsed time lines. None appears, since no transfer phase took
  // place.
  EXPECT_TRUE(host.texts(LineColour::Navy).isEmpty());
  EXPECT_EQ(run->FailCount, 2);
  EXPECT_EQ(run->PassCount, 0);
  // The results are still given in full: both boxes are counted and both light their fail LED.
  EXPECT_TRUE(box(0).failLed() && box(1).failLed());
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_FALSE(host.gaugeVisible);
  EXPECT_TRUE(QFileInfo::exists(dailyLogFile()));
}

TEST_F(RunFixture, AMissingWriteAckFailsThatBoxAfterItsBlocksDone) {
  makeBench(BenchText({"SNX2", "SNX2"}, {{}, "NoWriteAckFromBlock=3"}));
  writeRom(RomFileBytes(8 * kBlockSize, false));

  ASSERT_TRUE(start());

  const QStringList red = host.texts(LineColour::Red);
  // Two red lines belong to one failure: the worker names the operation that failed, then the
  // box's end line closes it.
  EXPECT_EQ(red, (QStringList{"ERROR! KESTO: 1 - Failed to write Flash.", "KESTO: 1 - Operation failed."}));
  // Blocks count from 0, so a chip that stops acknowledging from block 3 has taken blocks 0, 1 and
  // 2, which makes three of the eight.
  EXPECT_EQ(box(1).blocksWritten(), 3);
  // The verify phase starts only for the box whose write succeeded.
  EXPECT_TRUE(host.texts().contains(QStringLiteral("KESTO: 0 - Verifying Flash.")));
  EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 1 - Verifying Flash.")));
  const QStringList failedLines = dailyLogLines().filter(QStringLiteral("Operation failed."));
  ASSERT_EQ(failedLines.size(), 1);
  // The thread id changes from run to run, so the pattern fixes only its form, at least four
  // digits, and pins the rest of the line from start to end.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Thr_ID: \\d{4,} \\| KESTO: 1 - Operation failed\\.$"))
                  .match(failedLines[0])
                  .hasMatch())
      << failedLines[0].toStdString();
  // The worker's own error goes to the screen only: the daily log has the box's end line.
  EXPECT_TRUE(dailyLogLines().filter(QStringLiteral("Failed to write Flash")).isEmpty());
  EXPECT_EQ(run->PassCount, 1);
  EXPECT_EQ(run->FailCount, 1);
  EXPECT_TRUE(box(1).failLed());
  EXPECT_TRUE(box(0).passLed());
}

TEST_F(RunFixture, AVerifyMismatchNamesTheAddressAndBothBytes) {
  makeBench(BenchText({"SNX2"}, {"StuckBytes=0x12A:0x0A"}));
  QByteArray file = RomFileBytes(1024, false);
  // The file holds the two bytes of each word swapped: chip address 0x12A is file offset 0x12A ^ 1
  // = 0x12B. Setting it to 0xFF fixes the "File" value of the message and makes it differ from the
  // stuck 0x0A.
  file[0x12A ^ 1] = static_cast<char>(0xFF);  // the chip's byte 0x12A, in the file's word order
  writeRom(file);

  ASSERT_TRUE(start());

  EXPECT_EQ(host.texts(LineColour::Red),
            (QStringList{QStringLiteral("ERROR! KESTO: 0 - Verify error!\fAddr: 0x0012A | File: 0xFF | Buffer: 0x0A"),
                         "KESTO: 0 - Operation failed."}));
  // A successful verify would add a second such line, so a count of one shows that only the write
  // phase succeeded.
  EXPECT_EQ(host.texts().count(QStringLiteral("KESTO: 0 - Operation successful.")), 1);  // the write phase
  EXPECT_EQ(run->FailCount, 1);
  EXPECT_TRUE(box(0).failLed());
}

TEST_F(RunFixture, ABoxUnpluggedDuringTheRunIsNeitherPassedNorFailed) {
  // The cable of box 1 goes after three writes, well inside the eight blocks, so the loss falls in
  // the middle of the program phase.
  makeBench(BenchText({"SNX2", "SNX2"}, {{}, "UnplugAfterWrites=3"}));
  writeRom(RomFileBytes(8 * kBlockSize, false));

  ASSERT_TRUE(start());

  EXPECT_TRUE(host.has(QStringLiteral("ERROR! KESTO: 1 - Failed to write Flash."), LineColour::Red));
  EXPECT_EQ(run->PassCount, 1);
  // The lost box is left out of the yield, so passes and failures add up to one although two boxes
  // took part.
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_EQ(host.panels[3], QStringLiteral("Status: Error!"));
  EXPECT_TRUE(box(0).passLed());
  EXPECT_FALSE(box(0).powered());
}

TEST_F(RunFixture, WhenEveryWriteWorkerFailsNoVerifyPhaseFollows) {
  // Box 0 gets no acknowledgement at all and box 1 gets two, for blocks 0 and 1, so the workers
  // fail at different points and the run has to wait for both.
  makeBench(BenchText({"SNX2", "SNX2"}, {"NoWriteAckFromBlock=0", "NoWriteAckFromBlock=2"}));
  writeRom(RomFileBytes(4 * kBlockSize, false));

  ASSERT_TRUE(start());

  EXPECT_TRUE(host.texts().filter(QStringLiteral("Verifying")).isEmpty());
  // One elapsed time line for the write phase, and none for a verify phase that never began.
  EXPECT_EQ(host.texts(LineColour::Navy).size(), 1);
  EXPECT_EQ(run->FailCount, 2);
  EXPECT_TRUE(box(0).failLed() && box(1).failLed());
}

// Which thread launches of a run fail, and the lines and the yield expected from that.
struct StartFailure {
  const char* name;
  bool program;
  // Counted through the whole run and across both phases. With {1}, launch 0 writes box 0, launch
  // 1 fails for box 1, and launch 2 is the verify worker of box 0.
  std::vector<int> failingStarts;  // launch attempts (from 0) that cannot start a thread
  // In the order of the launches; the test compares screen lines and events with this same list.
  QStringList red;
  int pass, fail;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class ThreadStartFailure : public RunFixture, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ThreadStartFailure, DropsTheSlotAndTheRunGoesOnWithTheOthers) {
  const StartFailure& c = GetParam();
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(512, false));
  host.program = c.program;
  int attempt = 0;
  // A box whose thread could not start is switched off and closed at once: by the next
  // launch, not only by the end of the run. Both boxes are ready, so attempt n is box n % 2.
  std::vector<int> failedBoxes;
  // Counts the checks made inside the hook, so that the test cannot pass merely because no launch
  // followed a failure.
  int checkedAtNextLaunch = 0;
  // The hook replaces the starting of worker threads and holds locals of this test by reference,
  // so no launch may happen after the test body has returned.
  run->setThreadStart([&](std::function<void()> body) -> std::optional<std::thread> {
    const int n = attempt++;
    for (int b : failedBoxes) {
      EXPECT_FALSE(box(b).powered()) << "box " << b << " at launch " << n;
      EXPECT_EQ(box(b).handle(), 0u) << "box " << b << " at launch " << n;
      ++checkedAtNextLaunch;
    }
    // Each failed box is checked once, at the launch right after its own.
    failedBoxes.clear();
    if (std::find(c.failingStarts.begin(), c.failingStarts.end(), n) != c.failingStarts.end()) {
      // The remainder gives the box only for launches in which both boxes take part; the table
      // makes only such launches fail.
      failedBoxes.push_back(n % 2);
      // An empty result tells the run that no thread was started; the body is dropped without
      // having been run.
      return std::nullopt;
    }
    return std::thread(std::move(body));
  });

  ASSERT_TRUE(start());
  // When both write launches fail, launch 1 checks box 0 and no launch follows to check box 1, so
  // one check is the most that case can give.
  EXPECT_GE(checkedAtNextLaunch, 1);

  // Only the launch errors may be red: a box without a worker gets no "Operation failed." line.
  EXPECT_EQ(host.texts(LineColour::Red), c.red);
  for (const QString& line : c.red) EXPECT_TRUE(dailyLogHas(line)) << line.toStdString();
  // The same failures as values: the code, the phase whose worker could not start, the text.
  QStringList failedTexts;
  for (const auto& f : host.eventsOf<run_event::BoxFailed>()) {
    EXPECT_EQ(f.error.code, BoxErrorCode::ThreadStartFailed);
    // The phase is that of the first launches: program when that option is ticked, otherwise
    // verify.
    EXPECT_EQ(f.error.fields.phase, c.program ? TransferPhase::Program : TransferPhase::Verify);
    failedTexts << f.error.text;
  }
  EXPECT_EQ(failedTexts, c.red);
  EXPECT_EQ(run->PassCount, c.pass);
  EXPECT_EQ(run->FailCount, c.fail);
  for (int i = 0; i < 2; ++i) {
    // The slot of a worker that never started must not stay marked as running, just like one whose
    // worker has finished.
    EXPECT_FALSE(run->workerSlots().entry(i).Running);
    EXPECT_FALSE(box(i).powered());
  }
  EXPECT_TRUE(host.controlsEnabled);
}

// Without the program option the verify workers are launched first, so attempts 0 and 1 are again
// boxes 0 and 1. A box without a worker counts as failed, which gives 0 and 2 when neither starts.
INSTANTIATE_TEST_SUITE_P(
    Launches, ThreadStartFailure,
    ::testing::Values(
        StartFailure{"OneWriteWorker", true, {1},
                     {"ERROR! KESTO: 1 - Failed to initialize write process."}, 1, 1},
        StartFailure{"EveryWriteWorker", true, {0, 1},
                     {"ERROR! KESTO: 0 - Failed to initialize write process.",
                      "ERROR! KESTO: 1 - Failed to initialize write process."},
                     0, 2},
        StartFailure{"EveryVerifyWorker", false, {0, 1},
                     {"ERROR! KESTO: 0 - Failed to initialize Verify process.",
                      "ERROR! KESTO: 1 - Failed to initialize Verify process."},
                     0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesto
